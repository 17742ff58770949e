// What the decoding thread learns of the clip's time line from one whole pass: the frames' own
// spacing, for a clip whose stated rate cannot be true, and the gaps no request can be served in.
#pragma once

#include <cstdint>

#include "decoder/frame_ring.h"

// Whether half_frame belongs to a rate a clip can have: 0.1 to 240 frames a second, as the
// player's check judges a stated rate.
bool plausible_half_frame(int64_t half_frame);

// The frame times of one pass from the clip's start, as the decoding thread stores them.
class FrameTimes {
public:
    FrameTimes() = default;
    ~FrameTimes();
    FrameTimes(const FrameTimes &) = delete;
    FrameTimes &operator=(const FrameTimes &) = delete;

    // Forgets the times gathered so far: a seek cut the pass.
    void restart();
    // One more frame of the pass. Past kMaxFrames frames, or when memory runs out, the pass
    // teaches no gaps (spacing still counts).
    void add(int64_t frame_us);
    // Half the mean spacing of the frames so far, (last - first) / (2 (n - 1)); 0 before two
    // frames with distinct times.
    int64_t counted_half_frame() const;
    // The pass ended: its gaps for a window of half_frame, the times sorted first. Hands over the
    // gaps' memory and forgets the times. known is false when the times could not all be kept.
    FrameGaps gaps(int64_t half_frame);

    static constexpr int32_t kMaxFrames = 1 << 20; // 8 MB of times, hours of a clip

private:
    int64_t *times_ = nullptr;
    unsigned capacity_bytes_ = 0;
    int32_t count_ = 0;
    bool overflowed_ = false;
    int64_t stored_ = 0; // frames of the pass, kept or not
    int64_t first_us_ = INT64_MAX;
    int64_t last_us_ = INT64_MIN;
};
