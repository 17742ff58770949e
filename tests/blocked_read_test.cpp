// A stop ends a read that waits: the clip is a FIFO whose writer stalls; a FIFO, which cannot go
// back, plays once. Once set_hd_file_log has returned, no line reaches the old descriptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "host_support/call_watchdog.h"
#include "host_support/file_bytes.h"
#include "lone_fill.h"
#include "morvel.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using morvel_test::fixture;
using morvel_test::LogCapture;

constexpr int kWidth = morvel_test::kLoneWidth, kHeight = morvel_test::kLoneHeight,
              kStride = morvel_test::kLoneStride;
using morvel_test::fill_alone;
using morvel_test::kUntouched;

// ---- A read that waits ---------------------------------------------------------------------

// A FIFO fed by the test: it is opened before the library opens it, so neither side waits.
class Fifo {
public:
    Fifo() {
        char pattern[] = "/tmp/morvel-fifo-XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = dir_ + "/clip.webm";
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
        // Read-write: opening does not wait for a reader, and the FIFO never sees its end while
        // the test holds it.
        fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~Fifo() {
        end_of_data();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void write_all(const uint8_t *data, size_t size) {
        while (size > 0) {
            const ssize_t n = write(fd_, data, size);
            if (n <= 0)
                return;
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    void end_of_data() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    const std::string &path() const { return path_; }
    // Bytes written that no read has taken yet.
    int unread() const {
        int n = -1;
        return fd_ >= 0 && ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
    }

private:
    std::string dir_, path_;
    int fd_ = -1;
};

// The writer stalls partway through the clip: the host takes every frame there is, so the
// worker's read waits for data that does not come, and so does the host's next fill. A stop from
// another thread still ends both at once.
TEST(BlockedRead, StopEndsAReadFromAStalledFifo) {
    std::vector<uint8_t> clip;
    ASSERT_TRUE(morvel_host::read_file(fixture("motion_30fps.webm"), clip));
    ASSERT_GT(clip.size(), 40000u);
    Fifo fifo;
    // Less than a FIFO holds, enough for the probe and a few frames.
    fifo.write_all(clip.data(), 40000);
    DecoderContext *ctx = create_context(morvel_test::utf16(fifo.path()).c_str(), 0);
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
    // The worker has read all there is, so its next read waits; the host has shown some of the
    // frames that came with it.
    ASSERT_TRUE(morvel_test::eventually([&] { return fifo.unread() == 0 && served.load() > 2; }));
    const int served_before_stop = served.load();

    const auto began = std::chrono::steady_clock::now();
    std::future<int> stop = std::async(std::launch::async, [&] { return stop_decode(ctx); });
    const bool returned = stop.wait_for(morvel_test::time_bound(10s)) == std::future_status::ready;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(returned) << "stop_decode did not return while the read waited";
    if (!returned)
        fifo.end_of_data(); // lets the read end, so that the test can
    EXPECT_EQ(stop.get(), 0);
    host.join();
    EXPECT_GT(served_before_stop, 2);
    EXPECT_LT(served_before_stop, 60) << "the whole clip came through a stalled FIFO";
    free_context(&ctx);
    std::printf("%d frames served; stop_decode returned %.1f ms after it was called\n",
                served_before_stop, ms);
}

// A FIFO cannot go back to its start: the clip plays once, then calls return by themselves. The
// clip is larger than the reader's buffer, within which even a FIFO could go back.
TEST(BlockedRead, FifoPlaysOnceAndThenCallsGiveUp) {
    std::vector<uint8_t> clip;
    ASSERT_TRUE(morvel_host::read_file(fixture("motion_30fps.webm"), clip));
    ASSERT_GT(clip.size(), 64000u);
    Fifo fifo;
    std::thread writer([&] {
        fifo.write_all(clip.data(), clip.size());
        fifo.end_of_data();
    });
    DecoderContext *ctx = create_context(morvel_test::utf16(fifo.path()).c_str(), 0);
    ASSERT_NE(ctx, nullptr);
    LogCapture log;
    ASSERT_EQ(start_decode(ctx), 0);
    int served = 0;
    for (int64_t i = 0; i < 60; ++i)
        served += fill_alone(ctx, i * 1000000 / 30).status == 0;
    writer.join();
    EXPECT_GT(served, 50);
    EXPECT_EQ(fill_alone(ctx, 0).status, 1); // would need the loop
    EXPECT_EQ(stop_decode(ctx), 0);
    free_context(&ctx);
    // The demuxer may or may not call the rewind a failure; either way it leads nowhere.
    for (const std::string &line : log.texts(AV_LOG_ERROR))
        EXPECT_EQ(line.rfind("Failed to Seek, amount=0, error=", 0), 0u) << line;
}

// ---- A FIFO opened before its writer --------------------------------------------------------

// A FIFO that the host names to the library before its writer has connected.
class LateFifo {
public:
    LateFifo() {
        char pattern[] = "/tmp/morvel-late-fifo-XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = dir_ + "/clip.webm";
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    }
    ~LateFifo() {
        if (writer_.joinable())
            writer_.join();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // After the delay, connects as the writer once the library reads (for up to 10 s), writes
    // the bytes and leaves.
    void write_later(std::chrono::milliseconds delay, std::vector<uint8_t> bytes) {
        writer_ = std::thread([this, delay, bytes = std::move(bytes)] {
            std::this_thread::sleep_for(delay);
            int fd = -1;
            // Without a reader a non-blocking open for writing fails rather than waits.
            morvel_test::eventually([&] {
                fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fd >= 0;
            });
            if (fd < 0)
                return;
            fcntl(fd, F_SETFL, 0); // writes wait while the FIFO is full
            for (size_t at = 0; at < bytes.size();) {
                const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
                if (n <= 0)
                    break;
                at += static_cast<size_t>(n);
            }
            close(fd);
        });
    }
    const std::string &path() const { return path_; }

private:
    std::string dir_, path_;
    std::thread writer_;
};

// The writer connects 300 ms after create_context has opened the FIFO: the library waits for
// its first bytes instead of taking the empty FIFO for the end of the clip.
TEST(LateFifoWriter, ClipOpensAndPlaysOnceTheWriterConnects) {
    std::vector<uint8_t> clip;
    ASSERT_TRUE(morvel_host::read_file(fixture("motion_30fps.webm"), clip));
    LateFifo fifo;
    fifo.write_later(300ms, clip);
    LogCapture log;
    DecoderContext *ctx = create_context(morvel_test::utf16(fifo.path()).c_str(), 0);
    ASSERT_NE(ctx, nullptr) << (log.lines().empty() ? "" : log.lines().front().text);
    ASSERT_EQ(start_decode(ctx), 0);
    int served = 0;
    for (int64_t i = 0; i < 30; ++i)
        served += fill_alone(ctx, i * 1000000 / 30).status == 0;
    EXPECT_EQ(served, 30);
    EXPECT_EQ(stop_decode(ctx), 0);
    free_context(&ctx);
}

// No writer ever comes, or one comes and leaves without a byte: after its bounded wait for the
// first bytes the open fails as for any clip that cannot be read.
TEST(LateFifoWriter, FifoWithoutBytesIsRefusedWithItsOpenLine) {
    for (const bool writer_leaves : {true, false}) {
        SCOPED_TRACE(writer_leaves ? "a writer leaves at once" : "no writer");
        LateFifo fifo;
        if (writer_leaves)
            fifo.write_later(100ms, {});
        LogCapture log;
        DecoderContext *ctx = create_context(morvel_test::utf16(fifo.path()).c_str(), 0);
        EXPECT_EQ(ctx, nullptr);
        free_context(&ctx);
        EXPECT_EQ(log.texts(AV_LOG_ERROR),
                  std::vector<std::string>{"Failed to open " + fifo.path() + "\n"});
    }
}

// The writer sends the clip's first bytes and then stalls, still connected: no stop can reach a
// create_context that waits in its read, so the read gives up by itself after a few seconds.
TEST(LateFifoWriter, WriterThatStallsWhileTheClipOpensCannotHoldCreateContext) {
    std::vector<uint8_t> clip;
    ASSERT_TRUE(morvel_host::read_file(fixture("motion_30fps.webm"), clip));
    Fifo fifo;
    fifo.write_all(clip.data(), 100); // inside the header
    LogCapture log;
    std::future<DecoderContext *> opened = std::async(std::launch::async, [&] {
        return create_context(morvel_test::utf16(fifo.path()).c_str(), 0);
    });
    const bool returned =
        opened.wait_for(morvel_test::time_bound(20s)) == std::future_status::ready;
    if (!returned)
        fifo.end_of_data(); // lets the read end, so that the test can
    EXPECT_TRUE(returned) << "create_context waited for a stalled writer";
    DecoderContext *ctx = opened.get();
    EXPECT_EQ(ctx, nullptr);
    free_context(&ctx);
    ASSERT_EQ(log.texts(AV_LOG_ERROR).size(), 1u);
    EXPECT_EQ(log.texts(AV_LOG_ERROR)[0], "Failed to open " + fifo.path() + "\n");
}

// The writer trickles: 200 bytes a second after the first 100, never stalling long enough for a
// read to give up. The open as a whole ends within its bound (4 s) all the same, with what had come
// by then; before, a clip of 100 KB took minutes to open, and nothing could end the call.
TEST(LateFifoWriter, WriterThatTricklesCannotHoldCreateContext) {
    std::vector<uint8_t> clip;
    ASSERT_TRUE(morvel_host::read_file(fixture("motion_30fps.webm"), clip));
    LateFifo fifo;
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        int fd = -1;
        morvel_test::eventually([&] {
            fd = open(fifo.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        });
        if (fd < 0)
            return;
        size_t at = 0;
        for (size_t piece = 100; writing.load() && at < clip.size(); piece = 200) {
            const ssize_t n = write(fd, clip.data() + at, std::min(piece, clip.size() - at));
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
            for (int i = 0; i < 100 && writing.load(); ++i)
                std::this_thread::sleep_for(10ms);
        }
        close(fd);
    });
    LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    std::future<DecoderContext *> opened = std::async(std::launch::async, [&] {
        return create_context(morvel_test::utf16(fifo.path()).c_str(), 0);
    });
    const bool returned = opened.wait_for(morvel_test::time_bound(8s)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - began;
    writing.store(false); // the writer leaves, so that a call still reading ends
    writer.join();
    DecoderContext *ctx = opened.get();
    EXPECT_TRUE(returned) << "create_context read on from a trickling writer";
    EXPECT_LT(took, morvel_test::time_bound(5s));
    // What had come by then may be enough to open the clip (its header): then it opens.
    if (!ctx) {
        EXPECT_EQ(log.texts(AV_LOG_ERROR).size(), 1u);
    }
    stop_decode(ctx);
    free_context(&ctx);
}

// ---- The log file ----------------------------------------------------------------------------

// Once set_hd_file_log has returned, the old file receives nothing more: threads that log all
// the while, a marker written right after the change, and nothing of theirs may follow it.
TEST(LogFileChange, NoLineReachesTheOldFileAfterTheChangeReturned) {
    char pattern[] = "/tmp/morvel-logswap-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
    // The stopwatch lines would also flood the test's output through FFmpeg's default log.
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_ERROR);
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(set_hd_file_log(fd), 0);
        std::atomic<bool> done{false};
        std::vector<std::thread> loggers;
        for (int i = 0; i < 4; ++i)
            loggers.emplace_back([&] {
                int64_t start = 0;
                start_time_measure(&start);
                while (!done.load())
                    stop_time_measure(start, "logger");
            });
        std::this_thread::sleep_for(2ms);
        ASSERT_EQ(set_hd_file_log(0), 0);
        const char marker[] = "MARKER\n";
        ASSERT_EQ(write(fd, marker, sizeof marker - 1), static_cast<ssize_t>(sizeof marker - 1));
        done.store(true);
        for (std::thread &t : loggers)
            t.join();
        std::vector<uint8_t> text;
        ASSERT_TRUE(morvel_host::read_file(pattern, text));
        const std::string all(text.begin(), text.end());
        const size_t at = all.rfind(marker);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(all.size(), at + sizeof marker - 1) << "round " << round;
        ASSERT_EQ(ftruncate(fd, 0), 0);
    }
    av_log_set_level(level);
    close(fd);
    unlink(pattern);
}

} // namespace
