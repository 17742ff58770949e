// The consumer side on a ring filled by hand: the time window, drops, seeks, and the ways a
// retrieval call gives up, without a worker.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "decoder/decoder_context.h"
#include "decoder/frame_retrieval.h"
#include "test_support.h"

namespace {

constexpr int kSide = 16;
constexpr int64_t kHalf25 = 20000; // 25 fps

// A context with a set-up ring and a stream whose time base is one microsecond, so frame times
// are the pts themselves. No demuxer, no decoder, no worker.
class HandRing {
public:
    HandRing() {
        EXPECT_TRUE(ring_setup(ctx.ring));
        format = avformat_alloc_context();
        AVStream *stream = format ? avformat_new_stream(format, nullptr) : nullptr;
        if (!stream)
            abort();
        stream->time_base = AVRational{1, 1000000};
        ctx.video_stream = stream;
        ctx.seek_target.store(INT64_MIN);
        ctx.half_frame = kHalf25;
        // As if a worker ran: an empty ring is then waited on, not given up.
        ctx.ring.producer.store(kProducerRunning);
    }
    ~HandRing() {
        ring_release(ctx.ring);
        sws_freeContext(ctx.scaler);
        release_scratch(ctx.scratch);
        avformat_free_context(format);
    }
    HandRing(const HandRing &) = delete;
    HandRing &operator=(const HandRing &) = delete;

    // Starts the ring at slot index (empty), as if index frames had come and gone.
    void start_at(int index) {
        ctx.ring.read_index = index;
        ctx.ring.write_index = index;
    }

    // Stores a small grey picture with the given pts, as the worker does.
    void push(int64_t pts) {
        FrameRing &ring = ctx.ring;
        ASSERT_LT(ring.ready.load(), kRingSlots);
        AVFrame *slot = ring.slots[ring.write_index];
        slot->format = AV_PIX_FMT_YUV420P;
        slot->width = kSide;
        slot->height = kSide;
        ASSERT_EQ(av_frame_get_buffer(slot, 0), 0);
        for (int p = 0; p < 3; ++p)
            memset(slot->data[p], 128, slot->linesize[p] * (p == 0 ? kSide : kSide / 2));
        slot->pts = pts;
        ring.write_index = (ring.write_index + 1) % kRingSlots;
        ring.ready.fetch_add(1);
    }

    int fill(int64_t time_us, int64_t *out_pts) {
        return fill_pixel_buffer_at_time(&ctx, time_us, pixels.data(), kSide, kSide, 4 * kSide,
                                         out_pts);
    }

    bool holds_picture(int slot) const { return ctx.ring.slots[slot]->buf[0] != nullptr; }

    DecoderContext ctx{};
    AVFormatContext *format = nullptr;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(4 * kSide * kSide);
};

class HandRingTest : public ::testing::Test, public HandRing {};

struct WindowCase {
    const char *name;
    int64_t half_frame;
    std::vector<int64_t> frames; // oldest first
    int64_t time_us;
    int64_t shown;
    int drops;
    int start_index;
};

TEST(FrameWindow, ChoosesTheOldestFrameInRangeAndDropsTheOthers) {
    const WindowCase cases[] = {
        {"T=0 shows frame 0", kHalf25, {0, 40000}, 0, 0, 0, 0},
        {"T-H bound is inclusive", kHalf25, {0, 40000}, 20000, 0, 0, 0},
        {"just past T+H moves on", kHalf25, {0, 40000}, 20001, 40000, 1, 0},
        {"T+2H bound is inclusive", kHalf25, {40000}, 0, 40000, 0, 0},
        {"newer than T+2H is dropped", kHalf25, {40001, 40000}, 0, 40000, 1, 0},
        {"T-H below zero is inclusive", kHalf25, {-20000}, 0, -20000, 0, 0},
        {"older than T-H is dropped", kHalf25, {-20001, 0}, 0, 0, 1, 0},
        {"one old frame of three", kHalf25, {40000, 80000, 120000}, 100000, 80000, 1, 0},
        {"drops wrap the read index", kHalf25, {40000, 80000, 120000}, 100000, 80000, 1, 2},
        {"end of clip before the rewind", kHalf25, {920000, 960000, 0}, 0, 0, 2, 1},
        {"half frame 0: exact only", 0, {1, -1, 0}, 0, 0, 2, 0},
    };
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(c.name);
        HandRing hand;
        DecoderContext &ctx = hand.ctx;
        ctx.half_frame = c.half_frame;
        hand.start_at(c.start_index);
        for (int64_t pts : c.frames)
            hand.push(pts);

        for (int call = 0; call < 2; ++call) { // the same T twice shows the same frame
            int64_t out_pts = -7;
            ASSERT_EQ(hand.fill(c.time_us, &out_pts), 0);
            EXPECT_EQ(out_pts, c.shown);
            EXPECT_EQ(ctx.ring.ready.load(), static_cast<int>(c.frames.size()) - c.drops);
            EXPECT_EQ(ctx.ring.read_index, (c.start_index + c.drops) % kRingSlots);
        }
        for (int i = 0; i < static_cast<int>(c.frames.size()); ++i)
            EXPECT_EQ(hand.holds_picture((c.start_index + i) % kRingSlots), i >= c.drops)
                << "frame " << i;
    }
}

TEST(FrameWindow, BoundsAreExactForEveryValue) {
    struct Row {
        int64_t frame, time, half;
        bool accepted;
    };
    const Row rows[] = {
        {-20000, 0, 20000, true},
        {-20001, 0, 20000, false},
        {40000, 0, 20000, true},
        {40001, 0, 20000, false},
        {5, 5, 0, true},
        {6, 5, 0, false},
        // Bounds beyond the 64-bit range neither wrap nor trap.
        {INT64_MAX, INT64_MAX - 10, 20000, true},
        {INT64_MIN, INT64_MIN + 10, 20000, true},
        {INT64_MIN, INT64_MAX, 20000, false},
        {INT64_MAX, INT64_MIN, 20000, false},
        {INT64_MAX, 0, INT64_MAX, true},
        {INT64_MIN, 0, INT64_MAX, false}, // 2^63 older than T, one past T - H
        {INT64_MIN + 1, 0, INT64_MAX, true},
        // A half frame that could not be worked out: only the exact time, never 2^63 away.
        {7, 7, INT64_MIN, true},
        {8, 7, INT64_MIN, false},
        {INT64_MIN, 0, INT64_MIN, false},
        {0, 0, -1, true},
        {1, 0, -1, false},
    };
    for (const Row &r : rows)
        EXPECT_EQ(frame_in_window(r.frame, r.time, r.half), r.accepted)
            << "P=" << r.frame << " T=" << r.time << " H=" << r.half;
}

TEST_F(HandRingTest, FrameTimesAreRescaledFromTheStreamTimeBase) {
    ctx.video_stream->time_base = AVRational{1, 1000}; // WebM: milliseconds
    push(40);
    int64_t out_pts = 0;
    ASSERT_EQ(fill(40000, &out_pts), 0);
    EXPECT_EQ(out_pts, 40000);
}

TEST_F(HandRingTest, DrainedOrStoppedReturnsOneAndLeavesTheRing) {
    push(0);
    push(40000);
    push(80000);
    int64_t out_pts = -7;
    ctx.drained.store(1);
    EXPECT_EQ(fill(100000, &out_pts), 1);
    ctx.drained.store(0);
    ctx.ring.stop_requested.store(1);
    EXPECT_EQ(fill(100000, &out_pts), 1);
    EXPECT_EQ(out_pts, -7);
    EXPECT_EQ(ctx.ring.ready.load(), 3);
    EXPECT_EQ(ctx.ring.read_index, 0);
    for (int slot = 0; slot < kRingSlots; ++slot)
        EXPECT_TRUE(holds_picture(slot));
}

TEST_F(HandRingTest, EmptyRingWaitsUntilStopFromAnotherThread) {
    std::atomic<int> result{-1};
    std::thread host([&] {
        int64_t out_pts = -7;
        result.store(fill(0, &out_pts));
        EXPECT_EQ(out_pts, -7);
    });
    // stop_decode without a worker only sets the flag and signals.
    EXPECT_EQ(stop_decode(&ctx), 0);
    host.join();
    EXPECT_EQ(result.load(), 1);
}

TEST_F(HandRingTest, EmptyRingGivesUpWhenTheDecoderDrains) {
    std::thread worker([&] { ctx.drained.store(1); });
    EXPECT_EQ(fill(0, nullptr), 1);
    worker.join();
}

TEST_F(HandRingTest, SlotWithoutFrameObjectReturnsOne) {
    push(0);
    AVFrame *kept = ctx.ring.slots[0];
    ctx.ring.slots[0] = nullptr;
    EXPECT_EQ(fill(0, nullptr), 1);
    ctx.ring.slots[0] = kept;
    EXPECT_EQ(ctx.ring.ready.load(), 1);
}

TEST_F(HandRingTest, SeekEmptiesTheRingAndStoresTheTarget) {
    start_at(1);
    push(0);
    push(40000);
    push(80000);
    EXPECT_EQ(seek_to_position(&ctx, 1200000), 0);
    EXPECT_EQ(ctx.ring.ready.load(), 0);
    EXPECT_EQ(ctx.ring.read_index, 1);
    for (int slot = 0; slot < kRingSlots; ++slot)
        EXPECT_FALSE(holds_picture(slot));
    EXPECT_EQ(ctx.seek_target.load(), 1200000);

    // A later target replaces one not yet taken; an empty ring only stores it.
    EXPECT_EQ(seek_to_position(&ctx, 400000), 0);
    EXPECT_EQ(ctx.seek_target.load(), 400000);
    EXPECT_EQ(ctx.ring.read_index, 1);
}

TEST_F(HandRingTest, SeekToNoneOnlyEmptiesTheRing) {
    push(0);
    push(40000);
    EXPECT_EQ(seek_to_position(&ctx, INT64_MIN), 0);
    EXPECT_EQ(ctx.ring.ready.load(), 0);
    EXPECT_EQ(ctx.ring.read_index, 2);
    EXPECT_EQ(ctx.seek_target.load(), INT64_MIN);
}

TEST_F(HandRingTest, RefusedSizeLeavesNoScalerAndNextSizeWorks) {
    push(0);
    morvel_test::LogCapture log;
    int64_t out_pts = -7;
    EXPECT_EQ(fill_pixel_buffer_at_time(&ctx, 0, pixels.data(), 0, 0, 0, &out_pts), 1);
    EXPECT_EQ(ctx.scaler, nullptr);
    EXPECT_EQ(out_pts, -7);
    EXPECT_TRUE(log.contains("Cannot initialize the conversion context\n"));
    EXPECT_EQ(fill(0, &out_pts), 0);
    EXPECT_EQ(out_pts, 0);
    EXPECT_NE(ctx.scaler, nullptr);
    EXPECT_EQ(ctx.ring.ready.load(), 1);
}

TEST_F(HandRingTest, NullBufferReturnsOneAfterTheScalerStep) {
    push(0);
    morvel_test::LogCapture log;
    int64_t out_pts = -7;
    EXPECT_EQ(fill_pixel_buffer_at_time(&ctx, 0, nullptr, kSide, kSide, 4 * kSide, &out_pts), 1);
    EXPECT_EQ(out_pts, -7);
    EXPECT_NE(ctx.scaler, nullptr);
    EXPECT_EQ(fill_pixel_buffer_at_time(&ctx, 0, nullptr, 0, 0, 0, &out_pts), 1);
    EXPECT_TRUE(log.contains("Cannot initialize the conversion context\n"));
}

} // namespace

namespace {

// Whole 16-pixel groups go straight into the host's rows once checked; other widths go through
// the scratch picture, which is kept for the next call.
TEST_F(HandRingTest, ConvertsInPlaceOnlyWhereCheckedSafe) {
    push(0);
    ASSERT_EQ(fill(0, nullptr), 0);
    EXPECT_TRUE(ctx.scratch.checked);
    EXPECT_TRUE(ctx.scratch.direct_safe);
    EXPECT_EQ(ctx.scratch.data, nullptr);

    std::vector<uint8_t> wide(4 * 18 * kSide);
    ASSERT_EQ(fill_pixel_buffer_at_time(&ctx, 0, wide.data(), 18, kSide, 4 * 18, nullptr), 0);
    EXPECT_NE(ctx.scratch.data, nullptr);
    EXPECT_EQ(wide[4 * 18 * kSide - 1], 255);
}

} // namespace
