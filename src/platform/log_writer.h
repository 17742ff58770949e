// The library's own thread for a log target that only a write that may wait can reach (a pty
// master, a pipe without a non-blocking description to be had, a file whose writes may hang):
// the host's calls queue the lines, the thread writes them. POSIX only. Calls come one at a time
// (the log file's lock).
#pragma once

#include <cstddef>

#include <sys/stat.h>

namespace morvel::platform {

// Queues the line for the thread that writes to fd, starting one, with a duplicate of fd of its
// own, when fd has none; st describes fd (its type and identity). False when the line is not
// taken: the queue holds 64 KiB already (an empty queue takes a line of any length), the last
// write failed (a reader that has gone), or no thread or duplicate can be had (a full descriptor
// table). A file takes every line, but on a share that hangs its write may not return: for a
// regular file or a block device the caller waits for its line to be written, up to
// kFileWriteWait_ms from when the thread began that write and 10 times that in all (a thread
// kept from a core), and never while the thread is in a write that has taken longer than that
// already; a line not written by then stays queued.
bool log_writer_queue(int fd, const struct stat &st, const char *line, size_t len);

// How long a line to a file may keep the call while its write has not returned: the bound a pipe
// or a terminal gets.
constexpr int kFileWriteWait_ms = 10;

// Whether fd's lines go to the thread.
bool log_writer_active(int fd);

// The same, for fd as st describes it now: when the host closed the number and it came back for
// another file, the thread is released, and that file is written anew.
bool log_writer_active(int fd, const struct stat &st);

// Waits up to 10 ms for the queue of fd to be written out, then drops what is left of it; the
// thread ends after the line it is writing, if any.
void log_writer_release(int fd);

} // namespace morvel::platform
