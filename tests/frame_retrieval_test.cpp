// Frames by time through the public interface: playback across the loop, seeks, stops, sizes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "clip.h"
#include "morvel.h"
#include "test_support.h"

#if !defined(_WIN32)
#endif

namespace {

using namespace std::chrono_literals;

using morvel_test::Clip;

struct PlaybackCase {
    const char *clip;
    int64_t rate_num, rate_den;
    int frames;
};

// A host that asks for the time of every frame in turn, and wraps its clock at the clip's end.
TEST(FrameRetrieval, PlaybackRunsThroughTheLoopAndIntoTheNext) {
    const PlaybackCase cases[] = {
        {"quad_25fps.webm", 25, 1, 50},
        {"motion_30fps.webm", 30, 1, 60},
        {"ntsc.webm", 30000, 1001, 30},
    };
    for (const PlaybackCase &c : cases) {
        SCOPED_TRACE(c.clip);
        Clip clip(c.clip);
        ASSERT_NE(clip.ctx, nullptr);
        ASSERT_EQ(start_decode(clip.ctx), 0);
        const int64_t half = std::llround(500000.0 * c.rate_den / c.rate_num);
        for (int i = 0; i < c.frames * 3 / 2; ++i) {
            const int64_t time_us = std::llround(1e6 * (i % c.frames) * c.rate_den / c.rate_num);
            int64_t out_pts = INT64_MIN;
            ASSERT_EQ(clip.fill(time_us, &out_pts), 0) << "request " << i;
            EXPECT_GE(out_pts, time_us - half) << "request " << i;
            EXPECT_LE(out_pts, time_us + 2 * half) << "request " << i;
            // The frame of this very request: WebM times are whole milliseconds.
            EXPECT_LE(std::llabs(out_pts - time_us), 1000) << "request " << i;
        }
    }
}

TEST(FrameRetrieval, SameTimeTwiceShowsTheSameFrame) {
    Clip clip("motion_30fps.webm");
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    int64_t first_pts = 0, second_pts = 0;
    ASSERT_EQ(clip.fill(500000, &first_pts), 0);
    const std::vector<uint8_t> first = clip.pixels;
    ASSERT_EQ(clip.fill(500000, &second_pts), 0);
    EXPECT_EQ(first_pts, second_pts);
    EXPECT_EQ(first, clip.pixels);
}

TEST(FrameRetrieval, SeekThenRequestShowsTheSoughtFrame) {
    struct Row {
        int64_t from, to;
    };
    // From a keyframe, between keyframes, backwards to the start and backwards mid-clip.
    const Row rows[] = {{0, 1000000}, {200000, 1200000}, {1600000, 0}, {1800000, 440000}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.to);
        Clip clip("quad_25fps.webm");
        ASSERT_NE(clip.ctx, nullptr);
        ASSERT_EQ(start_decode(clip.ctx), 0);
        int64_t out_pts = INT64_MIN;
        ASSERT_EQ(clip.fill(r.from, &out_pts), 0); // the ring now holds frames from r.from on
        EXPECT_EQ(out_pts, r.from);
        EXPECT_EQ(seek_to_position(clip.ctx, r.to), 0);
        ASSERT_EQ(clip.fill(r.to, &out_pts), 0);
        EXPECT_EQ(out_pts, r.to);
    }
}

TEST(FrameRetrieval, RetrievalAfterStopReturnsOne) {
    Clip clip("quad_25fps.webm");
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    int64_t out_pts = -7;
    ASSERT_EQ(clip.fill(0, &out_pts), 0);
    ASSERT_EQ(stop_decode(clip.ctx), 0);
    out_pts = -7;
    EXPECT_EQ(clip.fill(0, &out_pts), 1); // frames remain in the ring
    EXPECT_EQ(seek_to_position(clip.ctx, INT64_MIN), 0);
    EXPECT_EQ(clip.fill(0, &out_pts), 1); // the ring is empty
    EXPECT_EQ(out_pts, -7);
}

TEST(FrameRetrieval, SizeChangesBetweenCallsRebuildTheConverter) {
    Clip clip("quad_25fps.webm");
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    morvel_test::LogCapture log;
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{64, 48}, {32, 24}, {128, 96}, {0, 0}, {0, 48}, {64, 48}, {20, 10}};
    for (const Size &s : sizes) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        std::vector<uint8_t> pixels(static_cast<size_t>(4) * s.w * s.h + 4, 0);
        int64_t out_pts = -7;
        const bool refused = s.w == 0 || s.h == 0;
        ASSERT_EQ(fill_pixel_buffer_at_time(clip.ctx, 0, pixels.data(), s.w, s.h, 4 * s.w,
                                            &out_pts),
                  refused ? 1 : 0);
        if (refused) {
            EXPECT_EQ(out_pts, -7);
            continue;
        }
        EXPECT_EQ(out_pts, 0);
        // Bottom-right quadrant is white at every size.
        const uint8_t *px = pixels.data() + 4 * ((s.h * 3 / 4) * s.w + s.w * 3 / 4);
        EXPECT_GT(px[0], 200);
        EXPECT_GT(px[1], 200);
        EXPECT_GT(px[2], 200);
    }
    // Two refused sizes, one line: a refused size is logged once for the clip.
    EXPECT_EQ(log.texts(AV_LOG_ERROR),
              std::vector<std::string>{"Cannot initialize the conversion context\n"});
}

TEST(FrameRetrieval, NullOutPtsAndNullBuffer) {
    Clip clip("quad_25fps.webm");
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    ASSERT_EQ(clip.fill(0, nullptr), 0);
    EXPECT_EQ(clip.pixels[3], 255); // the picture was written
    int64_t out_pts = -7;
    EXPECT_EQ(fill_pixel_buffer_at_time(clip.ctx, 0, nullptr, 64, 48, 256, &out_pts), 1);
    EXPECT_EQ(out_pts, -7);
}

TEST(FrameRetrieval, NullContextDoesNothing) {
    uint8_t pixel[4] = {1, 2, 3, 4};
    int64_t out_pts = -7;
    EXPECT_EQ(fill_pixel_buffer_at_time(nullptr, 0, pixel, 1, 1, 4, &out_pts), 0);
    EXPECT_EQ(out_pts, -7);
    EXPECT_EQ(pixel[0], 1);
    EXPECT_EQ(seek_to_position(nullptr, 0), 0);
    EXPECT_EQ(start_decode(nullptr), 0);
    EXPECT_EQ(stop_decode(nullptr), 0);
}

// Each host thread drives its own clip: play, seek, play, stop, free.
TEST(FrameRetrieval, SeveralContextsPlayAtOnceOnTheirOwnThreads) {
    // Each clip with its half frame period H.
    const std::pair<const char *, int64_t> clips[] = {
        {"quad_25fps.webm", 20000}, {"motion_30fps.webm", 16667}, {"ntsc.webm", 16683},
        {"alpha.webm", 20000},      {"quad_25fps.webm", 20000},   {"width_322.webm", 20000}};
    std::vector<std::thread> hosts;
    std::atomic<int> failures{0};
    for (const auto &clip_and_half : clips) {
        hosts.emplace_back([name = clip_and_half.first, half = clip_and_half.second, &failures] {
            Clip clip(name);
            if (!clip.ctx || start_decode(clip.ctx) != 0) {
                failures.fetch_add(1);
                return;
            }
            for (int loop = 0; loop < 2; ++loop) {
                for (int64_t t = 0; t < 400000; t += 40000) {
                    int64_t out_pts = INT64_MIN;
                    const int result = clip.fill(t, &out_pts);
                    // Requests a frame period or more apart, from a fresh position, each get the
                    // frame nearest to them (within H, and 1 ms for WebM's rounded times), also
                    // the first one after the seek.
                    if (result != 0 || out_pts < t - half || out_pts > t + half + 1000) {
                        failures.fetch_add(1);
                        ADD_FAILURE() << name << " loop " << loop << " T=" << t << ": result "
                                      << result << ", frame " << out_pts;
                    }
                }
                seek_to_position(clip.ctx, 0);
            }
        });
    }
    for (std::thread &t : hosts)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

#if !defined(_WIN32)
// Not on Windows, where the loader keeps a thread pool of its own whose threads come and go, so a
// count there would tell nothing.
using morvel_test::threads_of_process;

// Clips played side by side run on their workers alone: each started clip adds one decoding
// thread, also a clip with alpha (two decoders), so they never compete with decoder threads of
// their own for the cores; beside it, the clip file's own thread, which only waits in its reads.
// Freed clips leave no thread behind.
TEST(FrameRetrieval, EachStartedClipAddsOneThreadAndFreedClipsLeaveNone) {
    // ThreadSanitizer starts a thread of its own with the process's first new thread. A joined
    // thread may stay listed for a moment after its join returns (under qemu-user, for a while).
    int with_first_thread = 0;
    std::thread([&] { with_first_thread = threads_of_process(); }).join();
    ASSERT_TRUE(morvel_test::eventually([&] { return threads_of_process() < with_first_thread; }));
    const int before = threads_of_process();
    ASSERT_GT(before, 0);
    {
        std::vector<std::unique_ptr<Clip>> clips;
        for (const char *name :
             {"motion_30fps.webm", "alpha.webm", "motion_30fps.webm", "alpha.webm"}) {
            clips.push_back(std::make_unique<Clip>(name));
            ASSERT_NE(clips.back()->ctx, nullptr);
            ASSERT_EQ(start_decode(clips.back()->ctx), 0);
            // A delivered picture means the decoders are set up: libvpx starts its threads then.
            int64_t out_pts = INT64_MIN;
            ASSERT_EQ(clips.back()->fill(0, &out_pts), 0) << name;
        }
        EXPECT_EQ(threads_of_process(), before + 4 * 2);
    }
    // A joined thread may stay listed for a moment after its join returns.
    EXPECT_TRUE(morvel_test::eventually([&] { return threads_of_process() == before; }))
        << threads_of_process() << " threads, " << before << " before";
}
#endif

} // namespace
