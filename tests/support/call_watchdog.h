// Bounds calls that wait by design: stops a context's decoding from a second thread when a call
// on it runs past its bound. Header-only, for the tests and the fuzz target.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "morvel.h"

namespace morvel_test {

// Between arm() and disarm() the host thread makes one fill_pixel_buffer_at_time call on ctx.
// If the bound passes first, the watchdog calls stop_decode(ctx) once, which makes the waiting
// call return; from then on the context is stopped. The host calls its own stop_decode after the
// watchdog is destroyed.
class CallWatchdog {
public:
    explicit CallWatchdog(DecoderContext *ctx) : ctx_(ctx), thread_([this] { run(); }) {}
    ~CallWatchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        cond_.notify_one();
        thread_.join();
    }
    CallWatchdog(const CallWatchdog &) = delete;
    CallWatchdog &operator=(const CallWatchdog &) = delete;

    void arm(std::chrono::milliseconds bound) {
        std::lock_guard<std::mutex> lock(mutex_);
        deadline_ = std::chrono::steady_clock::now() + bound;
        armed_ = true;
        cond_.notify_one();
    }
    // Waits for a stop_decode in progress, so that the stop never overlaps a later call.
    void disarm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
    }
    // True once the watchdog has stopped the context.
    bool fired() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fired_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!finished_ && !fired_) {
            if (!armed_) {
                cond_.wait(lock);
                continue;
            }
            cond_.wait_until(lock, deadline_);
            // Judged by the clock, not by the wait's status: a re-arm may have moved the deadline.
            if (armed_ && std::chrono::steady_clock::now() >= deadline_) {
                stop_decode(ctx_); // with the lock held, so disarm() waits for it
                fired_ = true;
            }
        }
    }

    DecoderContext *ctx_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::chrono::steady_clock::time_point deadline_; // guarded by mutex_
    bool armed_ = false;                             // guarded by mutex_
    bool fired_ = false;                             // guarded by mutex_
    bool finished_ = false;                          // guarded by mutex_
    std::thread thread_;                             // last: starts after the fields above
};

} // namespace morvel_test
