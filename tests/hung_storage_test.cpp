// Files on a share that hangs (a hard-mounted network share whose server is away, a FUSE file
// system that stops answering): the log file and the clip. Each call returns within its own
// bound while a read, write, fstat or close of the file does not return. The interposers hold
// those calls (hang_file); tests/hung_share_test.cpp makes the same hang on a real FUSE mount.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_support/scoped_context.h"
#include "interposers.h"
#include "morvel.h"
#include "test_support.h"

namespace {

using morvel_test::fixture;
using morvel_test::utf16;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

unsigned long inode_of(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

template <class Fn> std::chrono::milliseconds time_of(Fn fn) {
    const auto began = Clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
}

// Lets the hung calls go at the end of a test however it ends, and waits for the threads that
// made them to be done with them.
struct HangReleased {
    ~HangReleased() {
        morvel_test::release_hung_file();
        morvel_test::eventually([] { return morvel_test::g_hung_calls_held.load() == 0; });
    }
};

// ---- The log file -----------------------------------------------------------------------------

class HungLogFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = morvel_test::make_temp_dir("morvel-hung-log-");
        fd_ = open((dir_ / "log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        set_hd_file_log(0);
        released_.reset();
        close(fd_);
        std::filesystem::remove_all(dir_);
    }
    void hang() {
        released_ = std::make_unique<HangReleased>();
        morvel_test::hang_file(inode_of(fd_), morvel_test::kHungWrite | morvel_test::kHungFstat);
    }
    std::string missing_clip() const { return (dir_ / "missing.webm").string(); }

    std::filesystem::path dir_;
    int fd_ = -1;
    std::unique_ptr<HangReleased> released_;
};

// Every call that logs returns within the bound a pipe gets (10 ms for the line, plus the
// machine's own delays), while the file's write and fstat do not return.
TEST_F(HungLogFile, CallsThatLogReturnWithinTheBound) {
    ASSERT_EQ(set_hd_file_log(fd_), 0);
    hang();
    const std::u16string name = utf16(missing_clip());
    for (int i = 0; i < 3; ++i) {
        DecoderContext *ctx = nullptr;
        const auto took = time_of([&] { ctx = create_context(name.c_str(), fd_); });
        EXPECT_EQ(ctx, nullptr);
        EXPECT_LT(took, morvel_test::time_bound(200ms)) << "create_context " << i;
    }
    EXPECT_LT(time_of([] { stop_time_measure(0, "label"); }), morvel_test::time_bound(200ms));
    EXPECT_LT(time_of([] { set_hd_file_log(0); }), morvel_test::time_bound(200ms));
}

// A change of log file from another thread does not wait behind a line whose write hangs.
TEST_F(HungLogFile, ChangeFromAnotherThreadReturnsWithinTheBound) {
    ASSERT_EQ(set_hd_file_log(fd_), 0);
    hang();
    std::atomic<bool> logging{true};
    std::thread logger([&] {
        const std::u16string name = utf16(missing_clip());
        while (logging.load()) {
            DecoderContext *ctx = create_context(name.c_str(), 0);
            free_context(&ctx);
        }
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_LT(time_of([] { set_hd_file_log(0); }), morvel_test::time_bound(200ms));
    logging.store(false);
    logger.join();
}

std::string file_text(const std::filesystem::path &path) {
    std::string text;
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char chunk[4096];
    ssize_t n;
    while (in >= 0 && (n = read(in, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    if (in >= 0)
        close(in);
    return text;
}

// Once the share answers again, the lines that waited reach the file, in order.
TEST_F(HungLogFile, LinesThatWaitedAreWrittenOnceItAnswers) {
    ASSERT_EQ(set_hd_file_log(fd_), 0);
    hang();
    stop_time_measure(0, "first");
    stop_time_measure(0, "second");
    released_.reset();
    std::string text;
    EXPECT_TRUE(morvel_test::eventually([&] {
        text = file_text(dir_ / "log.txt");
        return text.find("second:") != std::string::npos;
    })) << text;
    const size_t first = text.find("first:");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_LT(first, text.find("second:"));
}

// ---- The clip -----------------------------------------------------------------------------

// A copy of a fixture of its own, so that the hang holds this test's file alone.
class HungClip : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = morvel_test::make_temp_dir("morvel-hung-clip-");
        path_ = dir_ / "clip.webm";
        std::filesystem::copy_file(fixture("motion_30fps.webm"), path_);
        struct stat st {};
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        inode_ = st.st_ino;
    }
    void TearDown() override {
        released_.reset();
        std::filesystem::remove_all(dir_);
    }
    void hang(unsigned kinds) {
        released_ = std::make_unique<HangReleased>();
        morvel_test::hang_file(inode_, kinds);
    }
    void release() { released_.reset(); }
    std::u16string name() const { return utf16(path_.string()); }

    std::filesystem::path dir_, path_;
    unsigned long inode_ = 0;
    std::unique_ptr<HangReleased> released_;
};

struct OpenCase {
    const char *name;
    unsigned kinds;
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class HungClipOpen : public HungClip, public ::testing::WithParamInterface<OpenCase> {};

// No stop can reach create_context: its open gives up by itself, within the 3 s that a FIFO's
// writer is given, and the call touches nothing of the file afterwards.
TEST_P(HungClipOpen, CreateContextGivesUpWithinItsBound) {
    hang(GetParam().kinds);
    DecoderContext *ctx = nullptr;
    const std::u16string clip = name();
    const auto took = time_of([&] { ctx = create_context(clip.c_str(), 0); });
    EXPECT_EQ(ctx, nullptr);
    EXPECT_LT(took, morvel_test::time_bound(4500ms));
    free_context(&ctx);
    release();
    // The file's own thread closes what it opened once the call returns.
    EXPECT_TRUE(
        morvel_test::eventually([&] { return morvel_test::descriptors_open_on(inode_) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Calls, HungClipOpen,
                         ::testing::Values(OpenCase{"Read", morvel_test::kHungRead},
                                           OpenCase{"Fstat", morvel_test::kHungFstat}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

constexpr int kSide = 64;

int32_t fill_at(DecoderContext *ctx, int64_t time_us) {
    static std::vector<uint8_t> pixels(size_t{4} * kSide * kSide);
    return fill_pixel_buffer_at_time(ctx, time_us, pixels.data(), kSide, kSide, 4 * kSide, nullptr);
}

// While the decoding thread sits in a read that does not return, a fill gives up within its
// bound (100 ms), and the next ones at once; stop_decode and free_context return within theirs,
// and the thread of the file, left with the read, closes the descriptor once the read returns,
// logging nothing.
TEST_F(HungClip, FillStopAndFreeReturnWhileAReadHangs) {
    DecoderContext *ctx = create_context(name().c_str(), 0);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(start_decode(ctx), 0);
    ASSERT_TRUE(morvel_test::eventually([&] { return fill_at(ctx, 0) == 0; }));
    hang(morvel_test::kHungRead);
    // Frame by frame until the decoding thread needs more of the file than it has read.
    int32_t ret = 0;
    std::chrono::milliseconds took{};
    for (int frame = 1; frame < 60 && ret == 0; ++frame)
        took = time_of([&] { ret = fill_at(ctx, frame * 33333); });
    EXPECT_EQ(ret, 1);
    EXPECT_LT(took, morvel_test::time_bound(600ms));
    EXPECT_GT(morvel_test::g_hung_calls_held.load(), 0) << "the decoding thread is not in a read";
    EXPECT_LT(time_of([&] { EXPECT_EQ(fill_at(ctx, 2000000), 1); }), morvel_test::time_bound(50ms));

    EXPECT_LT(time_of([&] { stop_decode(ctx); }), morvel_test::time_bound(200ms));
    EXPECT_LT(time_of([&] { free_context(&ctx); }), morvel_test::time_bound(200ms));
    EXPECT_EQ(morvel_test::descriptors_open_on(inode_), 1) << "the read still holds the file";
    {
        morvel_test::LogCapture log;
        release();
        EXPECT_TRUE(
            morvel_test::eventually([&] { return morvel_test::descriptors_open_on(inode_) == 0; }));
        EXPECT_TRUE(log.lines().empty()) << log.lines().front().text;
    }
}

// A close that does not return is left to the file's own thread: free_context returns within
// its bound (100 ms for the close), and the descriptor is closed once the close returns.
TEST_F(HungClip, FreeReturnsWhileTheCloseHangs) {
    DecoderContext *ctx = create_context(name().c_str(), 0);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(start_decode(ctx), 0);
    ASSERT_TRUE(morvel_test::eventually([&] { return fill_at(ctx, 0) == 0; }));
    stop_decode(ctx);
    hang(morvel_test::kHungClose);
    EXPECT_LT(time_of([&] { free_context(&ctx); }), morvel_test::time_bound(300ms));
    EXPECT_EQ(ctx, nullptr);
    release();
    EXPECT_TRUE(
        morvel_test::eventually([&] { return morvel_test::descriptors_open_on(inode_) == 0; }));
}

} // namespace
