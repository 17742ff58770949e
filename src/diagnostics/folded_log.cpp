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
        summarise(kind, now);
        av_vlogf(nullptr, AV_LOG_ERROR, fmt, args);
        kind.last_out_us = now;
    } else {
        format_log_line(kind.last_held, sizeof kind.last_held, fmt, args);
        ++kind.held;
    }
    va_end(args);
    update_due();
}

void FoldedLog::flush_due() {
    if (due_us_ == INT64_MAX)
        return;
    const int64_t now = morvel::platform::monotonic_us();
    for (Kind &kind : kinds_)
        if (kind.held > 0 && now - kind.last_out_us >= kInterval_us)
            summarise(kind, now);
    update_due();
}

void FoldedLog::flush() {
    const int64_t now = morvel::platform::monotonic_us();
    for (Kind &kind : kinds_)
        summarise(kind, now);
    update_due();
}

// The summary counts as the kind's line of its second: what follows within a second is held.
void FoldedLog::summarise(Kind &kind, int64_t now_us) {
    if (kind.held == 0)
        return;
    // The held line keeps its own line feed.
    if (kind.held == 1)
        av_logf(nullptr, AV_LOG_ERROR, "%s", kind.last_held);
    else
        av_logf(nullptr, AV_LOG_ERROR, "Repeated %d times: %s", kind.held, kind.last_held);
    kind.held = 0;
    kind.last_out_us = now_us;
}

void FoldedLog::update_due() {
    due_us_ = INT64_MAX;
    for (const Kind &kind : kinds_)
        if (kind.held > 0 && kind.last_out_us + kInterval_us < due_us_)
            due_us_ = kind.last_out_us + kInterval_us;
}
