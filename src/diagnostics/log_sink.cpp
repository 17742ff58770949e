// The library's log sink: renders each line, hands it to FFmpeg's logging and to the log file.
#include "diagnostics/log_sink.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Lines up to this size are rendered on the stack; longer ones on the heap. When the heap has no
// memory for a longer line, it is cut to kStackLine - 1 bytes, the last of them a line feed.
constexpr size_t kStackLine = 1024;
constexpr size_t kStackFormat = 256;

constexpr char kInt64Conversion[] = "%I64d";
// The translation never lengthens a format, so a copy the size of the original always holds it.
static_assert(sizeof(PRId64) <= sizeof(kInt64Conversion) - 1, "PRId64 longer than I64d");

// The log-file descriptor, 0 when off. Any thread may change it while others log.
std::atomic<int> g_log_fd{0};

// Copies fmt to out with each "%I64d" turned into "%" PRId64; "%%" is copied as it stands, so
// "%%I64d" still prints the text %I64d. out holds at least strlen(fmt) + 1 bytes.
void translate_format(const char *fmt, char *out) {
    const size_t conversion_len = sizeof(kInt64Conversion) - 1;
    while (*fmt) {
        if (fmt[0] == '%' && fmt[1] == '%') {
            *out++ = *fmt++;
            *out++ = *fmt++;
        } else if (std::strncmp(fmt, kInt64Conversion, conversion_len) == 0) {
            *out++ = '%';
            std::memcpy(out, PRId64, sizeof(PRId64) - 1);
            out += sizeof(PRId64) - 1;
            fmt += conversion_len;
        } else {
            *out++ = *fmt++;
        }
    }
    *out = '\0';
}

// Writes the line to fd in one write call (more only if the kernel takes part of it). SIGPIPE is
// blocked meanwhile, and one that this write raised is taken back, so that a pipe whose reader has
// gone does not end the host's process.
void write_line(int fd, const char *line, size_t len) {
    sigset_t pipe_signal, old_mask, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    bool broken_pipe = false;
    while (len > 0) {
        ssize_t n = write(fd, line, len);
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

} // namespace

int av_logf(void *, int level, const char *fmt, ...) {
    if (!fmt)
        return -1;
    const int saved_errno = errno; // callers log right after a failure and may still read errno

    char format_stack[kStackFormat];
    char *format_heap = nullptr;
    const char *format = fmt;
    if (std::strstr(fmt, kInt64Conversion)) {
        const size_t size = std::strlen(fmt) + 1;
        char *out = format_stack;
        if (size > sizeof format_stack) {
            format_heap = static_cast<char *>(std::malloc(size));
            if (!format_heap)
                return -1;
            out = format_heap;
        }
        translate_format(fmt, out);
        format = out;
    }

    char line_stack[kStackLine];
    char *line = line_stack;
    va_list args, args_again;
    va_start(args, fmt);
    va_copy(args_again, args);
    int len = std::vsnprintf(line_stack, sizeof line_stack, format, args);
    if (len >= static_cast<int>(sizeof line_stack)) {
        char *heap = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
        if (heap) {
            std::vsnprintf(heap, static_cast<size_t>(len) + 1, format, args_again);
            line = heap;
        } else {
            len = static_cast<int>(sizeof line_stack) - 1;
            line_stack[len - 1] = '\n';
        }
    }
    va_end(args_again);
    va_end(args);
    std::free(format_heap);

    if (len >= 0) {
        av_log(nullptr, level, "%s", line);
        const int fd = g_log_fd.load();
        if (fd > 0)
            write_line(fd, line, static_cast<size_t>(len));
    }
    if (line != line_stack)
        std::free(line);
    errno = saved_errno;
    return len;
}

int av_set_hd_file_log(int32_t value) {
    if (value == 0) {
        g_log_fd.store(0);
        return 0;
    }
    const int flags = value > 0 ? fcntl(value, F_GETFL) : -1;
    const int access = flags & O_ACCMODE;
    if (flags == -1 || (access != O_WRONLY && access != O_RDWR)) {
        g_log_fd.store(0);
        return -1;
    }
    g_log_fd.store(value);
    return 0;
}
