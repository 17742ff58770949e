// The library's log sink: every line the library writes goes through av_logf.
#pragma once

#include <cstdint>

// Renders fmt (printf conversions, plus "%I64d" for a signed 64-bit integer) and hands the line
// to av_log(nullptr, level, "%s", line); also writes it to the log-file descriptor when one is set.
// Only the bare "%I64d" is translated (no flags or width). A line of any length is passed on
// whole; only when no memory is left for a line over 1023 bytes is it cut to 1023, ending in \n.
// Returns the length of the line passed on, or -1 when nothing was logged.
int av_logf(void *avcl, int level, const char *fmt, ...);

// Sets the log-file descriptor: 0 turns it off (returns 0); a writable descriptor is accepted
// (returns 0); anything else turns it off and returns -1.
int av_set_hd_file_log(int32_t value);
