// The consumer side on a ring filled by hand: the time window, drops, seeks, and the ways a
// retrieval call gives up, and whom a stop or a seek wakes, without a worker.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "decoder/decoder_context.h"
#include "decoder/frame_retrieval.h"
#include "hand_ring.h"
#include "platform/platform.h"
#include "ring_probe.h"
#include "test_support.h"

namespace {

using morvel_test::RingProbe;

using morvel_test::HandRing;
using morvel_test::HandRingTest;
using morvel_test::kHalf25;
using morvel_test::kSide;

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
            EXPECT_EQ(hand.ring.ready(), static_cast<int>(c.frames.size()) - c.drops);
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

// A time outside the clip's span by more than the window is not waited for; open bounds stay
// open, and a half frame too large to double does not wrap the lower bound.
TEST(FrameWindow, SpanBoundsAreExactForEveryValue) {
    struct Row {
        int64_t first, last, time, half;
        bool excluded;
    };
    const Row rows[] = {
        {0, 1000000, 1020000, 20000, false},
        {0, 1000000, 1020001, 20000, true},
        {40000, 1000000, 0, 20000, false},
        {40000, 1000000, -1, 20000, true},
        {INT64_MIN, INT64_MAX, INT64_MIN, INT64_MAX, false},
        {INT64_MIN, INT64_MAX, INT64_MAX, INT64_MAX, false},
        {0, INT64_MAX - 5, INT64_MAX, 5, false},
        {0, INT64_MAX - 5, INT64_MAX, 4, true},
        {INT64_MIN + 10, 0, INT64_MIN, 5, false},
        {INT64_MIN + 10, 0, INT64_MIN, 4, true},
        // first - 2H = INT64_MAX - 2^63 = -1 exactly, though 2H alone is past INT64_MAX.
        {INT64_MAX, INT64_MAX, -1, int64_t{1} << 62, false},
        {INT64_MAX, INT64_MAX, -2, int64_t{1} << 62, true},
        // No half frame: exact bounds.
        {100, 200, 99, INT64_MIN, true},
        {100, 200, 100, -1, false},
        {100, 200, 201, -1, true},
    };
    for (const Row &r : rows)
        EXPECT_EQ(span_excludes(ClipSpan{r.first, r.last}, r.time, r.half), r.excluded)
            << "[" << r.first << ", " << r.last << "] T=" << r.time << " H=" << r.half;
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
    ring_set_producer(ctx.ring, kProducerDrained);
    EXPECT_EQ(fill(100000, &out_pts), 1);
    ring_set_producer(ctx.ring, kProducerRunning);
    ring_request_stop(ctx.ring);
    EXPECT_EQ(fill(100000, &out_pts), 1);
    EXPECT_EQ(out_pts, -7);
    EXPECT_EQ(ring.ready(), 3);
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

// A stop, and a seek that ends the producer's pause or rest, wake every waiter on the ring's
// condition variable, not one: here hosts that wait for a fill's conversion began waiting before
// the producer did, so a lone wake-up would reach one of them and leave the producer asleep.
TEST(RingWakeUps, StopAndSeekReachTheProducerWhateverWaitsBesideIt) {
    struct WakeCase {
        const char *name;
        ProducerState state; // paused or resting
        bool by_stop;        // else by a seek
    };
    const WakeCase cases[] = {{"pause, stop", kProducerPaused, true},
                              {"rest, stop", kProducerResting, true},
                              {"pause, seek", kProducerPaused, false},
                              {"rest, seek", kProducerResting, false}};
    for (const WakeCase &c : cases) {
        SCOPED_TRACE(c.name);
        HandRing hand;
        FrameRing &r = hand.ctx.ring;
        ASSERT_TRUE(ring_begin_conversion(r)); // this thread's fill writes the host's buffer
        constexpr int kHosts = 3;
        std::atomic<int> hosts_done{0};
        std::vector<std::thread> hosts;
        for (int i = 0; i < kHosts; ++i)
            hosts.emplace_back([&] {
                ring_wait_for_conversion(r);
                hosts_done.fetch_add(1);
            });
        // They wait from here on; they could not know before the producer that it will wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::atomic<bool> producer_done{false}, ran_out{false};
        std::thread producer([&] {
            if (c.state == kProducerPaused)
                ran_out.store(ring_pause_producer(r, morvel::platform::monotonic_us() +
                                                         3600 * int64_t{1000000}));
            else
                ring_rest_producer(r);
            producer_done.store(true);
        });
        // The state is set under the mutex that the wait then releases.
        ASSERT_TRUE(morvel_test::eventually([&] { return hand.ring.producer() == c.state; }));
        if (c.by_stop)
            ring_request_stop(r);
        else
            EXPECT_EQ(seek_to_position(&hand.ctx, 40000), 0);
        EXPECT_TRUE(morvel_test::eventually([&] { return producer_done.load(); }));
        EXPECT_FALSE(ran_out.load());
        EXPECT_EQ(hosts_done.load(), 0); // the conversion goes on
        // Whatever happened, every thread ends: each call wakes one at least.
        ring_end_conversion(r);
        while (!producer_done.load() || hosts_done.load() < kHosts) {
            ring_request_stop(r);
            ring_end_conversion(r);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        producer.join();
        for (std::thread &h : hosts)
            h.join();
    }
}

TEST_F(HandRingTest, EmptyRingGivesUpWhenTheDecoderDrains) {
    std::thread worker([&] { ring_set_producer(ctx.ring, kProducerDrained); });
    EXPECT_EQ(fill(0, nullptr), 1);
    worker.join();
}

TEST_F(HandRingTest, SlotWithoutFrameObjectReturnsOne) {
    push(0);
    AVFrame *kept = ring.detach_slot(0);
    EXPECT_EQ(fill(0, nullptr), 1);
    ring.attach_slot(0, kept);
    EXPECT_EQ(ring.ready(), 1);
}

TEST_F(HandRingTest, SeekEmptiesTheRingAndStoresTheTarget) {
    start_at(1);
    push(0);
    push(40000);
    push(80000);
    EXPECT_EQ(seek_to_position(&ctx, 1200000), 0);
    EXPECT_EQ(ring.ready(), 0);
    EXPECT_EQ(ctx.ring.read_index, 1);
    for (int slot = 0; slot < kRingSlots; ++slot)
        EXPECT_FALSE(holds_picture(slot));
    EXPECT_EQ(ring.seek_target(), 1200000);
    EXPECT_EQ(ring.generation(), 1u);

    // A later target replaces one not yet taken; an empty ring only stores it.
    EXPECT_EQ(seek_to_position(&ctx, 400000), 0);
    EXPECT_EQ(ring.seek_target(), 400000);
    EXPECT_EQ(ring.generation(), 2u);
    EXPECT_EQ(ctx.ring.read_index, 1);
}

TEST_F(HandRingTest, SeekToNoneOnlyEmptiesTheRing) {
    push(0);
    push(40000);
    EXPECT_EQ(seek_to_position(&ctx, INT64_MIN), 0);
    EXPECT_EQ(ring.ready(), 0);
    EXPECT_EQ(ctx.ring.read_index, 2);
    EXPECT_EQ(ring.seek_target(), INT64_MIN);
    // No target, so no new generation: what the worker stores next is served as before.
    EXPECT_EQ(ring.generation(), 0u);
    push(80000);
    int64_t out_pts = -7;
    EXPECT_EQ(fill(80000, &out_pts), 0);
    EXPECT_EQ(out_pts, 80000);
}

// The worker held the frame one period after the ring's last when the host sought that last
// frame: stored after the seek, it carries the old generation and is passed over, so the frame
// decoded at the new position is shown, though both lie in the window.
TEST_F(HandRingTest, FramesOfAnOlderSeekGenerationArePassedOver) {
    push(0);
    push(40000);
    push(80000);
    ASSERT_EQ(fill(0, nullptr), 0);
    EXPECT_EQ(seek_to_position(&ctx, 80000), 0);
    EXPECT_EQ(ring.generation(), 1u);
    push(120000, 0); // the one the worker held
    push(80000, 1);  // decoded after it took the seek
    int64_t out_pts = -7;
    EXPECT_EQ(fill(80000, &out_pts), 0);
    EXPECT_EQ(out_pts, 80000);
    EXPECT_EQ(ring.ready(), 1);
    EXPECT_FALSE(holds_picture(0)); // the old frame's slot
}

// A worker that ends before it took the seek leaves only frames of the old generation behind:
// they are passed over, and the fill gives up instead of waiting for a generation that no worker
// will take.
TEST_F(HandRingTest, SeekThatNoWorkerTakesLeavesNoFillWaiting) {
    push(0);
    EXPECT_EQ(seek_to_position(&ctx, 40000), 0);
    push(40000, 0);
    ring_set_producer(ctx.ring, kProducerAbsent);
    int64_t out_pts = -7;
    EXPECT_EQ(fill(40000, &out_pts), 1);
    EXPECT_EQ(out_pts, -7);
    EXPECT_EQ(ring.ready(), 0);
}

// A request that no frame matches gives up once a whole pass went by: from the first frame it
// dropped (pass 1, mid-pass) through all of pass 2, to the first frame of pass 3, which stays.
TEST_F(HandRingTest, GivesUpOnceAWholePassWentByWithoutAMatch) {
    struct Stored {
        int64_t pts;
        uint32_t pass;
    };
    const std::vector<Stored> passes = {{40000, 1}, {80000, 1}, {0, 2},
                                        {40000, 2}, {80000, 2}, {0, 3}};
    std::thread worker([&] {
        for (const Stored &f : passes)
            push(f.pts, 0, f.pass);
    });
    int64_t out_pts = -7;
    const int status = fill(200000, &out_pts);
    worker.join();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out_pts, -7);
    ASSERT_EQ(ring.ready(), 1);
    EXPECT_EQ(ring.oldest_stamp().pass, 3u);
    EXPECT_EQ(ring.oldest_stamp().time_us, 0);
}

// Once the first frame of a pass from the clip's start is known, a time more than 2H before it
// gives up at once, and so does one more than H after the last once a whole pass showed it; the
// frames stay.
TEST_F(HandRingTest, TimesOutsideTheLearntSpanGiveUpAtOnce) {
    push(40000);
    ring_learn_span(ctx.ring, ClipSpan{40000, INT64_MAX});
    EXPECT_EQ(fill(-1, nullptr), 1);
    EXPECT_EQ(fill(0, nullptr), 0); // exactly 2H before
    ring_learn_span(ctx.ring, ClipSpan{40000, 80000});
    EXPECT_EQ(fill(100001, nullptr), 1);
    EXPECT_EQ(ring.ready(), 1);
}

TEST_F(HandRingTest, NullBufferReturnsOneAfterTheScalerStep) {
    push(0);
    morvel_test::LogCapture log;
    int64_t out_pts = -7;
    EXPECT_EQ(fill_pixel_buffer_at_time(&ctx, 0, nullptr, kSide, kSide, 4 * kSide, &out_pts), 1);
    EXPECT_EQ(out_pts, -7);
    EXPECT_NE(ctx.host.converter.scaler, nullptr);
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
    EXPECT_TRUE(ctx.host.scratch.checked);
    EXPECT_TRUE(ctx.host.scratch.direct_safe);
    EXPECT_EQ(ctx.host.scratch.data, nullptr);

    std::vector<uint8_t> wide(4 * 18 * kSide);
    ASSERT_EQ(fill_pixel_buffer_at_time(&ctx, 0, wide.data(), 18, kSide, 4 * 18, nullptr), 0);
    EXPECT_NE(ctx.host.scratch.data, nullptr);
    EXPECT_EQ(wide[4 * 18 * kSide - 1], 255);
}

} // namespace
