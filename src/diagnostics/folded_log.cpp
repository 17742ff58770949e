// Bounded volume for the failure lines that a bad clip repeats at every packet or every pass.
#include "diagnostics/folded_log.h"

#include <climits>
#include <cstdarg>

extern "C" {
#include <libavutil/log.h>
}

#include "diagnostics/log_sink.h"
#include "platform/platform.h"

namespace {
constexpr int64_t kInterval_us = 1'000'000;
} // namespace

void FoldedLog::error(int kind_index, const char *fmt, ...) {
    Kind &kind = kinds_[kind_index];
    const int64_t now = morvel::platform::monotonic_us();
    va_list args;
    va_start(args, fmt);
    if (kind.last_out_us == INT64_MIN || now - kind.last_out_us >= kInterval_us) {
        summarise(kind);
        av_vlogf(nullptr, AV_LOG_ERROR, fmt, args);
        kind.last_out_us = now;
    } else {
        format_log_line(kind.last_held, sizeof kind.last_held, fmt, args);
        ++kind.held;
    }
    va_end(args);
}

void FoldedLog::flush() {
    for (Kind &kind : kinds_)
        summarise(kind);
}

void FoldedLog::summarise(Kind &kind) {
    if (kind.held == 0)
        return;
    // The held line keeps its own line feed.
    av_logf(nullptr, AV_LOG_ERROR, "Repeated %d times: %s", kind.held, kind.last_held);
    kind.held = 0;
}
