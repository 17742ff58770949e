// A log file for the host-sequence target: a pipe that a thread reads, or stops reading at a
// moment the input chose, as a host's log reader that hangs. The stall fills the pipe (through
// a descriptor of its own, so that the library's stays as a host would hand it over: blocking)
// and lasts until finish(): from then on a line the library writes can only go in if the library
// does not wait for room.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace morvel_fuzz {

class StalledLog {
public:
    // stall_after: when the reader stops reading; negative for never. room: bytes left free in
    // the full pipe, so that a few lines still go in.
    StalledLog(std::chrono::microseconds stall_after, int room);
    ~StalledLog() { finish(); }
    StalledLog(const StalledLog &) = delete;
    StalledLog &operator=(const StalledLog &) = delete;

    // The write end, for create_context; -1 when no pipe could be made.
    int32_t write_end() const { return fds_[1]; }
    // Turns the log file off, lets the reader drain the pipe to its end and closes it.
    void finish();

private:
    void read_until_stall();

    int fds_[2] = {-1, -1};
    const std::chrono::microseconds stall_after_;
    const int room_;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool finishing_ = false; // guarded by mutex_
    std::thread reader_;
};

} // namespace morvel_fuzz
