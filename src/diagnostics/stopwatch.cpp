// The host's stopwatch on the high-resolution counter; each reading is one log line.
#include "morvel.h"

#include "diagnostics/log_sink.h"
#include "platform/platform.h"
#include "platform/wide_int.h"

extern "C" {
#include <libavutil/log.h>
}

int32_t start_time_measure(int64_t *start) {
    if (!start)
        return 0;
    return morvel::platform::query_performance_counter(start);
}

void stop_time_measure(int64_t start, const char *label) {
    int64_t now = 0;
    int64_t rate = 0;
    morvel::platform::query_performance_counter(&now);
    morvel::platform::query_performance_frequency(&rate);

    // 128 bits hold the difference and its product with 10^6 for any pair of 64-bit values.
    const morvel::WideInt ticks = morvel::WideInt(now) - start;
    const morvel::WideInt micros = rate > 0 ? ticks * 1'000'000 / rate : 0;
    const morvel::WideInt millis = micros / 1000;
    const morvel::WideInt rest = micros % 1000;
    // Low 32 bits of each, as a signed 32-bit value: a reading beyond 24 days wraps its millis.
    av_logf(nullptr, AV_LOG_INFO, "%s:%d.%03dms\n", label ? label : "",
            static_cast<int32_t>(static_cast<uint32_t>(millis.low_bits())),
            static_cast<int32_t>(static_cast<uint32_t>(rest.low_bits())));
}
