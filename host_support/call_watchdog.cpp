#include "host_support/call_watchdog.h"

namespace morvel_host {

CallWatchdog::CallWatchdog(DecoderContext *ctx) : ctx_(ctx), thread_([this] { run(); }) {}

CallWatchdog::~CallWatchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    cond_.notify_one();
    thread_.join();
}

void CallWatchdog::arm(std::chrono::milliseconds bound) {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = std::chrono::steady_clock::now() + bound;
    armed_ = true;
    cond_.notify_one();
}

void CallWatchdog::disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
}

bool CallWatchdog::fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
}

void CallWatchdog::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished_ && !fired_) {
        if (!armed_) {
            cond_.wait(lock);
            continue;
        }
        cond_.wait_until(lock, deadline_);
        // Judged by the clock, not by the wait's status: a re-arm may have moved the deadline.
        if (armed_ && std::chrono::steady_clock::now() >= deadline_) {
            stop_decode(ctx_); // with the lock held, so that disarm() waits for it
            fired_ = true;
        }
    }
}

} // namespace morvel_host
