// The host-sequence target's log pipe with a reader that stalls.
#include "stalled_log.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "morvel.h"

namespace morvel_fuzz {

namespace {

// Fills the pipe whose write end is fd to the brim through a non-blocking descriptor of its own
// (opening /proc/self/fd/N makes a new open file, so fd keeps its flags), then reads back room
// bytes from read_fd.
void fill_pipe(int fd, int read_fd, int room) {
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    const int filler = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0)
        return;
    static const char junk[4096] = {};
    while (write(filler, junk, sizeof junk) > 0 || errno == EINTR) {
    }
    while (write(filler, junk, 1) > 0 || errno == EINTR) {
    }
    close(filler);
    char buf[4096];
    while (room > 0) {
        const ssize_t n = read(read_fd, buf, room < 4096 ? room : 4096);
        if (n <= 0)
            break;
        room -= static_cast<int>(n);
    }
}

void drain(int fd) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR))
            return;
    }
}

} // namespace

StalledLog::StalledLog(std::chrono::microseconds stall_after, int room)
    : stall_after_(stall_after), room_(room) {
    if (pipe2(fds_, O_CLOEXEC) != 0) {
        fds_[0] = fds_[1] = -1;
        return;
    }
    fcntl(fds_[1], F_SETPIPE_SZ, 4096); // the smallest pipe: a stall bites after a few lines
    reader_ = std::thread([this] {
        read_until_stall();
        drain(fds_[0]);
    });
}

void StalledLog::read_until_stall() {
    const auto stall_at = std::chrono::steady_clock::now() + stall_after_;
    char buf[4096];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (finishing_)
                return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (stall_after_.count() >= 0 && now >= stall_at)
            break;
        const auto left =
            stall_after_.count() >= 0
                ? std::chrono::duration_cast<std::chrono::milliseconds>(stall_at - now)
                : std::chrono::milliseconds(50);
        pollfd p{fds_[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count() + 1)) > 0 &&
            read(fds_[0], buf, sizeof buf) <= 0 && errno != EINTR)
            return;
    }
    fill_pipe(fds_[1], fds_[0], room_);
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return finishing_; });
}

void StalledLog::finish() {
    if (!reader_.joinable())
        return;
    set_hd_file_log(0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
    }
    cond_.notify_one();
    close(fds_[1]); // the reader drains what the pipe holds and sees its end
    reader_.join();
    close(fds_[0]);
}

} // namespace morvel_fuzz
