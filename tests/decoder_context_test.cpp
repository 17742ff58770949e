// The records create_context builds: stream selection, half_frame, the ring and the open options.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/mem.h>
}

#include "decoder/decoder_context.h"
#include "test_support.h"

using morvel_test::fixture;
using morvel_test::utf16;

namespace {

DecoderContext *open_clip(const std::string &name) {
    return create_context(utf16(fixture(name)).c_str(), 0);
}

TEST(StreamSelection, FirstVideoStreamIsKeptAndEveryOtherDiscarded) {
    // subtitle, VP8 64x48, VP8 96x72, audio
    DecoderContext *ctx = open_clip("multi_stream.mkv");
    ASSERT_NE(ctx, nullptr);
    AVFormatContext *fmt = ctx->worker.format_ctx;
    ASSERT_EQ(fmt->nb_streams, 4u);
    EXPECT_EQ(ctx->video_stream, fmt->streams[1]);
    EXPECT_EQ(ctx->video_stream->codecpar->width, 64);
    EXPECT_EQ(fmt->streams[1]->discard, AVDISCARD_DEFAULT);
    for (unsigned i : {0u, 2u, 3u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fmt->streams[i]->discard, AVDISCARD_ALL);
    }
    EXPECT_EQ(ctx->worker.codec_ctx->width, 64);
    free_context(&ctx);
}

struct HalfFrameCase {
    AVRational avg, r;
    int64_t half_frame;
};

TEST(HalfFrame, AverageRateThenBaseRateThenDefault) {
    const HalfFrameCase cases[] = {
        {{25, 1}, {50, 1}, 20000},
        {{30, 1}, {30, 1}, 16667}, // 16666.67 rounds up
        {{30000, 1001}, {30000, 1001}, 16683},
        {{60000, 1001}, {0, 0}, 8342}, // 8341.67
        {{24, 1}, {0, 0}, 20833},
        {{1, 3}, {0, 0}, 1500000}, // one frame every 3 s
        // No usable average rate: the stream's base rate.
        {{0, 0}, {25, 1}, 20000},
        {{0, 1}, {30, 1}, 16667},
        {{30, 0}, {30000, 1001}, 16683},
        {{-25, 1}, {24, 1}, 20833},
        {{25, -1}, {25, 1}, 20000},
        // Neither rate usable: 25 fps.
        {{0, 0}, {0, 0}, 20000},
        {{0, 1}, {0, 1}, 20000},
        {{30, 0}, {-30, 1}, 20000},
    };
    for (const HalfFrameCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.avg.num) + "/" + std::to_string(c.avg.den) + " r " +
                     std::to_string(c.r.num) + "/" + std::to_string(c.r.den));
        EXPECT_EQ(compute_half_frame(c.avg, c.r), c.half_frame);
    }
}

TEST(HalfFrame, FromTheOpenedClip) {
    const struct {
        const char *clip;
        int64_t half_frame;
    } cases[] = {
        {"quad_25fps.webm", 20000},
        {"motion_30fps.webm", 16667},
        {"ntsc.webm", 16683},
        {"no_avg_rate.ivf", 20000}, // average rate 0/0, base rate 25/1
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clip);
        DecoderContext *ctx = open_clip(c.clip);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->half_frame, c.half_frame);
        free_context(&ctx);
    }
    // The fallback is really taken for the IVF clip, not an average rate the demuxer found.
    DecoderContext *ctx = open_clip("no_avg_rate.ivf");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->video_stream->avg_frame_rate.num, 0);
    free_context(&ctx);
}

TEST(CreateContextState, NewContextHasAnEmptyRingAndNothingPending) {
    DecoderContext *ctx = open_clip("quad_25fps.webm");
    ASSERT_NE(ctx, nullptr);
    for (AVFrame *slot : ctx->ring.slots) {
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->buf[0], nullptr);
    }
    EXPECT_NE(ctx->ring.slots[0], ctx->ring.slots[1]);
    EXPECT_NE(ctx->ring.slots[1], ctx->ring.slots[2]);
    EXPECT_EQ(ctx->ring.read_index, 0);
    EXPECT_EQ(ctx->ring.write_index, 0);
    EXPECT_EQ(ctx->ring.ready, 0);
    EXPECT_EQ(ctx->ring.stop_requested.load(), 0);
    EXPECT_EQ(ctx->ring.producer, kProducerAbsent);
    EXPECT_EQ(ctx->ring.span.first_us, INT64_MIN); // open until a pass shows it
    EXPECT_EQ(ctx->ring.span.last_us, INT64_MAX);
    EXPECT_TRUE(ctx->ring.mutex_initialised);
    EXPECT_TRUE(ctx->ring.cond_initialised);
    EXPECT_EQ(ctx->ring.seek_target, INT64_MIN);
    EXPECT_EQ(ctx->host.converter.scaler, nullptr);
    EXPECT_NE(ctx->thread.state, WorkerState::kRunning);
    EXPECT_STREQ(ctx->worker.codec_ctx->codec->name, "libvpx");
    EXPECT_TRUE(avcodec_is_open(ctx->worker.codec_ctx));
    // Whatever the container refers to may only be opened as a local file.
    ASSERT_NE(ctx->worker.format_ctx->protocol_whitelist, nullptr);
    EXPECT_STREQ(ctx->worker.format_ctx->protocol_whitelist, "file");
    free_context(&ctx);
}

// Makes every FFmpeg allocation above `limit` bytes fail while it lives.
class AllocationLimit {
public:
    explicit AllocationLimit(size_t limit) { av_max_alloc(limit); }
    ~AllocationLimit() { av_max_alloc(INT_MAX); }
};

TEST(RingSetup, FailedFrameAllocationIsReportedAndReleasedCleanly) {
    FrameRing ring{};
    {
        AllocationLimit limit(sizeof(AVFrame) - 1);
        EXPECT_FALSE(ring_setup(ring));
    }
    EXPECT_EQ(ring.slots[0], nullptr);
    EXPECT_TRUE(ring.mutex_initialised);
    EXPECT_TRUE(ring.cond_initialised);
    ring_release(ring); // destroys the mutex and cond; LeakSanitizer checks the rest
    EXPECT_FALSE(ring.mutex_initialised);
    EXPECT_FALSE(ring.cond_initialised);
}

TEST(RingSetup, ReleaseOfANeverSetUpRingDoesNothing) {
    FrameRing ring{};
    ring_release(ring);
    for (AVFrame *slot : ring.slots)
        EXPECT_EQ(slot, nullptr);
}

TEST(RingSetup, SetUpRingWithPicturesInItIsReleasedWhole) {
    FrameRing ring{};
    ASSERT_TRUE(ring_setup(ring));
    for (AVFrame *slot : ring.slots) {
        slot->format = AV_PIX_FMT_YUV420P;
        slot->width = 64;
        slot->height = 48;
        ASSERT_EQ(av_frame_get_buffer(slot, 0), 0);
    }
    ring_release(ring); // the pictures go with their frames; LeakSanitizer checks
    for (AVFrame *slot : ring.slots)
        EXPECT_EQ(slot, nullptr);
}

} // namespace
