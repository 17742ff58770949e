// The few operating-system services the library needs, with the semantics the library relies on.
// Where _WIN32 is defined they are the kernel's own calls.
#pragma once

#include <cstdint>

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

} // namespace morvel::platform
