// The library's own thread for a log pipe or terminal that only a write that may wait can reach
// (a pty master, or no non-blocking description to be had): the host's calls queue the lines, the
// thread writes them. POSIX only. Calls come one at a time (the log file's lock).
#pragma once

#include <cstddef>

namespace morvel::platform {

// Queues the line for the thread that writes to fd, starting one, with a duplicate of fd of its
// own, when fd has none. False when the line is not taken: the queue holds 64 KiB already (an
// empty queue takes a line of any length), the last write failed (a reader that has gone), or no
// thread or duplicate can be had (a full descriptor table).
bool log_writer_queue(int fd, const char *line, size_t len);

// Whether fd's lines go to the thread.
bool log_writer_active(int fd);

// Waits up to 10 ms for the queue of fd to be written out, then drops what is left of it; the
// thread ends after the line it is writing, if any.
void log_writer_release(int fd);

} // namespace morvel::platform
