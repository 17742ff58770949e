// How many threads a conversion and a decoder get: from the size of their work, the cores this
// process may run on, and the decoder threads beyond one that the process's clips hold.
#pragma once

#include <cstdint>

// The cores this process may run on (its affinity mask, so taskset and cgroup cpusets count), at
// least 1.
int usable_cores();

// Slice threads for converting a src_width x src_height picture to dst_width x dst_height, the
// calling thread included: 1 for a conversion too small to gain from more.
int conversion_threads(int32_t src_width, int32_t src_height, int32_t dst_width,
                       int32_t dst_height);

// Decoder threads for a clip's first key frame, from its pixel rate: width x height pictures each
// period_us; 1 where one thread keeps pace with room to spare, at most 4.
int opening_decoder_threads(int32_t width, int32_t height, int64_t period_us);

// Grants up to wanted decoder threads from the process's budget: 1 plus the extra threads that
// the budget still holds. Every grant is given back with release_decoder_threads.
int grant_decoder_threads(int wanted);
void release_decoder_threads(int granted);

// The decoder threads beyond one that the process's clips hold now.
int extra_decoder_threads();
