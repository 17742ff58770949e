// A clip read from a named pipe, the Windows counterpart of a FIFO: a stop ends a read whose
// writer stalls, and a pipe, which cannot go back to its start, plays once.
#include "test_support.h"
#include "win_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "host_support/call_watchdog.h"
#include "morvel.h"

namespace {

using namespace std::chrono_literals;
using morvel_test::fixture;
using morvel_test::LogCapture;
using morvel_win_test::Handle;

constexpr int kWidth = 16, kHeight = 12, kStride = 4 * kWidth;

std::vector<char> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
}

// The server end of a named pipe, fed by the test once the library has connected to it.
class FeedPipe {
public:
    FeedPipe() {
        static std::atomic<int> serial{0};
        name_ = L"\\\\.\\pipe\\morvel-clip-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(serial.fetch_add(1));
        server_.reset(CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_OUTBOUND,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16, 1 << 16, 0,
                                       nullptr));
    }
    // The library's name for it.
    std::u16string name() const { return std::u16string(name_.begin(), name_.end()); }
    // Starts a thread that waits for the library to connect, writes the bytes, and then either
    // closes the pipe (the end of the clip) or stalls, holding it open.
    void feed(std::vector<char> bytes, bool then_close) {
        writer_ = std::thread([this, bytes = std::move(bytes), then_close] {
            if (!ConnectNamedPipe(server_.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
                return;
            size_t done = 0;
            DWORD n = 0;
            while (done < bytes.size() &&
                   WriteFile(server_.get(), bytes.data() + done,
                             static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 4096)), &n,
                             nullptr))
                done += n;
            if (then_close)
                end_of_data();
        });
    }
    // A writer that trickles: the first piece, then `piece` bytes every `every`, until the bytes
    // run out or the end of the data.
    void trickle(std::vector<char> bytes, size_t first, size_t piece,
                 std::chrono::milliseconds every) {
        writer_ = std::thread([this, bytes = std::move(bytes), first, piece, every] {
            if (!ConnectNamedPipe(server_.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
                return;
            size_t done = 0;
            for (size_t n = first; done < bytes.size(); n = piece) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    DWORD written = 0;
                    if (!server_ || !WriteFile(server_.get(), bytes.data() + done,
                                               static_cast<DWORD>(std::min(n, bytes.size() - done)),
                                               &written, nullptr))
                        return;
                    done += written;
                }
                for (auto slept = 0ms; slept < every && !stopping_.load(); slept += 10ms)
                    std::this_thread::sleep_for(10ms);
                if (stopping_.load())
                    return;
            }
        });
    }
    void end_of_data() {
        stopping_.store(true);
        std::lock_guard<std::mutex> lock(mutex_);
        if (server_) {
            FlushFileBuffers(server_.get());
            DisconnectNamedPipe(server_.get());
            server_.reset();
        }
    }
    void join() {
        if (writer_.joinable())
            writer_.join();
    }
    ~FeedPipe() {
        end_of_data();
        join();
    }
    bool valid() const { return static_cast<bool>(server_); }

private:
    std::wstring name_;
    Handle server_;
    std::mutex mutex_;
    std::atomic<bool> stopping_{false};
    std::thread writer_;
};

TEST(StalledPipe, StopEndsAReadFromAPipeWhoseWriterStalls) {
    const std::vector<char> clip = file_bytes(fixture("motion_30fps.webm"));
    ASSERT_GT(clip.size(), 40000u);
    FeedPipe pipe;
    ASSERT_TRUE(pipe.valid());
    pipe.feed(std::vector<char>(clip.begin(), clip.begin() + 40000), false);
    DecoderContext *ctx = create_context(pipe.name().c_str(), 0);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(start_decode(ctx), 0);
    std::atomic<int> served{0};
    std::thread host([&] {
        std::vector<uint8_t> buffer(kStride * kHeight);
        for (int64_t i = 0; i < 60; ++i) {
            if (fill_pixel_buffer_at_time(ctx, i * 1000000 / 30, buffer.data(), kWidth, kHeight,
                                          kStride, nullptr) != 0)
                return;
            served.fetch_add(1);
        }
    });
    // The frames there are take milliseconds; then the host waits in its fill.
    ASSERT_TRUE(morvel_test::eventually([&] { return served.load() > 2; }));
    std::this_thread::sleep_for(300ms);
    const int served_before_stop = served.load();

    std::future<int> stop = std::async(std::launch::async, [&] { return stop_decode(ctx); });
    const bool returned = stop.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "stop_decode did not return while the read waited";
    if (!returned)
        pipe.end_of_data(); // lets the read end, so that the test can
    EXPECT_EQ(stop.get(), 0);
    host.join();
    EXPECT_GT(served_before_stop, 2);
    EXPECT_LT(served_before_stop, 60) << "the whole clip came through a stalled pipe";
    free_context(&ctx);
}

TEST(StalledPipe, PipePlaysOnceAndThenCallsGiveUp) {
    const std::vector<char> clip = file_bytes(fixture("motion_30fps.webm"));
    ASSERT_GT(clip.size(), 64000u);
    FeedPipe pipe;
    ASSERT_TRUE(pipe.valid());
    pipe.feed(clip, true);
    DecoderContext *ctx = create_context(pipe.name().c_str(), 0);
    ASSERT_NE(ctx, nullptr);
    LogCapture log;
    ASSERT_EQ(start_decode(ctx), 0);
    std::vector<uint8_t> buffer(kStride * kHeight);
    auto fill = [&](int64_t time_us) {
        morvel_host::CallWatchdog watchdog(ctx);
        watchdog.arm(20s);
        const int status = fill_pixel_buffer_at_time(ctx, time_us, buffer.data(), kWidth, kHeight,
                                                     kStride, nullptr);
        watchdog.disarm();
        EXPECT_FALSE(watchdog.fired())
            << "the call at " << time_us << " waited until it was stopped";
        return status;
    };
    int served = 0;
    for (int64_t i = 0; i < 60; ++i)
        served += fill(i * 1000000 / 30) == 0;
    pipe.join();
    EXPECT_GT(served, 50);
    EXPECT_EQ(fill(0), 1); // would need the loop
    EXPECT_EQ(stop_decode(ctx), 0);
    free_context(&ctx);
    for (const std::string &line : log.texts(AV_LOG_ERROR))
        EXPECT_EQ(line.rfind("Failed to Seek, amount=0, error=", 0), 0u) << line;
}

// A writer that sends a few bytes now and then never stalls a read for long, and no stop can
// reach create_context: opening the pipe ends within a few seconds in all, as a FIFO's does.
TEST(StalledPipe, WriterThatTricklesCannotHoldCreateContext) {
    const std::vector<char> clip = file_bytes(fixture("motion_30fps.webm"));
    FeedPipe pipe;
    ASSERT_TRUE(pipe.valid());
    pipe.trickle(clip, 100, 200, 1000ms);
    LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    std::future<DecoderContext *> opened =
        std::async(std::launch::async, [&] { return create_context(pipe.name().c_str(), 0); });
    const bool returned = opened.wait_for(morvel_test::time_bound(8s)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - began;
    pipe.end_of_data(); // the writer leaves, so that a call still reading ends
    pipe.join();
    DecoderContext *ctx = opened.get();
    EXPECT_TRUE(returned) << "create_context read on from a trickling writer";
    EXPECT_LT(took, morvel_test::time_bound(5s));
    // What had come by then may be enough to open the clip (its header): then it opens.
    if (!ctx)
        EXPECT_EQ(log.texts(AV_LOG_ERROR).size(), 1u);
    stop_decode(ctx);
    free_context(&ctx);
}

// Devices are no clips: CON would read the console, which no stop could end.
TEST(StalledPipe, DevicesAreRefused) {
    // NUL opens for reading, as a character device: refusing it is the library's own choice.
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(nul);
    ASSERT_EQ(GetFileType(nul.get()), static_cast<DWORD>(FILE_TYPE_CHAR));
    for (const char *name : {"CON", "NUL", "\\\\.\\NUL"}) {
        LogCapture log;
        DecoderContext *ctx = create_context(morvel_test::utf16(name).c_str(), 0);
        EXPECT_EQ(ctx, nullptr) << name;
        free_context(&ctx);
        EXPECT_EQ(log.texts(AV_LOG_ERROR),
                  std::vector<std::string>{std::string("Failed to open ") + name + "\n"});
    }
}

} // namespace
