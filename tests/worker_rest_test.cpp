// What a damaged clip costs a host that prints FFmpeg's lines at error level: a clip that yields
// nothing settles within a few passes and then rests, logging nothing, until a seek, which also
// reads a file that was mended meanwhile; a clip that plays shows its decoder's complaints at error
// level on its first pass only.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "damaged_clip.h"
#include "host_support/file_bytes.h"
#include "host_support/scoped_context.h"
#include "lone_fill.h"
#include "ring_probe.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using morvel_test::Bytes;
using morvel_test::eventually;
using morvel_test::fill_alone;
using morvel_test::Layout;
using morvel_test::RingProbe;

// Every line that reaches the log callback, whoever logs it: what FFmpeg's default callback would
// print at error level, the decoder's own lines at any level, and the demuxer's parser's. The
// decoder logs under the library's open codec context; the parser under the stream's own, which
// is never opened and is named for whichever decoder FFmpeg would pick ("vp8", or "libvpx" where
// that is the only one). One at a time, as LogCapture.
class AllLines {
public:
    struct Counts {
        int error_level = 0;   // all lines at error level or more severe
        int decoder_error = 0; // the decoder's at error level or more severe
        int decoder_below = 0; // the decoder's below error level
        int parser_error = 0;  // the parser's at error level or more severe
        int printed = 0;       // what the default callback prints at its own level (information)
    };

    AllLines() {
        instance_ = this;
        av_log_set_callback(&AllLines::callback);
    }
    ~AllLines() {
        av_log_set_callback(av_log_default_callback);
        instance_ = nullptr;
    }
    AllLines(const AllLines &) = delete;
    AllLines &operator=(const AllLines &) = delete;

    Counts counts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }

private:
    static void callback(void *avcl, int level, const char *, va_list) {
        const AVClass *cls = avcl ? *static_cast<AVClass **>(avcl) : nullptr;
        const bool codec = cls && std::strcmp(cls->class_name, "AVCodecContext") == 0;
        const bool decoder = codec && avcodec_is_open(static_cast<AVCodecContext *>(avcl));
        const bool parser = codec && !decoder;
        std::lock_guard<std::mutex> lock(instance_->mutex_);
        Counts &c = instance_->counts_;
        c.error_level += level <= AV_LOG_ERROR;
        c.decoder_error += decoder && level <= AV_LOG_ERROR;
        c.parser_error += parser && level <= AV_LOG_ERROR;
        c.decoder_below += decoder && level > AV_LOG_ERROR;
        c.printed += level <= AV_LOG_INFO;
    }
    static AllLines *instance_;
    mutable std::mutex mutex_;
    Counts counts_;
};

AllLines *AllLines::instance_ = nullptr;

// A damaged copy of clusters_25fps.webm (50 packets, five clusters of 0.4 s) in a folder of its
// own, played through a context with the view of its ring.
class DamagedCopy : public ::testing::Test {
protected:
    void SetUp() override {
        layout_ = morvel_test::read_layout(morvel_test::fixture("clusters_25fps.webm"));
        ASSERT_EQ(layout_.packets.size(), 50u) << "the source clip changed";
        dir_ = morvel_test::make_temp_dir("morvel-rest-");
        path_ = dir_ / "clip.webm";
    }
    void TearDown() override {
        clip_.reset();
        fs::remove_all(dir_);
    }
    // Writes the damaged bytes and opens them.
    RingProbe open(const Bytes &bytes) {
        EXPECT_TRUE(morvel_host::write_file(path_.string(), bytes));
        clip_ = std::make_unique<morvel_host::ScopedContext>(path_.string());
        return RingProbe(clip_->ctx);
    }
    DecoderContext *ctx() const { return clip_->ctx; }

    Layout layout_;
    fs::path dir_, path_;
    std::unique_ptr<morvel_host::ScopedContext> clip_;
};

TEST_F(DamagedCopy, ClipThatYieldsNothingRestsAndLogsNothingMoreUntilASeek) {
    RingProbe ring = open(morvel_test::garble_packets(layout_));
    ASSERT_NE(ctx(), nullptr);
    // After the open: the Windows DLL sets FFmpeg's callback of its own at its first open.
    AllLines log;
    ASSERT_EQ(start_decode(ctx()), 0);
    // Spinning or pausing, the worker went on reading and logging until the host stopped it.
    ASSERT_TRUE(eventually([&] { return ring.producer_resting(); }));
    const AllLines::Counts settled = log.counts();
    // Each refused packet makes the decoder log two or three lines (as FFmpeg was built), on the
    // first pass only; a host with its own callback still receives the later passes' lines, below
    // error level.
    EXPECT_GT(settled.decoder_error, 0);
    EXPECT_LE(settled.decoder_error, 3 * 50);
    EXPECT_GT(settled.decoder_below, 0);
    // FFmpeg 7 gives the stream a fresh context at the end of the probe, which the library's quiet
    // parser reaches only at its first parse. Where the probe read the whole clip, it left no
    // parser: the one made at the rewind complains once under the fresh context.
    EXPECT_LE(settled.parser_error, 1);

    // Resting, the worker has no frame to give: a fill returns at once.
    const morvel_test::LoneFill fill = fill_alone(ctx(), 0);
    EXPECT_EQ(fill.status, 1);
    EXPECT_TRUE(fill.buffer_untouched);
    EXPECT_TRUE(ring.producer_resting());
    EXPECT_EQ(log.counts().error_level, settled.error_level);

    // A seek resumes it for one pass, which costs fewer lines than settling did.
    // The seek wakes the worker at once; its pass may end before the next look, so wait for that
    // pass's lines and the next rest rather than for a moment of running.
    seek_to_position(ctx(), 0);
    ASSERT_TRUE(eventually([&] {
        return log.counts().decoder_below > settled.decoder_below && ring.producer_resting();
    }));
    const AllLines::Counts after = log.counts();
    EXPECT_EQ(after.decoder_error, settled.decoder_error);
    EXPECT_GT(after.decoder_below, settled.decoder_below);
    // The seek opened the file afresh: once more at most, as at the first opening.
    EXPECT_LE(after.parser_error - settled.parser_error, 1);
    EXPECT_LT(after.error_level - settled.error_level, settled.error_level);
    std::printf("%d lines at error level until the rest, %d for the pass after the seek\n",
                settled.error_level, after.error_level - settled.error_level);
}

// A host that finds the clip mended (rewritten in place, or replaced by a new file of that name)
// seeks, and the worker reads the new content rather than what it had read ahead or its old file.
class MendedWhileResting : public DamagedCopy, public ::testing::WithParamInterface<bool> {};

TEST_P(MendedWhileResting, SeekReadsTheMendedFile) {
    const bool replaced = GetParam();
    AllLines quiet; // the damaged clip's lines are not the point here
    RingProbe ring = open(morvel_test::garble_packets(layout_));
    ASSERT_NE(ctx(), nullptr);
    ASSERT_EQ(start_decode(ctx()), 0);
    ASSERT_TRUE(eventually([&] { return ring.producer_resting(); }));
    if (replaced) {
#if defined(_WIN32)
        GTEST_SKIP() << "Windows does not replace a file that is open";
#endif
        const fs::path fresh = dir_ / "fresh.webm";
        ASSERT_TRUE(morvel_host::write_file(fresh.string(), layout_.file));
        fs::rename(fresh, path_);
    } else {
        ASSERT_TRUE(morvel_host::write_file(path_.string(), layout_.file));
    }
    seek_to_position(ctx(), 0);
    const morvel_test::LoneFill fill = fill_alone(ctx(), 0);
    EXPECT_EQ(fill.status, 0);
    EXPECT_EQ(fill.pts, 0);
    EXPECT_FALSE(ring.producer_resting());
}

INSTANTIATE_TEST_SUITE_P(WorkerRest, MendedWhileResting, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return std::string(param.param ? "Replaced" : "RewrittenInPlace");
                         });

// A clip that never decodes, from its open to its rest: the probe, the VP8 parser and libvpx
// complained about every frame, on every one of several passes (9003 lines for this clip, at
// FFmpeg's default level); now the decoder's first complaint, the worker's folded line, and
// nothing from the parser.
TEST(NeverDecodes, IvfOfGarbageCostsAFewLinesInAll) {
#if defined(_WIN32)
    GTEST_SKIP() << "the DLL forwards FFmpeg's lines itself, at most one a second per format";
#endif
    MORVEL_SKIP_WHERE_FFMPEG_INSIDE();
    constexpr int kMostLines = 100;
    const fs::path dir = morvel_test::make_temp_dir("morvel-garbage-");
    const fs::path path = dir / "garbage.ivf";
    ASSERT_TRUE(morvel_host::write_file(path.string(), morvel_test::garbage_ivf(1500)));
    AllLines log;
    {
        morvel_host::ScopedContext clip(path.string());
        ASSERT_NE(clip.ctx, nullptr);
        RingProbe ring(clip.ctx);
        ASSERT_EQ(start_decode(clip.ctx), 0);
        ASSERT_TRUE(eventually([&] { return ring.producer_resting(); }));
    }
    const AllLines::Counts counts = log.counts();
    EXPECT_LE(counts.printed, kMostLines);
    EXPECT_GT(counts.decoder_error, 0);
    std::printf("%d lines from create_context to free_context\n", counts.printed);
    fs::remove_all(dir);
}

// An IVF of garbage frames (on a time base of milliseconds) in a folder of its own, resting once
// its first pass has shown nothing; then the file is rewritten, and the host seeks.
class ReplacedWhileResting : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = morvel_test::make_temp_dir("morvel-replaced-");
        path_ = dir_ / "clip.ivf";
        ASSERT_TRUE(morvel_host::write_file(path_.string(), morvel_test::garbage_ivf(50, 1000)));
    }
    void TearDown() override {
        clip_.reset();
        fs::remove_all(dir_);
    }
    // Opens the clip by name and lets it come to rest.
    RingProbe open_and_rest(const std::string &name) {
        clip_ = std::make_unique<morvel_host::ScopedContext>(name);
        RingProbe ring(clip_->ctx);
        EXPECT_NE(clip_->ctx, nullptr);
        if (clip_->ctx) {
            EXPECT_EQ(start_decode(clip_->ctx), 0);
            EXPECT_TRUE(eventually([&] { return ring.producer_resting(); }));
        }
        return ring;
    }
    static Bytes fixture_bytes(const char *name) {
        Bytes bytes;
        EXPECT_TRUE(morvel_host::read_file(morvel_test::fixture(name), bytes));
        return bytes;
    }
    DecoderContext *ctx() const { return clip_->ctx; }

    fs::path dir_, path_;
    std::unique_ptr<morvel_host::ScopedContext> clip_;
};

// The new IVF counts its frames on a time base of 1/25, the old one's header said 1/1000: read
// with a fresh demuxer, every frame has its own time.
TEST_F(ReplacedWhileResting, ReplacedIvfPlaysWholeWithItsOwnTimeBase) {
    AllLines quiet;
    open_and_rest(path_.string());
    ASSERT_NE(ctx(), nullptr);
    ASSERT_TRUE(morvel_host::write_file(path_.string(), fixture_bytes("no_avg_rate.ivf")));
    seek_to_position(ctx(), 0);
    int matched = 0;
    for (int k = 0; k < 25; ++k) {
        const morvel_test::LoneFill fill = fill_alone(ctx(), 40000 * k);
        matched += fill.status == 0 && fill.pts == 40000 * k;
    }
    EXPECT_EQ(matched, 25);
}

// The old file played a whole pass (its span, 0 to 0.96 s, is known), then went bad and the worker
// came to rest; the new one lasts 2 s. Its frames are not held to the old file's span.
TEST_F(ReplacedWhileResting, FreshClipIsNotHeldToTheOldSpan) {
    AllLines quiet;
    ASSERT_TRUE(morvel_host::write_file(path_.string(), fixture_bytes("no_avg_rate.ivf")));
    clip_ = std::make_unique<morvel_host::ScopedContext>(path_.string());
    ASSERT_NE(ctx(), nullptr);
    RingProbe ring(ctx());
    ASSERT_EQ(start_decode(ctx()), 0);
    ASSERT_EQ(ring.take(26).size(), 26u); // a whole pass, and the next one's first frame
    ASSERT_TRUE(morvel_host::write_file(path_.string(), morvel_test::garbage_ivf(50)));
    ASSERT_TRUE(eventually([&] {
        if (ring.ready() > 0)
            ring.drop_oldest();
        return ring.producer_resting();
    }));
    ASSERT_TRUE(morvel_host::write_file(path_.string(), fixture_bytes("quad_25fps.webm")));
    seek_to_position(ctx(), 1480000);
    const morvel_test::LoneFill fill = fill_alone(ctx(), 1480000);
    EXPECT_EQ(fill.status, 0);
    EXPECT_EQ(fill.pts, 1480000);
}

// A file with another video stream than query_info described is not played: one line, and the
// worker rests again.
TEST_F(ReplacedWhileResting, ClipOfAnotherSizeStaysUnplayedWithOneLine) {
    RingProbe ring = open_and_rest(path_.string());
    ASSERT_NE(ctx(), nullptr);
    ClipInfo before{};
    query_info(ctx(), &before);
    ASSERT_TRUE(morvel_host::write_file(path_.string(), fixture_bytes("width_322.webm")));
    morvel_test::LogCapture log;
    seek_to_position(ctx(), 0);
    ASSERT_TRUE(eventually([&] { return ring.producer_resting(); }));
    EXPECT_EQ(fill_alone(ctx(), 0).status, 1);
    EXPECT_EQ(log.texts(AV_LOG_ERROR),
              std::vector<std::string>{
                  "The clip file now holds another video stream; it stays unplayed\n"});
    ClipInfo after{};
    query_info(ctx(), &after);
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
}

// A clip opened by a relative name is read again from the folder it was opened in, not from the
// host's current folder of the moment, which holds a good clip of that name.
TEST_F(ReplacedWhileResting, RereadOpensTheNameResolvedAtCreate) {
    AllLines quiet;
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directory(elsewhere);
    ASSERT_TRUE(morvel_host::write_file((elsewhere / "clip.ivf").string(),
                                        fixture_bytes("no_avg_rate.ivf")));
    const fs::path host_folder = fs::current_path();
    fs::current_path(dir_);
    RingProbe ring = open_and_rest("clip.ivf");
    fs::current_path(elsewhere);
    if (ctx()) {
        seek_to_position(ctx(), 0);
        // The seek woke the worker (running); it rests again once its pass showed nothing.
        EXPECT_TRUE(eventually([&] { return ring.producer_resting(); }));
        EXPECT_EQ(fill_alone(ctx(), 0).status, 1);
    }
    fs::current_path(host_folder);
    ASSERT_NE(ctx(), nullptr);
}

// Every 7th packet is garbled behind its frame header: the clip plays, and the decoder refuses
// those packets on every loop.
TEST_F(DamagedCopy, PlayingClipsRepeatedDecoderLinesDropBelowErrorLevelAfterItsFirstPass) {
    RingProbe ring = open(morvel_test::garble_packets(layout_, 7, 10));
    ASSERT_NE(ctx(), nullptr);
    AllLines log; // after the open, as above
    ASSERT_EQ(start_decode(ctx()), 0);
    // Frames are taken as a host that shows them all would; a time below the one before starts a
    // pass. The lines of a pass are all out once the next pass's first frame is there.
    std::vector<AllLines::Counts> at_pass_start;
    int64_t last = -1;
    for (int taken = 0; taken < 400 && at_pass_start.size() < 3; ++taken) {
        const std::vector<int64_t> pts = ring.take(1);
        ASSERT_EQ(pts.size(), 1u) << "the clip stopped playing";
        if (pts[0] < last)
            at_pass_start.push_back(log.counts());
        last = pts[0];
    }
    ASSERT_EQ(at_pass_start.size(), 3u);
    EXPECT_GT(at_pass_start[0].decoder_error, 0);
    EXPECT_EQ(at_pass_start[2].decoder_error, at_pass_start[0].decoder_error);
    EXPECT_GT(at_pass_start[2].decoder_below, at_pass_start[0].decoder_below);
}

} // namespace
