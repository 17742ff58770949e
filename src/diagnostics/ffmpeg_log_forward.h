// FFmpeg's own warnings and errors into the log file, where FFmpeg lives inside the library
// (the Windows DLL): a host there cannot reach that FFmpeg's av_log callback.
#pragma once

#include <cstdarg>

// Makes ffmpeg_log_forward FFmpeg's log callback, once; called by create_context and
// set_hd_file_log, never at load. Does nothing where the host shares FFmpeg with the library and
// owns its callback (every build but the Windows DLL's).
void ffmpeg_log_forward_install();

// The callback: a warning or error of FFmpeg's (level AV_LOG_WARNING or more urgent; not the
// library's own lines, which av_logf hands to av_log as well) becomes one line,
// "FFmpeg <component>: <FFmpeg's text>", written to the log file as the library's own lines are;
// nothing is written without a log file. Lines of one kind (one FFmpeg format string, whatever
// addresses and numbers it prints) go out at most once a second; the ones held back in between
// are counted, and "Repeated <n> times: <the last of them>" goes out before the next of that kind.
// Any thread.
void ffmpeg_log_forward(void *avcl, int level, const char *fmt, va_list args);
