// The library's own thread for a log target that only a write that may wait can reach (a pty
// master, a pipe without a non-blocking description to be had, a file whose writes may hang):
// the host's calls queue the lines, the thread writes them. Calls come one at a time (the log
// file's lock). The thread is the same on every platform; the few calls below it are each
// platform's own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvel::platform {

// What the host's value named when its thread began: a value the host closes and opens again for
// another file names another identity (POSIX: its device and inode; Windows: its file object).
struct LogTargetIdentity {
    uint64_t device;
    uint64_t inode;
    bool file; // a file (or a block device): its caller waits for its line (log_writer_queue)
};

// Queues the line for the thread that writes to fd, starting one, with a duplicate of fd of its
// own, when fd has none. False when the line is not taken: the queue holds 64 KiB already (an
// empty queue takes a line of any length), the last write failed (a reader that has gone), or no
// thread or duplicate can be had (a full descriptor table). A file takes every line, but on a
// share that hangs its write may not return: for a file the caller waits for its line to be
// written, up to kFileWriteWait_ms from when the thread began that write and 10 times that in all
// (a thread kept from a core), and never while the thread is in a write that has taken longer
// than that already; a line not written by then stays queued.
bool log_writer_queue(int32_t fd, const LogTargetIdentity &id, const char *line, size_t len);

// How long a line to a file may keep the call while its write has not returned: the bound a pipe
// or a terminal gets.
constexpr int kFileWriteWait_ms = 10;

// Whether fd's lines go to the thread.
bool log_writer_active(int32_t fd);

// The same, for fd as id describes it now: when the host closed the number and it came back for
// another file, the thread is released, and that file is written anew.
bool log_writer_active(int32_t fd, const LogTargetIdentity &id);

// Waits up to 10 ms for the queue of fd to be written out, then drops what is left of it; the
// thread ends after the line it is writing, if any.
void log_writer_release(int32_t fd);

// ---- The platform's part -------------------------------------------------------------------

// What log_writer_own_handle returns when no handle can be had.
constexpr intptr_t kNoOwnHandle = -1;

// Lines waiting together go out in one write up to this size: what a pipe takes in one piece.
constexpr size_t kLogWriterBatch = 4096;

// A handle of the thread's own to what the host's value names (a duplicate descriptor or
// HANDLE), which stays the same file whatever the host does with its value; kNoOwnHandle when
// none can be had.
intptr_t log_writer_own_handle(int32_t value);

// Writes the whole of data to the thread's handle; false when a write failed (a reader that has
// gone), without harming the process.
bool log_writer_write_all(intptr_t own, const char *data, size_t len);

// Closes the thread's handle.
void log_writer_close_own(intptr_t own);

} // namespace morvel::platform
