// The few operating-system services the library needs, with the semantics the library relies on.
// Where _WIN32 is defined they are the kernel's own calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include <pthread.h>

namespace morvel::platform {

// Converts UTF-16 to UTF-8. src_len -1 converts up to and including the terminating zero.
// Returns the bytes written (zero included when it was converted); with dst_size 0, the bytes
// needed. Returns 0 for a null src, or when the whole result does not fit in dst_size bytes
// (dst is then not written). An unpaired surrogate becomes U+FFFD.
int utf16_to_utf8(const char16_t *src, int src_len, char *dst, int dst_size);

// Sleeps for at least ms milliseconds.
void sleep_ms(uint32_t ms);

// A monotonic counter: reads its current tick count; returns nonzero on success.
int query_performance_counter(int64_t *ticks);

// The counter's tick rate in ticks per second (10 MHz here); returns nonzero on success.
int query_performance_frequency(int64_t *rate);

// Waits on cond, whose mutex the caller holds, until it is signalled or about ms milliseconds
// have passed, on a clock that changes of the wall-clock time do not move. Like every condition
// wait it may also return early; the caller tests its condition again.
void cond_wait_ms(pthread_cond_t *cond, pthread_mutex_t *mutex, uint32_t ms);

// The log-file value names a file that is open for writing: a descriptor, or on Windows a file
// HANDLE (its low 32 bits, which hold every handle value).
bool log_target_writable(int32_t value);

// Writes the line to the log file in one write call (more only if the system takes part of it),
// so that lines from several threads never mix. A reader that has gone ends nothing but the write.
void log_target_write(int32_t value, const char *line, size_t len);

} // namespace morvel::platform
