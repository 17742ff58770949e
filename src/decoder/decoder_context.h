// The record behind a DecoderContext handle, and what decoder_context.cpp defines besides the
// exported create_context, query_info and free_context.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "decoder/clip_input.h"
#include "decoder/decoder_threads.h"
#include "decoder/frame_ring.h"
#include "decoder/picture_converter.h"
#include "decoder/worker_thread.h"
#include "morvel.h"

// What the host's calls alone touch: fill_pixel_buffer_at_time and seek_to_position.
struct HostPart {
    Converter converter;        // its scaler null until the first conversion
    ScratchPicture scratch;     // for widths the converter cannot write in place
    bool stride_reported;       // a too-narrow stride was logged
    bool size_reported;         // a size that cannot be served was logged
    bool stalled_read_reported; // a fill gave up on a read that hangs, and said so
    // A fill or seek is running (at most one at a time), and an overlapping one was logged: the
    // only host fields that two host threads may touch at once.
    std::atomic<bool> call_running;
    std::atomic<bool> overlap_reported;
};

// What the decoding thread alone touches while it runs: the clip as opened, which a reopen
// (reopen_clip) replaces whole. create_context sets it up and free_context releases it after the
// join.
struct WorkerPart {
    AVFormatContext *format_ctx;
    AVCodecContext *codec_ctx;
    ClipInput *input; // the clip file behind format_ctx; owned
    AVStream *video;  // belongs to format_ctx
    // The threads codec_ctx runs on, and the decision of how many: one as opened; create_context
    // sets it up for the clip, release_clip gives back what it holds, and a reopen hands it on.
    DecoderThreads decoder_threads;
};

struct DecoderContext {
    AVStream *video_stream; // worker.video as created; the worker's alone once it runs
    ClipInfo info;          // what query_info reports; fixed after creation
    int64_t half_frame;     // microseconds; fixed after creation
    HostPart host;
    WorkerPart worker;
    FrameRing ring;      // the channel: every fact the two threads share, under its mutex
    WorkerThread thread; // the decoding thread's life; under ring.mutex, host threads only
    // The process that made the context. A child forked from it holds a copy without the
    // parent's threads (decoding, decoder, slice threads), and perhaps with its locks held.
    int64_t owner_process;
};

// Whether the caller runs in a child forked after the context was made.
bool in_forked_child(const DecoderContext *ctx);

static_assert(std::atomic<int32_t>::is_always_lock_free, "the stop flag must be lock-free");
static_assert(std::atomic<bool>::is_always_lock_free, "the call flags must be lock-free");

// Half of one frame period in microseconds, the tolerance of the retrieval window: taken from the
// average rate when it is usable, else from r_frame_rate, else 25 fps (20000).
int64_t compute_half_frame(AVRational avg_frame_rate, AVRational r_frame_rate);

// Keeps the first video stream and discards every other one at the demuxer; null when there is
// none.
AVStream *select_video_stream(AVFormatContext *format_ctx);

// The decoder named "libvpx" for the stream, opened with the library's options on `threads`
// threads. Logs the step that failed and returns null.
AVCodecContext *open_video_decoder(const AVStream *video, int threads = 1);

// Opens the clip read through input, which it takes over: demuxer (url is "file:" and the name),
// stream info, the first video stream, its decoder. Reading ends once *stop is set. Logs the step
// that failed, with name in "Failed to open %s", and returns false with clip left empty.
bool open_clip(ClipInput *input, const char *url, const char *name,
               const std::atomic<int32_t> *stop, WorkerPart &clip);

// Releases what open_clip opened, in order; every member may be null.
void release_clip(WorkerPart &clip);

enum class Reopened {
    kFresh,       // the worker part now holds a fresh demuxer and decoder, at the clip's start
    kUnchanged,   // nothing could be opened: the old demuxer and decoder stay
    kOtherStream, // the file opened, but with another video stream than query_info described;
                  // the old ones stay
};

// Opens the clip again by the name create_context resolved, as a fresh demuxer and decoder in
// place of the worker's, so that a file rewritten or replaced since plays as it is now: a replaced
// IVF's new time base, a replaced WebM's own clusters. Only on the decoding thread.
Reopened reopen_clip(DecoderContext *ctx);
