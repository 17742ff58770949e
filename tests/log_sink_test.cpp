// The log sink: rendering, both routes (the av_log callback and the log-file descriptor), threads.
#include "diagnostics/log_sink.h"

#include "host_support/log_pipe.h"
#include "log_rule.h"
#include "morvel.h"
#include "stalled_target.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace std::chrono_literals;
using morvel_test::log_rule_broken;
using morvel_test::LogCapture;
using morvel_test::returns_within;
using morvel_test::StalledTarget;

// A log pipe set as the sink's descriptor, through the sink's own call, until it finishes.
class SinkPipe : public morvel_host::LogPipe {
public:
    SinkPipe() { EXPECT_EQ(av_set_hd_file_log(write_end()), 0); }
};

struct RenderCase {
    const char *name;
    std::function<int()> log; // one av_logf call
    std::string expected;
};

const std::string kLongText(3000, 'x'); // beyond the stack buffer, within LogCapture's 4096

const std::vector<RenderCase> &render_cases() {
    static const std::vector<RenderCase> table = {
        {"int64_min", [] { return av_logf(nullptr, AV_LOG_ERROR, "v=%I64d\n", INT64_MIN); },
         "v=-9223372036854775808\n"},
        {"int64_max", [] { return av_logf(nullptr, AV_LOG_ERROR, "v=%I64d\n", INT64_MAX); },
         "v=9223372036854775807\n"},
        {"mixed",
         [] {
             return av_logf(nullptr, AV_LOG_ERROR, "%s %d %I64d %03d\n", "ab", -5, INT64_MAX, 7);
         },
         "ab -5 9223372036854775807 007\n"},
        {"seek_line",
         [] {
             return av_logf(nullptr, AV_LOG_ERROR, "Failed to Seek, amount=%I64d, error=%s\n",
                            int64_t{0}, "End of file");
         },
         "Failed to Seek, amount=0, error=End of file\n"},
        {"two_int64_around_an_int",
         [] {
             return av_logf(nullptr, AV_LOG_ERROR, "%I64d|%d|%I64d\n", int64_t{-1}, 2,
                            int64_t{1} << 40);
         },
         "-1|2|1099511627776\n"},
        {"escaped_percent_is_not_a_conversion",
         [] { return av_logf(nullptr, AV_LOG_ERROR, "100%%I64d %d\n", 3); }, "100%I64d 3\n"},
        {"percent_in_an_argument_is_text",
         [] {
             return av_logf(nullptr, AV_LOG_ERROR, "Failed to open %s\n",
                            "/clips/100% %s %n %I64d.webm");
         },
         "Failed to open /clips/100% %s %n %I64d.webm\n"},
        {"long_line_arrives_whole",
         [] { return av_logf(nullptr, AV_LOG_ERROR, "%s\n", kLongText.c_str()); },
         kLongText + "\n"},
        {"stopwatch_line",
         [] { return av_logf(nullptr, AV_LOG_INFO, "%s:%d.%03dms\n", "decode", 12, 345); },
         "decode:12.345ms\n"},
    };
    return table;
}

void PrintTo(const RenderCase &c, std::ostream *os) { *os << c.name; }

class LogSinkRender : public ::testing::TestWithParam<RenderCase> {};

TEST_P(LogSinkRender, ReachesTheCallbackAndTheFileAlike) {
    MORVEL_SKIP_WHERE_FFMPEG_INSIDE();
    const RenderCase &c = GetParam();
    LogCapture capture;
    SinkPipe pipe;
    EXPECT_EQ(c.log(), static_cast<int>(c.expected.size()));
    EXPECT_EQ(pipe.finish(), c.expected);
    const std::vector<morvel_test::LogLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, LogSinkRender, ::testing::ValuesIn(render_cases()),
                         [](const ::testing::TestParamInfo<RenderCase> &param) {
                             return std::string(param.param.name);
                         });

TEST(LogSink, KeepsTheLevel) {
    MORVEL_SKIP_WHERE_FFMPEG_INSIDE();
    LogCapture capture;
    av_logf(nullptr, AV_LOG_ERROR, "error line\n");
    av_logf(nullptr, AV_LOG_INFO, "info line\n");
    EXPECT_EQ(capture.texts(AV_LOG_ERROR), std::vector<std::string>{"error line\n"});
    EXPECT_EQ(capture.texts(AV_LOG_INFO), std::vector<std::string>{"info line\n"});
}

// Whole, or cut and marked, or dropped and counted, however fast the reader takes it; the next
// line, logged once the pipe is empty, arrives and starts clean. (The short-write cases of
// log_target_test show each outcome.)
TEST(LogSink, VeryLongLineReachesTheFileWholeOrMarked) {
    const std::string text(200000, 'y'); // several times the pipe's buffer
    const std::string line = "<" + text + ">\n";
    StalledTarget target(StalledTarget::kPipe); // read here, as fast as this thread gets to it
    ASSERT_TRUE(target.ok());
    ASSERT_EQ(av_set_hd_file_log(target.write_end()), 0);
    std::atomic<bool> logged{false};
    std::thread logger([&] {
        EXPECT_EQ(av_logf(nullptr, AV_LOG_DEBUG, "<%s>\n", text.c_str()),
                  static_cast<int>(line.size()));
        logged.store(true);
    });
    std::string got;
    while (!logged.load())
        got += target.drain();
    logger.join();
    got += target.drain();
    av_logf(nullptr, AV_LOG_DEBUG, "after\n");
    got += target.drain_until("after\n", 10s);
    av_set_hd_file_log(0);
    EXPECT_EQ(log_rule_broken(got, {line, "after\n"}), "");
}

TEST(LogSink, LogsWithoutAFile) {
    MORVEL_SKIP_WHERE_FFMPEG_INSIDE();
    LogCapture capture;
    ASSERT_EQ(av_set_hd_file_log(0), 0);
    av_logf(nullptr, AV_LOG_ERROR, "only the callback\n");
    EXPECT_TRUE(capture.contains("only the callback\n"));
}

TEST(LogSink, LinesFromManyThreadsArriveWholeAndUnmixed) {
    MORVEL_SKIP_WHERE_FFMPEG_INSIDE();
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    const std::string padding(150, '.'); // long enough that mixed writes would show
    LogCapture capture;
    SinkPipe pipe;
    // Room for every line at once, so that no line waits for the reader: a reader descheduled on a
    // loaded machine would otherwise have lines dropped (and counted), which is not what this
    // test is about.
    const int room = fcntl(pipe.write_end(), F_SETPIPE_SZ, 1 << 20);
    ASSERT_GE(room, kThreads * kLines * static_cast<int>(padding.size() + 32)) << strerror(errno);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &padding] {
            for (int i = 0; i < kLines; ++i)
                av_logf(nullptr, AV_LOG_ERROR, "thread %d line %I64d %s end\n", t, int64_t{i},
                        padding.c_str());
        });
    for (std::thread &thread : threads)
        thread.join();
    const std::string text = pipe.finish();

    std::set<std::pair<int, int>> seen;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated tail";
        const std::string line = text.substr(start, end - start + 1);
        int t = -1, i = -1;
        char rest[256] = {};
        ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d %255s", &t, &i, rest), 3) << line;
        ASSERT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                            padding + " end\n");
        EXPECT_TRUE(seen.insert({t, i}).second) << "twice: " << line;
        start = end + 1;
    }
    EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
    EXPECT_EQ(capture.lines().size(), size_t{kThreads * kLines});
}

TEST(LogSink, DescriptorMayChangeWhileThreadsLog) {
    SinkPipe pipe;
    int other[2];
    ASSERT_EQ(::pipe(other), 0);
    // Neither end blocks: a full pipe makes the sink drop lines instead of stalling the writers.
    ASSERT_EQ(fcntl(other[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(other[1], F_SETFL, O_NONBLOCK), 0);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&done] {
            while (!done.load())
                av_logf(nullptr, AV_LOG_DEBUG, "steady line\n");
        });
    char drain[4096];
    for (int i = 0; i < 200; ++i) {
        av_set_hd_file_log(i % 2 ? other[1] : 0);
        while (read(other[0], drain, sizeof drain) > 0) {
        }
    }
    done.store(true);
    for (std::thread &thread : threads)
        thread.join();
    av_set_hd_file_log(0);
    close(other[0]);
    close(other[1]);
    // Whatever reached the first pipe before the switching began is whole lines.
    const std::string text = pipe.finish();
    for (size_t at = 0; at < text.size(); at += 12)
        ASSERT_EQ(text.substr(at, 12), "steady line\n");
}

TEST(LogSink, GoneReaderDoesNotEndTheProcess) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    ASSERT_EQ(av_set_hd_file_log(fds[1]), 0);
    // Without care the write raises SIGPIPE, whose default action ends the process.
    EXPECT_EQ(av_logf(nullptr, AV_LOG_DEBUG, "nobody reads this\n"), 18);
    EXPECT_EQ(av_logf(nullptr, AV_LOG_DEBUG, "nor this\n"), 9);
    av_set_hd_file_log(0);
    close(fds[1]);
}

TEST(LogSink, KeepsErrno) {
    errno = ENOENT;
    av_logf(nullptr, AV_LOG_DEBUG, "a line\n");
    EXPECT_EQ(errno, ENOENT);
}

TEST(LogSetFile, AcceptsWritableDescriptorsOnly) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int read_write = open("/dev/null", O_RDWR);
    const int path_only = open("/dev/null", O_PATH);
    int closed[2];
    ASSERT_EQ(pipe(closed), 0);
    close(closed[0]);
    close(closed[1]);
    ASSERT_GE(read_write, 0);
    ASSERT_GE(path_only, 0);

    EXPECT_EQ(av_set_hd_file_log(0), 0);
    EXPECT_EQ(av_set_hd_file_log(fds[1]), 0) << "write end of a pipe";
    EXPECT_EQ(av_set_hd_file_log(read_write), 0) << "opened for reading and writing";
    EXPECT_EQ(av_set_hd_file_log(fds[0]), -1) << "read end of a pipe";
    EXPECT_EQ(av_set_hd_file_log(path_only), -1) << "O_PATH";
    EXPECT_EQ(av_set_hd_file_log(closed[1]), -1) << "closed descriptor";
    EXPECT_EQ(av_set_hd_file_log(-5), -1);
    EXPECT_EQ(av_set_hd_file_log(INT32_MIN), -1);
    EXPECT_EQ(av_set_hd_file_log(INT32_MAX), -1);
    av_set_hd_file_log(0);
    close(fds[0]);
    close(fds[1]);
    close(read_write);
    close(path_only);
}

// The host closed its log pipe without turning the log file off, and the number came back as the
// read end of another pipe: a reopen of the number would write the lines into the host's input.
TEST(LogSetFile, NumberReusedReadOnlyGetsNoLineAndTheFileGoesOff) {
    MORVEL_SKIP_WHERE_FFMPEG_INSIDE();
    int old_pipe[2], reused[2];
    ASSERT_EQ(pipe(old_pipe), 0);
    ASSERT_EQ(pipe(reused), 0);
    ASSERT_EQ(fcntl(reused[0], F_SETFL, O_NONBLOCK), 0);
    const int number = old_pipe[1];
    ASSERT_EQ(av_set_hd_file_log(number), 0);
    close(old_pipe[1]);
    ASSERT_EQ(dup2(reused[0], number), number);
    LogCapture capture;
    av_logf(nullptr, AV_LOG_ERROR, "Failed to open %s\n", "/nonexistent.webm");
    av_logf(nullptr, AV_LOG_ERROR, "a second line\n");
    // The same number writable again (the host's next log file, say) gets nothing either.
    ASSERT_EQ(dup2(reused[1], number), number);
    av_logf(nullptr, AV_LOG_ERROR, "a third line\n");
    char buf[256];
    EXPECT_EQ(read(reused[0], buf, sizeof buf), -1) << "the host read a line of the library's";
    EXPECT_EQ(errno, EAGAIN);
    const std::string off = "Log file descriptor " + std::to_string(number) +
                            " is not open for writing now; the log file is off\n";
    EXPECT_EQ(capture.texts(AV_LOG_ERROR),
              (std::vector<std::string>{"Failed to open /nonexistent.webm\n", off,
                                        "a second line\n", "a third line\n"}));
    av_set_hd_file_log(0);
    close(number);
    close(old_pipe[0]);
    close(reused[0]);
    close(reused[1]);
}

TEST(LogSetFile, RefusedValueTurnsTheFileOff) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    char buf[64];

    ASSERT_EQ(av_set_hd_file_log(fds[1]), 0);
    av_logf(nullptr, AV_LOG_DEBUG, "on\n");
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 3);

    EXPECT_EQ(av_set_hd_file_log(fds[0]), -1);
    av_logf(nullptr, AV_LOG_DEBUG, "off after a refusal\n");
    EXPECT_EQ(read(fds[0], buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);

    ASSERT_EQ(av_set_hd_file_log(fds[1]), 0);
    ASSERT_EQ(av_set_hd_file_log(0), 0);
    av_logf(nullptr, AV_LOG_DEBUG, "off after zero\n");
    EXPECT_EQ(read(fds[0], buf, sizeof buf), -1);
    close(fds[0]);
    close(fds[1]);
}

// ---- Targets nobody reads -----------------------------------------------------------------

struct StalledCase {
    const char *name;
    StalledTarget::Kind kind;
};

void PrintTo(const StalledCase &c, std::ostream *os) { *os << c.name; }

class LogSinkStalled : public ::testing::TestWithParam<StalledCase> {};

// The lines that arrive are the first ones, in order, whole or (a terminal) the last of them cut
// and marked; the notice counts every other one; the next line follows it. A pty master has no
// description of the library's own: its lines go to the library's own thread, whose queue takes
// about 64 KiB of them, and it writes them once the reader is back.
TEST_P(LogSinkStalled, FullTargetNeverKeepsTheCallerAndItsDropsAreCounted) {
    StalledTarget target(GetParam().kind);
    ASSERT_TRUE(target.ok());
    target.fill();
    ASSERT_EQ(av_set_hd_file_log(target.write_end()), 0);
    constexpr int kLines = 1000; // 100 KB: beyond the queue too
    const std::string padding(90, '.');
    std::vector<std::string> logged;
    for (int i = 0; i < kLines; ++i)
        logged.push_back("lost " + std::to_string(i) + " " + padding + "\n");
    const bool returned = returns_within(
        10s,
        [&] {
            for (int i = 0; i < kLines; ++i)
                av_logf(nullptr, AV_LOG_DEBUG, "lost %d %s\n", i, padding.c_str());
        },
        [&] { target.drain(); });
    ASSERT_TRUE(returned) << "a logging call waited for the target to be read";

    std::string text = target.drain();
    av_logf(nullptr, AV_LOG_DEBUG, "through\n");
    logged.push_back("through\n");
    text += target.drain_until("through\n", 10s);
    av_set_hd_file_log(0);

    EXPECT_NE(text.find("Dropped "), std::string::npos) << "nothing was dropped: not full?";
    EXPECT_EQ(log_rule_broken(text, logged), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, LogSinkStalled,
                         ::testing::Values(StalledCase{"pipe", StalledTarget::kPipe},
                                           StalledCase{"socket", StalledTarget::kSocket},
                                           StalledCase{"terminal", StalledTarget::kTerminal},
                                           StalledCase{"pty_master",
                                                       StalledTarget::kTerminalMaster}),
                         [](const ::testing::TestParamInfo<StalledCase> &param) {
                             return std::string(param.param.name);
                         });

class LogSinkTerminal : public ::testing::TestWithParam<StalledCase> {};

// A terminal that is read gets every line whole: the slave through the library's own description,
// the master (opened again by name, it would be a new pty) as it is, by the library's own thread.
// The lines fit in what a pty holds, so they all arrive however late the reader is.
TEST_P(LogSinkTerminal, ThatIsReadGetsEveryLine) {
    StalledTarget terminal(GetParam().kind);
    ASSERT_TRUE(terminal.ok());
    ASSERT_EQ(av_set_hd_file_log(terminal.write_end()), 0);
    constexpr int kLines = 2000;
    std::string expected;
    for (int i = 0; i < kLines; ++i)
        expected += "terminal line " + std::to_string(i) + "\n";
    std::string text;
    std::thread reader([&] { text = terminal.drain_until("terminal line 1999\n", 10s); });
    for (int i = 0; i < kLines; ++i)
        av_logf(nullptr, AV_LOG_DEBUG, "terminal line %d\n", i);
    reader.join();
    av_set_hd_file_log(0);
    EXPECT_EQ(text, expected);
}

INSTANTIATE_TEST_SUITE_P(Ends, LogSinkTerminal,
                         ::testing::Values(StalledCase{"slave", StalledTarget::kTerminal},
                                           StalledCase{"pty_master",
                                                       StalledTarget::kTerminalMaster}),
                         [](const ::testing::TestParamInfo<StalledCase> &param) {
                             return std::string(param.param.name);
                         });

// The change of target waits for a line being written, and no longer: a stalled write does not
// keep it.
TEST(LogSinkStalledPipe, ChangeFromAnotherThreadReturnsAndNothingFollowsIt) {
    StalledTarget target(StalledTarget::kPipe);
    ASSERT_TRUE(target.ok());
    target.fill();
    ASSERT_EQ(av_set_hd_file_log(target.write_end()), 0);
    std::atomic<bool> done{false}, finished{false};
    std::atomic<int> calls{0};
    std::thread logger([&] {
        while (!done.load()) {
            av_logf(nullptr, AV_LOG_DEBUG, "steady line\n");
            calls.fetch_add(1);
        }
        finished.store(true);
    });
    bool returned = false;
    const bool logged = morvel_test::eventually([&] { return calls.load() > 3; });
    if (logged)
        returned = returns_within(
            10s, [] { av_set_hd_file_log(0); }, [&] { target.drain(); });
    done.store(true);
    while (!finished.load()) // a logger that the change could not pass is freed, to fail the test
        target.drain();
    logger.join();
    ASSERT_TRUE(logged) << "the logging thread never returned from its first lines";
    ASSERT_TRUE(returned) << "set_hd_file_log(0) waited for a stalled pipe";
    // Room again: whatever the thread logs now goes nowhere.
    target.drain();
    av_logf(nullptr, AV_LOG_DEBUG, "after the change\n");
    EXPECT_EQ(target.drain(), "");
}

TEST(LogSinkStalledPipe, CreateContextOfAMissingFileReturns) {
    StalledTarget target(StalledTarget::kPipe);
    ASSERT_TRUE(target.ok());
    target.fill();
    DecoderContext *ctx = reinterpret_cast<DecoderContext *>(1);
    const bool returned = returns_within(
        10s,
        [&] {
            ctx = create_context(morvel_test::utf16("/no/such/folder/clip.webm").c_str(),
                                 target.write_end());
        },
        [&] { target.drain(); });
    av_set_hd_file_log(0);
    EXPECT_TRUE(returned) << "create_context waited for the log pipe to be read";
    EXPECT_EQ(ctx, nullptr);
}

} // namespace
