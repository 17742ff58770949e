// The library's log sink: renders each line, hands it to FFmpeg's logging and to the log file.
#include "diagnostics/log_sink.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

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

// The log-file value (a descriptor, or a HANDLE on Windows), 0 when off. Any thread may change it
// while others log.
std::atomic<int32_t> g_log_file{0};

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
        const int32_t file = g_log_file.load();
        if (file != 0)
            morvel::platform::log_target_write(file, line, static_cast<size_t>(len));
    }
    if (line != line_stack)
        std::free(line);
    errno = saved_errno;
    return len;
}

int av_set_hd_file_log(int32_t value) {
    if (value == 0) {
        g_log_file.store(0);
        return 0;
    }
    if (!morvel::platform::log_target_writable(value)) {
        g_log_file.store(0);
        return -1;
    }
    g_log_file.store(value);
    return 0;
}
