// One clip played through the public interface, with every wait for a frame bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "clip_facts.h"
#include "host_support/call_watchdog.h"
#include "host_support/scoped_context.h"
#include "morvel.h"
#include "picture.h"

class Clip {
public:
    // Opens path (UTF-8) and starts decoding. On failure returns null and sets error to a
    // one-line reason, and *refused (when given) to whether the library refused the file. A fill
    // that waits longer than timeout is given up (see fill).
    static std::unique_ptr<Clip> open(const std::string &path, std::chrono::milliseconds timeout,
                                      std::string &error, bool *refused = nullptr);
    Clip(const Clip &) = delete;
    Clip &operator=(const Clip &) = delete;

    const ClipInfo &info() const { return info_; }
    // What the player read from the file itself: the real frame rate, the frames' times.
    const ClipFacts &facts() const { return facts_; }
    // Frame period in microseconds (rounded up), from the stream's real frame rate.
    int64_t frame_period() const { return frame_offset(1, facts_.rate); }
    // Frames in one pass of the clip, from its first frame's slot to its last frame; at least 1.
    int64_t frames_per_loop() const { return frames_per_loop_; }
    // Length of one pass in microseconds: up to the end of the last frame.
    int64_t loop_length() const { return frame_offset(frames_per_loop_, facts_.rate); }
    // Microseconds from the start of playback to frame k of it, k counting on across passes.
    int64_t frame_due(int64_t k) const { return frame_offset(k, facts_.rate); }
    // Frames in seconds of playback (at least 1).
    int64_t frames_in(double seconds) const;
    // The time of the frame on show at position (microseconds, any value: it wraps into the loop).
    int64_t frame_time_at(int64_t position) const;
    // Time of frame index (wraps into the loop).
    int64_t frame_time(int64_t index) const;
    // The last frame's time, in microseconds.
    int64_t last_frame_time() const { return frame_time(frames_per_loop_ - 1); }
    // "320x240, 25 fps, 4.000 s" (with "measured" after a length the file does not state)
    std::string description() const;
    // Empty, or one line telling that the video ends before the container's stated length.
    const std::string &ends_early() const { return ends_early_; }

    // Writes the picture for time_us into pic (at pic's size) and its time into *pts. Returns
    // false with a one-line error when no frame came: decoding stopped, the clip ended, the size
    // was refused, the clip gives no picture at all (the diagnosis's reason, asked until a
    // picture has come), or no frame arrived within the timeout (the watchdog then stops decoding,
    // so every later fill fails at once too).
    bool fill(int64_t time_us, Picture &pic, int64_t *pts, std::string &error);
    void seek(int64_t time_us);

private:
    Clip(DecoderContext *ctx, std::chrono::milliseconds timeout);
    bool set_loop(const std::string &path, std::string &error);

    // Stopped and freed after the watchdog below has ended, so that two stops never overlap.
    morvel_host::ScopedContext context_;
    ClipInfo info_{};
    ClipFacts facts_;
    int64_t frames_per_loop_ = 1;
    bool length_measured_ = false;
    std::string ends_early_;
    bool dead_ = false; // host thread: set once the watchdog stopped decoding
    std::string path_;
    bool pictured_ = false; // a fill has given a picture

    const std::chrono::milliseconds timeout_;
    morvel_host::CallWatchdog watchdog_; // bounds each fill by timeout_
};
