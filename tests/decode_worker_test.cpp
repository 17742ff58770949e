// The producer on real clips: how the worker fills the ring, waits, seeks, loops and stops, and the
// starts it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "clip.h"
#include "lone_fill.h"
#include "ring_probe.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

using morvel_test::Clip;
using morvel_test::eventually;
using morvel_test::RingProbe;

TEST(DecodeWorker, FillsTheRingThenWaitsAndStopsWithThreePicturesLeft) {
    Clip clip("quad_25fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    ASSERT_TRUE(eventually([&] { return ring.ready() == 3; }));
    std::this_thread::sleep_for(100ms); // room to misbehave: the count must not move
    EXPECT_EQ(ring.ready(), 3);
    EXPECT_EQ(ring.write_index(), ring.read_index());
    for (int i = 0; i < kRingSlots; ++i)
        EXPECT_EQ(ring.slot(i)->pts, 40 * i); // WebM times are in milliseconds

    // A freed slot is filled with the next picture, in order.
    ring.drop_oldest();
    ASSERT_TRUE(eventually([&] { return ring.ready() == 3; }));
    EXPECT_EQ(ring.slot(0)->pts, 120);

    // The worker waits on the full ring; the stop wakes it and it stores nothing more.
    EXPECT_EQ(stop_decode(clip.ctx), 0);
    EXPECT_EQ(ring.ready(), 3);
    const int64_t expected[kRingSlots] = {120, 40, 80};
    for (int i = 0; i < kRingSlots; ++i) {
        EXPECT_NE(ring.slot(i)->buf[0], nullptr);
        EXPECT_EQ(ring.slot(i)->pts, expected[i]);
    }
}

TEST(DecodeWorker, SeekBeforeStartIsServedBeforeTheFirstRead) {
    Clip clip("quad_25fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    EXPECT_EQ(seek_to_position(clip.ctx, 1200000), 0);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    const AVFrame *first = ring.wait_oldest();
    ASSERT_NE(first, nullptr);
    // The keyframe at 1 s is the latest position at or before 1.2 s; nothing from 0 came first.
    EXPECT_EQ(first->pts, 1000);
    EXPECT_EQ(ring.seek_target(), INT64_MIN);
    EXPECT_FALSE(ring.drained());
}

// A seek to INT64_MIN ("none") cancels a target not yet taken and raises no generation; the
// same while decoding is in fault_injection_test (WorkerAtChosenMoments).
TEST(DecodeWorker, SeekToNoneBeforeStartCancelsThePendingSeek) {
    Clip clip("quad_25fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    EXPECT_EQ(seek_to_position(clip.ctx, 1200000), 0);
    EXPECT_EQ(seek_to_position(clip.ctx, INT64_MIN), 0);
    EXPECT_EQ(ring.seek_target(), INT64_MIN);
    EXPECT_EQ(ring.generation(), 1u);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    using Taken = RingProbe::Taken;
    EXPECT_EQ(ring.take_stamped(2), (std::vector<Taken>{{0, true}, {40, true}}));
}

TEST(DecodeWorker, ClipLoopsWithoutEnd) {
    Clip clip("quad_25fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    for (int i = 0; i < 125; ++i) { // two and a half loops of 50 frames
        const AVFrame *frame = ring.wait_oldest();
        ASSERT_NE(frame, nullptr) << "frame " << i;
        ASSERT_EQ(frame->pts, 40 * (i % 50)) << "frame " << i;
        ring.drop_oldest();
    }
    EXPECT_FALSE(ring.drained());
}

TEST(DecodeWorker, OnlyTheSelectedStreamReachesTheDecoder) {
    // The second video stream is 96x72; its probed packets must not reach the decoder.
    Clip clip("multi_stream.mkv");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    for (int i = 0; i < 30; ++i) {
        const AVFrame *frame = ring.wait_oldest();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->width, 64) << "frame " << i;
        EXPECT_EQ(frame->height, 48) << "frame " << i;
        EXPECT_EQ(frame->pts, 40 * (i % 25)) << "frame " << i;
        ring.drop_oldest();
    }
}

TEST(DecodeWorker, SecondStartWhileRunningIsRefused) {
    Clip clip("quad_25fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    morvel_test::LogCapture log;
    ASSERT_EQ(start_decode(clip.ctx), 0);
    EXPECT_EQ(start_decode(clip.ctx), 1);
    EXPECT_EQ(log.texts(AV_LOG_ERROR), std::vector<std::string>{"Decoding already runs\n"});
    ASSERT_TRUE(eventually([&] { return ring.ready() == 3; }));
    EXPECT_EQ(stop_decode(clip.ctx), 0);
}

TEST(DecodeWorker, StartAfterStopIsRefusedAndStartsNothing) {
    Clip clip("quad_25fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    EXPECT_EQ(stop_decode(clip.ctx), 0); // without a start: sets the flag only
    EXPECT_EQ(stop_decode(clip.ctx), 0);
    // A pending target shows whether a worker ran a pass: the pass would take it.
    seek_to_position(clip.ctx, 1000000);
    {
        morvel_test::LogCapture log;
        EXPECT_EQ(start_decode(clip.ctx), 1);
        EXPECT_EQ(start_decode(clip.ctx), 1);
        EXPECT_EQ(log.texts(AV_LOG_ERROR),
                  std::vector<std::string>(2,
                                           "Decoding was stopped for good; open the clip again\n"));
    }
    EXPECT_EQ(stop_decode(clip.ctx), 0);
    EXPECT_EQ(ring.seek_target(), 1000000);
    EXPECT_EQ(ring.ready(), 0);
    EXPECT_EQ(clip.ctx->thread.state, WorkerState::kNone);
}

TEST(StartAfterStop, IsRefusedWithItsLine) {
    Clip clip("quad_25fps.webm");
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    ASSERT_EQ(stop_decode(clip.ctx), 0);
    morvel_test::LogCapture log;
    EXPECT_EQ(start_decode(clip.ctx), 1);
    EXPECT_EQ(log.texts(AV_LOG_ERROR),
              std::vector<std::string>{"Decoding was stopped for good; open the clip again\n"});
    EXPECT_EQ(morvel_test::fill_alone(clip.ctx, 0).status, 1);
}

TEST(DecodeWorker, RefusedSeekIsLoggedAndDecodingGoesOn) {
    // The IVF demuxer has no position before its first frame to offer.
    Clip clip("no_avg_rate.ivf");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    morvel_test::LogCapture log;
    seek_to_position(clip.ctx, -5000000);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    const AVFrame *first = ring.wait_oldest();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->pts, 0);
    EXPECT_EQ(ring.seek_target(), INT64_MIN);
    // Reading goes on from where the failed seek left the demuxer: packets that need the
    // flushed-away keyframe are refused one by one, until the rewind brings the keyframe back.
    const std::vector<std::string> errors = log.texts(AV_LOG_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], "Failed to Seek, amount=-5000000, error=Operation not permitted\n");
    for (size_t i = 1; i < errors.size(); ++i)
        EXPECT_EQ(errors[i].rfind("Error sending a packet for decoding ", 0), 0u) << errors[i];
}

TEST(DecodeWorker, FreeWithoutStopJoinsTheWorker) {
    Clip clip("motion_30fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    ASSERT_TRUE(eventually([&] { return ring.ready() == 3; }));
    free_context(&clip.ctx);
    EXPECT_EQ(clip.ctx, nullptr);
}

} // namespace
