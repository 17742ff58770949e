// Decoder threads by need: the token partitions read from a key frame, the threads a clip's pace
// between key frames asks for, the process's budget, and a decoder reopened on threads at the first
// packet that gives the same pictures as one thread, through a seek.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "decoder/decoder_context.h"
#include "decoder/decoder_pace.h"
#include "decoder/thread_budget.h"
#include "decoder/token_partitions.h"
#include "host_support/scoped_context.h"
#include "test_support.h"

namespace {

// The token partitions of a clip's first `count` video packets.
std::vector<int> partitions_of_packets(const std::string &name, int count) {
    std::vector<int> found;
    AVFormatContext *format = nullptr;
    if (avformat_open_input(&format, morvel_test::fixture(name).c_str(), nullptr, nullptr) < 0)
        return found;
    AVPacket *packet = av_packet_alloc();
    while (packet && int(found.size()) < count && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == 0)
            found.push_back(vp8_token_partitions(packet->data, packet->size));
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return found;
}

TEST(DecoderThreads, TokenPartitionsAreReadFromKeyFramesOnly) {
    // Key frame first, then inter frames, which carry no answer.
    EXPECT_EQ(partitions_of_packets("tokens8_30fps.webm", 3), (std::vector<int>{8, 0, 0}));
    EXPECT_EQ(partitions_of_packets("motion_30fps.webm", 2), (std::vector<int>{1, 0}));
    EXPECT_EQ(partitions_of_packets("alpha.webm", 1), (std::vector<int>{1}));

    const uint8_t not_vp8[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(vp8_token_partitions(not_vp8, sizeof not_vp8), 0);
    const uint8_t header_only[10] = {0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0x40, 0x01, 0xf0, 0x00};
    EXPECT_EQ(vp8_token_partitions(header_only, 9), 0);  // cut short of its header
    EXPECT_EQ(vp8_token_partitions(header_only, 10), 1); // no partition bytes: zeros
    EXPECT_EQ(vp8_token_partitions(nullptr, 100), 0);
}

// Stretches between key frames of a 60 fps clip (16.7 ms a frame), each with the decode time a
// picture took and whether a call stalled, and the threads the next stretch gets.
TEST(DecoderThreads, ThePaceBetweenKeyFramesDecidesTheThreads) {
    struct Stretch {
        int64_t us_per_picture;
        bool stall;
        int partitions, next;
    };
    struct Case {
        const char *what;
        std::vector<Stretch> stretches;
    };
    const Case cases[] = {
        {"one thread keeps pace", {{8000, false, 8, 1}, {12000, false, 8, 1}}},
        {"one partition: nothing to split", {{20000, false, 1, 1}, {20000, false, 1, 1}}},
        {"busy one thread, then 2 keep pace", {{20000, false, 8, 2}, {11000, false, 8, 2}}},
        {"2 not enough: never 4", {{25000, false, 8, 2}, {16000, false, 8, 2}}},
        {"2 partitions", {{25000, false, 2, 2}, {16000, false, 2, 2}}},
        {"2 gain too little: back to 1 for good",
         {{20000, false, 8, 2}, {18000, false, 8, 1}, {20000, false, 8, 1}}},
        {"2 stall: back to 1 for good",
         {{20000, false, 8, 2}, {10000, true, 8, 1}, {20000, false, 8, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DecoderPace pace(16667, 50000);
        int threads = 1;
        for (size_t i = 0; i < c.stretches.size(); ++i) {
            const Stretch &s = c.stretches[i];
            for (int p = 0; p < 30; ++p)
                pace.decoded(threads, s.stall && p == 10 ? 60000 : s.us_per_picture,
                             s.us_per_picture, 1);
            threads = pace.threads_at_key_frame(threads, s.partitions);
            EXPECT_EQ(threads, s.next) << "after stretch " << i;
        }
    }
    // A thread kept from its core by other work (wall time long, CPU time short) is not busy.
    {
        DecoderPace loaded(16667, 50000);
        for (int p = 0; p < 30; ++p)
            loaded.decoded(1, 30000, 5000, 1);
        EXPECT_EQ(loaded.threads_at_key_frame(1, 8), 1);
    }
    // A stretch too short to tell keeps the count.
    DecoderPace pace(16667, 50000);
    for (int p = 0; p < 3; ++p)
        pace.decoded(1, 40000, 40000, 1);
    EXPECT_EQ(pace.threads_at_key_frame(1, 8), 1);
}

// The budget bounds the extra threads of the whole process, whatever the clips ask for, and
// takes back what it gave.
TEST(DecoderThreads, TheProcessBudgetBoundsTheExtraThreads) {
    const int before = extra_decoder_threads();
    const int cores = usable_cores();
    const int budget = cores < 4 ? 0 : std::max(3, cores / 2);
    std::vector<int> grants;
    for (int i = 0; i < 20; ++i)
        grants.push_back(grant_decoder_threads(4));
    int extra = 0;
    for (int g : grants) {
        EXPECT_GE(g, 1);
        EXPECT_LE(g, 4);
        extra += g - 1;
    }
    EXPECT_EQ(extra, std::max(0, budget - before));
    EXPECT_EQ(grant_decoder_threads(1), 1);
    for (int g : grants)
        release_decoder_threads(g);
    EXPECT_EQ(extra_decoder_threads(), before);
}

// A started clip whose decoder asks the budget for `threads` at its first packet.
class Clip : public morvel_host::ScopedContext {
public:
    Clip(const char *name, int threads, int64_t stall_us = 50000)
        : ScopedContext(morvel_test::fixture(name)) {
        if (!ctx)
            return;
        ctx->worker.decoder_threads_wanted = threads;
        ctx->worker.decoder_stall_us = stall_us;
        started = start_decode(ctx) == 0;
    }
    std::vector<uint8_t> picture(int64_t time_us, int64_t *pts) {
        std::vector<uint8_t> pixels(4 * 320 * 240);
        if (fill_pixel_buffer_at_time(ctx, time_us, pixels.data(), 320, 240, 4 * 320, pts) != 0)
            pixels.clear();
        return pixels;
    }
    bool started = false;
};

// The decoder reopened on threads before its first packet gives every picture as one thread
// does: in order, through the loop's start and after a seek to the second key frame.
TEST(DecoderThreads, AThreadedDecoderGivesTheOneThreadPictures) {
    const int before = extra_decoder_threads();
    {
        Clip one("tokens8_30fps.webm", 1), four("tokens8_30fps.webm", 4);
        ASSERT_TRUE(one.started && four.started);
        std::vector<int64_t> times;
        for (int k = 0; k < 75; ++k) // 2.5 loops' worth of a 2 s clip, through its start
            times.push_back(int64_t(k % 60) * 1000000 / 30);
        for (size_t i = 0; i < times.size(); ++i) {
            if (i == 70) {
                seek_to_position(one.ctx, 1000000);
                seek_to_position(four.ctx, 1000000);
            }
            const int64_t t = i >= 70 ? 1000000 + int64_t(i - 70) * 1000000 / 30 : times[i];
            SCOPED_TRACE(t);
            int64_t pts_one = -1, pts_four = -2;
            const std::vector<uint8_t> a = one.picture(t, &pts_one), b = four.picture(t, &pts_four);
            ASSERT_FALSE(a.empty());
            ASSERT_EQ(pts_one, pts_four);
            ASSERT_TRUE(a == b) << "the pictures at " << pts_one << " differ";
        }
        // The grant is what the budget allowed (none on fewer than four cores); read once the
        // worker, which may go back to one thread, has ended.
        stop_decode(four.ctx);
        stop_decode(one.ctx);
        EXPECT_EQ(four.ctx->worker.decoder_threads - 1, extra_decoder_threads() - before);
        EXPECT_EQ(one.ctx->worker.decoder_threads, 1);
    }
    // Freed with the clip.
    EXPECT_EQ(extra_decoder_threads(), before);
}

// A threaded decoder that stalls goes back to one thread at the next key frame (here every call
// counts as a stall, and the clip's second key frame is at 1 s): the pictures before, across and
// after the change are one thread's, and the extra threads are given back while the clip plays.
TEST(DecoderThreads, AStalledDecoderGoesBackToOneThreadAtAKeyFrameWithoutAGlitch) {
    const int before = extra_decoder_threads();
    Clip one("tokens8_30fps.webm", 1), stalling("tokens8_30fps.webm", 4, -1);
    ASSERT_TRUE(one.started && stalling.started);
    for (int k = 0; k < 45; ++k) {
        const int64_t t = int64_t(k) * 1000000 / 30;
        SCOPED_TRACE(t);
        int64_t pts_one = -1, pts_stalling = -2;
        const std::vector<uint8_t> a = one.picture(t, &pts_one);
        const std::vector<uint8_t> b = stalling.picture(t, &pts_stalling);
        ASSERT_FALSE(a.empty());
        ASSERT_EQ(pts_one, pts_stalling);
        ASSERT_TRUE(a == b) << "the pictures at " << pts_one << " differ";
    }
    // The worker has decoded past the key frame at 1 s.
    stop_decode(stalling.ctx);
    EXPECT_EQ(stalling.ctx->worker.decoder_threads, 1);
    EXPECT_EQ(extra_decoder_threads(), before);
}

} // namespace
