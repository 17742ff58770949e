// The bounded condition wait.
#include "platform/platform.h"

#include <ctime>

namespace morvel::platform {

#if defined(_WIN32)

void cond_wait_ms(pthread_cond_t *cond, pthread_mutex_t *mutex, uint32_t ms) {
    // winpthreads measures an absolute deadline on the wall clock; a relative one is immune.
    const timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    pthread_cond_timedwait_relative_np(cond, mutex, &wait);
}

#else

void cond_wait_ms(pthread_cond_t *cond, pthread_mutex_t *mutex, uint32_t ms) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1'000'000L;
    if (deadline.tv_nsec >= 1'000'000'000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000L;
    }
    // cond has default attributes (the realtime clock); clockwait names the clock per call.
    pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &deadline);
}

#endif

} // namespace morvel::platform
