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
#include "platform/platform.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvel::platform {

namespace {
// How long one wait for data lasts before the interrupt is asked again.
constexpr int kPollSliceMs = 10;
// How long an open (with its stat and fstat) or a size may take before the file counts as hung:
// as long as a FIFO's writer is given for its first bytes.
constexpr int64_t kOpenBound_us = 3'000'000;
// A close, a seek or a size returns at once but on a share that hangs.
constexpr int64_t kCloseBound_us = 100'000;
constexpr int64_t kSeekBound_us = 1'000'000;
} // namespace

namespace {

// O_NONBLOCK: opening a FIFO does not wait for a writer, and its reads never block. O_NOCTTY: a
// daemon that opens a terminal as a clip gains no controlling terminal.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

enum class Call { kNone, kOpen, kOpenRegular, kFstat, kRead, kSeek, kClose };

// The agent's side. Every field is under mutex; the thread frees the agent when it ends.
struct Agent {
    std::mutex mutex;
    std::condition_variable posted; // a call, or the caller left
    std::condition_variable done;   // the call returned
    Call call = Call::kNone;
    bool finished = false;
    bool abandoned = false; // the caller left: all is the thread's now, to release and end
    // The call's arguments and results.
    std::string name; // a copy: an open left to the agent outlives the caller's name
    int fd = -1;
    struct stat st {};
    int64_t offset = 0;
    int whence = 0;
    int64_t result = -1;
    int error = 0;
    std::vector<uint8_t> buffer; // the agent's own: the caller copies from it
};

// A thread left on its own may still run the library's code after a host's dlclose: the library
// stays loaded, once such a thread has existed, until the process ends.
void keep_library_loaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&keep_library_loaded), &info) != 0 && info.dli_fname)
            dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    });
}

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

// Makes the posted call, without the lock.
void make_call(Agent *agent, Call call, std::unique_lock<std::mutex> &lock) {
    const std::string name = agent->name;
    const int fd = agent->fd;
    const int64_t offset = agent->offset;
    const int whence = agent->whence;
    uint8_t *buffer = agent->buffer.data();
    const size_t size = agent->buffer.size();
    lock.unlock();
    int64_t result = -1;
    struct stat st {};
    switch (call) {
    case Call::kOpen:
    case Call::kOpenRegular:
        result = open_named(name.c_str(), call == Call::kOpenRegular, &st);
        break;
    case Call::kFstat:
        result = fstat(fd, &st);
        break;
    case Call::kRead:
        do
            result = read(fd, buffer, size);
        while (result < 0 && errno == EINTR);
        break;
    case Call::kSeek:
        result = lseek(fd, static_cast<off_t>(offset), whence);
        break;
    case Call::kClose:
        result = close(fd);
        break;
    case Call::kNone:
        break;
    }
    const int error = errno;
    lock.lock();
    agent->result = result;
    agent->error = error;
    if (call == Call::kOpen || call == Call::kOpenRegular) {
        agent->fd = static_cast<int>(result);
        agent->st = st;
    } else if (call == Call::kFstat) {
        agent->st = st;
    } else if (call == Call::kClose) {
        agent->fd = -1;
    }
}

void *run_agent(void *arg) {
    Agent *agent = static_cast<Agent *>(arg);
    std::unique_lock<std::mutex> lock(agent->mutex);
    for (;;) {
        agent->posted.wait(lock,
                           [agent] { return agent->call != Call::kNone || agent->abandoned; });
        if (agent->call == Call::kNone)
            break; // abandoned between calls
        const Call call = agent->call;
        make_call(agent, call, lock);
        agent->call = Call::kNone;
        agent->finished = true;
        agent->done.notify_all();
        if (agent->abandoned || call == Call::kClose)
            break;
    }
    if (agent->abandoned) {
        // The caller has gone: what is left is the thread's alone, and so is the agent.
        const int fd = agent->fd;
        lock.unlock();
        if (fd >= 0)
            close(fd);
        delete agent;
        return nullptr;
    }
    return nullptr; // closed: the caller joins the thread and frees the agent
}

} // namespace

struct InputFile {
    int fd; // the agent's; the caller polls and reads a FIFO with it directly
    bool seekable;
    bool fifo;
    bool direct_reads; // a FIFO, a pipe or a device: O_NONBLOCK keeps its reads from waiting
    bool hung;         // a call did not return in time: the agent has the file now
    Agent *agent;      // null once hung
    pthread_t thread;
};

namespace {

// Starts an agent, with every signal blocked on it (the host's handlers never run there). Null
// when no thread can be had.
Agent *start_agent(pthread_t *thread) {
    Agent *agent = new (std::nothrow) Agent;
    if (!agent)
        return nullptr;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = pthread_create(thread, nullptr, run_agent, agent);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        delete agent;
        return nullptr;
    }
    return agent;
}

// Leaves the agent, whose call has not returned, on its own.
void abandon(Agent *agent, pthread_t thread, std::unique_lock<std::mutex> &lock) {
    keep_library_loaded();
    agent->abandoned = true;
    agent->posted.notify_one();
    lock.unlock();
    pthread_detach(thread);
}

// Posts the call and waits for it until bound_us passes (negative: no bound) or interrupted says
// so. True when it returned; false when the agent was left with it (the lock is then released and
// the agent no longer the caller's).
bool wait_for_call(Agent *agent, pthread_t thread, Call call, std::unique_lock<std::mutex> &lock,
                   int64_t bound_us, ReadInterrupted interrupted, void *opaque) {
    agent->call = call;
    agent->finished = false;
    agent->posted.notify_one();
    const int64_t deadline_us = bound_us < 0 ? INT64_MAX : monotonic_us() + bound_us;
    while (!agent->finished) {
        lock.unlock();
        const bool stop = (interrupted && interrupted(opaque)) || monotonic_us() >= deadline_us;
        lock.lock();
        if (agent->finished)
            break;
        if (stop) {
            abandon(agent, thread, lock);
            return false;
        }
        agent->done.wait_for(lock, std::chrono::milliseconds(kPollSliceMs));
    }
    return true;
}

// The call on the file's agent; false when the file is hung, or became hung by this call.
bool agent_call(InputFile *file, Call call, int64_t bound_us, ReadInterrupted interrupted,
                void *opaque, std::unique_lock<std::mutex> &lock) {
    if (file->hung)
        return false;
    lock = std::unique_lock<std::mutex>(file->agent->mutex);
    if (wait_for_call(file->agent, file->thread, call, lock, bound_us, interrupted, opaque))
        return true;
    file->hung = true;
    file->agent = nullptr;
    return false;
}

InputFile *open_through_agent(const char *utf8_name, bool regular, ReadInterrupted interrupted,
                              void *opaque) {
    InputFile *file = new (std::nothrow) InputFile{-1, false, false, false, false, nullptr, {}};
    if (!file)
        return nullptr;
    file->agent = start_agent(&file->thread);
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
    if (!wait_for_call(file->agent, file->thread, regular ? Call::kOpenRegular : Call::kOpen, lock,
                       kOpenBound_us, interrupted, opaque)) {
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
    if (!agent_call(file, Call::kRead, -1, interrupted, opaque, lock))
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
    if (!agent_call(file, Call::kSeek, kSeekBound_us, nullptr, nullptr, lock))
        return -1;
    return file->agent->result;
}

int64_t input_file_size(InputFile *file) {
    std::unique_lock<std::mutex> lock;
    if (!file->seekable || !agent_call(file, Call::kFstat, kSeekBound_us, nullptr, nullptr, lock))
        return -1;
    return file->agent->result == 0 ? static_cast<int64_t>(file->agent->st.st_size) : -1;
}

bool input_file_seekable(const InputFile *file) { return file->seekable; }

void input_file_close(InputFile *file) {
    if (!file)
        return;
    std::unique_lock<std::mutex> lock;
    // The agent ends with the close; left with a close that hangs, it ends when that returns.
    if (agent_call(file, Call::kClose, kCloseBound_us, nullptr, nullptr, lock)) {
        Agent *agent = file->agent;
        lock.unlock();
        pthread_join(file->thread, nullptr);
        delete agent;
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
