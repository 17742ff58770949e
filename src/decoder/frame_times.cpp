// The frame times of a pass: their spacing and their gaps.
#include "decoder/frame_times.h"

#include <algorithm>
#include <climits>

extern "C" {
#include <libavutil/mem.h>
}

#include "platform/wide_int.h"

bool plausible_half_frame(int64_t half_frame) {
    // A period of 1/240 s to 10 s.
    return half_frame >= 2083 && half_frame <= 5'000'000;
}

FrameTimes::~FrameTimes() { av_free(times_); }

void FrameTimes::restart() {
    count_ = 0;
    overflowed_ = false;
    stored_ = 0;
    first_us_ = INT64_MAX;
    last_us_ = INT64_MIN;
}

void FrameTimes::add(int64_t frame_us) {
    ++stored_;
    first_us_ = std::min(first_us_, frame_us);
    last_us_ = std::max(last_us_, frame_us);
    if (overflowed_)
        return;
    if (count_ >= kMaxFrames) {
        overflowed_ = true;
        return;
    }
    const size_t needed = (static_cast<size_t>(count_) + 1) * sizeof(int64_t);
    void *grown = av_fast_realloc(times_, &capacity_bytes_, needed);
    if (!grown) {
        // av_fast_realloc keeps the old buffer on failure; without all its times it is of no use.
        av_freep(&times_);
        capacity_bytes_ = 0;
        overflowed_ = true;
        return;
    }
    times_ = static_cast<int64_t *>(grown);
    times_[count_++] = frame_us;
}

int64_t FrameTimes::counted_half_frame() const {
    if (stored_ < 2 || last_us_ <= first_us_)
        return 0;
    // Unsigned, the span of any two times is exact, and half of it fits a signed value.
    const uint64_t span = static_cast<uint64_t>(last_us_) - static_cast<uint64_t>(first_us_);
    return static_cast<int64_t>(span / (2 * static_cast<uint64_t>(stored_ - 1)));
}

FrameGaps FrameTimes::gaps(int64_t half_frame) {
    FrameGaps found{nullptr, 0, false};
    if (!overflowed_) {
        std::sort(times_, times_ + count_);
        const morvel::WideInt wide = morvel::WideInt(half_frame > 0 ? half_frame : 0) * 3;
        int32_t count = 0;
        for (int32_t i = 1; i < count_; ++i)
            count += morvel::WideInt(times_[i]) - times_[i - 1] > wide ? 1 : 0;
        found.pairs =
            count ? static_cast<FrameGap *>(av_malloc_array(count, sizeof(FrameGap))) : nullptr;
        found.known = count == 0 || found.pairs;
        for (int32_t i = 1, g = 0; found.pairs && i < count_; ++i) {
            if (morvel::WideInt(times_[i]) - times_[i - 1] > wide) {
                found.pairs[g++] = FrameGap{times_[i - 1], times_[i]};
            }
        }
        found.count = found.pairs ? count : 0;
    }
    av_freep(&times_);
    capacity_bytes_ = 0;
    restart();
    return found;
}
