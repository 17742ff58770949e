// The log-file target: a file descriptor that each log line is written to, never waiting long.
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvel::platform {

namespace {

// SIGPIPE is blocked meanwhile, and one that a write raised is taken back, so that a pipe whose
// reader has gone does not end the host's process.
class PipeSignalBlocked {
public:
    PipeSignalBlocked() {
        sigemptyset(&pipe_signal_);
        sigaddset(&pipe_signal_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal_, &old_mask_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalBlocked() {
        if (broken_ && !was_pending_) {
            const timespec no_wait{0, 0};
            while (sigtimedwait(&pipe_signal_, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    PipeSignalBlocked(const PipeSignalBlocked &) = delete;
    PipeSignalBlocked &operator=(const PipeSignalBlocked &) = delete;
    void note(int err) { broken_ = broken_ || err == EPIPE; }

private:
    sigset_t pipe_signal_, old_mask_;
    bool was_pending_ = false;
    bool broken_ = false;
};

// Waits up to wait_ms for room to write to fd. On a pipe, room means a free buffer page, which
// takes a write of up to PIPE_BUF bytes whole and at once.
bool wait_for_room(int fd, int wait_ms) {
    const int64_t deadline_us = monotonic_us() + int64_t{wait_ms} * 1000;
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int64_t left_us = deadline_us - monotonic_us();
        const int n = poll(&p, 1, left_us > 0 ? static_cast<int>((left_us + 999) / 1000) : 0);
        if (n > 0)
            return (p.revents & POLLOUT) != 0;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

// A terminal or a pipe is opened again without waiting, a description of the library's own
// beside the host's: poll tells that a terminal has room, not how much, and another writer of a
// pipe (the host's own lines) may take the room between poll and write, so a blocking write could
// wait as long as the reader stalls. -1 when it cannot be had (a pipe whose reader has gone).
int own_nonblocking_description(int fd, const struct stat &st) {
    if (!S_ISFIFO(st.st_mode) && !isatty(fd))
        return -1;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// One try at the next piece: a socket is sent to without waiting (a flag of the call, not of the
// descriptor), a descriptor that does not block is written to whole, and a blocking one a page at
// a time, after wait_for_room found room for it.
ssize_t write_piece(int fd, const char *data, size_t len, bool socket, bool nonblocking) {
    if (socket)
        return send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(fd, data, nonblocking || len <= PIPE_BUF ? len : PIPE_BUF);
}

// Writes what it can, each wait for room up to wait_ms; returns the bytes written.
size_t write_bounded(int fd, const char *line, size_t len, int wait_ms, PipeSignalBlocked &signal) {
    const bool socket = [fd] {
        struct stat st {};
        return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    }();
    const int flags = fcntl(fd, F_GETFL);
    const bool nonblocking = flags != -1 && (flags & O_NONBLOCK) != 0;
    size_t done = 0;
    while (done < len) {
        if (!socket && !nonblocking && !wait_for_room(fd, wait_ms))
            break;
        const ssize_t n = write_piece(fd, line + done, len - done, socket, nonblocking);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (socket || nonblocking) &&
            wait_for_room(fd, wait_ms))
            continue;
        if (n < 0)
            signal.note(errno);
        break;
    }
    return done;
}

size_t write_all(int fd, const char *line, size_t len, PipeSignalBlocked &signal) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, line + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            if (n < 0)
                signal.note(errno);
            break;
        }
    }
    return done;
}

} // namespace

bool log_target_accepts(int32_t value) {
    if (value <= 0)
        return false;
    const int flags = fcntl(value, F_GETFL);
    if (flags == -1)
        return false;
    const int access = flags & O_ACCMODE;
    return access == O_WRONLY || access == O_RDWR;
}

size_t log_target_write(int32_t value, const char *line, size_t len, int wait_ms) {
    PipeSignalBlocked signal;
    struct stat st {};
    if (fstat(value, &st) != 0)
        return 0;
    // A file on disk is never full of unread lines: it takes them all, as it always did.
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        return write_all(value, line, len, signal);
    const int own = own_nonblocking_description(value, st);
    if (own < 0)
        return write_bounded(value, line, len, wait_ms, signal);
    const size_t done = write_bounded(own, line, len, wait_ms, signal);
    close(own);
    return done;
}

} // namespace morvel::platform
