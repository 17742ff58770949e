// Failures that real clips never cause, injected where the library meets the system and FFmpeg
// (see support/interposers.h): thread creation, the ring's set-up, the steps of opening a clip,
// the worker's own frame and packet, the decoder's end of stream. Also decoder paths that need a
// doctored clip or a worker caught at a chosen moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "clip.h"
#include "decoder/decoder_context.h"
#include "diagnostics/log_sink.h"
#include "host_support/call_watchdog.h"
#include "host_support/file_bytes.h"
#include "host_support/scoped_context.h"
#include "interposers.h"
#include "ring_probe.h"
#include "stalled_target.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace morvel_test;
using morvel_host::ScopedContext;

DecoderContext *open_clip(const std::string &path) {
    return create_context(utf16(path).c_str(), 0);
}

// ---- Thread creation -----------------------------------------------------------------------

TEST(ThreadCreationFailure, IsLoggedAndLeavesNoWorkerToJoin) {
    Clip clip("quad_25fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    const int calls_before = g_thread_create_calls.load();
    {
        LogCapture log;
        g_thread_create.arm(0);
        EXPECT_EQ(start_decode(clip.ctx), 1);
        g_thread_create.disarm();
        // The library's own call reached the replacement, so the failure above was the one it met.
        EXPECT_EQ(g_thread_create_calls.load(), calls_before + 1);
        const std::vector<LogLine> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, AV_LOG_ERROR);
        EXPECT_EQ(lines[0].text, "pthread_create\n");
    }
    EXPECT_NE(clip.ctx->thread.state, WorkerState::kRunning);
    // No producer runs, so a fill gives up at once instead of waiting for one.
    EXPECT_EQ(ring.producer(), kProducerAbsent);
    std::vector<uint8_t> pixels(4 * 64 * 48, 0xA5);
    {
        morvel_host::CallWatchdog watchdog(clip.ctx);
        watchdog.arm(morvel_test::time_bound(10s));
        EXPECT_EQ(fill_pixel_buffer_at_time(clip.ctx, 0, pixels.data(), 64, 48, 4 * 64, nullptr),
                  1);
        watchdog.disarm();
        EXPECT_FALSE(watchdog.fired()) << "the fill waited for a worker that never started";
    }
    EXPECT_EQ(ring.ready(), 0);
    const int joins_before = g_thread_joins.load(); // the watchdog's own thread was joined

    EXPECT_EQ(stop_decode(clip.ctx), 0);
    EXPECT_EQ(stop_decode(clip.ctx), 0);
    free_context(&clip.ctx);
    EXPECT_EQ(clip.ctx, nullptr);
    // The one join is of the clip file's own thread (clip input); the garbage handle was never
    // joined (the replacement of pthread_join aborts on it).
    EXPECT_EQ(g_thread_joins.load(), joins_before + 1);
}

TEST(ThreadCreationFailure, NextStartAfterTheFailureRunsTheWorker) {
    Clip clip("quad_25fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    g_thread_create.arm(0);
    {
        LogCapture log;
        ASSERT_EQ(start_decode(clip.ctx), 1);
    }
    g_thread_create.disarm();

    ASSERT_EQ(start_decode(clip.ctx), 0);
    EXPECT_EQ(clip.ctx->thread.state, WorkerState::kRunning);
    const std::vector<int64_t> times = ring.take(4);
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
    {"mutex", RingStep::kMutex},  {"cond", RingStep::kCond},    {"slot 0", RingStep::kSlot0},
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
    ASSERT_EQ(std::vector<int>(counts[0], counts[0] + 3),
              std::vector<int>(counts[1], counts[1] + 3));
    ASSERT_GE(counts[0][0], 1);
    ASSERT_GE(counts[0][1], 1);
    ASSERT_GE(counts[0][2], kRingSlots);

    for (const RingStepCase &c : kRingSteps) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        arm_ring_step(c.step, counts[0][0] - 1, counts[0][1] - 1, counts[0][2] - kRingSlots);
        DecoderContext *ctx = open_clip(path);
        const bool all_taken = c.step == RingStep::kMutex  ? !g_mutex_init.armed()
                               : c.step == RingStep::kCond ? !g_cond_init.armed()
                                                           : !g_frame_alloc.armed();
        disarm_ring_steps();
        EXPECT_TRUE(all_taken) << "the failure was not reached";
        EXPECT_EQ(ctx, nullptr); // the whole context was released: LeakSanitizer checks
        EXPECT_TRUE(log.texts(AV_LOG_ERROR).empty()) << log.texts(AV_LOG_ERROR).front();
        free_context(&ctx);
    }
}

// ---- The steps of opening a clip ----------------------------------------------------------

struct OpenStepCase {
    const char *step;
    FailAfter &failure;
    const char *line;
};

TEST(OpenStepFailure, EachStepLogsItsLineAndReleasesEverything) {
    const OpenStepCase cases[] = {
        {"avformat_find_stream_info", g_find_stream_info, "Failed to find stream info\n"},
        {"avcodec_find_decoder_by_name", g_find_decoder, "libvpx codec not found\n"},
        {"avcodec_alloc_context3", g_alloc_codec_context,
         "Could not allocate video codec context\n"},
        {"avcodec_parameters_to_context", g_parameters_to_context,
         "Failed to copy codec parameter\n"},
    };
    for (const OpenStepCase &c : cases) {
        SCOPED_TRACE(c.step);
        LogCapture log;
        c.failure.arm(0);
        DecoderContext *ctx = open_clip(fixture("quad_25fps.webm"));
        const bool reached = !c.failure.armed();
        c.failure.disarm();
        EXPECT_TRUE(reached) << "the library made no such call";
        EXPECT_EQ(ctx, nullptr); // all that was opened is released: LeakSanitizer checks
        EXPECT_EQ(log.texts(AV_LOG_ERROR), std::vector<std::string>{c.line});
        free_context(&ctx);
    }
    // The same clip opens once nothing fails.
    ScopedContext clip(fixture("quad_25fps.webm"));
    EXPECT_NE(clip.ctx, nullptr);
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
        Clip clip("quad_25fps.webm");
        RingProbe ring(clip.ctx);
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

        EXPECT_EQ(ring.seek_target(), 1000000);
        EXPECT_EQ(ring.ready(), 0);
        for (int i = 0; i < kRingSlots; ++i)
            EXPECT_EQ(ring.slot(i)->buf[0], nullptr);
        EXPECT_TRUE(log.lines().empty()) << log.lines().front().text;
        EXPECT_EQ(ring.stop_requested(), false);

        const int joins_before = g_thread_joins.load();
        EXPECT_EQ(stop_decode(clip.ctx), 0);
        EXPECT_EQ(g_thread_joins.load(), joins_before + 1);
        EXPECT_NE(clip.ctx->thread.state, WorkerState::kRunning);
        free_context(&clip.ctx);
        EXPECT_EQ(clip.ctx, nullptr);
    }
}

// ---- Decoder paths at chosen moments -------------------------------------------------------

// Starts decoding and returns once the worker waits on the full ring. It waits on cond only when
// every slot is filled, holding the next picture, the fourth; the host does not wait here. The
// host's next lock of the mutex follows the worker into the wait.
bool start_until_the_worker_waits(Clip &clip) {
    g_cond_waits.store(0);
    g_waited_cond.store(RingProbe(clip.ctx).cond());
    const bool started = start_decode(clip.ctx) == 0;
    const bool waiting = started && eventually([&] { return g_cond_waits.load() > 0; });
    g_waited_cond.store(nullptr);
    return waiting;
}

TEST(WorkerAtChosenMoments, SeekWhileTheWorkerWaitsStoresItsPictureThenServesTheSeek) {
    Clip clip("quad_25fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_TRUE(start_until_the_worker_waits(clip));
    ASSERT_EQ(ring.ready(), kRingSlots);

    // Slow drops let the worker refill each freed slot before the next drop: the seek must still
    // drop only the three frames that were there when it was called.
    g_slow_thread.store(pthread_self());
    g_slow_unrefs.store(kRingSlots);
    EXPECT_EQ(seek_to_position(clip.ctx, 1200000), 0);
    g_slow_unrefs.store(0);
    // The emptied ring woke the worker: first the picture it held, stamped with the old
    // generation, then the keyframe at 1 s, the latest position at or before 1.2 s, and what
    // follows it, stamped with the new one.
    using Taken = RingProbe::Taken;
    EXPECT_EQ(ring.take_stamped(4),
              (std::vector<Taken>{{120, false}, {1000, true}, {1040, true}, {1080, true}}));
    EXPECT_EQ(ring.seek_target(), INT64_MIN);
}

// A seek to INT64_MIN after a seek the waiting worker has not taken yet cancels it: the worker
// goes on from where it stood, and no generation is raised for it.
TEST(WorkerAtChosenMoments, SeekToNoneWhileTheWorkerWaitsCancelsThePendingSeek) {
    Clip clip("quad_25fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_TRUE(start_until_the_worker_waits(clip));
    // Woken by the first seek's drops, the worker stores the picture it held and is then held
    // before its next receive, short of the top of its loop: both seeks come before it looks.
    g_hold_receives.store(true);
    EXPECT_EQ(seek_to_position(clip.ctx, 1200000), 0);
    EXPECT_EQ(seek_to_position(clip.ctx, INT64_MIN), 0);
    g_hold_receives.store(false);
    EXPECT_EQ(ring.seek_target(), INT64_MIN);
    EXPECT_EQ(ring.generation(), 1u);
    // The picture it held, from before both seeks, unless the second seek came after it was
    // stored and dropped it too; then the clip's next frames under the generation the host asked
    // for last.
    using Taken = RingProbe::Taken;
    std::vector<Taken> taken = ring.take_stamped(3);
    if (!taken.empty() && taken.front() == Taken{120, false})
        taken.erase(taken.begin());
    taken.resize(2, Taken{-1, false});
    EXPECT_EQ(taken, (std::vector<Taken>{{160, true}, {200, true}}));
}

// The host shows frame k, the ring holds k..k+2 and the worker holds k+3 while it waits for room;
// the host seeks to k+2 and asks for it. The frame the worker held may lie in that request's
// window too, but it is from before the seek: the frame decoded at k+2 is the one shown.
TEST(WorkerAtChosenMoments, FillRightAfterASeekShowsTheFrameSought) {
    struct Case {
        const char *clip;
        int k;
        int64_t period_us;
    };
    const Case cases[] = {
        {"quad_25fps.webm", 0, 40000},
        {"quad_25fps.webm", 30, 40000},
        {"motion_30fps.webm", 0, 33333},
        {"motion_30fps.webm", 11, 33333},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " k=" + std::to_string(c.k));
        Clip clip(c.clip);
        RingProbe ring(clip.ctx);
        ASSERT_NE(clip.ctx, nullptr);
        std::vector<uint8_t> pixels(4 * 64 * 48);
        const auto fill = [&](int64_t time_us) {
            int64_t pts = INT64_MIN;
            morvel_host::CallWatchdog watchdog(clip.ctx);
            watchdog.arm(morvel_test::time_bound(10s));
            const int status =
                fill_pixel_buffer_at_time(clip.ctx, time_us, pixels.data(), 64, 48, 4 * 64, &pts);
            watchdog.disarm();
            return status == 0 ? pts : INT64_MIN;
        };
        const int received_before = g_pictures_received.load();
        ASSERT_EQ(start_decode(clip.ctx), 0);
        const int64_t shown = fill(c.k * c.period_us);
        ASSERT_NE(shown, INT64_MIN);
        EXPECT_LE(std::llabs(shown - c.k * c.period_us), 1000);
        // Frames 0..k+3 decoded, k..k+2 in the ring: the worker holds k+3 and waits for room.
        ASSERT_TRUE(eventually([&] {
            return ring.ready() == kRingSlots &&
                   g_pictures_received.load() - received_before == c.k + 4;
        }));
        const int64_t sought =
            ring.slot((ring.read_index() + 2) % kRingSlots)->pts * 1000; // WebM: ms
        EXPECT_EQ(seek_to_position(clip.ctx, sought), 0);
        EXPECT_EQ(fill(sought), sought);
        EXPECT_EQ(stop_decode(clip.ctx), 0);
    }
}

TEST(WorkerAtChosenMoments, FailingRewindPausesFoldsItsLineAndASeekResumes) {
    Clip clip("quad_25fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    LogCapture log;
    g_fail_rewinds.store(true);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    std::vector<int64_t> expected;
    for (int i = 0; i < 50; ++i)
        expected.push_back(40 * i);
    EXPECT_EQ(ring.take(50), expected); // the whole clip, once
    const std::string line = "Failed to Seek, amount=0, error=Input/output error\n";
    const auto rewind_lines = [&] {
        int n = 0;
        for (const std::string &text : log.texts(AV_LOG_ERROR))
            n += text == line || text.find(": " + line) != std::string::npos;
        return n;
    };
    // The line appears as it is, then the worker pauses between tries instead of spinning.
    ASSERT_TRUE(eventually([&] { return rewind_lines() >= 1; }));
    ASSERT_TRUE(eventually([&] { return ring.producer_paused(); }));
    EXPECT_EQ(log.texts(AV_LOG_ERROR).front(), line);
    EXPECT_EQ(ring.ready(), 0);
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
    EXPECT_EQ(ring.take(3), (std::vector<int64_t>{0, 40, 80}));
    g_fail_rewinds.store(false);
    EXPECT_EQ(stop_decode(clip.ctx), 0);
    for (const std::string &text : log.texts(AV_LOG_ERROR))
        EXPECT_TRUE(text == line || text.rfind("Repeated ", 0) == 0) << text;
}

// Beside the worker's own failed rewinds, each refused seek of the host is a line with its target,
// a second one too: held back within its second, it goes out when that second is over, although
// the worker then only waits for room in the ring.
TEST(WorkerAtChosenMoments, RefusedSeeksOfTheHostAreLoggedWithTheirTargetsBeforeAnyStop) {
    Clip clip("quad_25fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    LogCapture log;
    g_fail_rewinds.store(true);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    ring.take(50);
    const std::string rewind = "Failed to Seek, amount=0, error=Input/output error\n";
    ASSERT_TRUE(eventually([&] { return log.contains(rewind); }));
    g_fail_seeks.store(true);
    const auto refused = [&](int64_t target) {
        return "Failed to Seek, amount=" + std::to_string(target) + ", error=Input/output error\n";
    };
    seek_to_position(clip.ctx, 400000);
    const bool first = eventually([&] { return log.contains(refused(400000)); });
    seek_to_position(clip.ctx, 800000);
    const bool second = eventually([&] { return log.contains(refused(800000)); });
    g_fail_seeks.store(false);
    g_fail_rewinds.store(false);
    EXPECT_EQ(stop_decode(clip.ctx), 0);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second) << "the second refused seek waited for the stop";
    for (const std::string &text : log.texts(AV_LOG_ERROR))
        EXPECT_TRUE(text == rewind || text == refused(400000) || text == refused(800000) ||
                    text.rfind("Repeated ", 0) == 0)
            << text;
}

// The worker's line meets a log pipe nobody reads: the stop that joins the worker still returns.
TEST(WorkerAtChosenMoments, StopReturnsWhileTheWorkerLogsIntoAPipeNobodyReads) {
    StalledTarget target(StalledTarget::kPipe);
    ASSERT_TRUE(target.ok());
    target.fill();
    Clip clip("quad_25fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(set_hd_file_log(target.write_end()), 0);
    LogCapture log;
    g_fail_rewinds.store(true);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    ring.take(50);
    // The callback has the line before the file is written.
    const bool logged = eventually(
        [&] { return log.contains("Failed to Seek, amount=0, error=Input/output error\n"); });
    const bool returned = returns_within(
        10s, [&] { stop_decode(clip.ctx); }, [&] { target.drain(); });
    g_fail_rewinds.store(false);
    set_hd_file_log(0);
    EXPECT_TRUE(logged);
    EXPECT_TRUE(returned) << "stop_decode waited for a worker stuck in its log line";
}

// Another writer of the same pipe takes the room that the library found, before the library's
// write: a blocking write would then wait for the reader, however long it stalls.
TEST(LogFileRival, RoomTakenBetweenWaitAndWriteNeverKeepsTheCaller) {
    StalledTarget target(StalledTarget::kPipe);
    ASSERT_TRUE(target.ok());
    struct stat st {};
    ASSERT_EQ(fstat(target.write_end(), &st), 0);
    ASSERT_EQ(set_hd_file_log(target.write_end()), 0);
    g_rival_pipe_inode.store(st.st_ino);
    // The pipe has room: every wait for it finds some, and the rival fills it at once.
    const bool returned = returns_within(
        10s, [] { av_logf(nullptr, AV_LOG_ERROR, "a line after the rival's\n"); },
        [&] {
            g_rival_pipe_inode.store(0);
            target.drain();
        });
    g_rival_pipe_inode.store(0);
    set_hd_file_log(0);
    target.drain();
    EXPECT_TRUE(returned) << "the line waited in write for room another writer had taken";
}

TEST(WorkerAtChosenMoments, DecodingErrorIsLoggedAndTheNextPacketIsDecoded) {
    Clip clip("quad_25fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    LogCapture log;
    g_picture_receive.arm(5); // the sixth picture, at 200 ms, is lost
    ASSERT_EQ(start_decode(clip.ctx), 0);
    const std::vector<int64_t> times = ring.take(9);
    g_picture_receive.disarm();
    EXPECT_EQ(times, (std::vector<int64_t>{0, 40, 80, 120, 160, 240, 280, 320, 360}));
    EXPECT_EQ(log.texts(AV_LOG_ERROR), std::vector<std::string>{"Error during decoding\n"});
    EXPECT_FALSE(ring.drained());
}

// The decoder's end of stream is never reached on its own (no packet asks the decoder to drain),
// so it is reported here in its place: the worker marks the clip drained, and a fill returns 1
// at once although the worker runs.
TEST(WorkerAtChosenMoments, DecoderAtItsEndMakesTheFillReturnOne) {
    Clip clip("quad_25fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    LogCapture log;
    g_decoder_at_end.store(true); // the worker rests in its next read after the report
    const int received_before = g_pictures_received.load();
    ASSERT_EQ(start_decode(clip.ctx), 0);
    const bool drained = eventually([&] { return ring.drained(); });
    std::vector<uint8_t> pixels(4 * 64 * 48, 0xA5);
    int32_t result = -1;
    {
        morvel_host::CallWatchdog watchdog(clip.ctx);
        watchdog.arm(morvel_test::time_bound(10s));
        result = fill_pixel_buffer_at_time(clip.ctx, 0, pixels.data(), 64, 48, 4 * 64, nullptr);
        watchdog.disarm();
        EXPECT_FALSE(watchdog.fired()) << "the fill waited for a frame instead";
    }
    const bool paused = ring.producer_paused();
    // Read while the worker still rests: once released, it stores pictures until the stop.
    const int ready = ring.ready();
    g_decoder_at_end.store(false);
    EXPECT_EQ(stop_decode(clip.ctx), 0);
    ASSERT_TRUE(drained);
    EXPECT_FALSE(paused); // so the end of stream, not a pause, ended the fill
    EXPECT_EQ(result, 1);
    EXPECT_EQ(pixels, std::vector<uint8_t>(pixels.size(), 0xA5));
    EXPECT_GT(g_pictures_received.load(), received_before); // the decoder did decode
    EXPECT_EQ(ready, 0);
    EXPECT_TRUE(log.texts(AV_LOG_ERROR).empty()) << log.texts(AV_LOG_ERROR).front();
}

// A slot without its frame object cannot take a picture: each one meant for it is dropped, and
// nothing is counted as stored.
TEST(WorkerAtChosenMoments, SlotWithoutAFrameObjectDropsThePicturesMeantForIt) {
    Clip clip("quad_25fps.webm");
    RingProbe ring(clip.ctx);
    ASSERT_NE(clip.ctx, nullptr);
    LogCapture log;
    ASSERT_EQ(ring.write_index(), 0);
    AVFrame *const kept = ring.detach_slot(0);
    const int received_before = g_pictures_received.load();
    ASSERT_EQ(start_decode(clip.ctx), 0);
    // A whole pass of the clip's 50 pictures, each of them meant for slot 0; with none stored, the
    // worker then rests (worker-rest).
    const bool rested = eventually([&] { return ring.producer_resting(); });
    const bool decoded = g_pictures_received.load() >= received_before + 50;
    const int ready = ring.ready();
    EXPECT_EQ(stop_decode(clip.ctx), 0);
    ring.attach_slot(0, kept); // freed with the context
    ASSERT_TRUE(rested);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(ring.write_index(), 0);
    for (int i = 1; i < kRingSlots; ++i)
        EXPECT_EQ(ring.slot(i)->buf[0], nullptr) << "slot " << i;
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().text;
}

using Bytes = std::vector<uint8_t>;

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
    Bytes file;
    ASSERT_TRUE(morvel_host::read_file(source, file));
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
    ASSERT_TRUE(morvel_host::write_file(doctored.string(), file));
    {
        Clip clip(doctored);
        RingProbe ring(clip.ctx);
        ASSERT_NE(clip.ctx, nullptr);
        LogCapture log;
        ASSERT_EQ(start_decode(clip.ctx), 0);
        // Well short of the end: the worker, at most four pictures ahead, meets the packet once.
        const std::vector<int64_t> times = ring.take(30);
        std::vector<int64_t> expected;
        for (int i = 0; i <= 30; ++i)
            if (i != kBad)
                expected.push_back(40 * i);
        EXPECT_EQ(times, expected);
        const std::vector<std::string> errors = log.texts(AV_LOG_ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "Error sending a packet for decoding Invalid data found when "
                             "processing input\n");
        EXPECT_FALSE(ring.drained());
    }
    std::filesystem::remove(doctored);
}

} // namespace
