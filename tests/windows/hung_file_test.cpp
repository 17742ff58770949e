// Files on a share that hangs, on Windows (an SMB share whose server is away): the log file and
// the clip. Each call returns within its own bound while a WriteFile, CreateFileW, ReadFile,
// GetFileSizeEx or CloseHandle of the file does not return. The library's file calls are taken
// from a table (platform/file_calls_win.h), which the test fills with calls that hold.
#include "platform/file_calls_win.h"

#include "hanging_calls.h"
#include "test_support.h"
#include "win_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "morvel.h"

namespace {

using namespace std::chrono_literals;
using morvel_test::fixture;
using morvel_test::time_bound;
using morvel_win_test::Handle;
using morvel_win_test::HangingCalls;
using morvel_win_test::TempDir;
using Clock = std::chrono::steady_clock;

template <class Fn> std::chrono::milliseconds time_of(Fn fn) {
    const auto began = Clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
}

// The library makes its file calls through the hanging table for the test's length; at its end
// the held calls go, and the threads that made them are done with them.
class HangingTable : public ::testing::Test {
protected:
    void SetUp() override {
        morvel::platform::set_win_file_calls(
            reinterpret_cast<const morvel::platform::WinFileCalls *>(&HangingCalls::table()));
    }
    void TearDown() override {
        release();
        morvel::platform::set_win_file_calls(nullptr);
        HangingCalls::watch(L"");
    }
    void release() {
        HangingCalls::release();
        EXPECT_TRUE(morvel_test::eventually([] { return HangingCalls::held() == 0; }));
    }
    TempDir dir_;
};

static_assert(sizeof(morvel_win_test::FileCallTable) == sizeof(morvel::platform::WinFileCalls));

// ---- The log file -----------------------------------------------------------------------------

class WindowsHungLogFile : public HangingTable {
protected:
    void SetUp() override {
        HangingTable::SetUp();
        log_.reset(CreateFileW((dir_.path() / L"log.txt").c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(log_);
    }
    void TearDown() override {
        set_hd_file_log(0);
        HangingTable::TearDown();
    }
    std::u16string missing_clip() const {
        const std::wstring name = (dir_.path() / L"missing.webm").wstring();
        return std::u16string(name.begin(), name.end());
    }
    Handle log_;
};

// Every call that logs returns within the bound a pipe gets (10 ms for the line, plus the
// machine's own delays), while the file's WriteFile does not return.
TEST_F(WindowsHungLogFile, CallsThatLogReturnWithinTheBound) {
    ASSERT_EQ(set_hd_file_log(log_.value()), 0);
    HangingCalls::hang(morvel_win_test::kHungWrite);
    const std::u16string name = missing_clip();
    for (int i = 0; i < 3; ++i) {
        DecoderContext *ctx = nullptr;
        const auto took = time_of([&] { ctx = create_context(name.c_str(), log_.value()); });
        EXPECT_EQ(ctx, nullptr);
        EXPECT_LT(took, time_bound(200ms)) << "create_context " << i;
    }
    EXPECT_GT(HangingCalls::held(), 0) << "no write of the log file was held";
    EXPECT_LT(time_of([] { stop_time_measure(0, "label"); }), time_bound(200ms));
    EXPECT_LT(time_of([] { set_hd_file_log(0); }), time_bound(200ms));
}

// Once the share answers again, the lines that waited reach the file, in order.
TEST_F(WindowsHungLogFile, LinesThatWaitedAreWrittenOnceItAnswers) {
    ASSERT_EQ(set_hd_file_log(log_.value()), 0);
    HangingCalls::hang(morvel_win_test::kHungWrite);
    stop_time_measure(0, "first");
    stop_time_measure(0, "second");
    release();
    std::string text;
    EXPECT_TRUE(morvel_test::eventually([&] {
        text = morvel_win_test::read_file(dir_.path() / L"log.txt");
        return text.find("second:") != std::string::npos;
    })) << text;
    const size_t first = text.find("first:");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_LT(first, text.find("second:"));
}

// ---- The clip -----------------------------------------------------------------------------

// A copy of a fixture of its own, so that the hang holds this test's file alone.
class WindowsHungClip : public HangingTable {
protected:
    void SetUp() override {
        HangingTable::SetUp();
        path_ = dir_.path() / L"hung-clip.webm";
        ASSERT_TRUE(CopyFileW(morvel_win_test::wide(fixture("motion_30fps.webm")).c_str(),
                              path_.c_str(), FALSE));
        HangingCalls::watch(L"hung-clip.webm");
    }
    std::u16string name() const {
        const std::wstring wide = path_.wstring();
        return std::u16string(wide.begin(), wide.end());
    }
    std::filesystem::path path_;
};

struct OpenCase {
    const char *name;
    unsigned kinds;
    std::chrono::milliseconds bound;
    // The size is asked once the demuxer has read the clip's start: the context may open, on a
    // file that counts as hung from then on.
    bool may_open;
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class WindowsHungClipOpen : public WindowsHungClip,
                            public ::testing::WithParamInterface<OpenCase> {};

// No stop can reach create_context: its open gives up by itself, within the 3 s that a FIFO's
// writer is given (1 s for the size), and nothing of the file is left open once the held call
// returns.
TEST_P(WindowsHungClipOpen, CreateContextGivesUpWithinItsBound) {
    HangingCalls::hang(GetParam().kinds);
    DecoderContext *ctx = nullptr;
    const std::u16string clip = name();
    const auto took = time_of([&] { ctx = create_context(clip.c_str(), 0); });
    if (!GetParam().may_open)
        EXPECT_EQ(ctx, nullptr);
    EXPECT_LT(took, time_bound(GetParam().bound));
    EXPECT_GT(HangingCalls::held(), 0) << "no call was held";
    EXPECT_LT(time_of([&] { free_context(&ctx); }), time_bound(200ms));
    release();
    // The file's own thread closes what it opened once the call returns.
    EXPECT_TRUE(morvel_test::eventually([] { return HangingCalls::open_handles() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, WindowsHungClipOpen,
    ::testing::Values(OpenCase{"Open", morvel_win_test::kHungOpen, 4500ms, false},
                      OpenCase{"Read", morvel_win_test::kHungRead, 4500ms, false},
                      OpenCase{"Size", morvel_win_test::kHungSize, 1500ms, true}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

constexpr int kSide = 64;

std::vector<uint8_t> &host_pixels() {
    static std::vector<uint8_t> pixels(size_t{4} * kSide * kSide);
    return pixels;
}

int32_t fill_at(DecoderContext *ctx, int64_t time_us) {
    return fill_pixel_buffer_at_time(ctx, time_us, host_pixels().data(), kSide, kSide, 4 * kSide,
                                     nullptr);
}

// While the decoding thread sits in a ReadFile that does not return, a fill gives up within its
// bound (100 ms), and the next ones at once; stop_decode and free_context return within theirs,
// and the file's thread, left with the read, closes the handle once the read returns, logging
// nothing.
TEST_F(WindowsHungClip, FillStopAndFreeReturnWhileAReadHangs) {
    morvel_test::LogCapture log;
    DecoderContext *ctx = create_context(name().c_str(), 0);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(start_decode(ctx), 0);
    ASSERT_TRUE(morvel_test::eventually([&] { return fill_at(ctx, 0) == 0; }));
    HangingCalls::hang(morvel_win_test::kHungRead);
    // Frame by frame until the decoding thread needs more of the file than it has read.
    int32_t ret = 0;
    std::chrono::milliseconds took{};
    for (int frame = 1; frame < 60 && ret == 0; ++frame)
        took = time_of([&] { ret = fill_at(ctx, frame * 33333); });
    EXPECT_EQ(ret, 1);
    EXPECT_LT(took, time_bound(600ms));
    EXPECT_GT(HangingCalls::held(), 0) << "the decoding thread is not in a read";
    EXPECT_LT(time_of([&] { EXPECT_EQ(fill_at(ctx, 2000000), 1); }), time_bound(50ms));

    EXPECT_LT(time_of([&] { stop_decode(ctx); }), time_bound(200ms));
    EXPECT_LT(time_of([&] { free_context(&ctx); }), time_bound(200ms));
    EXPECT_EQ(HangingCalls::open_handles(), 1u) << "the read still holds the file";
    log.clear();
    std::fill(host_pixels().begin(), host_pixels().end(), uint8_t{0xa5});
    release();
    EXPECT_TRUE(morvel_test::eventually([] { return HangingCalls::open_handles() == 0; }));
    const auto lines = log.lines();
    EXPECT_TRUE(lines.empty()) << lines.front().text;
    EXPECT_EQ(std::count(host_pixels().begin(), host_pixels().end(), uint8_t{0xa5}),
              static_cast<std::ptrdiff_t>(host_pixels().size()))
        << "the host's buffer was written once the read returned";
}

// A CloseHandle that does not return is left to the file's own thread: free_context returns
// within its bound (100 ms for the close), and the handle is closed once the close returns.
TEST_F(WindowsHungClip, FreeReturnsWhileTheCloseHangs) {
    DecoderContext *ctx = create_context(name().c_str(), 0);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(start_decode(ctx), 0);
    ASSERT_TRUE(morvel_test::eventually([&] { return fill_at(ctx, 0) == 0; }));
    stop_decode(ctx);
    HangingCalls::hang(morvel_win_test::kHungClose);
    EXPECT_LT(time_of([&] { free_context(&ctx); }), time_bound(300ms));
    EXPECT_EQ(ctx, nullptr);
    EXPECT_GT(HangingCalls::held(), 0) << "the close was not held";
    release();
    EXPECT_TRUE(morvel_test::eventually([] { return HangingCalls::open_handles() == 0; }));
}

} // namespace
