// The record behind a DecoderContext handle, and what decoder_context.cpp defines besides the
// exported create_context, query_info and free_context.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "decoder/clip_input.h"
#include "decoder/frame_ring.h"
#include "decoder/picture_converter.h"
#include "decoder/worker_thread.h"
#include "morvel.h"

struct DecoderContext {
    AVFormatContext *format_ctx;      // the worker's while it runs (query_info reads duration)
    AVCodecContext *codec_ctx;        // the worker's while it runs
    AVStream *video_stream;           // belongs to format_ctx; fixed after creation
    FrameRing ring;                   // its own notes say who touches what
    std::atomic<int64_t> seek_target; // INT64_MIN: none pending; host stores, worker exchanges
    int64_t half_frame;               // microseconds; fixed after creation
    std::atomic<int32_t> drained;     // worker writes, host reads
    SwsContext *scaler;               // host thread only; null until the first conversion
    WorkerThread thread;              // the decoding thread; under ring.mutex; host threads
    ClipInput *input;                 // the clip file behind format_ctx; owned
    ScratchPicture scratch;           // host thread only
    // The earliest and latest frame times of a whole pass from the clip's start, once the worker
    // has decoded one: a request outside them can never be served. Worker writes, host reads;
    // clip_span_known is stored last.
    std::atomic<int64_t> clip_first_us;
    std::atomic<int64_t> clip_last_us;
    std::atomic<int32_t> clip_span_known;
    std::atomic<uint32_t> whole_passes; // passes from the clip's start to its end; worker raises
    bool stride_reported;               // host thread only: a too-narrow stride was logged
    bool size_reported;                 // host thread only: a size that cannot be served was logged
    // A fill or seek is running (at most one at a time), and an overlapping one was logged.
    std::atomic<bool> host_call_running;
    std::atomic<bool> overlap_reported;
};

static_assert(std::atomic<int64_t>::is_always_lock_free,
              "seek_target must be one lock-free 64-bit value");
static_assert(std::atomic<int32_t>::is_always_lock_free, "ring flags must be lock-free");
static_assert(std::atomic<bool>::is_always_lock_free, "the call flags must be lock-free");

// Half of one frame period in microseconds, the tolerance of the retrieval window: taken from the
// average rate when it is usable, else from r_frame_rate, else 25 fps (20000).
int64_t compute_half_frame(AVRational avg_frame_rate, AVRational r_frame_rate);

// Keeps the first video stream and discards every other one at the demuxer; null when there is
// none.
AVStream *select_video_stream(AVFormatContext *format_ctx);

// The decoder named "libvpx" for the stream, opened with the library's options. Logs the step
// that failed and returns null.
AVCodecContext *open_video_decoder(const AVStream *video);
