// The bounded wait on a condition variable, against the monotonic clock.
#include "platform/platform.h"

#include <ctime>

namespace morvel::platform {

#if defined(_WIN32)

void cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex, int64_t deadline_us) {
    // winpthreads times its waits on the wall clock: turn what is left into a wall-clock deadline.
    const int64_t left_us = deadline_us - monotonic_us();
    if (left_us <= 0)
        return;
    timespec deadline{};
    timespec_get(&deadline, TIME_UTC);
    const int64_t nanos = deadline.tv_nsec + (left_us % 1'000'000) * 1000;
    deadline.tv_sec += static_cast<time_t>(left_us / 1'000'000 + nanos / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
    pthread_cond_timedwait(cond, mutex, &deadline);
}

#else

void cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex, int64_t deadline_us) {
    // cond has default attributes (the wall clock), hence the clockwait, which names its own clock.
    const timespec deadline{static_cast<time_t>(deadline_us / 1'000'000),
                            static_cast<long>(deadline_us % 1'000'000) * 1000};
    pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &deadline);
}

#endif

} // namespace morvel::platform
