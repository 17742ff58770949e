// A frame ring filled by hand, for the white-box tests of the consumer side: a context with a
// set-up ring and no demuxer, decoder or worker.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include "decoder/decoder_context.h"
#include "decoder/frame_retrieval.h"
#include "ring_probe.h"

namespace morvel_test {

constexpr int kSide = 16;
constexpr int64_t kHalf25 = 20000; // 25 fps

// A context with a set-up ring and a stream whose time base is one microsecond, so frame times
// are the pts themselves. No demuxer, no decoder, no worker: the test stores frames as the worker
// does, through the ring's calls.
class HandRing {
public:
    HandRing() {
        EXPECT_TRUE(ring_setup(ctx.ring));
        format = avformat_alloc_context();
        AVStream *stream = format ? avformat_new_stream(format, nullptr) : nullptr;
        picture = av_frame_alloc();
        if (!stream || !picture)
            abort();
        stream->time_base = AVRational{1, 1000000};
        ctx.video_stream = stream;
        ctx.half_frame = kHalf25;
        // As if a worker ran: an empty ring is then waited on, not given up.
        ring_set_producer(ctx.ring, kProducerRunning);
    }
    ~HandRing() {
        ring_release(ctx.ring);
        release_converter(ctx.host.converter);
        release_scratch(ctx.host.scratch);
        av_frame_free(&picture);
        avformat_free_context(format);
    }
    HandRing(const HandRing &) = delete;
    HandRing &operator=(const HandRing &) = delete;

    // Starts the ring at slot index (empty), as if index frames had come and gone.
    void start_at(int index) {
        ctx.ring.read_index = index;
        ctx.ring.write_index = index;
    }

    // Stores a small grey picture with the given pts (in the stream's time base), stamped as the
    // worker stamps it; generation 0 unless told, pass 1.
    void push(int64_t pts, uint32_t generation = 0, uint32_t pass = 1) {
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = kSide;
        picture->height = kSide;
        ASSERT_EQ(av_frame_get_buffer(picture, 0), 0);
        for (int p = 0; p < 3; ++p)
            memset(picture->data[p], 128, picture->linesize[p] * (p == 0 ? kSide : kSide / 2));
        picture->pts = pts;
        const int64_t time_us = av_rescale_q(pts, ctx.video_stream->time_base, AV_TIME_BASE_Q);
        ASSERT_TRUE(ring_wait_for_space(ctx.ring));
        ASSERT_TRUE(ring_publish(ctx.ring, picture, SlotStamp{time_us, generation, pass}));
    }

    int fill(int64_t time_us, int64_t *out_pts) {
        return fill_pixel_buffer_at_time(&ctx, time_us, pixels.data(), kSide, kSide, 4 * kSide,
                                         out_pts);
    }

    bool holds_picture(int slot) const { return ctx.ring.slots[slot]->buf[0] != nullptr; }

    DecoderContext ctx{};
    RingProbe ring{&ctx};
    AVFormatContext *format = nullptr;
    AVFrame *picture = nullptr; // the worker's own frame, empty after each push
    // Aligned, so that the in-place conversion is open to it everywhere: on armhf only rows at a
    // multiple of 16 bytes are converted in place (aligned-rows-on-arm).
    alignas(64) std::array<uint8_t, 4 * kSide * kSide> pixels{};
};

class HandRingTest : public ::testing::Test, public HandRing {};

} // namespace morvel_test
