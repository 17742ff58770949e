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

std::mutex g_mutex;
std::string g_last_line; // guarded by g_mutex: workers log from their own threads
bool g_echo = false;     // set once before any clip is opened

void on_log_line(void *avcl, int level, const char *fmt, va_list args) {
    if (level > AV_LOG_INFO)
        return;
    // The library hands each line over whole, as "%s" with no context; FFmpeg logs some lines
    // without a context too, but always with a format of its own.
    const bool library = avcl == nullptr && std::strcmp(fmt, "%s") == 0;
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, args);
    size_t len = std::strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
        line[--len] = '\0';
    if (g_echo && level <= AV_LOG_WARNING)
        std::fprintf(stderr, "%s%s\n", library ? "libMorvel: " : "ffmpeg: ", line);
    if (library && level <= AV_LOG_ERROR) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_last_line.assign(line, len);
    }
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
