// The few operating-system services the library needs, with the semantics the library relies on.
// Where _WIN32 is defined they are the kernel's own calls; elsewhere, their POSIX equivalents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace morvel::platform {

// --- Text ---------------------------------------------------------------------------------------

// Converts UTF-16 to UTF-8. src_len -1 converts up to and including the terminating zero.
// Returns the bytes written (zero included when it was converted); with dst_size 0, the bytes
// needed. Returns 0 for a null src, or when the whole result does not fit in dst_size bytes
// (dst is then not written). An unpaired surrogate becomes U+FFFD.
int utf16_to_utf8(const char16_t *src, int src_len, char *dst, int dst_size);

// --- Time ---------------------------------------------------------------------------------------

// The high-resolution counter: reads its current tick count; returns nonzero on success.
int query_performance_counter(int64_t *ticks);

// The counter's tick rate in ticks per second; returns nonzero on success.
int query_performance_frequency(int64_t *rate);

// Microseconds on a monotonic clock with an arbitrary origin, for deadlines of waits.
int64_t monotonic_us();

// Microseconds of CPU the calling thread has used: what its work cost, however long other threads
// kept it from a core.
int64_t thread_cpu_us();

// Waits on cond, whose mutex the caller holds, until it is signalled or the monotonic clock
// reaches deadline_us. May return early (spurious wake-up): callers test their condition again.
// cond has default attributes.
void cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex, int64_t deadline_us);

// --- Process ----------------------------------------------------------------------------------

// The calling process's id: after fork() the child's differs from the parent's, whose threads
// the child does not have.
int64_t process_id();

// --- Log file -----------------------------------------------------------------------------------

// Whether value names something the log lines can be written to: a writable file descriptor
// (a writable file HANDLE on Windows). 0 never does.
bool log_target_accepts(int32_t value);

// What log_target_write returns when value no longer names a descriptor open for writing (the
// host closed it and the number came back read-only): nothing was written, nor opened.
constexpr size_t kLogTargetNotWritable = SIZE_MAX;

// Writes one log line to the target, in one write call where the target takes it (more only
// for a line longer than a pipe takes at once), so that lines from several threads never mix. A
// target that can fill up (a pipe, socket or terminal) gets up to wait_ms over the whole line
// when it has no room, and keeps only what it took by then; a file takes the whole line, written
// by a thread of the library's own, whose write the call waits for only within the same bound
// (a file on a share that hangs), the line staying queued beyond it. The target's type is
// learnt without asking its file system (on POSIX).
// A pipe or terminal that can only be written by a write that may wait (a pty master, or no
// non-blocking description of the library's own to be had) takes the line into the queue of a
// thread of the library's own, which writes it; a full queue takes nothing. The host's
// descriptor or handle is left as it is. A target that has gone away (a pipe whose reader
// closed) takes nothing, without harming the process. Returns the bytes the target took, or
// kLogTargetNotWritable. Calls for one value come one at a time (the caller's lock).
size_t log_target_write(int32_t value, const char *line, size_t len, int wait_ms);

// The library writes no more to value: the lines it still holds for it get up to 10 ms to be
// written out, then are dropped. A line that the library's own thread is writing already goes on
// to the description it was written to, never to another file that the number may name later.
void log_target_release(int32_t value);

// --- Clip input ---------------------------------------------------------------------------------

// A clip file opened for reading, whose reads a stop can end even when the file is a FIFO whose
// writer stalls.
struct InputFile;

// Asked while a read waits for data; true ends the read.
using ReadInterrupted = bool (*)(void *opaque);

// Opens the named local file (UTF-8) for reading without waiting for a writer, and never as the
// process's controlling terminal. Null on failure.
// The calls that a share that hangs may keep (the open with its stat and fstat, or CreateFileW with
// its GetFileType; a regular or disk file's reads, seeks, size and the close) are made by a thread
// of the file's own (call_agent.h), and waited for 3 s at most for the open, 1 s for a seek or the
// size, 100 ms for the close, and for a read as long as its interrupted allows. A call that does
// not return in time leaves that thread on its own, detached, with the descriptor and a buffer of
// its own, which it releases when the call returns; it logs nothing, and the library stays loaded
// from then on until the process ends. The file then counts as hung: every later call fails at
// once.
InputFile *input_file_open(const char *utf8_name);

// Opens the name only when it names a regular file (on Windows, a disk file), and checks that
// file before opening it, since opening a FIFO for reading releases a waiting writer. Null when
// it names anything else, or names another file by the time it is open. interrupted, when not
// null, is asked while the open waits (a share that hangs) and ends it.
InputFile *input_file_open_regular(const char *utf8_name, ReadInterrupted interrupted = nullptr,
                                   void *opaque = nullptr);

// The name made absolute against the current folder (on Windows by GetFullPathNameW), so that a
// later open finds the same name whatever folder the host is in by then; malloc'ed, for std::free.
// Null when it cannot be had.
char *input_file_full_name(const char *utf8_name);

// For a FIFO opened before its writer: waits up to timeout_ms for a writer and its first bytes,
// which stay to be read. True once they are there, and at once for anything but a POSIX FIFO;
// false when the time runs out or a writer left without writing.
bool input_file_wait_for_data(InputFile *file, int timeout_ms);

// Reads up to size bytes: the count read, 0 at the end of the file, -1 on an error, -2 when
// interrupted said so while the read waited for data.
int input_file_read(InputFile *file, uint8_t *buffer, int size, ReadInterrupted interrupted,
                    void *opaque);

// Moves the read position (whence as for lseek). Returns the new position, or -1.
int64_t input_file_seek(InputFile *file, int64_t offset, int whence);

// The file's size in bytes, or -1 when it has none (a FIFO).
int64_t input_file_size(InputFile *file);

// Whether the file can seek: a regular file can, a FIFO cannot.
bool input_file_seekable(const InputFile *file);

// Closes the file; null is allowed.
void input_file_close(InputFile *file);

// For a forked child's copy of a file opened before the fork: closes the child's own descriptor
// and touches nothing the parent's threads use. Null is allowed.
void input_file_forget(InputFile *file);

} // namespace morvel::platform
