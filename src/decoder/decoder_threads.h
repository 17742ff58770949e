// How many threads a clip's decoder runs on, decided in one place: the count it opens on (from
// the clip's pixel rate), the pace between key frames, the key frame's token partitions, the
// process's budget of extra threads and the stall bound. The decoding thread asks once per key
// frame; the threads go back to the budget when the decoder goes.
#pragma once

#include <cstdint>
#include <functional>

// The cores this process may run on (its affinity mask, so taskset and cgroup cpusets count), at
// least 1.
int usable_cores();

// The decoder threads beyond one that the process's clips hold now.
int extra_decoder_threads();

// The extra decoder threads the process may hold at once on `cores` cores.
int decoder_thread_budget(int cores);

// Decoder threads for a clip's first key frame, from its pixel rate: width x height pictures each
// period_us; 1 where one thread keeps pace with room to spare, at most 4.
int opening_decoder_threads(int32_t width, int32_t height, int64_t period_us);

// 1, 2, 4 or 8 for a VP8 key frame; 0 for an inter frame or bytes that are no VP8 key frame. The
// only thing that tells whether libvpx can spread the stream's decoding over threads: neither
// FFmpeg nor libvpx reports it.
int vp8_token_partitions(const uint8_t *data, int size);

// What the decoder's pace between key frames tells, and on how many threads each stretch from a
// key frame is decoded: at first the opening count, then more where the threads were seen not to
// keep pace, fewer for good where they stalled or gained too little.
class DecoderPace {
public:
    // period_us: one frame period of the clip; stall_us: a threaded decoder's call on an inter
    // frame that takes longer has stalled; opening: the threads for the clip's first key frame.
    DecoderPace(int64_t period_us, int64_t stall_us, int opening)
        : period_us_(period_us), stall_us_(stall_us), opening_(opening) {}

    // One send or receive of the decoder, on `threads` threads, that took call_us of wall time and
    // cpu_us of the calling thread's CPU, and gave `pictures` pictures; key_frame: the call
    // decoded a key frame, which costs several inter frames and so tells nothing of a stall.
    void decoded(int threads, int64_t call_us, int64_t cpu_us, int pictures, bool key_frame);

    // At a key frame, before it reaches the decoder, which runs on `current` threads: the threads
    // for the stretch that begins, never more than the stream's token partitions.
    // - The first key frame: the opening count.
    // - Twice as many (up to 4) once the calling thread was seen busy (its CPU time, which other
    //   work on the machine does not swell) for more than three quarters of the frame period.
    // - Half as many, and never more again, once a stretch stalled.
    // - As many as before the last step up, and never more again, once that step cut a picture's
    //   decode time by too little.
    int threads_at_key_frame(int current, int token_partitions);

    static constexpr int kMostThreads = 4;

private:
    void forget_stretch();

    static constexpr int kFewestPictures = 8; // a stretch shorter than this tells nothing yet
    int64_t period_us_, stall_us_;
    int opening_;
    bool opened_ = false;
    int ceiling_ = kMostThreads; // lowered for good by a step down
    int64_t busy_us_ = 0;        // wall time
    int64_t cpu_us_ = 0;
    int pictures_ = 0;
    int64_t stalled_us_ = 0; // the stretch's calls that stalled, all their time
    // A picture's decode time before the last step up, and on how many threads; -1: none yet.
    int64_t fewer_us_ = -1;
    int fewer_threads_ = 0;
};

// The threads of one clip's decoder, and the decision of how many. The decoding thread's alone
// while it runs.
class DecoderThreads {
public:
    // For a clip of no known size or rate.
    DecoderThreads() : DecoderThreads(0, 0, 0) {}
    // For a clip of width x height pictures every period_us (one frame period), whose decoder was
    // opened on one thread.
    DecoderThreads(int32_t width, int32_t height, int64_t period_us);

    // Puts the decoder on `threads` threads, before the key frame reaches it; false where it
    // stays as it was.
    using Replace = std::function<bool(int threads)>;

    // At a key frame (data, size: its packet), before it reaches the decoder: decides the threads
    // for the stretch that begins, takes more from the process's budget or gives back what is no
    // longer used, and calls replace when the count changes. A change where replace fails takes
    // nothing from the budget.
    void at_key_frame(const uint8_t *data, int size, const Replace &replace);

    // One send or receive of the decoder, timed from call_begins to call_ends: the waits for room
    // in the ring lie outside.
    struct Call {
        int64_t since_us, since_cpu_us;
    };
    Call call_begins() const;
    void call_ends(const Call &call, int pictures, bool key_frame);

    // The threads the decoder runs on now.
    int threads() const { return threads_; }

    // The decoder is gone: its extra threads go back to the budget, and the next decoder opens on
    // one thread, its first key frame deciding afresh as the clip's first did.
    void release();

private:
    int64_t period_us_, stall_us_;
    int opening_;
    DecoderPace pace_;
    int partitions_ = 0; // token partitions of the latest key frame that told them
    int threads_ = 1;
};

// --- The test seam ------------------------------------------------------------------------------
// The one way tests set what the library would otherwise find or choose; the library never sets
// it. A field left 0 leaves that choice to the library.
struct ThreadSeam {
    int cores = 0;           // what usable_cores reports, and so what the budgets see
    int decoder_opening = 0; // a clip's opening count, for clips opened while the seam is set
    // Their stall bound (the library's is 50 ms); below 0: every call of a threaded decoder.
    int64_t decoder_stall_us = 0;
    int conversion_threads = 0; // the slice threads of every converter made while it is set
};

// Sets the seam and returns the one it replaces.
ThreadSeam set_thread_seam(const ThreadSeam &seam);
ThreadSeam thread_seam();

// The seam set for the life of the scope, and the one before it again after.
class ScopedThreadSeam {
public:
    explicit ScopedThreadSeam(const ThreadSeam &seam) : previous_(set_thread_seam(seam)) {}
    ~ScopedThreadSeam() { set_thread_seam(previous_); }
    ScopedThreadSeam(const ScopedThreadSeam &) = delete;
    ScopedThreadSeam &operator=(const ScopedThreadSeam &) = delete;

private:
    ThreadSeam previous_;
};
