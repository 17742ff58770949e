// The records behind a DecoderContext handle, shared by the files of src/decoder/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "morvel.h"

constexpr int kRingSlots = 3;

// Three decoded frames between the worker (producer) and the host thread (consumer).
struct FrameRing {
    AVFrame *slots[kRingSlots];          // allocated once; only references move in and out
    int32_t read_index;                  // host thread only: the oldest filled slot
    int32_t write_index;                 // worker only: the slot it fills next
    std::atomic<int32_t> ready;          // filled slots; changed under mutex, also read without it
    std::atomic<int32_t> stop_requested; // set once by stop_decode, never cleared
    pthread_mutex_t mutex;               // guards changes of ready and the waits on cond
    pthread_cond_t cond;                 // serves both sides: they never wait at the same time
    bool mutex_initialised;              // set by ring_setup; tells ring_release what to destroy
    bool cond_initialised;
};

// A BGRA picture with room after every row, for conversions that may not write straight into the
// host's rows (swscale stores whole groups of pixels). Reused across calls; released by
// release_scratch. Host thread only.
struct ScratchPicture {
    uint8_t *data;                       // av_malloc'd; null until first needed
    size_t capacity;                     // bytes at data
    int32_t stride;                      // of the layout last set up
    // The converter setup whose writes were last checked against the row ends, and the outcome.
    int32_t checked_src_width, checked_src_height, checked_src_format;
    int32_t checked_dst_width, checked_dst_height;
    bool checked;
    bool direct_safe;                    // the check found nothing written past 4 * dst_width
};

struct DecoderContext {
    AVFormatContext *format_ctx;         // the worker's while it runs (query_info reads duration)
    AVCodecContext *codec_ctx;           // the worker's while it runs
    AVStream *video_stream;              // belongs to format_ctx; fixed after creation
    FrameRing ring;
    std::atomic<int64_t> seek_target;    // INT64_MIN: none pending; host stores, worker exchanges
    int64_t half_frame;                  // microseconds; fixed after creation
    std::atomic<int32_t> drained;        // worker writes, host reads
    SwsContext *scaler;                  // host thread only; null until the first conversion
    pthread_t worker;
    bool worker_joinable;                // a worker was started and not yet joined; host threads
    ScratchPicture scratch;              // host thread only
};

static_assert(std::atomic<int64_t>::is_always_lock_free,
              "seek_target must be one lock-free 64-bit value");
static_assert(std::atomic<int32_t>::is_always_lock_free, "ring flags must be lock-free");

// Initialises the zero-filled ring: mutex and cond with default attributes, then slots 0, 1, 2.
// Returns false at the first step that fails; ring_release then undoes what was done.
bool ring_setup(FrameRing &ring);

// Frees the slot frames (and the pictures they still hold) and destroys what ring_setup
// initialised. Safe on a zero-filled or partly set-up ring; call it once.
void ring_release(FrameRing &ring);

// Half of one frame period in microseconds, the tolerance of the retrieval window: taken from the
// average rate when it is usable, else from r_frame_rate, else 25 fps (20000).
int64_t compute_half_frame(AVRational avg_frame_rate, AVRational r_frame_rate);

// Joins a worker that was started and not yet joined, after asking it to stop. Host threads.
void join_worker(DecoderContext *ctx);

// Whether a frame at frame_us is shown for a request at time_us: within [time_us - H, time_us + 2H],
// bounds included, H being half_frame. Exact for every value; a negative H counts as 0.
bool frame_in_window(int64_t frame_us, int64_t time_us, int64_t half_frame);

// The consumer's drop: releases the picture at read_index, advances read_index, then lowers ready
// under the mutex and signals cond. Only while ready > 0; host thread only.
void drop_oldest_frame(FrameRing &ring);

// Converts frame to BGRA at dst_width x dst_height into buffer (row r at buffer + r * stride),
// writing nothing outside those rows' 4 * dst_width bytes. Makes or reuses ctx->scaler; logs
// "Cannot initialize the conversion context\n" when it cannot. Returns 0 when the picture was
// written, 1 otherwise (also for a null buffer). Host thread only.
int convert_frame(DecoderContext *ctx, const AVFrame *frame, uint8_t *buffer, int32_t dst_width,
                  int32_t dst_height, int32_t stride);

// Frees the scratch picture; the context may convert again afterwards. Host thread only.
void release_scratch(DecoderContext *ctx);
