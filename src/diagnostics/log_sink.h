// The library's log sink: every line the library writes goes through av_logf.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The format with which av_logf hands its lines to av_log: "%s", this very array, by which an
// av_log callback of the library's own knows a line the log file has already received.
extern const char kLibraryLineFormat[];

// Renders fmt (printf conversions, plus "%I64d" for a signed 64-bit integer) and hands the line
// to av_log(nullptr, level, kLibraryLineFormat, line); also writes it to the log-file descriptor
// when one is set. Only the bare "%I64d" is translated (no flags or width). A line of any length is
// passed on whole; only when no memory is left for a line over 1023 bytes is it cut to 1023, ending
// in \n. Returns the length of the line passed on, or -1 when nothing was logged.
int av_logf(void *avcl, int level, const char *fmt, ...);

// av_logf with its arguments in a va_list.
int av_vlogf(void *avcl, int level, const char *fmt, va_list args);

// Renders a line as av_logf does into out (size bytes, at least 2) without logging it; a line
// that does not fit is cut and still ends in \n. Returns its length, or -1.
int format_log_line(char *out, size_t size, const char *fmt, va_list args);

// Sets the log-file target: 0 turns it off (returns 0); a writable descriptor is accepted
// (returns 0); anything else turns it off and returns -1. Once it returns, no line is written to
// the previous target: it waits for a line being written there (a few milliseconds at most).
int av_set_hd_file_log(int32_t value);
