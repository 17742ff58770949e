// Choosing the frame for a requested time.
#pragma once

#include <cstdint>

// Whether a frame at frame_us is shown for a request at time_us: within [time_us - H, time_us +
// 2H], bounds included, H being half_frame. Exact for every value; a negative H counts as 0.
bool frame_in_window(int64_t frame_us, int64_t time_us, int64_t half_frame);
