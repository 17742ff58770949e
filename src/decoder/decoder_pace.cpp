// The decoder's pace between key frames, and the threads for the next stretch. The figures that
// set the shares below are in docs/PERFORMANCE.md ("Big pictures: threads by need").
#include "decoder/decoder_pace.h"

namespace {

// One thread keeps pace only with room to spare: the worker also waits on the ring, and the host
// converts beside it.
constexpr int64_t kBusyPercent = 75;
// More threads must cut a picture's decode time to this share of the fewer threads' to be kept:
// they cost about twice the CPU.
constexpr int64_t kWorthPercent = 85;
// Two, not four: on this machine under other load, 2160p decoded at 5-12 fps on 4 libvpx threads
// against 50-55 on one, for seconds at a time; 2 gave 52-65 (docs/PERFORMANCE.md).
constexpr int kMostThreads = 2;

} // namespace

void DecoderPace::decoded(int threads, int64_t call_us, int64_t cpu_us, int pictures) {
    busy_us_ += call_us;
    cpu_us_ += cpu_us;
    pictures_ += pictures;
    if (threads > 1 && call_us > stall_us_)
        stalled_ = true;
}

int DecoderPace::threads_at_key_frame(int current, int token_partitions) {
    const bool stalled = stalled_;
    stalled_ = false;
    if (stalled && current > 1) {
        settled_ = true;
        busy_us_ = cpu_us_ = 0;
        pictures_ = 0;
        return 1;
    }
    if (pictures_ < kFewestPictures)
        return current;
    const int64_t mean = busy_us_ / pictures_, mean_cpu = cpu_us_ / pictures_;
    busy_us_ = cpu_us_ = 0;
    pictures_ = 0;
    if (current == 1)
        one_thread_us_ = mean;
    else if (one_thread_us_ >= 0 && mean * 100 > one_thread_us_ * kWorthPercent) {
        settled_ = true;
        return 1;
    }
    if (current == 1 && !settled_ && token_partitions >= 2 &&
        mean_cpu * 100 > period_us_ * kBusyPercent)
        return kMostThreads;
    return current;
}
