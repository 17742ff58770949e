// The high-resolution counter and the monotonic clock.
#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <ctime>
#endif

namespace morvel::platform {

#if defined(_WIN32)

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

int64_t monotonic_us() {
    LARGE_INTEGER now, rate;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&rate);
    // Split so that the product stays within 64 bits at any counter rate.
    return now.QuadPart / rate.QuadPart * 1'000'000 +
           now.QuadPart % rate.QuadPart * 1'000'000 / rate.QuadPart;
}

int64_t thread_cpu_us() {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
        return 0;
    const auto ticks = [](const FILETIME &t) {
        return (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) / 10; // 100 ns ticks
}

#else

namespace {
// 100 ns ticks, the rate Windows usually reports: 64 bits last for millennia, and a tick difference
// times 1,000,000 stays within 64 bits for over ten days.
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kNanosPerTick = 1'000'000'000 / kTicksPerSecond;
} // namespace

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

int64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

int64_t thread_cpu_us() {
    timespec now;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0)
        return 0;
    return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

#endif

} // namespace morvel::platform
