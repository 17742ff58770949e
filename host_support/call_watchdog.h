// Bounds the calls that wait by design: stops a context's decoding from a second thread when a
// call on it runs past its bound, which makes the waiting call return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "morvel.h"

namespace morvel_host {

// Between arm() and disarm() the host thread makes one waiting call on ctx (a fill). If the bound
// passes first, the watchdog calls stop_decode(ctx) once, and from then on the context stays
// stopped. Destroy the watchdog before the host's own stop_decode and free_context.
class CallWatchdog {
public:
    explicit CallWatchdog(DecoderContext *ctx);
    ~CallWatchdog();
    CallWatchdog(const CallWatchdog &) = delete;
    CallWatchdog &operator=(const CallWatchdog &) = delete;

    void arm(std::chrono::milliseconds bound);
    // Also waits for a stop in progress, so that it never overlaps the host's next call.
    void disarm();
    // True once the watchdog has stopped the context.
    bool fired();

private:
    void run();

    DecoderContext *const ctx_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::chrono::steady_clock::time_point deadline_; // guarded by mutex_
    bool armed_ = false;                             // guarded by mutex_
    bool fired_ = false;                             // guarded by mutex_
    bool finished_ = false;                          // guarded by mutex_
    std::thread thread_;                             // last: starts after the fields above
};

} // namespace morvel_host
