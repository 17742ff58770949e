// What the decoding thread learns of its decoder's pace between key frames, and on how many
// threads the next stretch from a key frame should be decoded: one, unless one thread was seen
// not to keep pace and more threads were seen to do better without stalling.
#pragma once

#include <cstdint>

class DecoderPace {
public:
    // period_us: one frame period of the clip; stall_us: a threaded decoder's call that takes
    // longer has stalled.
    DecoderPace(int64_t period_us, int64_t stall_us) : period_us_(period_us), stall_us_(stall_us) {}

    // One send or receive of the decoder, on `threads` threads, that took call_us of wall time and
    // cpu_us of the calling thread's CPU, and gave `pictures` pictures.
    void decoded(int threads, int64_t call_us, int64_t cpu_us, int pictures);

    // At a key frame, before it reaches the decoder, which runs on `current` threads: the threads
    // for the stretch that begins: 2 once one thread was seen to keep the decoder busy (its CPU
    // time, which other work on the machine does not swell) for more than three quarters of the
    // frame period and the stream has token partitions to split;
    // back to 1, for good, once 2 stalled or gained too little.
    int threads_at_key_frame(int current, int token_partitions);

private:
    static constexpr int kFewestPictures = 8; // a stretch shorter than this tells nothing yet
    int64_t period_us_, stall_us_;
    int64_t busy_us_ = 0; // wall time
    int64_t cpu_us_ = 0;
    int pictures_ = 0;
    bool stalled_ = false;
    int64_t one_thread_us_ = -1; // a picture's decode time on one thread
    bool settled_ = false;
};
