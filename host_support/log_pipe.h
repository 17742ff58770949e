// A pipe that stands in for a log file: its write end is a value for set_hd_file_log or
// create_context, and a thread reads it, so that lines of any length get through.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

namespace morvel_host {

class LogPipe {
public:
    LogPipe();
    ~LogPipe() { finish(); }
    LogPipe(const LogPipe &) = delete;
    LogPipe &operator=(const LogPipe &) = delete;

    // False when no pipe could be made; write_end() is then -1.
    bool ok() const { return fds_[1] >= 0; }
    int32_t write_end() const { return fds_[1]; }
    // Turns the log file off (set_hd_file_log(0)), closes the pipe and returns all that was
    // written to it. Later calls return the same text.
    std::string finish();

private:
    int fds_[2] = {-1, -1};
    std::thread reader_;
    std::string text_; // the reader's until finish() has joined it
};

} // namespace morvel_host
