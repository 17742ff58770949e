// Process-wide log settings for the host: the log-file value and the file-name buffer.
#include "morvel.h"

#include "diagnostics/ffmpeg_log_forward.h"
#include "diagnostics/log_sink.h"
#include "platform/platform.h"

int32_t hd_file_log = 0;
char g_filename[1024] = {};

int32_t set_hd_file_log(int32_t value) {
    ffmpeg_log_forward_install();
    // Any thread may call this: one atomic store, while the variable keeps its plain C type.
    __atomic_store_n(&hd_file_log, value, __ATOMIC_RELAXED);
    return av_set_hd_file_log(value);
}

int32_t set_filename(const char16_t *name) {
    if (!name)
        return 0;
    return morvel::platform::utf16_to_utf8(name, -1, g_filename,
                                           static_cast<int>(sizeof g_filename));
}
