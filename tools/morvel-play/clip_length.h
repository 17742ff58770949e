// The length of a clip whose container states none (WebM recorded live usually has no duration).
#pragma once

#include <cstdint>
#include <string>

// Reads the file's first video stream through to its end and sets length_us to the time of its
// last frame plus one frame period: the length of one pass as the library loops it. Returns false
// with a one-line error when the file cannot be read or no frame carries a time.
bool measure_clip_length(const std::string &path, int64_t frame_period_us, int64_t &length_us,
                         std::string &error);
