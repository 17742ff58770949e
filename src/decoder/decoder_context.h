// The records behind a DecoderContext handle, shared by the files of src/decoder/.
#pragma once

#include <atomic>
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
};

static_assert(std::atomic<int64_t>::is_always_lock_free,
              "seek_target must be one lock-free 64-bit value");
static_assert(std::atomic<int32_t>::is_always_lock_free, "ring flags must be lock-free");

// Joins a worker that was started and not yet joined, after asking it to stop. Host threads.
void join_worker(DecoderContext *ctx);
