// Files on a share that hangs (a hard-mounted network share whose server is away, a FUSE file
// system that stops answering): the log file and the clip. Each call returns within its own
// bound while a read, write, fstat or close of the file does not return. The interposers hold
// those calls (hang_file); tests/hung_share_test.cpp makes the same hang on a real FUSE mount.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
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

} // namespace
