// One fill_pixel_buffer_at_time call that must return by itself, for the tests of calls that
// cannot succeed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "host_support/call_watchdog.h"
#include "morvel.h"
#include "test_support.h"

namespace morvel_test {

constexpr int kLoneWidth = 16, kLoneHeight = 12, kLoneStride = 4 * kLoneWidth;
constexpr uint8_t kUntouched = 0x5A;

struct LoneFill {
    int status;
    int64_t pts;
    bool buffer_untouched;
};

// One fill into a buffer of kUntouched bytes, bounded by a watchdog that would stop decoding if
// the call waited 20 s; a call that needed it counts as a failure.
inline LoneFill fill_alone(DecoderContext *ctx, int64_t time_us) {
    std::vector<uint8_t> buffer(kLoneStride * kLoneHeight, kUntouched);
    int64_t pts = -7;
    morvel_host::CallWatchdog watchdog(ctx);
    watchdog.arm(time_bound(std::chrono::seconds(20)));
    const int status = fill_pixel_buffer_at_time(ctx, time_us, buffer.data(), kLoneWidth,
                                                 kLoneHeight, kLoneStride, &pts);
    watchdog.disarm();
    EXPECT_FALSE(watchdog.fired()) << "the call at " << time_us << " waited until it was stopped";
    bool untouched = true;
    for (uint8_t b : buffer)
        untouched = untouched && b == kUntouched;
    return {status, pts, untouched};
}

} // namespace morvel_test
