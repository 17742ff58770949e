// Log targets whose reader stalls (a pipe, a socket, a terminal), for the tests that check that
// logging never waits on them for long. POSIX only.
#pragma once

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "test_support.h"

namespace morvel_test {

// Two descriptors: the library writes to write_end(); the test reads read_end() only when it says
// so. A terminal is a pty whose slave the library writes to; kTerminalMaster turns it round, as a
// host that runs a program of its own in a pty and logs to the master. full() fills what the target
// holds, through a non-blocking description of the test's own where it can (the library's end stays
// blocking).
class StalledTarget {
public:
    enum Kind { kPipe, kSocket, kTerminal, kTerminalMaster };

    explicit StalledTarget(Kind kind) {
        int fds[2] = {-1, -1};
        if (kind == kPipe && pipe(fds) == 0) {
            read_ = fds[0];
            write_ = fds[1];
        } else if (kind == kSocket && socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            read_ = fds[0];
            write_ = fds[1];
        } else if ((kind == kTerminal || kind == kTerminalMaster) &&
                   openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) == 0) {
            termios raw{}; // bytes as they are: no line feed turned into two, no echo
            tcgetattr(fds[1], &raw);
            cfmakeraw(&raw);
            tcsetattr(fds[1], TCSANOW, &raw);
            read_ = kind == kTerminal ? fds[0] : fds[1];
            write_ = kind == kTerminal ? fds[1] : fds[0];
        }
    }
    ~StalledTarget() {
        if (read_ >= 0)
            close(read_);
        if (write_ >= 0)
            close(write_);
    }
    StalledTarget(const StalledTarget &) = delete;
    StalledTarget &operator=(const StalledTarget &) = delete;

    bool ok() const { return read_ >= 0 && write_ >= 0; }
    int write_end() const { return write_; }

    // Fills the target until it takes no more, without the library; the filler is then read
    // back by drain(), so only the library's own text reaches the test. A terminal is filled by
    // its own O_NONBLOCK flag for a moment, which is restored.
    void fill() {
        const int flags = fcntl(write_, F_GETFL);
        fcntl(write_, F_SETFL, flags | O_NONBLOCK);
        const std::string block(512, '#');
        size_t size = block.size();
        // A terminal moves what it holds on to its reader's side a moment later, which makes
        // room again: full means no room for a while. Single bytes fill the last of the room.
        for (;;) {
            const ssize_t n = write(write_, block.data(), size);
            if (n > 0) {
                filler_ += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (size > 1) {
                size = 1;
                continue;
            }
            pollfd p{write_, POLLOUT, 0};
            if (poll(&p, 1, 100) <= 0)
                break;
            size = block.size();
        }
        fcntl(write_, F_SETFL, flags);
    }

    // Everything there is to read now, the filler taken out.
    std::string drain() {
        std::string text;
        char buf[65536];
        for (;;) {
            pollfd p{read_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
                break;
            const ssize_t n = read(read_, buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        size_t skip = 0;
        while (skip < text.size() && skip < filler_ && text[skip] == '#')
            ++skip;
        filler_ -= skip;
        return text.substr(skip);
    }

    // drain() until the text read ends with suffix, for up to bound: a line that the library's own
    // thread writes arrives a moment after the call that logged it.
    std::string drain_until(const std::string &suffix, std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::string text = drain();
        while (!ends_with(text, suffix) && std::chrono::steady_clock::now() < deadline)
            text += drain();
        return text;
    }

    static bool ends_with(const std::string &text, const std::string &suffix) {
        return text.size() >= suffix.size() &&
               text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

private:
    int read_ = -1;
    int write_ = -1;
    size_t filler_ = 0;
};

// Runs call on a thread of its own and waits up to bound (times the factor) for it. A call still
// running then is freed by unstall (which makes room in the target) and waited for, so that the
// test can fail instead of hanging. Returns whether the call returned within the bound.
inline bool returns_within(std::chrono::milliseconds bound, const std::function<void()> &call,
                           const std::function<void()> &unstall) {
    std::future<void> done = std::async(std::launch::async, call);
    if (done.wait_for(time_bound(bound)) == std::future_status::ready)
        return true;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        unstall();
    return false;
}

} // namespace morvel_test
