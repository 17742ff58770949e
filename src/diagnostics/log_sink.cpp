// The library's log sink: renders each line, hands it to FFmpeg's logging and to the log file.
#include "diagnostics/log_sink.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

#include "diagnostics/log_file.h"
#include "platform/platform.h"

namespace {

// Lines up to this size are rendered on the stack; longer ones on the heap. When the heap has no
// memory for a longer line, it is cut to kStackLine - 1 bytes, the last of them a line feed.
constexpr size_t kStackLine = 1024;
constexpr size_t kStackFormat = 256;

constexpr char kInt64Conversion[] = "%I64d";
// The translation never lengthens a format, so a copy the size of the original always holds it.
static_assert(sizeof(PRId64) <= sizeof(kInt64Conversion) - 1, "PRId64 longer than I64d");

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

// fmt with each "%I64d" translated, on the stack for formats that fit there. format() is null
// when a long format found no memory.
class TranslatedFormat {
public:
    explicit TranslatedFormat(const char *fmt) : format_(fmt) {
        if (!std::strstr(fmt, kInt64Conversion))
            return;
        const size_t size = std::strlen(fmt) + 1;
        char *out = stack_;
        if (size > sizeof stack_) {
            heap_ = static_cast<char *>(std::malloc(size));
            out = heap_;
        }
        if (out)
            translate_format(fmt, out);
        format_ = out;
    }
    ~TranslatedFormat() { std::free(heap_); }
    TranslatedFormat(const TranslatedFormat &) = delete;
    TranslatedFormat &operator=(const TranslatedFormat &) = delete;

    const char *format() const { return format_; }

private:
    char stack_[kStackFormat];
    char *heap_ = nullptr;
    const char *format_;
};

} // namespace

const char kLibraryLineFormat[] = "%s";

int format_log_line(char *out, size_t size, const char *fmt, va_list args) {
    if (!fmt || size < 2)
        return -1;
    TranslatedFormat format(fmt);
    if (!format.format())
        return -1;
    int len = std::vsnprintf(out, size, format.format(), args);
    if (len >= static_cast<int>(size)) {
        len = static_cast<int>(size) - 1;
        out[len - 1] = '\n';
    }
    return len;
}

int av_vlogf(void *, int level, const char *fmt, va_list args) {
    if (!fmt)
        return -1;
    const int saved_errno = errno; // callers log right after a failure and may still read errno
    TranslatedFormat format(fmt);
    if (!format.format())
        return -1;

    char line_stack[kStackLine];
    char *line = line_stack;
    va_list args_again;
    va_copy(args_again, args);
    int len = std::vsnprintf(line_stack, sizeof line_stack, format.format(), args);
    if (len >= static_cast<int>(sizeof line_stack)) {
        char *heap = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
        if (heap) {
            std::vsnprintf(heap, static_cast<size_t>(len) + 1, format.format(), args_again);
            line = heap;
        } else {
            len = static_cast<int>(sizeof line_stack) - 1;
            line_stack[len - 1] = '\n';
        }
    }
    va_end(args_again);

    if (len >= 0) {
        av_log(nullptr, level, kLibraryLineFormat, line);
        log_file_write(line, static_cast<size_t>(len));
    }
    if (line != line_stack)
        std::free(line);
    errno = saved_errno;
    return len;
}

int av_logf(void *avcl, int level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int len = av_vlogf(avcl, level, fmt, args);
    va_end(args);
    return len;
}

int av_set_hd_file_log(int32_t value) {
    const bool accepted = value == 0 || morvel::platform::log_target_accepts(value);
    log_file_set_target(accepted ? value : 0);
    return accepted ? 0 : -1;
}
