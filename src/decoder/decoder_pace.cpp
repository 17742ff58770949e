// The decoder's pace between key frames, and the threads for the next stretch. The figures that
// set the shares below are in docs/PERFORMANCE.md ("Big pictures: threads by need").
#include "decoder/decoder_pace.h"

#include <algorithm>

namespace {

// One thread keeps pace only with room to spare: the worker also waits on the ring, and the host
// converts beside it.
constexpr int64_t kBusyPercent = 75;
// More threads must cut a picture's decode time to this share of the fewer threads' to be kept:
// they cost about twice the CPU.
constexpr int64_t kWorthPercent = 85;
// A stretch whose stalled calls took more than one part in this many of its decoding time
// stalled.
constexpr int64_t kStalledShare = 10;

} // namespace

void DecoderPace::decoded(int threads, int64_t call_us, int64_t cpu_us, int pictures,
                          bool key_frame) {
    busy_us_ += call_us;
    cpu_us_ += cpu_us;
    pictures_ += pictures;
    if (threads > 1 && !key_frame && call_us > stall_us_)
        stalled_us_ += call_us;
}

void DecoderPace::forget_stretch() {
    busy_us_ = cpu_us_ = 0;
    pictures_ = 0;
    stalled_us_ = 0;
}

int DecoderPace::threads_at_key_frame(int current, int token_partitions) {
    // libvpx splits a frame by its token partitions: threads beyond them wait.
    const int split = std::max(1, token_partitions);
    if (!opened_) {
        opened_ = true;
        forget_stretch();
        return std::clamp(opening_, 1, std::min(ceiling_, split));
    }
    // A stall now and then costs a late frame; threads that stall for a tenth of the stretch's
    // time cost more than they give.
    const bool stalled = stalled_us_ * kStalledShare > busy_us_;
    if (stalled && current > 1) {
        ceiling_ = std::max(1, current / 2);
        fewer_us_ = -1;
        forget_stretch();
        return std::min(ceiling_, split);
    }
    if (pictures_ < kFewestPictures) {
        stalled_us_ = 0;
        return current;
    }
    const int64_t mean = busy_us_ / pictures_, mean_cpu = cpu_us_ / pictures_;
    forget_stretch();
    if (current > 1 && fewer_us_ >= 0 && fewer_threads_ < current &&
        mean * 100 > fewer_us_ * kWorthPercent) {
        ceiling_ = fewer_threads_;
        fewer_us_ = -1;
        return std::min(ceiling_, split);
    }
    if (current < std::min(ceiling_, split) && mean_cpu * 100 > period_us_ * kBusyPercent) {
        fewer_us_ = mean;
        fewer_threads_ = current;
        return std::min({current * 2, ceiling_, split});
    }
    return std::min(current, split);
}
