// Replacements for the system's and FFmpeg's functions, for a white-box test executable: the static
// library's calls bind to them at link time, and FFmpeg's own calls reach them through the
// executable's exported symbols. See interposers.h for the controls.
#include "interposers.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "morvel.h"

namespace morvel_test {

// Makes chosen system and FFmpeg calls fail, stall, run slowly or be counted, as atomics and
// FailAfter objects set by a test direct. Each replacement finds the real function once through
// next_definition, consults its controls, and then either returns a made-up result or passes the
// call on. Some controls span several functions: a failed pthread_create plants a handle that
// pthread_join looks for, a false end from avcodec_receive_frame holds the same thread's next
// av_read_frame, and a short write changes what later poll and write calls report. With the
// controls at rest, calls go through to the real functions.
FailAfter g_thread_create;
FailAfter g_mutex_init;
FailAfter g_cond_init;
std::atomic<int> g_thread_create_calls{0};
std::atomic<int> g_mutex_init_calls{0};
std::atomic<int> g_cond_init_calls{0};
std::atomic<int> g_thread_joins{0};
// Stored by a pthread_create that is made to fail, so that pthread_join can recognise a caller
// that joins a thread it never got.
const pthread_t kGarbageHandle = static_cast<pthread_t>(0x5eed5eedUL);
// A thread started with this argument is run through tracked_body, which adds to
// g_watched_finished once the thread's body has returned. Null watches no thread.
std::atomic<void *> g_watched_arg{nullptr};
std::atomic<int> g_watched_finished{0};
std::atomic<const void *> g_watched_mutex{nullptr};
std::atomic<const void *> g_watched_cond{nullptr};
std::atomic<int> g_watched_mutex_destroys{0};
std::atomic<int> g_watched_cond_destroys{0};
std::atomic<const void *> g_waited_cond{nullptr};
std::atomic<int> g_cond_waits{0};

FailAfter g_frame_alloc;
std::atomic<int> g_frame_alloc_calls{0};
FailAfter g_packet_alloc;
// How many more av_frame_unref calls on g_slow_thread are delayed; calls on other threads neither
// wait nor use up the count.
std::atomic<int> g_slow_unrefs{0};
std::atomic<pthread_t> g_slow_thread{};
std::atomic<bool> g_fail_rewinds{false};
std::atomic<bool> g_fail_seeks{false};
FailAfter g_find_stream_info;
FailAfter g_find_decoder;
FailAfter g_alloc_codec_context;
FailAfter g_parameters_to_context;
// Counts what the real decoder delivered, including pictures that g_decoder_at_end or
// g_picture_receive then withholds from the caller.
std::atomic<int> g_pictures_received{0};
FailAfter g_picture_receive;
std::atomic<bool> g_decoder_at_end{false};
std::atomic<bool> g_hold_receives{false};
// Pipes are chosen by inode, not by descriptor number, so a duplicated descriptor is recognised
// too; 0 chooses none.
std::atomic<unsigned long> g_rival_pipe_inode{0};
std::atomic<unsigned long> g_claimed_room_inode{0};

namespace {
std::atomic<unsigned long> g_short_write_inode{0};
std::atomic<size_t> g_short_write_bytes{0};
std::atomic<bool> g_short_write_stalls{false};
std::atomic<bool> g_short_write_made{false}; // the short write is behind
} // namespace

void arm_short_write(unsigned long inode, size_t bytes, bool stalls) {
    // The inode is the switch: it is cleared before the settings change and stored last, so a
    // write that sees the new inode also sees its size, its stall setting and a fresh
    // g_short_write_made.
    g_short_write_inode.store(0);
    g_short_write_bytes.store(bytes);
    g_short_write_stalls.store(stalls);
    g_short_write_made.store(false);
    g_short_write_inode.store(inode);
}

// The other settings keep their values, but poll and write ignore them while the inode is 0.
void disarm_short_write() { g_short_write_inode.store(0); }

namespace {
std::atomic<unsigned long> g_hung_inode{0};
std::atomic<unsigned> g_hung_kinds{0};
} // namespace
std::atomic<int> g_hung_calls_held{0};

void hang_file(unsigned long inode, unsigned kinds) {
    g_hung_kinds.store(kinds);
    g_hung_inode.store(inode);
}

void release_hung_file() { g_hung_inode.store(0); }

int descriptors_open_on(unsigned long inode) {
    int count = 0;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        struct stat st {};
        if (stat(entry.path().c_str(), &st) == 0 && st.st_ino == inode)
            ++count;
    }
    return count;
}

} // namespace morvel_test

using namespace morvel_test;

namespace {

template <class Fn> Fn next_definition(const char *name) {
    // RTLD_NEXT searches the objects loaded after this one, so it finds the real function and not
    // the replacement, which would call itself without end.
    void *sym = dlsym(RTLD_NEXT, name);
    if (!sym) {
        std::fprintf(stderr, "no next definition of %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(sym);
}

// Whether the code at return_address is the library's own, linked into this executable, rather
// than FFmpeg's: avformat_find_stream_info, for one, makes codec calls of its own.
bool called_by_library(const void *return_address) {
    Dl_info caller{}, library{};
    // Compares the load addresses of the two objects that hold the code. A call made by test code
    // in this same executable therefore counts as the library's as well.
    return dladdr(return_address, &caller) != 0 &&
           dladdr(reinterpret_cast<const void *>(&create_context), &library) != 0 &&
           caller.dli_fbase == library.dli_fbase;
}

// Carries the real body and argument into the new thread. It is allocated by pthread_create and
// freed by tracked_body, or by pthread_create itself when no thread was started.
struct TrackedStart {
    void *(*body)(void *);
    void *arg;
};

void *tracked_body(void *p) {
    // Copied and freed before the body runs, so the allocation does not depend on the body
    // returning. A body that leaves through pthread_exit is not counted as finished.
    const TrackedStart start = *static_cast<TrackedStart *>(p);
    delete static_cast<TrackedStart *>(p);
    void *result = start.body(start.arg);
    g_watched_finished.fetch_add(1);
    return result;
}

} // namespace

// ---- Threads and their primitives ----------------------------------------------------------

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *),
                              void *arg) noexcept {
    using Fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    // A static local is initialised once even when several threads arrive together, so the lookup
    // is made on the first call only. The other replacements do the same.
    static const Fn next = next_definition<Fn>("pthread_create");
    // Counted before the failure is decided, so the total includes attempts that are made to fail.
    g_thread_create_calls.fetch_add(1);
    if (g_thread_create.fails_now()) {
        *thread = kGarbageHandle;
        return EAGAIN;
    }
    // The null test matters because g_watched_arg is null at rest: without it, each thread started
    // with a null argument would be tracked.
    if (arg == nullptr || arg != g_watched_arg.load())
        return next(thread, attr, body, arg);
    // The nothrow form is needed because this function is noexcept: a thrown bad_alloc would end
    // the process instead of reporting a failure.
    auto *start = new (std::nothrow) TrackedStart{body, arg};
    if (!start)
        return EAGAIN; // as the real one would: no memory for the thread
    const int ret = next(thread, attr, tracked_body, start);
    // No thread runs tracked_body after a failure, so start is freed here. After a success it
    // belongs to the new thread and may already be gone.
    if (ret != 0)
        delete start;
    return ret;
}

extern "C" int pthread_join(pthread_t thread, void **result) {
    using Fn = int (*)(pthread_t, void **);
    static const Fn next = next_definition<Fn>("pthread_join");
    g_thread_joins.fetch_add(1);
    if (pthread_equal(thread, kGarbageHandle))
        std::abort(); // a handle from a failed creation must never be joined
    return next(thread, result);
}

extern "C" int pthread_mutex_init(pthread_mutex_t *mutex,
                                  const pthread_mutexattr_t *attr) noexcept {
    using Fn = int (*)(pthread_mutex_t *, const pthread_mutexattr_t *);
    static const Fn next = next_definition<Fn>("pthread_mutex_init");
    g_mutex_init_calls.fetch_add(1);
    // The real function is not called, so the mutex stays uninitialised and must be neither used
    // nor destroyed by the caller.
    if (g_mutex_init.fails_now())
        return ENOMEM;
    return next(mutex, attr);
}

extern "C" int pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr) noexcept {
    using Fn = int (*)(pthread_cond_t *, const pthread_condattr_t *);
    static const Fn next = next_definition<Fn>("pthread_cond_init");
    g_cond_init_calls.fetch_add(1);
    if (g_cond_init.fails_now())
        return ENOMEM;
    return next(cond, attr);
}

extern "C" int pthread_mutex_destroy(pthread_mutex_t *mutex) noexcept {
    using Fn = int (*)(pthread_mutex_t *);
    static const Fn next = next_definition<Fn>("pthread_mutex_destroy");
    // Counts by address, so a test can tell a missing destroy (0) from a repeated one (2).
    if (mutex == g_watched_mutex.load())
        g_watched_mutex_destroys.fetch_add(1);
    return next(mutex);
}

extern "C" int pthread_cond_destroy(pthread_cond_t *cond) noexcept {
    using Fn = int (*)(pthread_cond_t *);
    static const Fn next = next_definition<Fn>("pthread_cond_destroy");
    if (cond == g_watched_cond.load())
        g_watched_cond_destroys.fetch_add(1);
    return next(cond);
}

extern "C" int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
    using Fn = int (*)(pthread_cond_t *, pthread_mutex_t *);
    static const Fn next = next_definition<Fn>("pthread_cond_wait");
    // Counted while the caller still holds mutex: a test that sees the count rise and then locks
    // that mutex knows the waiter has entered the wait.
    if (cond == g_waited_cond.load())
        g_cond_waits.fetch_add(1);
    return next(cond, mutex);
}

// ---- FFmpeg ---------------------------------------------------------------------------------

extern "C" AVFrame *av_frame_alloc(void) {
    using Fn = AVFrame *(*)(void);
    static const Fn next = next_definition<Fn>("av_frame_alloc");
    g_frame_alloc_calls.fetch_add(1);
    if (g_frame_alloc.fails_now())
        return nullptr;
    return next();
}

extern "C" void av_frame_unref(AVFrame *frame) {
    using Fn = void (*)(AVFrame *);
    static const Fn next = next_definition<Fn>("av_frame_unref");
    // With a count of 3, the slow thread's next three calls take at least 20 ms longer each.
    if (g_slow_unrefs.load() > 0 && pthread_equal(pthread_self(), g_slow_thread.load())) {
        g_slow_unrefs.fetch_sub(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    next(frame);
}

extern "C" AVPacket *av_packet_alloc(void) {
    using Fn = AVPacket *(*)(void);
    static const Fn next = next_definition<Fn>("av_packet_alloc");
    if (g_packet_alloc.fails_now())
        return nullptr;
    return next();
}

extern "C" int avformat_seek_file(AVFormatContext *s, int stream_index, int64_t min_ts, int64_t ts,
                                  int64_t max_ts, int flags) {
    using Fn = int (*)(AVFormatContext *, int, int64_t, int64_t, int64_t, int);
    static const Fn next = next_definition<Fn>("avformat_seek_file");
    // The worker's rewind to a clip that starts at 0: at or before 0, then the first key frame
    // after it.
    if (g_fail_seeks.load() ||
        (g_fail_rewinds.load() && ts == 0 && (max_ts == 0 || max_ts == INT64_MAX)))
        return AVERROR(EIO);
    return next(s, stream_index, min_ts, ts, max_ts, flags);
}

extern "C" int avformat_find_stream_info(AVFormatContext *ic, AVDictionary **options) {
    using Fn = int (*)(AVFormatContext *, AVDictionary **);
    static const Fn next = next_definition<Fn>("avformat_find_stream_info");
    // The return address has to be taken here, as inside called_by_library it would point back
    // into this function. The order of the two tests keeps FFmpeg's own calls from reaching
    // fails_now().
    if (called_by_library(__builtin_return_address(0)) && g_find_stream_info.fails_now())
        return AVERROR(EIO);
    return next(ic, options);
}

extern "C" const AVCodec *avcodec_find_decoder_by_name(const char *name) {
    using Fn = const AVCodec *(*)(const char *);
    static const Fn next = next_definition<Fn>("avcodec_find_decoder_by_name");
    // Null is also what the real function returns for a name it does not know.
    if (called_by_library(__builtin_return_address(0)) && g_find_decoder.fails_now())
        return nullptr;
    return next(name);
}

extern "C" AVCodecContext *avcodec_alloc_context3(const AVCodec *codec) {
    using Fn = AVCodecContext *(*)(const AVCodec *);
    static const Fn next = next_definition<Fn>("avcodec_alloc_context3");
    if (called_by_library(__builtin_return_address(0)) && g_alloc_codec_context.fails_now())
        return nullptr;
    return next(codec);
}

extern "C" int avcodec_parameters_to_context(AVCodecContext *codec, const AVCodecParameters *par) {
    using Fn = int (*)(AVCodecContext *, const AVCodecParameters *);
    static const Fn next = next_definition<Fn>("avcodec_parameters_to_context");
    if (called_by_library(__builtin_return_address(0)) && g_parameters_to_context.fails_now())
        return AVERROR(ENOMEM);
    return next(codec, par);
}

namespace {
thread_local bool t_reported_end = false; // this thread was told of the end since its last read
} // namespace

extern "C" int av_read_frame(AVFormatContext *s, AVPacket *pkt) {
    using Fn = int (*)(AVFormatContext *, AVPacket *);
    static const Fn next = next_definition<Fn>("av_read_frame");
    // Holds only the thread that was given the false end, until the test clears g_decoder_at_end;
    // reads on other threads go on.
    if (t_reported_end)
        while (g_decoder_at_end.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t_reported_end = false;
    return next(s, pkt);
}

extern "C" int avcodec_receive_frame(AVCodecContext *avctx, AVFrame *frame) {
    using Fn = int (*)(AVCodecContext *, AVFrame *);
    static const Fn next = next_definition<Fn>("avcodec_receive_frame");
    // Waits before asking the decoder, so no picture is taken out of it while receives are held.
    while (g_hold_receives.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int ret = next(avctx, frame);
    if (ret >= 0)
        g_pictures_received.fetch_add(1);
    // The real call has already been made, so a picture it gave is lost. It is unreferenced
    // because a caller that is told AVERROR_EOF does not expect the frame to hold one.
    if (g_decoder_at_end.load()) {
        if (ret >= 0)
            av_frame_unref(frame);
        t_reported_end = true;
        return AVERROR_EOF;
    }
    // Testing ret first means that only real pictures reach fails_now(); a receive that wants more
    // input does not.
    if (ret >= 0 && g_picture_receive.fails_now()) {
        av_frame_unref(frame);
        return AVERROR(EIO);
    }
    return ret;
}

namespace {

// With 64-bit file offsets (and, on Debian 13's armhf, 64-bit times) in a 32-bit process, glibc's
// headers bind fstat and lseek to other symbols, and so do the definitions below, which take the
// declarations' names. The next definition must be looked up under that same name: the plain one
// takes a 32-bit off_t and a smaller struct stat.
// glibc 2.39 and later name those redirects __USE_TIME64_REDIRECTS (and set __USE_TIME_BITS64 on
// 64-bit machines too); 2.34 to 2.38 named them __USE_TIME_BITS64, with 32-bit times only.
#if defined(__USE_TIME64_REDIRECTS) || (defined(__USE_TIME_BITS64) && __TIMESIZE == 32)
constexpr const char *kFstatSymbol = "__fstat64_time64";
#elif defined(__USE_FILE_OFFSET64)
constexpr const char *kFstatSymbol = "fstat64";
#else
constexpr const char *kFstatSymbol = "fstat";
#endif
#ifdef __USE_FILE_OFFSET64
constexpr const char *kLseekSymbol = "lseek64";
#else
constexpr const char *kLseekSymbol = "lseek";
#endif

int real_fstat(int fd, struct stat *st) {
    using Fn = int (*)(int, struct stat *);
    static const Fn next = next_definition<Fn>(kFstatSymbol);
    return next(fd, st);
}

// Holds a call of the given kind on fd while its file is hung (see hang_file).
void hold_if_hung(int fd, unsigned kind) {
    const unsigned long inode = g_hung_inode.load();
    if (inode == 0 || (g_hung_kinds.load() & kind) == 0)
        return;
    struct stat st {};
    if (real_fstat(fd, &st) != 0 || st.st_ino != inode)
        return;
    g_hung_calls_held.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + kHungCallMost;
    while (g_hung_inode.load() == inode && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_hung_calls_held.fetch_sub(1);
}

} // namespace

extern "C" ssize_t read(int fd, void *data, size_t len) {
    using Fn = ssize_t (*)(int, void *, size_t);
    static const Fn next = next_definition<Fn>("read");
    hold_if_hung(fd, kHungRead);
    return next(fd, data, len);
}

extern "C" int fstat(int fd, struct stat *st) noexcept {
    hold_if_hung(fd, kHungFstat);
    return real_fstat(fd, st);
}

extern "C" off_t lseek(int fd, off_t offset, int whence) noexcept {
    using Fn = off_t (*)(int, off_t, int);
    static const Fn next = next_definition<Fn>(kLseekSymbol);
    hold_if_hung(fd, kHungSeek);
    return next(fd, offset, whence);
}

extern "C" int close(int fd) {
    using Fn = int (*)(int);
    static const Fn next = next_definition<Fn>("close");
    hold_if_hung(fd, kHungClose);
    return next(fd);
}

// The rival writer of g_rival_pipe_inode: fills the pipe that fd writes to until it takes no more.
void fill_as_rival(int fd) {
    struct stat st {};
    const unsigned long inode = g_rival_pipe_inode.load();
    if (inode == 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_ino != inode)
        return;
    // Opening the /proc entry creates a separate open file description, so O_NONBLOCK applies to
    // the rival alone. A dup would share its flags with fd and make the library's own writes
    // non-blocking.
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    const int rival = open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (rival < 0)
        return;
    static const char page[4096] = {};
    // Whole pages go first. Linux writes up to 4096 bytes to a pipe entirely or not at all, so the
    // single-byte loop below then fills whatever smaller room is left.
    while (write(rival, page, sizeof page) > 0 || errno == EINTR) {
    }
    while (write(rival, page, 1) > 0 || errno == EINTR) {
    }
    close(rival);
}

bool has_inode(int fd, unsigned long inode) {
    struct stat st {};
    return inode != 0 && real_fstat(fd, &st) == 0 && st.st_ino == inode;
}

extern "C" int poll(struct pollfd *fds, nfds_t count, int timeout) {
    using Fn = int (*)(struct pollfd *, nfds_t, int);
    static const Fn next = next_definition<Fn>("poll");
    for (nfds_t i = 0; i < count; ++i) {
        if (!(fds[i].events & POLLOUT))
            continue;
        const unsigned long stalled = g_short_write_inode.load();
        // Once the short write is made, the pipe looks full: 0 is returned at once, as for a
        // timeout, without waiting for the timeout given. This comes before the claimed-room test
        // and wins if both name the same pipe.
        if (g_short_write_stalls.load() && g_short_write_made.load() &&
            has_inode(fds[i].fd, stalled)) {
            fds[i].revents = 0;
            return 0;
        }
        // Reports room without asking the system, so the caller goes on to write to a pipe that
        // may be full.
        if (has_inode(fds[i].fd, g_claimed_room_inode.load())) {
            fds[i].revents = POLLOUT;
            return 1;
        }
    }
    const int ret = next(fds, count, timeout);
    // The rival writes after the real poll has reported room and before the caller learns of it,
    // so the room is gone by the time the caller writes.
    if (ret > 0 && g_rival_pipe_inode.load() != 0)
        for (nfds_t i = 0; i < count; ++i)
            if (fds[i].revents & POLLOUT)
                fill_as_rival(fds[i].fd);
    return ret;
}

extern "C" ssize_t write(int fd, const void *data, size_t len) {
    using Fn = ssize_t (*)(int, const void *, size_t);
    static const Fn next = next_definition<Fn>("write");
    hold_if_hung(fd, kHungWrite);
    const unsigned long inode = g_short_write_inode.load();
    if (inode != 0 && has_inode(fd, inode)) {
        if (!g_short_write_made.exchange(true)) {
            const size_t part = g_short_write_bytes.load();
            return next(fd, data, part < len ? part : len);
        }
        if (g_short_write_stalls.load()) {
            errno = EAGAIN;
            return -1;
        }
    }
    return next(fd, data, len);
}
