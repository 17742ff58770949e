// Millisecond sleep and the monotonic high-resolution counter.
#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <ctime>
#endif

namespace morvel::platform {

#if defined(_WIN32)

void sleep_ms(uint32_t ms) { Sleep(ms); }

int query_performance_counter(int64_t *ticks) {
    LARGE_INTEGER value;
    if (!ticks || !QueryPerformanceCounter(&value))
        return 0;
    *ticks = value.QuadPart;
    return 1;
}

int query_performance_frequency(int64_t *rate) {
    LARGE_INTEGER value;
    if (!rate || !QueryPerformanceFrequency(&value))
        return 0;
    *rate = value.QuadPart;
    return 1;
}

#else

namespace {
// 100 ns ticks, the rate Windows usually reports: 64 bits last for millennia, and a tick difference
// times 1,000,000 stays within 64 bits for over ten days.
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kNanosPerTick = 1'000'000'000 / kTicksPerSecond;
} // namespace

void sleep_ms(uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    // A signal cuts the sleep short; go on sleeping for what is left of it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int query_performance_counter(int64_t *ticks) {
    timespec now;
    if (!ticks || clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    *ticks = static_cast<int64_t>(now.tv_sec) * kTicksPerSecond + now.tv_nsec / kNanosPerTick;
    return 1;
}

int query_performance_frequency(int64_t *rate) {
    if (!rate)
        return 0;
    *rate = kTicksPerSecond;
    return 1;
}

#endif

} // namespace morvel::platform
