// The log-file target: a file descriptor that each log line is written to in one call.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace morvel::platform {

bool log_target_accepts(int32_t value) {
    if (value <= 0)
        return false;
    const int flags = fcntl(value, F_GETFL);
    if (flags == -1)
        return false;
    const int access = flags & O_ACCMODE;
    return access == O_WRONLY || access == O_RDWR;
}

// SIGPIPE is blocked meanwhile, and one that this write raised is taken back, so that a pipe whose
// reader has gone does not end the host's process.
void log_target_write(int32_t value, const char *line, size_t len) {
    sigset_t pipe_signal, old_mask, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    bool broken_pipe = false;
    while (len > 0) {
        const ssize_t n = write(value, line, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            broken_pipe = errno == EPIPE;
            break;
        }
        line += n;
        len -= static_cast<size_t>(n);
    }
    if (broken_pipe && !was_pending) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

} // namespace morvel::platform
