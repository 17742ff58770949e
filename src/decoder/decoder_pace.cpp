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

} // namespace

void DecoderPace::decoded(int threads, int64_t call_us, int pictures) {
    busy_us_ += call_us;
    pictures_ += pictures;
    if (threads > 1 && call_us > stall_us_)
        stalled_ = true;
}

int DecoderPace::threads_at_key_frame(int current, int token_partitions) {
    const bool stalled = stalled_;
    stalled_ = false;
    if (stalled && current > 1) {
        settled_ = true;
        busy_us_ = 0;
        pictures_ = 0;
        return current == 4 && mean_us_[2] >= 0 ? 2 : 1;
    }
    if (pictures_ < kFewestPictures)
        return current;
    const int64_t mean = busy_us_ / pictures_;
    busy_us_ = 0;
    pictures_ = 0;
    if (current < 1 || current > 4)
        return current;
    mean_us_[current] = mean;
    if (current > 1) {
        const int fewer = current == 4 && mean_us_[2] >= 0 ? 2 : 1;
        if (mean_us_[fewer] >= 0 && mean * 100 > mean_us_[fewer] * kWorthPercent) {
            settled_ = true;
            return fewer;
        }
    }
    if (settled_ || mean * 100 <= period_us_ * kBusyPercent)
        return current;
    if (current == 1 && token_partitions >= 2)
        return 2;
    if (current == 2 && token_partitions >= 4)
        return 4;
    return current;
}
