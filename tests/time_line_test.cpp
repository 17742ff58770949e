// Odd time lines, with the real worker: times that fall between frames far apart (variable frame
// rate), a stated rate the frames contradict, and clips whose frames do not start at 0. The gaps
// and the counted spacing on their own come first.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "decoder/decoder_context.h"
#include "decoder/frame_times.h"
#include "host_support/scoped_context.h"
#include "lone_fill.h"
#include "ring_probe.h"
#include "test_support.h"

namespace {

using morvel_test::fill_alone;
using morvel_test::fixture;
using morvel_test::LogCapture;
using morvel_test::RingProbe;

constexpr int64_t kHostPeriod = 16667; // a 60 Hz host's step

// ---- Gaps and spacing ----------------------------------------------------------------------

TEST(FrameGaps, ExcludeExactlyTheTimesWhoseWindowHoldsNoFrame) {
    FrameTimes times;
    // Out of order on purpose: the gaps come from the times sorted.
    for (int64_t t : std::vector<int64_t>{0, 33, 1033, 67, 1000, INT64_MAX, INT64_MIN})
        times.add(t);
    const FrameGaps gaps = times.gaps(16);
    ASSERT_TRUE(gaps.known);
    ASSERT_EQ(gaps.count, 3);
    struct Row {
        int64_t time;
        bool excluded;
    };
    // Window [T - 16, T + 32].
    const Row rows[] = {{67 + 16, false},       {67 + 17, true},        {500, true},
                        {1000 - 32, false},     {1000 - 33, true},      {1020, false},
                        {INT64_MAX, false},     {INT64_MAX - 49, true}, {INT64_MIN, false},
                        {INT64_MIN + 49, true}, {-32, false},           {-33, true}};
    for (const Row &r : rows)
        EXPECT_EQ(gaps_exclude(gaps, r.time, 16), r.excluded) << r.time;
    av_free(gaps.pairs);

    // Evenly spaced frames have none; an unknown table excludes nothing.
    for (int64_t t = 0; t < 1000; t += 40)
        times.add(t);
    const FrameGaps even = times.gaps(20);
    EXPECT_TRUE(even.known);
    EXPECT_EQ(even.count, 0);
    EXPECT_FALSE(gaps_exclude(even, 10000, 20));
    EXPECT_FALSE(gaps_exclude(FrameGaps{nullptr, 0, false}, 10000, 20));
}

TEST(FrameGaps, CountedSpacingIsTheMeanOverThePass) {
    FrameTimes times;
    EXPECT_EQ(times.counted_half_frame(), 0);
    times.add(5);
    EXPECT_EQ(times.counted_half_frame(), 0);
    // 30 fps in millisecond stamps: 0, 33, 67, 100, ...
    times.restart();
    for (int i = 0; i < 180; ++i)
        times.add((i * 1000 + 15) / 30 * 1000);
    EXPECT_NEAR(times.counted_half_frame(), 16667, 20);
    // Times at both ends of the range stay exact.
    times.restart();
    times.add(INT64_MIN);
    times.add(INT64_MAX);
    EXPECT_EQ(times.counted_half_frame(), INT64_MAX);
    EXPECT_TRUE(plausible_half_frame(20000));
    EXPECT_FALSE(plausible_half_frame(500));    // 1000/1
    EXPECT_FALSE(plausible_half_frame(1000));   // a real 500 fps keeps its own
    EXPECT_TRUE(plausible_half_frame(1000000)); // 0.5 fps
}

// ---- Times between frames far apart ----------------------------------------------------------

// holes_vfr.webm: 30 fps in millisecond stamps with no frame from 1.967 s to 3 s and from 4.967 s
// to 6 s; H = 16667 us.
std::vector<int64_t> holes_frames() {
    std::vector<int64_t> frames;
    for (int k = 0; k < 240; ++k) {
        if (k % 90 < 60)
            frames.push_back((k * 1000 + 15) / 30 * 1000);
    }
    return frames;
}

bool servable(const std::vector<int64_t> &frames, int64_t t, int64_t half) {
    for (int64_t f : frames) {
        if (f >= t - half && f <= t + 2 * half)
            return true;
    }
    return false;
}

// A 60 Hz host over two passes: every time with a frame in its window is served, every other is
// refused, and no refusal costs a pass: on the first pass as the refused time's neighbours come,
// on later ones from the gaps the first pass taught.
TEST(TimesBetweenFrames, AreRefusedWithinThePassAndTheRestIsServed) {
    morvel_host::ScopedContext clip(fixture("holes_vfr.webm"));
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(clip.ctx->half_frame, 16667);
    RingProbe ring(clip.ctx);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    const std::vector<int64_t> frames = holes_frames();
    const int64_t length = frames.back() + 33000;
    int wrong = 0, refused = 0;
    uint32_t host_pass = 1;
    int64_t previous_t = -1;
    for (int64_t i = 0; i < 2 * length / kHostPeriod; ++i) {
        const int64_t t = i * kHostPeriod % length;
        host_pass += t < previous_t ? 1 : 0;
        previous_t = t;
        const morvel_test::LoneFill got = fill_alone(clip.ctx, t);
        const bool expected = servable(frames, t, 16667);
        refused += expected ? 0 : 1;
        if ((got.status == 0) != expected) {
            ++wrong;
            ADD_FAILURE() << "t " << t << " status " << got.status;
        }
        if (got.status == 0 && (got.pts < t - 16667 || got.pts > t + 33334))
            ADD_FAILURE() << "t " << t << " pts " << got.pts;
        // The frames the ring holds are of the host's pass, or the next one's beginning.
        ASSERT_GT(ring.ready(), 0);
        ASSERT_LE(ring.oldest_stamp().pass, host_pass + 1) << "t " << t;
        if (wrong > 10)
            break;
    }
    EXPECT_GT(refused, 100);
    EXPECT_EQ(wrong, 0);
}

// Once the gaps are known, a time in one is refused at once whatever the ring holds: nothing is
// dropped, and the frame it held is shown next.
TEST(TimesBetweenFrames, KnownGapsRefuseAtOnceAndDropNothing) {
    morvel_host::ScopedContext clip(fixture("holes_vfr.webm"));
    ASSERT_NE(clip.ctx, nullptr);
    RingProbe ring(clip.ctx);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    // One pass from the start, as a host plays it, teaches the gaps: the second pass's first
    // frame comes after the first pass ended.
    for (int64_t f : holes_frames())
        ASSERT_EQ(fill_alone(clip.ctx, f).status, 0) << f;
    ASSERT_EQ(fill_alone(clip.ctx, 0).status, 0);
    ASSERT_EQ(seek_to_position(clip.ctx, 4500000), 0);
    const morvel_test::LoneFill at = fill_alone(clip.ctx, 4500000);
    ASSERT_EQ(at.status, 0);
    ASSERT_EQ(at.pts, 4500000);
    for (int64_t hole : std::vector<int64_t>{2500000, 2000000, 5500000, 2967000 - 33334}) {
        SCOPED_TRACE(hole);
        const int read_index = ring.read_index();
        EXPECT_EQ(fill_alone(clip.ctx, hole).status, 1);
        EXPECT_EQ(ring.read_index(), read_index);
        EXPECT_EQ(ring.oldest_stamp().time_us, 4500000);
    }
    EXPECT_EQ(fill_alone(clip.ctx, 4500000).pts, 4500000);
}

// ---- A stated rate the frames contradict -----------------------------------------------------

struct RateCase {
    const char *clip;
    int64_t period; // the frames' own spacing
    int64_t length; // the host's time wraps here
    int requests;   // at 60 Hz
    int min_served;
};

// A 60 Hz host counting from 0: the window comes from the frames' spacing where the stated rate
// cannot be true, and a real high rate keeps its own.
TEST(StatedRate, ThatCannotBeTrueGivesWayToTheFramesSpacing) {
    const RateCase cases[] = {
        // FFmpeg states 1000/1 for these, from a frame duration of 1 ms.
        {"ms_1ms_duration_30fps.webm", 33333, 6000000, 360, 350},
        {"ms_jitter_1ms_duration_30fps.webm", 33333, 6000000, 360, 350},
        {"junk_avg_rate.mkv", 40000, 2000000, 240, 230},
        // No frame duration stated: FFmpeg counts 30/1 itself.
        {"ms_no_duration_30fps.webm", 33333, 6000000, 360, 350},
        // 500 fps stated and true.
        {"tokens8_500fps.webm", 2000, 400000, 48, 46},
    };
    for (const RateCase &c : cases) {
        SCOPED_TRACE(c.clip);
        morvel_host::ScopedContext clip(fixture(c.clip));
        ASSERT_NE(clip.ctx, nullptr);
        ASSERT_EQ(start_decode(clip.ctx), 0);
        int served = 0;
        for (int i = 0; i < c.requests; ++i) {
            const int64_t t = i * kHostPeriod % c.length;
            const morvel_test::LoneFill got = fill_alone(clip.ctx, t);
            if (got.status != 0)
                continue;
            ++served;
            // Within the window of the frames' own spacing, 4 ms of jitter aside.
            EXPECT_GE(got.pts, t - c.period / 2 - 4000) << t;
            EXPECT_LE(got.pts, t + c.period + 4000) << t;
        }
        EXPECT_GE(served, c.min_served);
    }
}

// ---- Clips whose frames do not start at 0 ----------------------------------------------------

// The clip's start as docs/HOSTS.md tells a C host to read it: the video stream's start_time.
int64_t clip_start_us(const std::string &path) {
    AVFormatContext *format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        return AV_NOPTS_VALUE;
    int64_t start = AV_NOPTS_VALUE;
    // The first video stream, the one the library plays.
    const unsigned streams =
        avformat_find_stream_info(format, nullptr) >= 0 ? format->nb_streams : 0;
    for (unsigned i = 0; i < streams; ++i) {
        const AVStream *s = format->streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (s->start_time != AV_NOPTS_VALUE)
                start = av_rescale_q(s->start_time, s->time_base, AV_TIME_BASE_Q);
            break;
        }
    }
    avformat_close_input(&format);
    return start;
}

// Every pass begins at the clip's first frame, and a seek still lands where it is asked to.
TEST(LoopStart, EveryPassBeginsAtTheClipsFirstFrame) {
    struct Case {
        const char *clip;
        int64_t start;
        int frames; // 25 fps
    };
    const Case cases[] = {{"starts_at_1h.ivf", 3600000000, 25},
                          {"starts_at_minus_1s.ivf", -1000000, 50},
                          {"quad_25fps.webm", 0, 50}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clip);
        EXPECT_EQ(clip_start_us(fixture(c.clip)), c.start);
        LogCapture log;
        morvel_host::ScopedContext clip(fixture(c.clip));
        ASSERT_NE(clip.ctx, nullptr);
        ASSERT_EQ(start_decode(clip.ctx), 0);
        int missed = 0;
        for (int pass = 0; pass < 3; ++pass) {
            for (int k = 0; k < c.frames; ++k) {
                const int64_t t = c.start + int64_t{k} * 40000;
                const morvel_test::LoneFill got = fill_alone(clip.ctx, t);
                if (got.status != 0 || got.pts != t) {
                    ++missed;
                    ADD_FAILURE() << "pass " << pass << " t " << t << " status " << got.status;
                }
                if (missed > 5)
                    return;
            }
        }
        const int64_t target = c.start + 12 * 40000;
        ASSERT_EQ(seek_to_position(clip.ctx, target), 0);
        const morvel_test::LoneFill sought = fill_alone(clip.ctx, target);
        EXPECT_EQ(sought.status, 0);
        EXPECT_EQ(sought.pts, target);
        EXPECT_EQ(log.texts(AV_LOG_ERROR), std::vector<std::string>{});
    }
}

} // namespace
