// Calls that cannot succeed return by themselves, with 1 and nothing written, and leave the
// context usable; stops from several threads at once all return; query_info with nothing to
// describe or nowhere to write touches nothing. A stop that ends a read that waits, and the
// log-file change, are in blocked_read_test.cpp (they rest on POSIX FIFOs and descriptors);
// refused sizes in refused_sizes_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "host_support/call_watchdog.h"
#include "host_support/file_bytes.h"
#include "host_support/scoped_context.h"
#include "lone_fill.h"
#include "morvel.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using morvel_test::fixture;
using morvel_test::LogCapture;

constexpr int kWidth = morvel_test::kLoneWidth, kHeight = morvel_test::kLoneHeight,
              kStride = morvel_test::kLoneStride;
using morvel_test::fill_alone;
using morvel_test::kUntouched;

struct GiveUpCase {
    const char *name;
    const char *clip;
    bool start;           // start decoding before the call
    int64_t time_us;      // no frame of the clip can be shown for it
    int64_t good_time_us; // one that can, asked for afterwards
};

// quad_25fps: 50 frames from 0 to 1.96 s, H = 20 ms, 2 s long. starts_at_10s: 10 s to 10.96 s.
TEST(UnservableCall, ReturnsOneByItselfAndTheContextServesAGoodTimeAfterwards) {
    const GiveUpCase cases[] = {
        {"before start_decode", "quad_25fps.webm", false, 0, 0},
        {"later than the last frame + H", "quad_25fps.webm", true, 1980001, 0},
        {"between the last frame and the end", "quad_25fps.webm", true, 1990000, 1960000},
        {"far after the end", "quad_25fps.webm", true, 60000000, 40000},
        {"earlier than the first frame - 2H", "starts_at_10s.webm", true, 9959999, 10000000},
        {"before the clip, right after start", "quad_25fps.webm", true, -40001, 0},
    };
    for (const GiveUpCase &c : cases) {
        SCOPED_TRACE(c.name);
        morvel_host::ScopedContext clip(fixture(c.clip));
        ASSERT_NE(clip.ctx, nullptr);
        if (c.start) {
            ASSERT_EQ(start_decode(clip.ctx), 0);
        }
        const morvel_test::LoneFill refused = fill_alone(clip.ctx, c.time_us);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.pts, -7);
        EXPECT_TRUE(refused.buffer_untouched);
        // Asked again, the same time is refused again, at once now that the clip is known.
        EXPECT_EQ(fill_alone(clip.ctx, c.time_us).status, 1);
        if (!c.start) {
            ASSERT_EQ(start_decode(clip.ctx), 0);
        }
        const morvel_test::LoneFill served = fill_alone(clip.ctx, c.good_time_us);
        EXPECT_EQ(served.status, 0);
        EXPECT_EQ(served.pts, c.good_time_us);
        EXPECT_FALSE(served.buffer_untouched);
    }
}

// The frame that a refused request saw stays for the request that needs it.
TEST(UnservableCall, KeepsTheFrameALaterRequestNeeds) {
    morvel_host::ScopedContext clip(fixture("starts_at_10s.webm"));
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    EXPECT_EQ(fill_alone(clip.ctx, 0).status, 1);
    EXPECT_EQ(fill_alone(clip.ctx, 5000000).status, 1);
    const morvel_test::LoneFill first = fill_alone(clip.ctx, 10000000);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.pts, 10000000);
}

// Stops from several threads released together: each must return once the worker has ended,
// and only one of them may join it.
TEST(OverlappingStops, AllReturnOnceTheWorkerHasEnded) {
    constexpr int kRounds = 40;
    constexpr int kStoppers = 3;
    for (int round = 0; round < kRounds; ++round) {
        DecoderContext *ctx =
            create_context(morvel_test::utf16(fixture("quad_25fps.webm")).c_str(), 0);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(start_decode(ctx), 0);
        // All threads spin until every one has arrived, then go at once.
        std::atomic<int> arrived{0};
        const auto meet = [&] {
            arrived.fetch_add(1);
            while (arrived.load() < kStoppers + 1)
                std::this_thread::yield();
        };
        std::vector<std::future<int>> stops;
        for (int i = 0; i < kStoppers; ++i)
            stops.push_back(std::async(std::launch::async, [&] {
                meet();
                return stop_decode(ctx);
            }));
        meet();
        EXPECT_EQ(stop_decode(ctx), 0);
        for (std::future<int> &stop : stops) {
            ASSERT_EQ(stop.wait_for(morvel_test::time_bound(20s)), std::future_status::ready)
                << "round " << round;
            EXPECT_EQ(stop.get(), 0);
        }
        free_context(&ctx);
        EXPECT_EQ(ctx, nullptr);
    }
}

// The sample player's pattern: a watchdog stops decoding, the host's fill returns 1, and the host
// frees the context at once, while the watchdog's stop_decode may still be on its way out.
TEST(OverlappingStops, FreeAfterAWatchdogsStopWaitsForIt) {
    for (int round = 0; round < 40; ++round) {
        DecoderContext *ctx =
            create_context(morvel_test::utf16(fixture("quad_25fps.webm")).c_str(), 0);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(start_decode(ctx), 0);
        std::vector<uint8_t> buffer(kStride * kHeight);
        std::future<int> watchdog =
            std::async(std::launch::async, [&] { return stop_decode(ctx); });
        // Time 0 is served until the watchdog's stop is seen.
        while (fill_pixel_buffer_at_time(ctx, 0, buffer.data(), kWidth, kHeight, kStride,
                                         nullptr) == 0) {
        }
        free_context(&ctx);
        EXPECT_EQ(ctx, nullptr);
        ASSERT_EQ(watchdog.wait_for(morvel_test::time_bound(20s)), std::future_status::ready)
            << "round " << round;
        EXPECT_EQ(watchdog.get(), 0);
    }
}

TEST(QueryInfo, NullRecordIsLeftAlone) {
    morvel_host::ScopedContext clip(fixture("quad_25fps.webm"));
    ASSERT_NE(clip.ctx, nullptr);
    EXPECT_EQ(query_info(clip.ctx, nullptr), 0);
}

TEST(QueryInfo, NullContextLeavesTheRecordUntouched) {
    ClipInfo info;
    std::memset(&info, 0xA5, sizeof info);
    EXPECT_EQ(query_info(nullptr, &info), 0);
    // Against the pattern itself: a copy of the record need not carry its padding bytes.
    const auto *bytes = reinterpret_cast<const unsigned char *>(&info);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + sizeof info),
              std::vector<unsigned char>(sizeof info, 0xA5));
}

// ---- Sizes -------------------------------------------------------------------------------------

// ---- Strides -----------------------------------------------------------------------------------

// A picture buffer with guard bytes on both sides, for strides of either sign.
struct GuardedPicture {
    GuardedPicture(int width, int height, int stride)
        : bytes(static_cast<size_t>(std::abs(stride)) * height + 2 * kGuard, kUntouched) {
        // Row 0 at the top of the rows for a positive stride, at the bottom for a negative one.
        first_row =
            bytes.data() + kGuard + (stride < 0 ? static_cast<size_t>(-stride) * (height - 1) : 0);
        (void)width;
    }
    bool guards_intact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (bytes[i] != kUntouched || bytes[bytes.size() - 1 - i] != kUntouched)
                return false;
        return true;
    }
    bool all_untouched() const {
        for (uint8_t b : bytes)
            if (b != kUntouched)
                return false;
        return true;
    }
    static constexpr size_t kGuard = 4096;
    std::vector<uint8_t> bytes;
    uint8_t *first_row;
};

TEST(Stride, NarrowerThanTheRowIsRefusedOnceLoggedAndWritesNothing) {
    morvel_host::ScopedContext clip(fixture("quad_25fps.webm"));
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    LogCapture log;
    for (int stride : {0, 1, 4 * 64 - 1, -(4 * 64 - 1), -4}) {
        SCOPED_TRACE(stride);
        GuardedPicture pic(64, 48, stride == 0 ? 1 : stride);
        int64_t pts = -7;
        EXPECT_EQ(fill_pixel_buffer_at_time(clip.ctx, 0, pic.first_row, 64, 48, stride, &pts), 1);
        EXPECT_EQ(pts, -7);
        EXPECT_TRUE(pic.all_untouched());
    }
    EXPECT_EQ(log.texts(AV_LOG_ERROR),
              std::vector<std::string>{"Stride 0 is too small for 64 pixels a row\n"});
    // The context is fine for a stride that fits.
    GuardedPicture pic(64, 48, 256);
    EXPECT_EQ(fill_pixel_buffer_at_time(clip.ctx, 0, pic.first_row, 64, 48, 256, nullptr), 0);
}

// A negative stride is a bottom-up picture: the same rows, in the other order in memory.
TEST(Stride, NegativeIsABottomUpPictureThatStaysInsideItsRows) {
    morvel_host::ScopedContext clip(fixture("quad_25fps.webm"));
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    for (int width : {64, 50, 33}) {
        SCOPED_TRACE(width);
        const int height = 20, row = 4 * width;
        GuardedPicture down(width, height, row);
        ASSERT_EQ(fill_pixel_buffer_at_time(clip.ctx, 0, down.first_row, width, height, row,
                                            nullptr),
                  0);
        for (int stride : {-row, -(row + 12)}) {
            GuardedPicture up(width, height, stride);
            ASSERT_EQ(fill_pixel_buffer_at_time(clip.ctx, 0, up.first_row, width, height, stride,
                                                nullptr),
                      0);
            EXPECT_TRUE(up.guards_intact());
            for (int r = 0; r < height; ++r) {
                EXPECT_EQ(std::memcmp(up.first_row + static_cast<ptrdiff_t>(r) * stride,
                                      down.first_row + static_cast<ptrdiff_t>(r) * row, row),
                          0)
                    << "row " << r;
                // The bytes between rows stay the host's.
                if (stride != -row && r > 0) {
                    EXPECT_EQ(up.first_row[static_cast<ptrdiff_t>(r) * stride + row], kUntouched);
                }
            }
        }
    }
}

} // namespace
