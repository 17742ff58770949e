// FFmpeg's warnings and errors, named by their component and folded by format, into the log file.
#include "diagnostics/ffmpeg_log_forward.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "diagnostics/log_file.h"
#include "diagnostics/log_sink.h"
#include "platform/platform.h"

namespace {

constexpr int64_t kInterval_us = 1'000'000;
constexpr int kKinds = 64;
constexpr size_t kLine = 1024;

// One kind of line: FFmpeg's format string, the same for every line of the kind whatever the
// "@ 0x..." addresses and numbers in its text.
struct Kind {
    const char *format = nullptr;
    int64_t last_out_us = INT64_MIN;
    int held = 0;
    char last_held[kLine] = {};
};

std::mutex g_kinds_lock;
Kind g_kinds[kKinds];

// The kind of fmt; once the table is full, its last entry takes every further format, so the
// volume stays bounded whatever FFmpeg prints.
Kind &kind_of(const char *fmt) {
    for (Kind &kind : g_kinds) {
        if (kind.format == fmt)
            return kind;
        if (!kind.format) {
            kind.format = fmt;
            return kind;
        }
    }
    return g_kinds[kKinds - 1];
}

// The name FFmpeg's own prefix would show ("matroska,webm", "libvpx"), without its address.
const char *component_of(void *avcl) {
    const AVClass *cls = avcl ? *static_cast<const AVClass **>(avcl) : nullptr;
    if (!cls)
        return "general";
    const char *name = cls->item_name ? cls->item_name(avcl) : cls->class_name;
    return name ? name : "general";
}

// "FFmpeg <component>: <text>" as one line: cut to fit out (kLine bytes), its inner line feeds
// (FFmpeg's advice that follows a warning) made spaces, and ending in a line feed, which FFmpeg's
// partial lines lack. Returns its length.
size_t render(char *out, void *avcl, const char *fmt, va_list args) {
    const size_t room = kLine - 1; // the line feed's byte is kept free
    const int prefix = std::snprintf(out, room, "FFmpeg %s: ", component_of(avcl));
    size_t len = prefix > 0 ? std::min(static_cast<size_t>(prefix), room - 1) : 0;
    const int text = std::vsnprintf(out + len, room - len, fmt, args);
    if (text > 0)
        len = std::min(len + static_cast<size_t>(text), room - 1);
    while (len > 0 && (out[len - 1] == '\n' || out[len - 1] == '\r'))
        --len;
    std::replace_if(
        out, out + len, [](char c) { return c == '\n' || c == '\r'; }, ' ');
    out[len++] = '\n';
    out[len] = '\0';
    return len;
}

void summarise(Kind &kind) {
    if (kind.held == 0)
        return;
    char line[kLine + 32];
    // The held line keeps its own line feed.
    const int len =
        std::snprintf(line, sizeof line, "Repeated %d times: %s", kind.held, kind.last_held);
    if (len > 0)
        log_file_write(line, std::min(static_cast<size_t>(len), sizeof line - 1));
    kind.held = 0;
}

} // namespace

void ffmpeg_log_forward(void *avcl, int level, const char *fmt, va_list args) {
    // The library's own lines come here too, through av_log, and are in the file already.
    if (level > AV_LOG_WARNING || !fmt || fmt == kLibraryLineFormat)
        return;
    char line[kLine];
    const size_t len = render(line, avcl, fmt, args);
    const int64_t now = morvel::platform::monotonic_us();
    std::lock_guard<std::mutex> lock(g_kinds_lock);
    Kind &kind = kind_of(fmt);
    if (kind.last_out_us == INT64_MIN || now - kind.last_out_us >= kInterval_us) {
        summarise(kind);
        log_file_write(line, len);
        kind.last_out_us = now;
    } else {
        std::memcpy(kind.last_held, line, len + 1);
        ++kind.held;
    }
}

void ffmpeg_log_forward_install() {
#if defined(MORVEL_FFMPEG_EMBEDDED)
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(ffmpeg_log_forward); });
#endif
}
