// The library's own thread that writes the lines of a log target that may keep a write waiting.
// The same on every platform; how a handle of its own is had, written and closed is the
// platform's (log_target.cpp, log_target_win.cpp).
#include "platform/log_writer.h"
#include "platform/own_thread.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>

#include <pthread.h>

namespace morvel::platform {

namespace {

// What the queue holds before it takes no more: a terminal's own buffer is a few KiB, so this is
// many screens of lines while the reader is away, and a bound on memory when it never returns.
constexpr size_t kQueueBytes = size_t{64} * 1024;
// Threads still in a write to a target that was changed since, together with the current one:
// each holds a stack and a descriptor until its reader takes the line, perhaps never.
constexpr int kMaxThreads = 4;
// How long a change of target waits for the queue to be written out before it drops the rest.
constexpr auto kReleaseWait = std::chrono::milliseconds(10);

struct Writer {
    Writer(intptr_t own, const LogTargetIdentity &id)
        : handle(own), device(id.device), inode(id.inode), file(id.file) {}
    std::mutex mutex;
    std::condition_variable wake;  // a line, or the release
    std::condition_variable idle;  // the queue written out
    std::deque<std::string> lines; // under mutex, as the four below
    size_t queued = 0;
    uint64_t lines_queued = 0;  // counts of lines, for a caller that waits for its own
    uint64_t lines_written = 0; // (or dropped with the release)
    int64_t write_began_us = 0; // of the write in progress
    bool writing = false;
    bool released = false;
    bool broken = false;
    bool closed = false; // the thread has closed its duplicate
    int refs = 2;        // the thread's and the current target's: the last one frees the writer
    const intptr_t
        handle; // the thread's own duplicate: a number the host closes and reuses is not it
    const uint64_t device; // what the host's number named when the thread began
    const uint64_t inode;
    const bool file; // a file, whose caller waits for its line (log_writer_queue)
};

// The current target's writer; the caller's lock guards both.
Writer *g_writer = nullptr;
int32_t g_writer_fd = -1;
std::atomic<int> g_threads{0};

void *write_queued(void *arg) {
    Writer *writer = static_cast<Writer *>(arg);
    std::unique_lock<std::mutex> lock(writer->mutex);
    for (;;) {
        writer->wake.wait(lock, [writer] { return writer->released || !writer->lines.empty(); });
        if (writer->released)
            break;
        // The lines that are waiting go out together, up to what a pipe takes in one piece.
        std::string batch = std::move(writer->lines.front());
        writer->lines.pop_front();
        uint64_t in_batch = 1;
        while (!writer->lines.empty() &&
               batch.size() + writer->lines.front().size() <= kLogWriterBatch) {
            batch += writer->lines.front();
            writer->lines.pop_front();
            ++in_batch;
        }
        writer->queued -= batch.size();
        writer->writing = true;
        writer->write_began_us = monotonic_us();
        writer->idle.notify_all(); // a caller that waits measures its wait from here
        lock.unlock();
        const bool written = log_writer_write_all(writer->handle, batch.data(), batch.size());
        lock.lock();
        writer->writing = false;
        writer->lines_written += in_batch;
        writer->broken = writer->broken || !written;
        writer->idle.notify_all();
    }
    lock.unlock();
    log_writer_close_own(writer->handle);
    lock.lock();
    writer->closed = true;
    writer->idle.notify_all();
    const bool last = --writer->refs == 0;
    lock.unlock();
    if (last)
        delete writer;
    g_threads.fetch_sub(1);
    return nullptr;
}

Writer *start_writer(int32_t value, const LogTargetIdentity &id) {
    if (g_threads.load() >= kMaxThreads)
        return nullptr;
    const intptr_t own = log_writer_own_handle(value);
    if (own == kNoOwnHandle)
        return nullptr;
    Writer *writer = new (std::nothrow) Writer(own, id);
    if (!writer) {
        log_writer_close_own(own);
        return nullptr;
    }
    // A thread that may wait in a write for good must not outlive the library's code.
    keep_library_loaded();
    g_threads.fetch_add(1);
    pthread_t thread;
    if (!start_own_thread(&thread, write_queued, writer, true)) {
        g_threads.fetch_sub(1);
        log_writer_close_own(own);
        delete writer;
        return nullptr;
    }
    return writer;
}

// Waits, under the writer's lock, until the line counted as number `mine` is written, or until
// the bound of log_writer_queue runs out.
void wait_for_line(Writer *writer, std::unique_lock<std::mutex> &lock, uint64_t mine) {
    const int64_t wait_us = int64_t{kFileWriteWait_ms} * 1000;
    const int64_t called_us = monotonic_us();
    for (;;) {
        if (writer->lines_written >= mine || writer->broken)
            return;
        const int64_t now = monotonic_us();
        // The write under way has not returned in time: the file hangs, and so would this line.
        if (writer->writing && now - writer->write_began_us >= wait_us)
            return;
        int64_t deadline = called_us + 10 * wait_us;
        if (writer->writing)
            deadline = std::min(deadline, std::max(called_us, writer->write_began_us) + wait_us);
        if (now >= deadline)
            return;
        writer->idle.wait_for(lock, std::chrono::microseconds(deadline - now));
    }
}

} // namespace

bool log_writer_active(int32_t fd) { return g_writer && g_writer_fd == fd; }

bool log_writer_active(int32_t fd, const LogTargetIdentity &id) {
    if (!log_writer_active(fd))
        return false;
    if (g_writer->device == id.device && g_writer->inode == id.inode)
        return true;
    log_writer_release(fd);
    return false;
}

bool log_writer_queue(int32_t fd, const LogTargetIdentity &id, const char *line, size_t len) {
    if (g_writer && g_writer_fd != fd)
        log_writer_release(g_writer_fd);
    if (!g_writer) {
        g_writer = start_writer(fd, id);
        if (!g_writer)
            return false;
        g_writer_fd = fd;
    }
    Writer *writer = g_writer;
    std::unique_lock<std::mutex> lock(writer->mutex);
    if (writer->broken || (!writer->lines.empty() && writer->queued + len > kQueueBytes))
        return false;
    try {
        writer->lines.emplace_back(line, len);
    } catch (const std::bad_alloc &) {
        return false;
    }
    writer->queued += len;
    const uint64_t mine = ++writer->lines_queued;
    writer->wake.notify_one();
    // The caller's lock keeps the writer: only a release, under that lock, hands it to the thread.
    if (writer->file)
        wait_for_line(writer, lock, mine);
    return true;
}

void log_writer_release(int32_t fd) {
    if (!log_writer_active(fd))
        return;
    Writer *writer = g_writer;
    g_writer = nullptr;
    g_writer_fd = -1;
    // Within the one wait in all: the queue written out, then the duplicate closed, so that the
    // host finds its file closed by the library once the change returns (on Windows an open file
    // cannot be deleted or renamed). A write or close that hangs is left to the thread.
    const auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
    std::unique_lock<std::mutex> lock(writer->mutex);
    writer->idle.wait_until(lock, deadline, [writer] {
        return writer->broken || (writer->lines.empty() && !writer->writing);
    });
    writer->released = true;
    writer->lines.clear();
    writer->queued = 0;
    writer->wake.notify_one();
    writer->idle.wait_until(lock, deadline, [writer] { return writer->closed; });
    const bool last = --writer->refs == 0;
    lock.unlock();
    if (last)
        delete writer;
}

} // namespace morvel::platform
