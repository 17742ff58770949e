// The log-file target: a file descriptor that each log line is written to, never waiting long.
#include "platform/log_writer.h"
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace morvel::platform {

namespace {

// SIGPIPE is blocked meanwhile, and one that a write raised is taken back, so that a pipe whose
// reader has gone does not end the host's process. Only a pipe raises it here: a socket is sent
// to with MSG_NOSIGNAL, and a file or a terminal fails with an error of its own; for those the
// guard does nothing, and costs no call.
class PipeSignalBlocked {
public:
    explicit PipeSignalBlocked(bool pipe) : active_(pipe) {
        if (!active_)
            return;
        sigemptyset(&pipe_signal_);
        sigaddset(&pipe_signal_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal_, &old_mask_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalBlocked() {
        if (!active_)
            return;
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
    const bool active_;
    sigset_t pipe_signal_, old_mask_;
    bool was_pending_ = false;
    bool broken_ = false;
};

// Waits until deadline_us for room to write to fd; with the deadline past, looks once. On a pipe,
// room means a free buffer page, which takes a write of up to PIPE_BUF bytes whole and at once.
bool wait_for_room(int fd, int64_t deadline_us) {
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

// A pty master: opening its /proc/self/fd name again opens /dev/ptmx, a new pty of its own.
bool is_pty_master(int fd) {
    unsigned int number = 0;
    return ioctl(fd, TIOCGPTN, &number) == 0;
}

// A terminal or a pipe is opened again without waiting, a description of the library's own
// beside the host's: poll tells that a terminal has room, not how much, and another writer of a
// pipe (the host's own lines) may take the room between poll and write, so a blocking write could
// wait as long as the reader stalls. -1 when it cannot be had: a pty master, a full descriptor
// table, no /proc, a process that may not open its own descriptors again, a pipe whose reader has
// gone, or a name that now leads to another file.
int own_nonblocking_description(int fd, const struct stat &st) {
    if (!S_ISFIFO(st.st_mode) && is_pty_master(fd))
        return -1;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0)
        return -1;
    struct stat own_st {};
    if (fstat(own, &own_st) != 0 || own_st.st_dev != st.st_dev || own_st.st_ino != st.st_ino ||
        own_st.st_rdev != st.st_rdev) {
        close(own);
        return -1;
    }
    return own;
}

// How a descriptor is written without waiting past the deadline.
enum class Mode {
    kSocket,      // sent to with MSG_DONTWAIT, a flag of the call, not of the descriptor
    kNonblocking, // written to whole: it takes what it has room for
    kBlocking,    // a page at a time, after wait_for_room found room for it
};

ssize_t write_piece(int fd, const char *data, size_t len, Mode mode) {
    if (mode == Mode::kSocket)
        return send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(fd, data, mode == Mode::kNonblocking || len <= PIPE_BUF ? len : PIPE_BUF);
}

// Writes what it can until deadline_us, one deadline over the whole line; returns the bytes
// written.
size_t write_bounded(int fd, const char *line, size_t len, int64_t deadline_us, Mode mode,
                     PipeSignalBlocked &signal) {
    size_t done = 0;
    while (done < len) {
        if (mode == Mode::kBlocking && !wait_for_room(fd, deadline_us))
            break;
        const ssize_t n = write_piece(fd, line + done, len - done, mode);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && mode != Mode::kBlocking &&
            wait_for_room(fd, deadline_us))
            continue;
        if (n < 0)
            signal.note(errno);
        break;
    }
    return done;
}

// What the descriptor is, as the kernel knows it already: a file on a network or FUSE share is
// not asked (AT_STATX_DONT_SYNC), since a share that hangs would keep the call as long as it
// hangs. Only the type and the identity are filled in.
int describe_without_asking(int fd, struct stat *st) {
#if defined(STATX_TYPE)
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &sx) == 0) {
        st->st_mode = sx.stx_mode;
        st->st_ino = sx.stx_ino;
        st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
        return 0;
    }
    if (errno != ENOSYS)
        return -1;
#endif
    return fstat(fd, st);
}

// A batch of lines reaches a pipe in one piece.
static_assert(kLogWriterBatch <= PIPE_BUF);

LogTargetIdentity identity_of(const struct stat &st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)};
}

bool open_for_writing(int flags) {
    const int access = flags & O_ACCMODE;
    return flags != -1 && (access == O_WRONLY || access == O_RDWR);
}

} // namespace

bool log_target_accepts(int32_t value) {
    return value > 0 && open_for_writing(fcntl(value, F_GETFL));
}

size_t log_target_write(int32_t value, const char *line, size_t len, int wait_ms) {
    // Checked at every line, ahead of any reopen: a number the host closed may have come back as
    // something it opened for reading only (a pipe's read end), which a reopen would write to.
    const int flags = value > 0 ? fcntl(value, F_GETFL) : -1;
    if (!open_for_writing(flags))
        return kLogTargetNotWritable;
    struct stat st {};
    if (describe_without_asking(value, &st) != 0)
        return 0;
    // Once a line went to the library's thread, the target's lines all go there, in order.
    if (log_writer_active(value, identity_of(st)))
        return log_writer_queue(value, identity_of(st), line, len) ? len : 0;
    // A file is never full of unread lines: it takes them all, as it always did. But on a share
    // that hangs its write does not return, so the library's own thread writes it, and the call
    // waits for the line only while that write keeps within the bound.
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        return log_writer_queue(value, identity_of(st), line, len) ? len : 0;
    PipeSignalBlocked signal(S_ISFIFO(st.st_mode));
    const int64_t deadline_us = monotonic_us() + int64_t{wait_ms} * 1000;
    if (S_ISSOCK(st.st_mode))
        return write_bounded(value, line, len, deadline_us, Mode::kSocket, signal);
    if ((flags & O_NONBLOCK) != 0)
        return write_bounded(value, line, len, deadline_us, Mode::kNonblocking, signal);
    if (!S_ISFIFO(st.st_mode) && !isatty(value)) // another device: /dev/null, say
        return write_bounded(value, line, len, deadline_us, Mode::kBlocking, signal);
    const int own = own_nonblocking_description(value, st);
    if (own < 0) // no write from this thread may wait: the library's own thread writes it
        return log_writer_queue(value, identity_of(st), line, len) ? len : 0;
    const size_t done = write_bounded(own, line, len, deadline_us, Mode::kNonblocking, signal);
    close(own);
    return done;
}

void log_target_release(int32_t value) { log_writer_release(value); }

intptr_t log_writer_own_handle(int32_t value) {
    const int own = fcntl(value, F_DUPFD_CLOEXEC, 0);
    return own < 0 ? kNoOwnHandle : own;
}

// A write error (EPIPE: the reader has gone) ends the line. The SIGPIPE it raised, blocked on
// the writer's thread with every other signal, is taken back at once: it never reaches the host.
bool log_writer_write_all(intptr_t own, const char *data, size_t len) {
    const int fd = static_cast<int>(own);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            if (n < 0 && errno == EPIPE) {
                sigset_t pipe_signal;
                sigemptyset(&pipe_signal);
                sigaddset(&pipe_signal, SIGPIPE);
                const timespec no_wait{0, 0};
                while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
                }
            }
            return false;
        }
    }
    return true;
}

void log_writer_close_own(intptr_t own) { close(static_cast<int>(own)); }

} // namespace morvel::platform
