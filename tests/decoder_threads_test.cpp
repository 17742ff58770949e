// Decoder threads by need: the token partitions read from a key frame, the threads a clip's pace
// between key frames asks for, the process's budget on so many cores, and a decoder reopened on
// threads at the first packet that gives the same pictures as one thread, through a seek.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "clip.h"
#include "damaged_clip.h"
#include "decoder/decoder_context.h"
#include "decoder/decoder_threads.h"
#include "host_support/file_bytes.h"
#include "host_support/scoped_context.h"
#include "ring_probe.h"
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

// The bytes of a clip's first video packet: its first key frame.
std::vector<uint8_t> first_packet(const std::string &name) {
    std::vector<uint8_t> bytes;
    AVFormatContext *format = nullptr;
    if (avformat_open_input(&format, morvel_test::fixture(name).c_str(), nullptr, nullptr) < 0)
        return bytes;
    AVPacket *packet = av_packet_alloc();
    while (packet && bytes.empty() && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == 0)
            bytes.assign(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return bytes;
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

// The threads a clip opens on, from its pixel rate.
TEST(DecoderThreads, TheOpeningThreadsFollowThePixelRate) {
    struct Case {
        int32_t width, height;
        int64_t period_us;
        int threads;
    };
    const Case cases[] = {
        {640, 360, 16667, 1},
        {1920, 1080, 16667, 1},
        {1920, 1080, 8333, 2},
        {2560, 1440, 16667, 2},
        {3840, 2160, 33333, 2},
        {3840, 2160, 20000, 3},
        {3840, 2160, 16667, 4},
        {7680, 4320, 16667, 4},
        {640, 480, 2000, 2},
        // Nothing to go by, and sizes whose product overflows 64 bits once times a million.
        {0, 1080, 16667, 1},
        {1920, -1, 16667, 1},
        {1920, 1080, 0, 1},
        {INT32_MAX, INT32_MAX, 1, 4},
    };
    for (const Case &c : cases)
        EXPECT_EQ(opening_decoder_threads(c.width, c.height, c.period_us), c.threads)
            << c.width << "x" << c.height << " every " << c.period_us << " us";
}

// Stretches between key frames of a 60 fps clip (16.7 ms a frame), each with the wall and CPU time
// a picture took, how many of its 60 calls (1 s) stalled (60 ms on an inter frame), the partitions
// of the key frame that ends it, and the threads the next stretch gets.
TEST(DecoderThreads, ThePaceBetweenKeyFramesDecidesTheThreads) {
    struct Stretch {
        int64_t us_per_picture;
        int stalls, partitions, next;
    };
    struct Case {
        const char *what;
        int opening, first_partitions, first;
        std::vector<Stretch> stretches;
    };
    const Case cases[] = {
        {"one thread keeps pace", 1, 8, 1, {{8000, 0, 8, 1}, {12000, 0, 8, 1}}},
        {"one partition: nothing to split", 1, 1, 1, {{20000, 0, 1, 1}, {20000, 0, 1, 1}}},
        {"busy one thread, then 2 keep pace", 1, 8, 1, {{20000, 0, 8, 2}, {11000, 0, 8, 2}}},
        {"2 busy too: 4", 1, 8, 1, {{25000, 0, 8, 2}, {16000, 0, 8, 4}, {9000, 0, 8, 4}}},
        {"2 partitions: never more than 2", 1, 2, 1, {{25000, 0, 2, 2}, {16000, 0, 2, 2}}},
        {"2 gain too little: back to 1 for good",
         1,
         8,
         1,
         {{20000, 0, 8, 2}, {18000, 0, 8, 1}, {20000, 0, 8, 1}}},
        {"4 gain too little over 2: back to 2 for good",
         1,
         8,
         1,
         {{25000, 0, 8, 2}, {16000, 0, 8, 4}, {15000, 0, 8, 2}, {16000, 0, 8, 2}}},
        {"opened on 4: a stall now and then is no stall", 4, 8, 4, {{14000, 1, 8, 4}}},
        {"opened on 4, stalls: 2, then 1, for good",
         4,
         8,
         4,
         {{14000, 10, 8, 2}, {14000, 10, 8, 1}, {20000, 0, 8, 1}}},
        {"opened on 4 with 2 partitions: 2", 4, 2, 2, {{14000, 0, 2, 2}}},
        {"opened on 4 with 1 partition: 1", 4, 1, 1, {{20000, 0, 1, 1}}},
        {"opened on 2, a later key frame with 1 partition: 1", 2, 8, 2, {{10000, 0, 1, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DecoderPace pace(16667, 50000, c.opening);
        int threads = pace.threads_at_key_frame(1, c.first_partitions);
        EXPECT_EQ(threads, c.first) << "at the first key frame";
        for (size_t i = 0; i < c.stretches.size(); ++i) {
            const Stretch &s = c.stretches[i];
            for (int p = 0; p < 60; ++p) {
                const int64_t us = p < s.stalls ? 60000 : s.us_per_picture;
                pace.decoded(threads, us, us, 1, false);
            }
            threads = pace.threads_at_key_frame(threads, s.partitions);
            EXPECT_EQ(threads, s.next) << "after stretch " << i;
        }
    }
    // A key frame costs several inter frames: on 4 threads, 80 ms for one is no stall.
    {
        DecoderPace pace(16667, 50000, 4);
        ASSERT_EQ(pace.threads_at_key_frame(1, 8), 4);
        for (int p = 0; p < 30; ++p)
            pace.decoded(4, p % 10 == 0 ? 80000 : 12000, 12000, 1, p % 10 == 0);
        EXPECT_EQ(pace.threads_at_key_frame(4, 8), 4);
    }
    // A thread kept from its core by other work (wall time long, CPU time short) is not busy.
    {
        DecoderPace loaded(16667, 50000, 1);
        loaded.threads_at_key_frame(1, 8);
        for (int p = 0; p < 30; ++p)
            loaded.decoded(1, 30000, 5000, 1, false);
        EXPECT_EQ(loaded.threads_at_key_frame(1, 8), 1);
    }
    // A stretch too short to tell keeps the count.
    DecoderPace pace(16667, 50000, 1);
    pace.threads_at_key_frame(1, 8);
    for (int p = 0; p < 3; ++p)
        pace.decoded(1, 40000, 40000, 1, false);
    EXPECT_EQ(pace.threads_at_key_frame(1, 8), 1);
}

// The budget bounds the extra threads of the whole process on so many cores, whatever its clips
// ask for, and takes back what it gave: twenty 2160p60 clips, each asking for 4 threads at its
// first key frame (8 token partitions).
TEST(DecoderThreads, TheProcessBudgetBoundsTheExtraThreads) {
    ASSERT_EQ(extra_decoder_threads(), 0) << "a clip of an earlier case still holds threads";
    struct Case {
        int cores, extra;
    };
    const Case cases[] = {{1, 0}, {2, 0},  {3, 0},  {4, 3},  {7, 3},
                          {8, 4}, {15, 7}, {16, 8}, {40, 20}};
    for (const Case &c : cases)
        EXPECT_EQ(decoder_thread_budget(c.cores), c.extra) << c.cores << " cores";

    const std::vector<uint8_t> key_frame = first_packet("tokens8_30fps.webm");
    ASSERT_EQ(vp8_token_partitions(key_frame.data(), int(key_frame.size())), 8);
    const auto reopened = [](int) { return true; };
    for (const Case &c : {Case{2, 0}, Case{4, 3}, Case{16, 8}, Case{40, 20}}) {
        SCOPED_TRACE(std::to_string(c.cores) + " cores");
        const ScopedThreadSeam seam(ThreadSeam{c.cores});
        std::vector<DecoderThreads> clips(20, DecoderThreads(3840, 2160, 16667));
        int extra = 0;
        for (DecoderThreads &clip : clips) {
            clip.at_key_frame(key_frame.data(), int(key_frame.size()), reopened);
            EXPECT_GE(clip.threads(), 1);
            EXPECT_LE(clip.threads(), 4);
            extra += clip.threads() - 1;
        }
        EXPECT_EQ(extra, c.extra);
        EXPECT_EQ(extra_decoder_threads(), c.extra);
        for (DecoderThreads &clip : clips)
            clip.release();
        EXPECT_EQ(extra_decoder_threads(), 0);
        EXPECT_EQ(clips[0].threads(), 1);
    }
    // A decoder that cannot be opened on more threads stays on one and takes nothing.
    const ScopedThreadSeam seam(ThreadSeam{16});
    DecoderThreads clip(3840, 2160, 16667);
    clip.at_key_frame(key_frame.data(), int(key_frame.size()), [](int) { return false; });
    EXPECT_EQ(clip.threads(), 1);
    EXPECT_EQ(extra_decoder_threads(), 0);
}

// The seam is set while the clip opens, which is when the clip reads it.
ThreadSeam opening_seam(int threads, int64_t stall_us) {
    ThreadSeam seam = thread_seam(); // the cores a case set stay
    seam.decoder_opening = threads;
    seam.decoder_stall_us = stall_us;
    return seam;
}
const char *under(const ScopedThreadSeam &, const char *name) { return name; }

// A started clip whose decoder opens on `threads` (0: as its pixel rate asks), and whose threaded
// calls stall beyond stall_us (0: the library's bound; below 0: every call).
class Clip : public morvel_test::Clip {
public:
    // The seam is a temporary of the initializer, so it lasts while the base opens the clip.
    Clip(const char *name, int threads, int64_t stall_us = 0)
        : morvel_test::Clip(under(ScopedThreadSeam(opening_seam(threads, stall_us)), name)) {
        start();
    }
    // The picture at 320x240, whatever the clip's own size.
    std::vector<uint8_t> picture(int64_t time_us, int64_t *pts) {
        pixels.assign(4 * 320 * 240, 0);
        if (fill_pixel_buffer_at_time(ctx, time_us, pixels.data(), 320, 240, 4 * 320, pts) != 0)
            pixels.clear();
        return pixels;
    }
    int decoder_threads() const { return ctx->worker.decoder_threads.threads(); }
};

// The decoder reopened on threads before its first packet gives every picture as one thread
// does: in order, through the loop's start and after a seek to the second key frame.
TEST(DecoderThreads, AThreadedDecoderGivesTheOneThreadPictures) {
    const int before = extra_decoder_threads();
    const int process_threads = morvel_test::threads_of_process();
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
        EXPECT_EQ(four.decoder_threads() - 1, extra_decoder_threads() - before);
        EXPECT_EQ(one.decoder_threads(), 1);
        // libvpx runs the granted ones as threads of its own (Windows' own threads too), which
        // stay with the decoder; the ended workers may still be listed for a while.
        EXPECT_GE(morvel_test::threads_of_process() - process_threads, four.decoder_threads() - 1);
    }
    // Freed with the clip.
    EXPECT_EQ(extra_decoder_threads(), before);
}

// A threaded decoder that stalls steps down at each key frame, 4 to 2 to 1 (here every call
// counts as a stall, and the clip's key frames are at 0 and 1 s): the pictures before, across and
// after each change are one thread's, through the loop's start, and the extra threads are given
// back while the clip plays.
TEST(DecoderThreads, AStalledDecoderStepsDownAtKeyFramesWithoutAGlitch) {
    const int before = extra_decoder_threads();
    Clip one("tokens8_30fps.webm", 1), stalling("tokens8_30fps.webm", 4, -1);
    ASSERT_TRUE(one.started && stalling.started);
    for (int k = 0; k < 75; ++k) { // 2.5 s of a 2 s clip
        const int64_t t = int64_t(k % 60) * 1000000 / 30;
        SCOPED_TRACE(t);
        int64_t pts_one = -1, pts_stalling = -2;
        const std::vector<uint8_t> a = one.picture(t, &pts_one);
        const std::vector<uint8_t> b = stalling.picture(t, &pts_stalling);
        ASSERT_FALSE(a.empty());
        ASSERT_EQ(pts_one, pts_stalling);
        ASSERT_TRUE(a == b) << "the pictures at " << pts_one << " differ";
    }
    // The worker has decoded past the key frame at 1 s and the loop's start.
    stop_decode(stalling.ctx);
    EXPECT_EQ(stalling.decoder_threads(), 1);
    EXPECT_EQ(extra_decoder_threads(), before);
}

// A clip whose pixel rate needs more than one thread (640x480 at 500 fps: 2) opens on the threads
// the budget of so many cores grants, and plays the one-thread pictures; a slower clip opens on
// one.
TEST(DecoderThreads, AFastClipOpensOnThreadsByItsPixelRate) {
    ASSERT_EQ(extra_decoder_threads(), 0) << "a clip of an earlier case still holds threads";
    std::vector<uint8_t> reference(4 * 320 * 240);
    int64_t pts = -1;
    {
        Clip one("tokens8_500fps.webm", 1);
        ASSERT_TRUE(one.started);
        ASSERT_EQ(fill_pixel_buffer_at_time(one.ctx, 0, reference.data(), 320, 240, 4 * 320, &pts),
                  0);
    }
    struct Case {
        int cores, fast_threads;
    };
    const Case cases[] = {{1, 1}, {3, 1}, {4, 2}, {15, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.cores) + " cores");
        const ScopedThreadSeam seam(ThreadSeam{c.cores});
        // No count asked for: the clip's own rate decides.
        Clip fast("tokens8_500fps.webm", 0), slow("tokens8_30fps.webm", 0);
        ASSERT_TRUE(fast.started && slow.started);
        std::vector<uint8_t> pixels(4 * 320 * 240);
        ASSERT_EQ(fill_pixel_buffer_at_time(fast.ctx, 0, pixels.data(), 320, 240, 4 * 320, &pts),
                  0);
        EXPECT_EQ(pts, 0);
        ASSERT_EQ(slow.picture(0, &pts).size(), pixels.size());
        // Read once the workers have ended, before the clips' second key frames.
        stop_decode(fast.ctx);
        stop_decode(slow.ctx);
        EXPECT_EQ(fast.decoder_threads(), c.fast_threads);
        EXPECT_EQ(slow.decoder_threads(), 1);
        EXPECT_EQ(extra_decoder_threads(), c.fast_threads - 1);
        // The same first picture as a decoder on one thread.
        EXPECT_TRUE(pixels == reference);
    }
    EXPECT_EQ(extra_decoder_threads(), 0);
}

// A clip whose file is mended while it rests is opened afresh on a seek, its decoder on one
// thread, and decides its threads again as at its first key frame: the fast fixture (8 token
// partitions) opens on 2 once more, where its garbled copy told no partitions and stayed on one.
TEST(DecoderThreads, AReopenedClipDecidesItsThreadsAfresh) {
    ASSERT_EQ(extra_decoder_threads(), 0) << "a clip of an earlier case still holds threads";
    const ScopedThreadSeam seam(ThreadSeam{4});
    const morvel_test::Layout layout =
        morvel_test::read_layout(morvel_test::fixture("tokens8_500fps.webm"));
    const std::filesystem::path dir = morvel_test::make_temp_dir("morvel-threads-");
    const std::string path = (dir / "clip.webm").string();
    ASSERT_TRUE(morvel_host::write_file(path, morvel_test::garble_packets(layout)));
    {
        morvel_test::LogCapture quiet; // the garbled clip's complaints are not the point here
        morvel_host::ScopedContext clip(path);
        ASSERT_NE(clip.ctx, nullptr);
        const morvel_test::RingProbe ring(clip.ctx);
        ASSERT_EQ(start_decode(clip.ctx), 0);
        ASSERT_TRUE(morvel_test::eventually([&] { return ring.producer_resting(); }));
        EXPECT_EQ(extra_decoder_threads(), 0);
        ASSERT_TRUE(morvel_host::write_file(path, layout.file));
        seek_to_position(clip.ctx, 0);
        std::vector<uint8_t> pixels(4 * 320 * 240);
        int64_t pts = -1;
        ASSERT_TRUE(morvel_test::eventually([&] {
            return fill_pixel_buffer_at_time(clip.ctx, 0, pixels.data(), 320, 240, 4 * 320, &pts) ==
                   0;
        }));
        EXPECT_EQ(pts, 0);
        // Read once the worker has ended, before the clip's second key frame.
        stop_decode(clip.ctx);
        EXPECT_EQ(clip.ctx->worker.decoder_threads.threads(), 2);
        EXPECT_EQ(extra_decoder_threads(), 1);
    }
    EXPECT_EQ(extra_decoder_threads(), 0);
    std::filesystem::remove_all(dir);
}

} // namespace
