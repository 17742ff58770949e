// Randomised host sequences across threads for a bounded time: fills and seeks on each host
// thread, stop_decode from another thread at random moments, contexts opened and closed in
// parallel. Every call must return, and every picture must come from its window.
// MORVEL_STRESS_SECONDS sets the time per test (default 3; scripts/stress runs longer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "morvel.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double stress_seconds() {
    const char *text = std::getenv("MORVEL_STRESS_SECONDS");
    const double value = text ? std::atof(text) : 0.0;
    return value > 0.0 ? value : 3.0;
}

// What FFmpeg's own demuxer says of a clip, to check the library against: half a frame
// period from its average rate.
struct ReferenceClip {
    std::string path;
    int64_t half_frame = 0;
    int64_t duration = 0;
    int32_t width = 0;
    int32_t height = 0;
};

ReferenceClip probe(const std::string &name) {
    ReferenceClip clip;
    clip.path = morvel_test::fixture(name);
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, clip.path.c_str(), nullptr, nullptr) < 0)
        return clip;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index >= 0) {
            const AVStream *stream = fmt->streams[index];
            clip.half_frame =
                av_rescale(500000, stream->avg_frame_rate.den, stream->avg_frame_rate.num);
            clip.duration = fmt->duration;
            clip.width = stream->codecpar->width;
            clip.height = stream->codecpar->height;
        }
    }
    avformat_close_input(&fmt);
    return clip;
}

const std::vector<ReferenceClip> &playable_clips() {
    static const std::vector<ReferenceClip> clips = {probe("quad_25fps.webm"), probe("ntsc.webm"),
                                                     probe("clusters_25fps.webm"),
                                                     probe("alpha.webm")};
    return clips;
}

// The last time a picture belongs to: the last frame (one period before the end) plus H.
int64_t servable_end(const ReferenceClip &clip) { return clip.duration - clip.half_frame; }

// Aborts the process when a host call has not returned within the bound: a hang here is what the
// test exists to find, and an abort names the call instead of leaving ctest to time out.
class HangDetector {
public:
    explicit HangDetector(size_t threads) : since_ms_(threads), what_(threads, "") {
        for (auto &since : since_ms_)
            since.store(0);
        thread_ = std::thread([this] { run(); });
    }
    ~HangDetector() {
        done_.store(true);
        thread_.join();
    }
    void enter(size_t thread, const char *what) {
        what_[thread] = what;
        since_ms_[thread].store(now_ms());
    }
    void leave(size_t thread) { since_ms_[thread].store(0); }

private:
    static int64_t now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   Clock::now().time_since_epoch())
                   .count() +
               1;
    }
    void run() {
        constexpr int64_t kBoundMs = 60000; // far beyond any call: a stop ends every wait
        while (!done_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (size_t i = 0; i < since_ms_.size(); ++i) {
                const int64_t since = since_ms_[i].load();
                if (since != 0 && now_ms() - since > kBoundMs) {
                    std::fprintf(stderr, "host thread %zu: %s has not returned for %lld ms\n", i,
                                 what_[i], static_cast<long long>(now_ms() - since));
                    std::abort();
                }
            }
        }
    }
    std::vector<std::atomic<int64_t>> since_ms_; // 0: not in a call
    std::vector<const char *> what_;             // written by its thread before since_ms_
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct Tally {
    std::atomic<int64_t> sessions{0}, fills{0}, pictures{0}, seeks{0}, stopped_fills{0};
    std::mutex mutex;
    std::vector<std::string> failures; // guarded by mutex
    void fail(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (failures.size() < 20)
            failures.push_back(text);
    }
};

// One host thread: sessions of create, start, a random run of fills, seeks and queries on this
// thread while a second thread stops decoding at a random moment, then stop and free.
void host_sessions(size_t index, Clock::time_point end, HangDetector &hangs, Tally &tally) {
    std::mt19937_64 rng(0x5eed + index);
    auto pick = [&rng](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    std::vector<uint8_t> buffer;
    while (Clock::now() < end) {
        const ReferenceClip &clip = playable_clips()[static_cast<size_t>(pick(0, 3))];
        const std::u16string name = morvel_test::utf16(clip.path);
        hangs.enter(index, "create_context");
        DecoderContext *ctx = create_context(name.c_str(), 0);
        hangs.leave(index);
        if (!ctx) {
            tally.fail("create_context failed on " + clip.path);
            return;
        }
        if (pick(0, 7) == 0)
            seek_to_position(ctx, pick(0, clip.duration)); // before the worker starts
        start_decode(ctx);
        std::atomic<bool> stop_requested{false};
        const auto stop_after = std::chrono::milliseconds(pick(0, 250));
        std::thread stopper([&] {
            std::this_thread::sleep_for(stop_after);
            stop_requested.store(true);
            stop_decode(ctx);
        });
        int64_t t = 0;
        bool saw_stop = false;
        while (!saw_stop) {
            const int64_t op = pick(0, 99);
            if (op < 70) {
                // Mostly forward, as a player moves; sometimes a jump; rarely past the end,
                // which no frame matches: the call gives up without a stop.
                const int64_t kind = pick(0, 19);
                const bool past_end = kind == 0;
                t = kind == 0  ? clip.duration + pick(clip.half_frame * 4, 1000000)
                    : kind < 4 ? pick(0, servable_end(clip))
                               : (t + pick(0, 3 * clip.half_frame)) % servable_end(clip);
                const int32_t width = static_cast<int32_t>(pick(1, 96));
                const int32_t height = static_cast<int32_t>(pick(1, 96));
                const int32_t stride = width * 4 + static_cast<int32_t>(pick(0, 3)) * 4;
                buffer.assign(static_cast<size_t>(stride) * height, 0);
                int64_t pts = INT64_MIN;
                hangs.enter(index, "fill_pixel_buffer_at_time");
                const int32_t status =
                    fill_pixel_buffer_at_time(ctx, t, buffer.data(), width, height, stride, &pts);
                hangs.leave(index);
                ++tally.fills;
                if (past_end) {
                    if (status == 0)
                        tally.fail("T=" + std::to_string(t) + " past the end gave a picture on " +
                                   clip.path);
                    saw_stop = stop_requested.load();
                } else if (status == 0) {
                    ++tally.pictures;
                    if (pts < t - clip.half_frame || pts > t + 2 * clip.half_frame)
                        tally.fail("T=" + std::to_string(t) + " gave " + std::to_string(pts) +
                                   " on " + clip.path);
                } else if (stop_requested.load()) {
                    ++tally.stopped_fills;
                    saw_stop = true;
                } else {
                    tally.fail("fill returned 1 without a stop, T=" + std::to_string(t));
                }
            } else if (op < 85) {
                t = pick(0, servable_end(clip));
                hangs.enter(index, "seek_to_position");
                seek_to_position(ctx, t);
                hangs.leave(index);
                ++tally.seeks;
            } else if (op < 95) {
                ClipInfo info{};
                query_info(ctx, &info);
                if (info.width != clip.width || info.height != clip.height)
                    tally.fail("query_info size changed on " + clip.path);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(pick(0, 2000)));
            }
        }
        hangs.enter(index, "joining the stopper");
        stopper.join();
        hangs.leave(index);
        stop_decode(ctx); // a second stop returns at once
        free_context(&ctx);
        ++tally.sessions;
    }
}

void expect_clean(Tally &tally) {
    std::lock_guard<std::mutex> lock(tally.mutex);
    for (const std::string &failure : tally.failures)
        ADD_FAILURE() << failure;
}

TEST(Stress, HostSequencesWithStopsFromAnotherThread) {
    constexpr size_t kHosts = 4;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(stress_seconds()));
    HangDetector hangs(kHosts);
    Tally tally;
    std::vector<std::thread> hosts;
    for (size_t i = 0; i < kHosts; ++i)
        hosts.emplace_back(host_sessions, i, end, std::ref(hangs), std::ref(tally));
    for (std::thread &host : hosts)
        host.join();
    expect_clean(tally);
    EXPECT_GT(tally.sessions.load(), 0);
    EXPECT_GT(tally.pictures.load(), 0);
    std::printf(
        "%.1f s, %zu host threads: %lld sessions, %lld fills (%lld pictures, %lld ended by a "
        "stop), %lld seeks\n",
        stress_seconds(), kHosts, static_cast<long long>(tally.sessions.load()),
        static_cast<long long>(tally.fills.load()), static_cast<long long>(tally.pictures.load()),
        static_cast<long long>(tally.stopped_fills.load()),
        static_cast<long long>(tally.seeks.load()));
}

// Threads that open and close contexts as fast as they can, good clips and refused ones, some
// decoded for one picture, some started and stopped at once, some never started.
TEST(Stress, ManyContextsOpenedAndClosedInParallel) {
    constexpr size_t kThreads = 6;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(stress_seconds()));
    const std::vector<std::string> refused = {"vp9.webm", "not_media.webm", "audio_only.mka",
                                              "no_such_clip.webm"};
    HangDetector hangs(kThreads);
    Tally tally;
    std::atomic<int64_t> refusals{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            std::mt19937_64 rng(0xC0FFEE + i);
            std::vector<uint8_t> buffer(32 * 32 * 4);
            while (Clock::now() < end) {
                const int64_t kind = static_cast<int64_t>(rng() % 8);
                if (kind == 0) {
                    const std::u16string name =
                        morvel_test::utf16(morvel_test::fixture(refused[rng() % refused.size()]));
                    hangs.enter(i, "create_context on a refused clip");
                    DecoderContext *ctx = create_context(name.c_str(), 0);
                    hangs.leave(i);
                    if (ctx)
                        tally.fail("a refused clip opened");
                    free_context(&ctx);
                    ++refusals;
                    continue;
                }
                const ReferenceClip &clip = playable_clips()[rng() % playable_clips().size()];
                const std::u16string name = morvel_test::utf16(clip.path);
                hangs.enter(i, "create_context");
                DecoderContext *ctx = create_context(name.c_str(), 0);
                hangs.leave(i);
                if (!ctx) {
                    tally.fail("create_context failed on " + clip.path);
                    return;
                }
                if (kind <= 4) {
                    start_decode(ctx);
                    if (kind <= 2) {
                        int64_t pts = INT64_MIN;
                        hangs.enter(i, "fill_pixel_buffer_at_time");
                        const int32_t status =
                            fill_pixel_buffer_at_time(ctx, 0, buffer.data(), 32, 32, 128, &pts);
                        hangs.leave(i);
                        if (status != 0 || pts < -clip.half_frame || pts > 2 * clip.half_frame)
                            tally.fail("first picture of " + clip.path);
                        ++tally.pictures;
                    }
                    hangs.enter(i, "stop_decode");
                    stop_decode(ctx);
                    hangs.leave(i);
                } else if (kind == 5) {
                    stop_decode(ctx); // never started
                }
                free_context(&ctx);
                ++tally.sessions;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    expect_clean(tally);
    std::printf(
        "%.1f s, %zu threads: %lld contexts opened and freed (%lld pictures), %lld refused\n",
        stress_seconds(), kThreads, static_cast<long long>(tally.sessions.load()),
        static_cast<long long>(tally.pictures.load()), static_cast<long long>(refusals.load()));
}

// Hosts that open their clips with a log file, on several threads at once: each create_context
// passes the value on to set_hd_file_log, which any thread may call.
TEST(Stress, LogFileGivenOnSeveralThreadsAtOnce) {
    const int log_fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(log_fd, 0);
    const std::u16string name = morvel_test::utf16(morvel_test::fixture("quad_25fps.webm"));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                DecoderContext *ctx = create_context(name.c_str(), log_fd);
                EXPECT_NE(nullptr, ctx);
                free_context(&ctx);
                set_hd_file_log(log_fd);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(log_fd, hd_file_log);
    set_hd_file_log(0);
    close(log_fd);
}

} // namespace
