// Clip input: a file opened without blocking, whose reads wait for data in short slices so that a
// stop can end them. FFmpeg's own file protocol blocks in read() on a FIFO whose writer stalls,
// and its descriptor is out of reach, so the library reads the clip itself.
//
// A regular file never makes a read wait by O_NONBLOCK, and on a share that hangs (NFS or SMB whose
// server is away, a FUSE daemon that stops answering) its open, fstat, read and close may not
// return at all. Those calls are made by a thread of the file's own, the agent, which the caller
// waits for within a bound and while its stop allows: a call that does not come back in time
// leaves the agent on its own with the descriptor and its own buffer, which it releases once the
// call returns, touching nothing else.
#include "platform/call_agent.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvel::platform {

namespace {
// How long one wait for data lasts before the interrupt is asked again.
constexpr int kPollSliceMs = 10;
} // namespace

namespace {

// O_NONBLOCK: opening a FIFO does not wait for a writer, and its reads never block. O_NOCTTY: a
// daemon that opens a terminal as a clip gains no controlling terminal.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

enum Call : int { kOpen = 1, kOpenRegular, kFstat, kRead, kSeek, kClose };

// The file's agent: the call's arguments and results, under the agent's mutex.
struct Agent final : CallAgent {
    Agent();
    std::string name; // a copy: an open left to the agent outlives the caller's name
    int fd = -1;
    struct stat st {};
    int64_t offset = 0;
    int whence = 0;
    int64_t result = -1;
    int error = 0;
    std::vector<uint8_t> buffer; // the agent's own: the caller copies from it
};

// Opens the name; with `regular`, only a regular file that stays the one stat saw, since opening a
// FIFO for reading releases a waiting writer.
int open_named(const char *name, bool regular, struct stat *st) {
    struct stat named {};
    if (regular && (stat(name, &named) != 0 || !S_ISREG(named.st_mode)))
        return -1;
    const int fd = open(name, kOpenFlags);
    if (fd < 0)
        return -1;
    const bool refused = fstat(fd, st) != 0 || S_ISDIR(st->st_mode) ||
                         (regular && (!S_ISREG(st->st_mode) || st->st_dev != named.st_dev ||
                                      st->st_ino != named.st_ino));
    if (refused) {
        close(fd);
        return -1;
    }
    return fd;
}

void perform(CallAgent *base, int which, std::unique_lock<std::mutex> &lock) {
    Agent &agent = *static_cast<Agent *>(base);
    // Only an open needs the name; a copy for every read would cost an allocation a read.
    const bool opening = which == kOpen || which == kOpenRegular;
    const std::string opened = opening ? agent.name : std::string();
    const int file = agent.fd;
    const int64_t to = agent.offset;
    const int from = agent.whence;
    uint8_t *into = agent.buffer.data();
    const size_t size = agent.buffer.size();
    lock.unlock();
    int64_t got = -1;
    struct stat facts {};
    switch (which) {
    case kOpen:
    case kOpenRegular:
        got = open_named(opened.c_str(), which == kOpenRegular, &facts);
        break;
    case kFstat:
        got = fstat(file, &facts);
        break;
    case kRead:
        do
            got = read(file, into, size);
        while (got < 0 && errno == EINTR);
        break;
    case kSeek:
        got = lseek(file, static_cast<off_t>(to), from);
        break;
    case kClose:
        got = close(file);
        break;
    default:
        break;
    }
    const int err = errno;
    lock.lock();
    agent.result = got;
    agent.error = err;
    if (which == kOpen || which == kOpenRegular) {
        agent.fd = static_cast<int>(got);
        agent.st = facts;
    } else if (which == kFstat) {
        agent.st = facts;
    } else if (which == kClose) {
        agent.fd = -1;
    }
}

void release_left(CallAgent *base) {
    const int fd = static_cast<Agent *>(base)->fd;
    if (fd >= 0)
        close(fd);
}

void destroy(CallAgent *base) { delete static_cast<Agent *>(base); }

constexpr CallAgentOps kAgentOps{perform, kClose, release_left, destroy};

Agent::Agent() : CallAgent(kAgentOps) {}

} // namespace

struct InputFile {
    int fd; // the agent's; the caller polls and reads a FIFO with it directly
    bool seekable;
    bool fifo;
    bool direct_reads; // a FIFO, a pipe or a device: O_NONBLOCK keeps its reads from waiting
    bool hung;         // a call did not return in time: the agent has the file now
    Agent *agent;      // null once hung
};

namespace {

// The call on the file's agent; false when the file is hung, or became hung by this call.
bool agent_call(InputFile *file, Call call, int64_t bound_us, ReadInterrupted interrupted,
                void *opaque, std::unique_lock<std::mutex> &lock) {
    if (file->hung)
        return false;
    lock = std::unique_lock<std::mutex>(file->agent->mutex);
    if (call_agent_wait(file->agent, call, lock, bound_us, interrupted, opaque))
        return true;
    file->hung = true;
    file->agent = nullptr;
    return false;
}

InputFile *open_through_agent(const char *utf8_name, bool regular, ReadInterrupted interrupted,
                              void *opaque) {
    InputFile *file = new (std::nothrow) InputFile{-1, false, false, false, false, nullptr};
    if (!file)
        return nullptr;
    file->agent = new (std::nothrow) Agent;
    if (file->agent && !call_agent_start(file->agent))
        delete std::exchange(file->agent, nullptr);
    if (!file->agent) {
        delete file;
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(file->agent->mutex);
    try {
        file->agent->name = utf8_name;
    } catch (const std::bad_alloc &) {
        lock.unlock();
        input_file_close(file);
        return nullptr;
    }
    if (!call_agent_wait(file->agent, regular ? kOpenRegular : kOpen, lock, kOpenBound_us,
                         interrupted, opaque)) {
        delete file; // the agent closes what it opens, if it ever does
        return nullptr;
    }
    const int fd = file->agent->fd;
    const struct stat st = file->agent->st;
    lock.unlock();
    if (fd < 0) {
        input_file_close(file);
        return nullptr;
    }
    file->fd = fd;
    file->seekable = S_ISREG(st.st_mode);
    file->fifo = S_ISFIFO(st.st_mode);
    file->direct_reads = !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
    return file;
}

} // namespace

InputFile *input_file_open(const char *utf8_name) {
    return open_through_agent(utf8_name, false, nullptr, nullptr);
}

InputFile *input_file_open_regular(const char *utf8_name, ReadInterrupted interrupted,
                                   void *opaque) {
    return open_through_agent(utf8_name, true, interrupted, opaque);
}

char *input_file_full_name(const char *utf8_name) {
    if (utf8_name[0] == '/')
        return strdup(utf8_name);
    char *folder = getcwd(nullptr, 0);
    if (!folder)
        return nullptr;
    const size_t size = std::strlen(folder) + 1 + std::strlen(utf8_name) + 1;
    char *full = static_cast<char *>(std::malloc(size));
    if (full)
        std::snprintf(full, size, "%s/%s", folder, utf8_name);
    std::free(folder);
    return full;
}

bool input_file_wait_for_data(InputFile *file, int timeout_ms) {
    if (!file->fifo)
        return true;
    // Without a writer a read finds the end at once. A reader opened before any writer sees no
    // hang-up until a writer has come and gone, so poll waits for the first bytes.
    pollfd waiting{file->fd, POLLIN, 0};
    int ready;
    do
        ready = poll(&waiting, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    return ready > 0 && (waiting.revents & POLLIN) != 0;
}

namespace {

int read_directly(InputFile *file, uint8_t *buffer, int size, ReadInterrupted interrupted,
                  void *opaque) {
    for (;;) {
        const ssize_t n = read(file->fd, buffer, static_cast<size_t>(size));
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (interrupted && interrupted(opaque))
            return -2;
        pollfd waiting{file->fd, POLLIN, 0};
        poll(&waiting, 1, kPollSliceMs);
    }
}

} // namespace

int input_file_read(InputFile *file, uint8_t *buffer, int size, ReadInterrupted interrupted,
                    void *opaque) {
    if (file->direct_reads)
        return read_directly(file, buffer, size, interrupted, opaque);
    if (file->hung)
        return -1;
    {
        std::lock_guard<std::mutex> lock(file->agent->mutex);
        try {
            file->agent->buffer.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc &) {
            return -1;
        }
    }
    std::unique_lock<std::mutex> lock;
    // No bound but the caller's: a share that is slow to answer still plays.
    if (!agent_call(file, kRead, -1, interrupted, opaque, lock))
        return interrupted && interrupted(opaque) ? -2 : -1;
    const int64_t n = file->agent->result;
    if (n < 0)
        return -1;
    std::memcpy(buffer, file->agent->buffer.data(), static_cast<size_t>(n));
    return static_cast<int>(n);
}

int64_t input_file_seek(InputFile *file, int64_t offset, int whence) {
    if (!file->seekable)
        return -1;
    std::unique_lock<std::mutex> lock;
    if (!file->hung) {
        std::lock_guard<std::mutex> args(file->agent->mutex);
        file->agent->offset = offset;
        file->agent->whence = whence;
    }
    if (!agent_call(file, kSeek, kSeekBound_us, nullptr, nullptr, lock))
        return -1;
    return file->agent->result;
}

int64_t input_file_size(InputFile *file) {
    std::unique_lock<std::mutex> lock;
    if (!file->seekable || !agent_call(file, kFstat, kSeekBound_us, nullptr, nullptr, lock))
        return -1;
    return file->agent->result == 0 ? static_cast<int64_t>(file->agent->st.st_size) : -1;
}

bool input_file_seekable(const InputFile *file) { return file->seekable; }

void input_file_close(InputFile *file) {
    if (!file)
        return;
    std::unique_lock<std::mutex> lock;
    // The agent ends with the close; left with a close that hangs, it ends when that returns.
    if (agent_call(file, kClose, kCloseBound_us, nullptr, nullptr, lock)) {
        lock.unlock();
        call_agent_join(file->agent);
    }
    delete file;
}

void input_file_forget(InputFile *file) {
    // A forked child's copy: the agent's thread lives in the parent alone, and its lock may have
    // been held at the fork. The child's descriptor is its own.
    if (file && file->fd >= 0)
        close(file->fd);
}

} // namespace morvel::platform
