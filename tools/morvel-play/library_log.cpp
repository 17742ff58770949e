// The player's av_log callback: keeps the library's last line for one-line error messages.
#include "library_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Workers log from their own threads: everything below but g_echo is guarded by g_mutex.
std::mutex g_mutex;
std::string g_last_line;
int g_print_prefix = 1;   // av_log_format_line2's state: 1 at the start of a line
bool g_line_open = false; // an echoed line awaits its end
bool g_echo = false;      // set once before any clip is opened

void on_log_line(void *avcl, int level, const char *fmt, va_list args) {
    if (level > AV_LOG_INFO)
        return;
    // The library hands each line over whole, as "%s" with no context; FFmpeg logs some lines
    // without a context too, but always with a format of its own.
    const bool library = avcl == nullptr && std::strcmp(fmt, "%s") == 0;
    char line[1024];
    std::lock_guard<std::mutex> lock(g_mutex);
    // FFmpeg's own prefix ("[libvpx @ 0x...] "), kept across the pieces of a line it logs in parts.
    const int needed =
        av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &g_print_prefix);
    size_t len = std::strlen(line);
    // A line cut at the buffer's end is ended here.
    const bool line_ends = (len > 0 && line[len - 1] == '\n') || needed >= int{sizeof line};
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
        line[--len] = '\0';
    if (g_echo) {
        if (len > 0)
            std::fprintf(stderr, "%s%s",
                         g_line_open ? ""
                         : library   ? "libMorvel: "
                                     : "ffmpeg: ",
                         line);
        const bool open = g_line_open || len > 0;
        if (line_ends && open)
            std::fputc('\n', stderr);
        g_line_open = open && !line_ends;
    }
    if (library && level <= AV_LOG_ERROR)
        g_last_line.assign(line, len);
}

} // namespace

void install_library_log(bool echo) {
    g_echo = echo;
    av_log_set_callback(on_log_line);
}

std::string last_library_line() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_last_line;
}
