// The library's pictures are FFmpeg's own: for every VP8 fixture, the frames that the worker
// stores on its first pass are, one by one and in order, the ones that the ffmpeg tool's decode
// of the clip gives (tests/make_fixtures.sh writes its framemd5 beside each clip, with the same
// "libvpx" decoder, from whichever FFmpeg release the machine has). Threads, reopened decoders and
// the ring must not change a pixel.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

#include "fixture_clips.h"
#include "host_support/scoped_context.h"
#include "ring_probe.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
constexpr char kReference[] = ".framemd5";

// The hashes of a framemd5 file, one a frame in its order: the last field of each line that is
// not a comment.
std::vector<std::string> reference_hashes(const fs::path &path) {
    std::ifstream in(path);
    std::vector<std::string> hashes;
    for (std::string line; std::getline(in, line);) {
        const size_t comma = line.rfind(',');
        if (line.empty() || line[0] == '#' || comma == std::string::npos)
            continue;
        const size_t start = line.find_first_not_of(' ', comma + 1);
        hashes.push_back(start == std::string::npos ? "" : line.substr(start));
    }
    return hashes;
}

// The MD5 that framemd5 gives a picture: of its planes packed with no padding, as FFmpeg's
// rawvideo encoder lays them out.
std::string picture_md5(const AVFrame *frame) {
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
    if (size <= 0)
        return "no picture";
    std::vector<uint8_t> packed(static_cast<size_t>(size));
    if (av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize, format,
                                frame->width, frame->height, 1) < 0)
        return "no copy";
    uint8_t digest[16];
    av_md5_sum(digest, packed.data(), packed.size());
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// The first pass's pictures of the clip at path, as many as wanted, each hashed and dropped.
std::vector<std::string> first_pass_hashes(const std::string &path, size_t wanted) {
    morvel_host::ScopedContext clip(path);
    std::vector<std::string> hashes;
    if (!clip.ctx || start_decode(clip.ctx) != 0)
        return hashes;
    morvel_test::RingProbe ring(clip.ctx);
    while (hashes.size() < wanted) {
        const AVFrame *frame = ring.wait_oldest();
        if (!frame)
            break;
        hashes.push_back(picture_md5(frame));
        ring.drop_oldest();
    }
    return hashes;
}

TEST(DecodedFrames, EveryVp8FixtureGivesFfmpegsOwnPictures) {
    const fs::path dir = fs::path(morvel_test::fixture("quad_25fps.webm")).parent_path();
    // Each clip that opens has its reference.
    for (const morvel_test::FixtureClip &c : morvel_test::kFixtureClips) {
        const bool has_reference = fs::exists(dir / (std::string(c.name) + kReference));
        EXPECT_TRUE(has_reference || !c.opens) << c.name;
    }
    int clips = 0;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= sizeof kReference - 1 ||
            name.compare(name.size() - (sizeof kReference - 1), std::string::npos, kReference) != 0)
            continue;
        const std::string clip = name.substr(0, name.size() - (sizeof kReference - 1));
        SCOPED_TRACE(clip);
        const std::vector<std::string> expected = reference_hashes(entry.path());
        ASSERT_FALSE(expected.empty());
        const std::vector<std::string> got =
            first_pass_hashes((dir / clip).string(), expected.size());
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(got[i], expected[i]) << "frame " << i;
        std::printf("%s: %zu frames as ffmpeg decodes them\n", clip.c_str(), got.size());
        ++clips;
    }
    EXPECT_GT(clips, 0);
}

} // namespace
