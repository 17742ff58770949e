// What the decoding thread learns of its decoder's pace between key frames, and on how many
// threads each stretch from a key frame is decoded: at first as many as the clip's pixel rate
// needs, then more where the threads were seen not to keep pace, fewer for good where they
// stalled or gained too little.
#pragma once

#include <cstdint>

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
