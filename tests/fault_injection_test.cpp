// Failures that real clips never cause, injected where the library meets the system and FFmpeg:
// thread creation, the ring's set-up, the worker's own frame and packet. Also decoder paths that
// need a doctored clip or a worker caught at a chosen moment.
//
// The functions below replace the system's and FFmpeg's in this executable: the static library's
// calls bind to them at link time, and each forwards to the next definition (the sanitizer's
// interceptor or the real one) unless a test has switched a failure on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "decoder/decoder_context.h"
#include "test_support.h"

namespace {

template <class Fn> Fn next_definition(const char *name) {
    void *sym = dlsym(RTLD_NEXT, name);
    if (!sym) {
        std::fprintf(stderr, "no next definition of %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(sym);
}

// A countdown of calls to let through: -1 lets every call through; n >= 0 lets n calls through,
// fails the next one and then lets every call through again.
class FailAfter {
public:
    void arm(int calls_to_pass) { left_.store(calls_to_pass); }
    void disarm() { left_.store(-1); }
    bool armed() const { return left_.load() >= 0; }
    // Called by the replacement on each call: whether this call fails.
    bool fails_now() {
        int n = left_.load();
        while (n >= 0)
            if (left_.compare_exchange_weak(n, n - 1))
                return n == 0;
        return false;
    }

private:
    std::atomic<int> left_{-1};
};

FailAfter g_thread_create;
FailAfter g_mutex_init;
FailAfter g_cond_init;
FailAfter g_frame_alloc;
FailAfter g_packet_alloc;
// Counts the pictures that the decoder gives out; the chosen one is thrown away and reported
// as a decoding error instead.
FailAfter g_picture_receive;
// Rewinds (seeks to 0 with nothing later allowed) fail while this is set.
std::atomic<bool> g_fail_rewinds{false};

// Calls seen by the replacements, so that a test can tell that the library's calls reach them.
std::atomic<int> g_thread_create_calls{0};
std::atomic<int> g_mutex_init_calls{0};
std::atomic<int> g_cond_init_calls{0};
std::atomic<int> g_frame_alloc_calls{0};
std::atomic<int> g_thread_joins{0};

// The handle a failed creation leaves behind: after a failure its content may be anything, and a
// library that joined it would crash.
const pthread_t kGarbageHandle = static_cast<pthread_t>(0x5eed5eedUL);

// The thread whose argument is this pointer (a context's worker) reports when its body returns.
std::atomic<void *> g_watched_arg{nullptr};
std::atomic<int> g_watched_finished{0};

// The ring whose mutex and condition variable a test watches being destroyed.
std::atomic<const void *> g_watched_mutex{nullptr};
std::atomic<const void *> g_watched_cond{nullptr};
std::atomic<int> g_watched_mutex_destroys{0};
std::atomic<int> g_watched_cond_destroys{0};

// The next this many av_frame_unref calls of this thread (the host's drops) each take 20 ms,
// so that the worker gets to store pictures between them.
std::atomic<int> g_slow_unrefs{0};
std::atomic<pthread_t> g_slow_thread{};

struct TrackedStart {
    void *(*body)(void *);
    void *arg;
};

void *tracked_body(void *p) {
    const TrackedStart start = *static_cast<TrackedStart *>(p);
    delete static_cast<TrackedStart *>(p);
    void *result = start.body(start.arg);
    g_watched_finished.fetch_add(1);
    return result;
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*body)(void *), void *arg) noexcept {
    using Fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Fn next = next_definition<Fn>("pthread_create");
    g_thread_create_calls.fetch_add(1);
    if (g_thread_create.fails_now()) {
        *thread = kGarbageHandle;
        return EAGAIN;
    }
    if (arg == nullptr || arg != g_watched_arg.load())
        return next(thread, attr, body, arg);
    auto *start = new TrackedStart{body, arg};
    const int ret = next(thread, attr, tracked_body, start);
    if (ret != 0)
        delete start;
    return ret;
}

extern "C" int pthread_join(pthread_t thread, void **result) {
    using Fn = int (*)(pthread_t, void **);
    static const Fn next = next_definition<Fn>("pthread_join");
    g_thread_joins.fetch_add(1);
    if (pthread_equal(thread, kGarbageHandle))
        std::abort(); // a handle from a failed creation must never be joined
    return next(thread, result);
}

extern "C" int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) noexcept {
    using Fn = int (*)(pthread_mutex_t *, const pthread_mutexattr_t *);
    static const Fn next = next_definition<Fn>("pthread_mutex_init");
    g_mutex_init_calls.fetch_add(1);
    if (g_mutex_init.fails_now())
        return ENOMEM;
    return next(mutex, attr);
}

extern "C" int pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr) noexcept {
    using Fn = int (*)(pthread_cond_t *, const pthread_condattr_t *);
    static const Fn next = next_definition<Fn>("pthread_cond_init");
    g_cond_init_calls.fetch_add(1);
    if (g_cond_init.fails_now())
        return ENOMEM;
    return next(cond, attr);
}

extern "C" int pthread_mutex_destroy(pthread_mutex_t *mutex) noexcept {
    using Fn = int (*)(pthread_mutex_t *);
    static const Fn next = next_definition<Fn>("pthread_mutex_destroy");
    if (mutex == g_watched_mutex.load())
        g_watched_mutex_destroys.fetch_add(1);
    return next(mutex);
}

extern "C" int pthread_cond_destroy(pthread_cond_t *cond) noexcept {
    using Fn = int (*)(pthread_cond_t *);
    static const Fn next = next_definition<Fn>("pthread_cond_destroy");
    if (cond == g_watched_cond.load())
        g_watched_cond_destroys.fetch_add(1);
    return next(cond);
}

extern "C" AVFrame *av_frame_alloc(void) {
    using Fn = AVFrame *(*)(void);
    static const Fn next = next_definition<Fn>("av_frame_alloc");
    g_frame_alloc_calls.fetch_add(1);
    if (g_frame_alloc.fails_now())
        return nullptr;
    return next();
}

extern "C" void av_frame_unref(AVFrame *frame) {
    using Fn = void (*)(AVFrame *);
    static const Fn next = next_definition<Fn>("av_frame_unref");
    if (g_slow_unrefs.load() > 0 && pthread_equal(pthread_self(), g_slow_thread.load())) {
        g_slow_unrefs.fetch_sub(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    next(frame);
}

extern "C" int avformat_seek_file(AVFormatContext *s, int stream_index, int64_t min_ts,
                                  int64_t ts, int64_t max_ts, int flags) {
    using Fn = int (*)(AVFormatContext *, int, int64_t, int64_t, int64_t, int);
    static const Fn next = next_definition<Fn>("avformat_seek_file");
    if (g_fail_rewinds.load() && ts == 0 && max_ts == 0)
        return AVERROR(EIO);
    return next(s, stream_index, min_ts, ts, max_ts, flags);
}

extern "C" int avcodec_receive_frame(AVCodecContext *avctx, AVFrame *frame) {
    using Fn = int (*)(AVCodecContext *, AVFrame *);
    static const Fn next = next_definition<Fn>("avcodec_receive_frame");
    const int ret = next(avctx, frame);
    if (ret >= 0 && g_picture_receive.fails_now()) {
        av_frame_unref(frame);
        return AVERROR(EIO);
    }
    return ret;
}

extern "C" AVPacket *av_packet_alloc(void) {
    using Fn = AVPacket *(*)(void);
    static const Fn next = next_definition<Fn>("av_packet_alloc");
    if (g_packet_alloc.fails_now())
        return nullptr;
    return next();
}

namespace {

using namespace std::chrono_literals;
using morvel_test::fixture;
using morvel_test::LogCapture;
using morvel_test::utf16;

DecoderContext *open_clip(const std::string &path) { return create_context(utf16(path).c_str(), 0); }

using morvel_test::eventually;

class Clip : public morvel_test::ScopedClip {
public:
    explicit Clip(const std::string &path) : ScopedClip(path) {}

    int ready() const { return ctx->ring.ready.load(); }
    // The oldest frame once there is one; null when none comes.
    const AVFrame *wait_oldest() const {
        if (!eventually([&] { return ready() > 0; }))
            return nullptr;
        return ctx->ring.slots[ctx->ring.read_index];
    }
    // Times of the next n frames in the order stored, each dropped once seen, as a host that
    // shows every frame would see them.
    std::vector<int64_t> take(int n) {
        std::vector<int64_t> times;
        for (int i = 0; i < n; ++i) {
            const AVFrame *frame = wait_oldest();
            if (!frame)
                break;
            times.push_back(frame->pts);
            ring_drop_oldest(ctx->ring);
        }
        return times;
    }
};

// ---- Thread creation -----------------------------------------------------------------------

TEST(ThreadCreationFailure, IsLoggedAndLeavesNoWorkerToJoin) {
    Clip clip(fixture("quad_25fps.webm"));
    ASSERT_NE(clip.ctx, nullptr);
    const int calls_before = g_thread_create_calls.load();
    const int joins_before = g_thread_joins.load();
    {
        LogCapture log;
        g_thread_create.arm(0);
        EXPECT_EQ(start_decode(clip.ctx), 1);
        g_thread_create.disarm();
        // The library's own call reached the replacement, so the failure above was the one it met.
        EXPECT_EQ(g_thread_create_calls.load(), calls_before + 1);
        const std::vector<morvel_test::LogLine> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, AV_LOG_ERROR);
        EXPECT_EQ(lines[0].text, "pthread_create\n");
    }
    EXPECT_NE(clip.ctx->thread.state, WorkerState::kRunning);
    std::this_thread::sleep_for(50ms); // nothing decodes into the ring
    EXPECT_EQ(clip.ready(), 0);

    EXPECT_EQ(stop_decode(clip.ctx), 0);
    EXPECT_EQ(stop_decode(clip.ctx), 0);
    free_context(&clip.ctx);
    EXPECT_EQ(clip.ctx, nullptr);
    EXPECT_EQ(g_thread_joins.load(), joins_before); // the garbage handle was never joined
}

TEST(ThreadCreationFailure, NextStartAfterTheFailureRunsTheWorker) {
    Clip clip(fixture("quad_25fps.webm"));
    ASSERT_NE(clip.ctx, nullptr);
    g_thread_create.arm(0);
    {
        LogCapture log;
        ASSERT_EQ(start_decode(clip.ctx), 1);
    }
    g_thread_create.disarm();

    ASSERT_EQ(start_decode(clip.ctx), 0);
    EXPECT_EQ(clip.ctx->thread.state, WorkerState::kRunning);
    const std::vector<int64_t> times = clip.take(4);
    EXPECT_EQ(times, (std::vector<int64_t>{0, 40, 80, 120}));
    const int joins_before = g_thread_joins.load();
    EXPECT_EQ(stop_decode(clip.ctx), 0);
    EXPECT_EQ(g_thread_joins.load(), joins_before + 1);
    EXPECT_NE(clip.ctx->thread.state, WorkerState::kRunning);
}

// ---- The ring's set-up ---------------------------------------------------------------------

enum class RingStep { kMutex, kCond, kSlot0, kSlot1, kSlot2 };

struct RingStepCase {
    const char *name;
    RingStep step;
};

const RingStepCase kRingSteps[] = {
    {"mutex", RingStep::kMutex}, {"cond", RingStep::kCond},   {"slot 0", RingStep::kSlot0},
    {"slot 1", RingStep::kSlot1}, {"slot 2", RingStep::kSlot2},
};

int slot_of(RingStep step) { return static_cast<int>(step) - static_cast<int>(RingStep::kSlot0); }

// Arms the failure of one step, given how many calls of each kind precede the ring's own.
void arm_ring_step(RingStep step, int mutex_calls_before, int cond_calls_before,
                   int frame_calls_before) {
    switch (step) {
    case RingStep::kMutex:
        g_mutex_init.arm(mutex_calls_before);
        break;
    case RingStep::kCond:
        g_cond_init.arm(cond_calls_before);
        break;
    default:
        g_frame_alloc.arm(frame_calls_before + slot_of(step));
        break;
    }
}

void disarm_ring_steps() {
    g_mutex_init.disarm();
    g_cond_init.disarm();
    g_frame_alloc.disarm();
}

TEST(RingSetupFailure, EachStepStopsTheSetUpAndReleaseUndoesExactlyWhatWasDone) {
    for (const RingStepCase &c : kRingSteps) {
        SCOPED_TRACE(c.name);
        FrameRing ring{};
        g_watched_mutex.store(&ring.mutex);
        g_watched_cond.store(&ring.cond);
        g_watched_mutex_destroys.store(0);
        g_watched_cond_destroys.store(0);

        arm_ring_step(c.step, 0, 0, 0);
        EXPECT_FALSE(ring_setup(ring));
        disarm_ring_steps();

        const bool mutex_done = c.step != RingStep::kMutex;
        const bool cond_done = mutex_done && c.step != RingStep::kCond;
        EXPECT_EQ(ring.mutex_initialised, mutex_done);
        EXPECT_EQ(ring.cond_initialised, cond_done);
        // Slots before the failed one are allocated; the failed one and those after stay null.
        const int failed_slot = cond_done ? slot_of(c.step) : 0;
        for (int i = 0; i < kRingSlots; ++i)
            EXPECT_EQ(ring.slots[i] != nullptr, cond_done && i < failed_slot) << "slot " << i;

        ring_release(ring); // LeakSanitizer checks that the allocated slots went
        EXPECT_EQ(g_watched_mutex_destroys.load(), mutex_done ? 1 : 0);
        EXPECT_EQ(g_watched_cond_destroys.load(), cond_done ? 1 : 0);
        for (AVFrame *slot : ring.slots)
            EXPECT_EQ(slot, nullptr);
    }
    g_watched_mutex.store(nullptr);
    g_watched_cond.store(nullptr);
}

TEST(RingSetupFailure, CreateContextReleasesEverythingAndReturnsNull) {
    const std::string path = fixture("quad_25fps.webm");
    // How many calls of each kind a successful creation makes; the ring's come last, since
    // nothing after the ring's set-up makes such calls. Counted twice: the counts must not vary.
    int counts[2][3] = {};
    for (auto &count : counts) {
        const int mutex0 = g_mutex_init_calls.load(), cond0 = g_cond_init_calls.load(),
                  frame0 = g_frame_alloc_calls.load();
        DecoderContext *ctx = open_clip(path);
        ASSERT_NE(ctx, nullptr);
        count[0] = g_mutex_init_calls.load() - mutex0;
        count[1] = g_cond_init_calls.load() - cond0;
        count[2] = g_frame_alloc_calls.load() - frame0;
        free_context(&ctx);
    }
    ASSERT_EQ(std::vector<int>(counts[0], counts[0] + 3), std::vector<int>(counts[1], counts[1] + 3));
    ASSERT_GE(counts[0][0], 1);
    ASSERT_GE(counts[0][1], 1);
    ASSERT_GE(counts[0][2], kRingSlots);

    for (const RingStepCase &c : kRingSteps) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        arm_ring_step(c.step, counts[0][0] - 1, counts[0][1] - 1, counts[0][2] - kRingSlots);
        DecoderContext *ctx = open_clip(path);
        const bool all_taken = c.step == RingStep::kMutex   ? !g_mutex_init.armed()
                               : c.step == RingStep::kCond ? !g_cond_init.armed()
                                                           : !g_frame_alloc.armed();
        disarm_ring_steps();
        EXPECT_TRUE(all_taken) << "the failure was not reached";
        EXPECT_EQ(ctx, nullptr); // the whole context was released: LeakSanitizer checks
        EXPECT_TRUE(log.texts(AV_LOG_ERROR).empty()) << log.texts(AV_LOG_ERROR).front();
        free_context(&ctx);
    }
}

// ---- The worker's own frame and packet -----------------------------------------------------

enum class WorkerAlloc { kFrame, kPacket, kEverything };

struct WorkerAllocCase {
    const char *name;
    WorkerAlloc what;
};

TEST(WorkerAllocationFailure, WorkerEndsBeforeItsFirstPassAndIsStillJoined) {
    const WorkerAllocCase cases[] = {
        {"frame", WorkerAlloc::kFrame},
        {"packet", WorkerAlloc::kPacket},
        {"every allocation (av_max_alloc)", WorkerAlloc::kEverything},
    };
    for (const WorkerAllocCase &c : cases) {
        SCOPED_TRACE(c.name);
        Clip clip(fixture("quad_25fps.webm"));
        ASSERT_NE(clip.ctx, nullptr);
        // A pending target shows whether a pass ran: the first pass would take it.
        seek_to_position(clip.ctx, 1000000);
        LogCapture log;
        g_watched_arg.store(clip.ctx);
        const int finished_before = g_watched_finished.load();

        switch (c.what) {
        case WorkerAlloc::kFrame:
            g_frame_alloc.arm(0);
            break;
        case WorkerAlloc::kPacket:
            g_packet_alloc.arm(0);
            break;
        case WorkerAlloc::kEverything:
            av_max_alloc(1);
            break;
        }
        ASSERT_EQ(start_decode(clip.ctx), 0);
        // The worker ends by itself, with no stop asked for.
        const bool ended =
            eventually([&] { return g_watched_finished.load() == finished_before + 1; });
        av_max_alloc(INT_MAX);
        g_frame_alloc.disarm();
        g_packet_alloc.disarm();
        g_watched_arg.store(nullptr);
        ASSERT_TRUE(ended);

        EXPECT_EQ(clip.ctx->seek_target.load(), 1000000);
        EXPECT_EQ(clip.ready(), 0);
        for (AVFrame *slot : clip.ctx->ring.slots)
            EXPECT_EQ(slot->buf[0], nullptr);
        EXPECT_TRUE(log.lines().empty()) << log.lines().front().text;
        EXPECT_EQ(clip.ctx->ring.stop_requested.load(), 0);

        const int joins_before = g_thread_joins.load();
        EXPECT_EQ(stop_decode(clip.ctx), 0);
        EXPECT_EQ(g_thread_joins.load(), joins_before + 1);
        EXPECT_NE(clip.ctx->thread.state, WorkerState::kRunning);
        free_context(&clip.ctx);
        EXPECT_EQ(clip.ctx, nullptr);
    }
}

// ---- Decoder paths at chosen moments -------------------------------------------------------

TEST(WorkerAtChosenMoments, SeekWhileTheWorkerWaitsStoresItsPictureThenServesTheSeek) {
    Clip clip(fixture("quad_25fps.webm"));
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    ASSERT_TRUE(eventually([&] { return clip.ready() == kRingSlots; }));
    // One picture takes microseconds: by now the worker holds the fourth and waits for a slot.
    std::this_thread::sleep_for(200ms);

    // Slow drops let the worker refill each freed slot before the next drop: the seek must still
    // drop only the three frames that were there when it was called.
    g_slow_thread.store(pthread_self());
    g_slow_unrefs.store(kRingSlots);
    EXPECT_EQ(seek_to_position(clip.ctx, 1200000), 0);
    g_slow_unrefs.store(0);
    // The emptied ring woke the worker: first the picture it held, from the old position, then
    // the keyframe at 1 s, the latest position at or before 1.2 s, and what follows it.
    EXPECT_EQ(clip.take(4), (std::vector<int64_t>{120, 1000, 1040, 1080}));
    EXPECT_EQ(clip.ctx->seek_target.load(), INT64_MIN);
}

TEST(WorkerAtChosenMoments, FailingRewindPausesFoldsItsLineAndASeekResumes) {
    Clip clip(fixture("quad_25fps.webm"));
    ASSERT_NE(clip.ctx, nullptr);
    LogCapture log;
    g_fail_rewinds.store(true);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    std::vector<int64_t> expected;
    for (int i = 0; i < 50; ++i)
        expected.push_back(40 * i);
    EXPECT_EQ(clip.take(50), expected); // the whole clip, once
    const std::string line = "Failed to Seek, amount=0, error=Input/output error\n";
    const auto rewind_lines = [&] {
        int n = 0;
        for (const std::string &text : log.texts(AV_LOG_ERROR))
            n += text == line || text.find(": " + line) != std::string::npos;
        return n;
    };
    // The line appears as it is, then the worker pauses between tries instead of spinning.
    ASSERT_TRUE(eventually([&] { return rewind_lines() >= 1; }));
    ASSERT_TRUE(eventually([&] { return clip.ctx->ring.producer.load() == kProducerPaused; }));
    EXPECT_EQ(log.texts(AV_LOG_ERROR).front(), line);
    EXPECT_EQ(clip.ready(), 0);
    // Nothing more can come: a fill gives up by itself.
    std::vector<uint8_t> pixels(4 * 16 * 16);
    EXPECT_EQ(fill_pixel_buffer_at_time(clip.ctx, 0, pixels.data(), 16, 16, 64, nullptr), 1);
    // Spinning, the worker tried thousands of rewinds a second; paused and folded, it writes a
    // few lines in that time. The bound is coarse on purpose.
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(rewind_lines(), 12);

    // A served seek changes the course at once, pause or not: the keyframe at 0 is the latest
    // one at or before 40 ms.
    seek_to_position(clip.ctx, 40000);
    EXPECT_EQ(clip.take(3), (std::vector<int64_t>{0, 40, 80}));
    g_fail_rewinds.store(false);
    EXPECT_EQ(stop_decode(clip.ctx), 0);
    for (const std::string &text : log.texts(AV_LOG_ERROR))
        EXPECT_TRUE(text == line || text.rfind("Repeated ", 0) == 0) << text;
}

TEST(WorkerAtChosenMoments, DecodingErrorIsLoggedAndTheNextPacketIsDecoded) {
    Clip clip(fixture("quad_25fps.webm"));
    ASSERT_NE(clip.ctx, nullptr);
    LogCapture log;
    g_picture_receive.arm(5); // the sixth picture, at 200 ms, is lost
    ASSERT_EQ(start_decode(clip.ctx), 0);
    const std::vector<int64_t> times = clip.take(9);
    g_picture_receive.disarm();
    EXPECT_EQ(times, (std::vector<int64_t>{0, 40, 80, 120, 160, 240, 280, 320, 360}));
    EXPECT_EQ(log.texts(AV_LOG_ERROR), std::vector<std::string>{"Error during decoding\n"});
    EXPECT_EQ(clip.ctx->drained.load(), 0);
}

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The payload of the n-th video packet, as the demuxer hands it out.
Bytes packet_payload(const std::string &path, int n) {
    AVFormatContext *fmt = nullptr;
    Bytes payload;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return payload;
    AVPacket *pkt = av_packet_alloc();
    for (int seen = 0; pkt && av_read_frame(fmt, pkt) >= 0; av_packet_unref(pkt)) {
        if (fmt->streams[pkt->stream_index]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        if (seen++ == n) {
            payload.assign(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
            break;
        }
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return payload;
}

TEST(WorkerAtChosenMoments, RefusedPacketAmongGoodOnesIsLoggedAndSkipped) {
    // 25 fps with a keyframe every 10 frames; packet 13 is an inter frame at 520 ms.
    const std::string source = fixture("clusters_25fps.webm");
    constexpr int kBad = 13;
    Bytes file = read_file(source);
    const Bytes payload = packet_payload(source, kBad);
    ASSERT_GE(payload.size(), 3u);
    ASSERT_EQ(payload[0] & 1, 1) << "not an inter frame";
    const auto at = std::search(file.begin(), file.end(), payload.begin(), payload.end());
    ASSERT_NE(at, file.end());
    ASSERT_EQ(std::search(at + 1, file.end(), payload.begin(), payload.end()), file.end())
        << "the payload is not unique in the file";
    // The frame tag's size of the first partition, its top 19 bits, set to far more than the
    // packet holds: the decoder refuses the packet and keeps its state.
    at[0] = static_cast<uint8_t>(at[0] | 0xE0);
    at[1] = 0xFF;
    at[2] = 0xFF;

    const std::filesystem::path doctored =
        std::filesystem::temp_directory_path() /
        ("morvel-refused-packet-" + std::to_string(getpid()) + ".webm");
    {
        std::ofstream out(doctored, std::ios::binary);
        out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    {
        Clip clip(doctored.string());
        ASSERT_NE(clip.ctx, nullptr);
        LogCapture log;
        ASSERT_EQ(start_decode(clip.ctx), 0);
        // Well short of the end: the worker, at most four pictures ahead, meets the packet once.
        const std::vector<int64_t> times = clip.take(30);
        std::vector<int64_t> expected;
        for (int i = 0; i <= 30; ++i)
            if (i != kBad)
                expected.push_back(40 * i);
        EXPECT_EQ(times, expected);
        const std::vector<std::string> errors = log.texts(AV_LOG_ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "Error sending a packet for decoding Invalid data found when "
                             "processing input\n");
        EXPECT_EQ(clip.ctx->drained.load(), 0);
    }
    std::filesystem::remove(doctored);
}

} // namespace
