// A file of zeros behind a real IVF header, as a preallocated or half-downloaded clip leaves it:
// FFmpeg's parser takes each of its empty frames without returning, so the library bounds the
// reading without data and asks for the stop before every read.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "damaged_clip.h"
#include "host_support/file_bytes.h"
#include "host_support/scoped_context.h"
#include "ring_probe.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using morvel_test::Bytes;
using morvel_test::eventually;
using morvel_test::RingProbe;

constexpr uintmax_t kMegabyte = uintmax_t{1} << 20;
// Far more than the library reads without data, and read by FFmpeg at a few seconds a hundred
// megabytes: were the reading not bounded, each of these tests would take from seconds to minutes.
constexpr uintmax_t kZeros = 100 * kMegabyte;
// Past what a 32-bit file offset reaches, so that a 32-bit build opening files without large-file
// support fails here.
constexpr uintmax_t kManyZeros = 5 * 1024 * kMegabyte;
// A stop ends a read within milliseconds; this bound leaves room for a slow or loaded machine.
constexpr auto kPromptStop = std::chrono::seconds(2);
// A pass over the zeros reads 16 MB of them, and the rewind as much again (the IVF demuxer reads
// forward from its one keyframe): under a second each on a quiet machine, many times that on a
// loaded one or under a sanitizer; unbounded, a gigabyte of zeros took minutes.
constexpr auto kLoopOverZeros = std::chrono::seconds(60);

class ZeroFilledIvf : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = morvel_test::make_temp_dir("morvel-zeros-");
        path_ = dir_ / "clip.ivf";
        ASSERT_TRUE(morvel_host::read_file(morvel_test::fixture("no_avg_rate.ivf"), clip_));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes head, then zeros up to size bytes in all, as a sparse file where the system has them.
    void write_then_zeros(const Bytes &head, uintmax_t size) {
        ASSERT_TRUE(morvel_host::write_file(path_.string(), head));
        fs::resize_file(path_, size);
    }
    Bytes header() const { return Bytes(clip_.begin(), clip_.begin() + 32); }

    fs::path dir_, path_;
    Bytes clip_; // 25 frames of 64x48
};

TEST_F(ZeroFilledIvf, HeaderThenZerosIsRefused) {
    write_then_zeros(header(), kZeros);
    morvel_test::LogCapture log;
    morvel_host::ScopedContext clip(path_.string());
    EXPECT_EQ(clip.ctx, nullptr);
    EXPECT_EQ(log.texts(AV_LOG_ERROR), std::vector<std::string>{"Failed to find stream info\n"});
}

// The clip's frames, then five gigabytes of zeros: each pass gives up on the zeros as at the end of
// the file, and the clip loops.
TEST_F(ZeroFilledIvf, ClipFollowedByZerosLoops) {
    write_then_zeros(clip_, kManyZeros);
    morvel_host::ScopedContext clip(path_.string());
    ASSERT_NE(clip.ctx, nullptr);
    RingProbe ring(clip.ctx);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    const std::vector<int64_t> first = ring.take(25);
    ASSERT_EQ(first.size(), 25u);
    EXPECT_EQ(first.back(), 24);
    const auto deadline = std::chrono::steady_clock::now() + kLoopOverZeros;
    while (ring.ready() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ring.take(2), (std::vector<int64_t>{0, 1}));
}

// A clip that came to rest, then rewritten as five gigabytes of zeros behind its header and sought:
// the worker reads the new file, and a stop ends that reading at once.
TEST_F(ZeroFilledIvf, StopEndsTheRereadOfZerosAtOnce) {
    ASSERT_TRUE(morvel_host::write_file(path_.string(), morvel_test::garbage_ivf(50)));
    morvel_host::ScopedContext clip(path_.string());
    ASSERT_NE(clip.ctx, nullptr);
    RingProbe ring(clip.ctx);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    ASSERT_TRUE(eventually([&] { return ring.producer_resting(); }));
    write_then_zeros(header(), kManyZeros);
    seek_to_position(clip.ctx, 0);
    // Taken: the worker is opening the file again, or seeking in it.
    ASSERT_TRUE(eventually([&] { return ring.seek_target() == INT64_MIN; }));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_decode(clip.ctx), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, kPromptStop);
}

} // namespace
