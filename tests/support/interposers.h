// Controls of the replacements in interposers.cpp, which stand in for the system's and FFmpeg's
// functions in the executable they are linked into: failures that real clips never cause, and
// counts that show where the library's threads are. Everything is off until a test switches it
// on, and each replacement otherwise forwards to the next definition (the sanitizer's interceptor
// or the real one).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include <pthread.h>

namespace morvel_test {

// A countdown of calls to let through: -1 lets every call through; n >= 0 lets n calls through,
// fails the next one and then lets every call through again.
class FailAfter {
public:
    void arm(int calls_to_pass) { left_.store(calls_to_pass); }
    void disarm() { left_.store(-1); }
    bool armed() const { return left_.load() >= 0; }
    // Called by the replacement on each call: whether this call fails.
    bool fails_now() {
        int n = left_.load();
        while (n >= 0)
            if (left_.compare_exchange_weak(n, n - 1))
                return n == 0;
        return false;
    }

private:
    std::atomic<int> left_{-1};
};

// ---- Threads and their primitives ----------------------------------------------------------

extern FailAfter g_thread_create; // the failed creation leaves kGarbageHandle behind
extern FailAfter g_mutex_init;
extern FailAfter g_cond_init;
extern std::atomic<int> g_thread_create_calls;
extern std::atomic<int> g_mutex_init_calls;
extern std::atomic<int> g_cond_init_calls;
extern std::atomic<int> g_thread_joins; // pthread_join aborts on kGarbageHandle

// The handle a failed creation leaves behind: after a failure its content may be anything, and a
// library that joined it would crash.
extern const pthread_t kGarbageHandle;

// The thread whose argument is this pointer (a context's worker) counts when its body returns.
extern std::atomic<void *> g_watched_arg;
extern std::atomic<int> g_watched_finished;

// Destructions of this mutex and this condition variable are counted.
extern std::atomic<const void *> g_watched_mutex;
extern std::atomic<const void *> g_watched_cond;
extern std::atomic<int> g_watched_mutex_destroys;
extern std::atomic<int> g_watched_cond_destroys;

// Waits entered on this condition variable (pthread_cond_wait) are counted. A wait is counted with
// its mutex still held: once the count rises, the next lock of that mutex by another thread
// succeeds only after the waiter is inside the wait.
extern std::atomic<const void *> g_waited_cond;
extern std::atomic<int> g_cond_waits;

// ---- FFmpeg ---------------------------------------------------------------------------------

extern FailAfter g_frame_alloc;
extern std::atomic<int> g_frame_alloc_calls;
extern FailAfter g_packet_alloc;
// The next this many av_frame_unref calls of g_slow_thread each take 20 ms.
extern std::atomic<int> g_slow_unrefs;
extern std::atomic<pthread_t> g_slow_thread;
// Rewinds of a clip that starts at 0 (a seek to 0, at or before it or else after it) fail with
// EIO while this is set.
extern std::atomic<bool> g_fail_rewinds;
// Every seek fails with EIO while this is set.
extern std::atomic<bool> g_fail_seeks;

// The steps of opening a clip; these count and fail only the library's own calls, not those that
// FFmpeg makes inside its functions.
extern FailAfter g_find_stream_info;      // avformat_find_stream_info: EIO
extern FailAfter g_find_decoder;          // avcodec_find_decoder_by_name: null
extern FailAfter g_alloc_codec_context;   // avcodec_alloc_context3: null
extern FailAfter g_parameters_to_context; // avcodec_parameters_to_context: ENOMEM

// avcodec_receive_frame. Pictures given out are counted. The chosen one of g_picture_receive is
// thrown away and reported as a decoding error instead. While g_decoder_at_end is set, every
// call reports the end of the stream, and what the decoder gave out is thrown away; the thread's
// next av_read_frame then waits until it is cleared, so that the reader rests in that state.
extern std::atomic<int> g_pictures_received;
extern FailAfter g_picture_receive;
extern std::atomic<bool> g_decoder_at_end;
// While set, avcodec_receive_frame waits before it asks the decoder: the worker is then held
// between storing a picture and the top of its loop, where it would take a seek.
extern std::atomic<bool> g_hold_receives;

// ---- The system -------------------------------------------------------------------------------

// poll: when it finds room to write to a pipe of this inode (0: none), the room is filled before
// it returns, through a non-blocking description of the pipe's own, as another writer of the
// same pipe (the host's own lines) may do between the caller's poll and its write.
extern std::atomic<unsigned long> g_rival_pipe_inode;

// write: the next write to a descriptor of this inode takes only `bytes` bytes, as a pipe or
// terminal does when its reader has taken only part of a line so far. With `stalls`, the reader is
// then away: the writes after it fail with EAGAIN and poll finds no room, at once, until
// disarm_short_write(); otherwise they go through.
void arm_short_write(unsigned long inode, size_t bytes, bool stalls);
void disarm_short_write();

// poll: a wait for room to write to a descriptor of this inode (0: none) returns at once with
// POLLOUT, room or not, as a terminal reports room that is less than the line.
extern std::atomic<unsigned long> g_claimed_room_inode;

// A file on a share that hangs: read, write, fstat, lseek and close on a descriptor of this
// inode (0: none), as kinds chooses them, do not return while it is hung, as on a hard-mounted
// share whose server is away; kinds is a set of HungCall bits. A call held longer than
// kHungCallMost returns anyway, so that a library without its own bound fails a test instead of
// hanging it. A close that was held closes the descriptor once it returns, as the kernel's does.
// Calls held now are counted.
enum HungCall : unsigned {
    kHungRead = 1,
    kHungWrite = 2,
    kHungFstat = 4,
    kHungClose = 8,
    kHungSeek = 16
};
constexpr std::chrono::seconds kHungCallMost{8};
void hang_file(unsigned long inode, unsigned kinds);
void release_hung_file();
extern std::atomic<int> g_hung_calls_held;
// Descriptors of this process open on the inode now (from /proc/self/fd).
int descriptors_open_on(unsigned long inode);

} // namespace morvel_test
