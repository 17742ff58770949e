// One clip played through the public interface, with every wait for a frame bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "host_support/call_watchdog.h"
#include "host_support/scoped_context.h"
#include "morvel.h"
#include "picture.h"

class Clip {
public:
    // Opens path (UTF-8) and starts decoding. On failure returns null and sets error to a
    // one-line reason. A fill that waits longer than timeout is given up (see fill).
    static std::unique_ptr<Clip> open(const std::string &path, std::chrono::milliseconds timeout,
                                      std::string &error);
    Clip(const Clip &) = delete;
    Clip &operator=(const Clip &) = delete;

    const ClipInfo &info() const { return info_; }
    // Frame period in microseconds, taken from the frame-rate numerator (see clip.cpp).
    int64_t frame_period() const { return frame_period_; }
    // Frames in one pass of the clip; at least 1.
    int64_t frames_per_loop() const { return frames_per_loop_; }
    // Length of one pass in microseconds: frames_per_loop() * frame_period().
    int64_t loop_length() const { return frames_per_loop_ * frame_period_; }
    // The clip's duration in microseconds; measured from its frames when the file states none.
    int64_t length() const { return length_; }
    // The time of the frame on show at position (microseconds, any value: it wraps into the loop).
    int64_t frame_time_at(int64_t position) const;
    // Time of frame index (wraps into the loop).
    int64_t frame_time(int64_t index) const;
    // "320x240, 25 fps, 4.000 s" (with "measured" after a length the file does not state)
    std::string description() const;

    // Writes the picture for time_us into pic (at pic's size) and its time into *pts. Returns
    // false with a one-line error when no frame came: decoding stopped, the clip ended, the size
    // was refused, or no frame arrived within the timeout (the watchdog then stops decoding, so
    // every later fill fails at once too).
    bool fill(int64_t time_us, Picture &pic, int64_t *pts, std::string &error);
    void seek(int64_t time_us);

private:
    Clip(DecoderContext *ctx, std::chrono::milliseconds timeout);
    void set_length(int64_t length_us);

    // Stopped and freed after the watchdog below has ended, so that two stops never overlap.
    morvel_host::ScopedContext context_;
    ClipInfo info_{};
    int64_t frame_period_ = 40000;
    int64_t frames_per_loop_ = 1;
    int64_t length_ = 0;
    bool length_measured_ = false;
    bool dead_ = false; // host thread: set once the watchdog stopped decoding

    const std::chrono::milliseconds timeout_;
    morvel_host::CallWatchdog watchdog_; // bounds each fill by timeout_
};
