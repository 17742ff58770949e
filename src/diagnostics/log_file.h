// The log file: the target that av_logf writes each line to, and the delivery of the lines.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the line to the log-file target, when one is set, without keeping the caller for more
// than a few milliseconds: a line that the target does not take in that time is dropped and
// counted, and the count goes out as a line of its own ahead of the next line that gets through.
// A file on disk takes every line. Lines from several threads are written one after the other.
// A line the target took in part is followed by "[cut]" and a line feed ahead of the next output.
// A target that is no longer open for writing gets nothing more: the log file goes off, and says
// so once through av_log.
void log_file_write(const char *line, size_t len);

// Makes value (0 for none) the target. Once it returns, no line is written to the previous one:
// it waits for a line being written there, which takes a few milliseconds at most; only a line
// that the library's own thread is writing already (to a pty master, say) may still reach it.
void log_file_set_target(int32_t value);
