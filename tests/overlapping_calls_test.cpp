// A host that breaks the one-call-at-a-time rule (an async caller, a second render thread) gets
// a status and one line, never a corrupted ring: a fill or seek that overlaps another on the
// same clip returns at once and touches nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "decoder/decoder_context.h"
#include "host_support/scoped_context.h"
#include "lone_fill.h"
#include "morvel.h"
#include "ring_probe.h"
#include "test_support.h"

namespace {

using morvel_test::fixture;
using morvel_test::kUntouched;

const std::string kOverlapLine =
    "A fill or seek overlapped another on the same clip and returned at once\n";
constexpr int kWidth = morvel_test::kLoneWidth, kHeight = morvel_test::kLoneHeight,
              kStride = morvel_test::kLoneStride;

// Collects the library's lines, and holds the thread that logs one starting with the trigger
// inside its call until released: a call that is certainly running while the test makes another.
class HoldingLog {
public:
    explicit HoldingLog(std::string trigger) : trigger_(std::move(trigger)) {
        g_self.store(this);
        av_log_set_callback(&HoldingLog::callback);
    }
    ~HoldingLog() {
        release();
        av_log_set_callback(av_log_default_callback);
        g_self.store(nullptr);
    }
    HoldingLog(const HoldingLog &) = delete;
    HoldingLog &operator=(const HoldingLog &) = delete;

    bool wait_until_held() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, morvel_test::time_bound(std::chrono::seconds(10)),
                                 [&] { return held_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int count(const std::string &text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const std::string &line : lines_)
            n += line == text;
        return n;
    }

private:
    static void callback(void *avcl, int, const char *fmt, va_list args) {
        HoldingLog *self = g_self.load();
        if (!self || avcl)
            return;
        char text[1024];
        vsnprintf(text, sizeof text, fmt, args);
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(text);
        if (self->lines_.back().rfind(self->trigger_, 0) != 0)
            return;
        self->held_ = true;
        self->changed_.notify_all();
        self->changed_.wait(lock, [&] { return self->released_; });
    }

    static std::atomic<HoldingLog *> g_self;
    const std::string trigger_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool held_ = false, released_ = false;
};

std::atomic<HoldingLog *> HoldingLog::g_self{nullptr};

// With a fill held inside the library, a seek and a fill on the same clip return at once: no
// seek target is stored, no frame of the ring is dropped, nothing is written. The worker has
// ended with a full ring, so anything those calls did would stay visible.
TEST(OverlappingCalls, ReturnAtOnceAndTouchNothing) {
    morvel_host::ScopedContext clip(fixture("quad_25fps.webm"));
    ASSERT_NE(clip.ctx, nullptr);
    morvel_test::RingProbe ring(clip.ctx);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    ASSERT_TRUE(morvel_test::eventually([&] { return ring.ready() == 3; }));
    ASSERT_EQ(stop_decode(clip.ctx), 0);
    const int read_index = ring.read_index();

    HoldingLog log("Stride ");
    std::vector<uint8_t> held_buffer(kStride * kHeight);
    int held_status = -1;
    // A too-narrow stride logs its line from inside the call, where the log holds it.
    std::thread held([&] {
        held_status =
            fill_pixel_buffer_at_time(clip.ctx, 0, held_buffer.data(), kWidth, kHeight, 1, nullptr);
    });
    ASSERT_TRUE(log.wait_until_held());

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(seek_to_position(clip.ctx, 1000000), 0);
        EXPECT_EQ(ring.seek_target(), INT64_MIN);
        const morvel_test::LoneFill fill = morvel_test::fill_alone(clip.ctx, 0);
        EXPECT_EQ(fill.status, 1);
        EXPECT_EQ(fill.pts, -7);
        EXPECT_TRUE(fill.buffer_untouched);
        EXPECT_EQ(ring.ready(), 3);
        EXPECT_EQ(ring.read_index(), read_index);
    }
    EXPECT_EQ(log.count(kOverlapLine), 1);
    log.release();
    held.join();
    EXPECT_EQ(held_status, 1);

    // Alone again, a seek does its work.
    EXPECT_EQ(seek_to_position(clip.ctx, 1000000), 0);
    EXPECT_EQ(ring.seek_target(), 1000000);
    EXPECT_EQ(ring.ready(), 0);
    EXPECT_EQ(log.count(kOverlapLine), 1);
}

// Real threads at once on one playing clip, fills against fills and seeks: nothing breaks, the
// line comes once for the clip however often calls overlap, and the clip plays on afterwards.
TEST(OverlappingCalls, ThreadsAtOnceOnOneClipLeaveItPlaying) {
    morvel_host::ScopedContext clip(fixture("quad_25fps.webm"));
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    morvel_test::LogCapture log;
    std::atomic<bool> overlapped{false}, done{false};
    std::atomic<int> after_overlap{0};
    // Each thread plays the clip on its own; one of them also seeks now and then.
    const auto host = [&](bool seeks) {
        std::vector<uint8_t> buffer(kStride * kHeight);
        for (int64_t i = 0; !done.load(); ++i) {
            const int64_t time_us = (i % 50) * 40000;
            if (seeks && i % 7 == 0)
                seek_to_position(clip.ctx, time_us);
            else
                fill_pixel_buffer_at_time(clip.ctx, time_us, buffer.data(), kWidth, kHeight,
                                          kStride, nullptr);
            if (overlapped.load())
                after_overlap.fetch_add(1);
        }
    };
    std::thread first(host, false), second(host, true);
    // Once the calls have been seen to overlap, thousands more of them follow.
    const bool seen = morvel_test::eventually([&] {
        overlapped.store(log.contains(kOverlapLine));
        return overlapped.load() && after_overlap.load() > 5000;
    });
    done.store(true);
    first.join();
    second.join();
    EXPECT_TRUE(seen) << "the calls never overlapped, or the line never came";
    int lines = 0;
    for (const std::string &text : log.texts(AV_LOG_ERROR))
        lines += text == kOverlapLine;
    EXPECT_EQ(lines, 1);
    // From the start again, as the threads may have left the frame after 400 ms on show, which
    // that request's window would take too.
    EXPECT_EQ(seek_to_position(clip.ctx, 0), 0);
    const morvel_test::LoneFill fill = morvel_test::fill_alone(clip.ctx, 400000);
    EXPECT_EQ(fill.status, 0);
    EXPECT_EQ(fill.pts, 400000);
}

} // namespace
