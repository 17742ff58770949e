// The bounded wait on a condition variable, against the monotonic clock.
#include "platform/platform.h"

#include <ctime>

namespace morvel::platform {

#if defined(_WIN32)

void cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex, int64_t deadline_us) {
    // An absolute deadline would be on the wall clock, which a clock change moves: wait for what
    // is left instead, which winpthreads hands to the kernel wait as its timeout.
    const int64_t left_us = deadline_us - monotonic_us();
    if (left_us <= 0)
        return;
    const timespec left{static_cast<time_t>(left_us / 1'000'000),
                        static_cast<long>(left_us % 1'000'000) * 1000};
    pthread_cond_timedwait_relative_np(cond, mutex, &left);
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
