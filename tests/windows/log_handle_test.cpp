// The log file on Windows: a Win32 file HANDLE written with WriteFile, one call per line.
#include "diagnostics/ffmpeg_log_forward.h"
#include "diagnostics/log_sink.h"

#include "log_rule.h"
#include "test_support.h"
#include "win_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace std::chrono_literals;
using morvel_test::LogCapture;
using morvel_win_test::Handle;
using morvel_win_test::MessagePipe;
using morvel_win_test::PipeReader;
using morvel_win_test::TempDir;
using morvel_win_test::value_of;

// Both share flags are needed because the tests hold several handles to one file at once and read
// it while they are open. OPEN_ALWAYS creates a missing file but does not truncate an existing
// one, so a second open keeps what was logged before.
Handle open_file(const std::filesystem::path &path, DWORD access, DWORD disposition = OPEN_ALWAYS) {
    return Handle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

class LogHandle : public ::testing::Test {
protected:
    // Runs also after an ASSERT has left a test early, so one test's log setting does not carry
    // over into the next. It comes before dir is destroyed.
    void TearDown() override { set_hd_file_log(0); }
    TempDir dir;
};

TEST_F(LogHandle, AcceptsHandlesOpenForWritingOnly) {
    const auto file = dir.path() / "log.txt";
    Handle writable = open_file(file, GENERIC_WRITE);
    Handle read_write = open_file(file, GENERIC_READ | GENERIC_WRITE);
    Handle append_only = open_file(file, FILE_APPEND_DATA);
    Handle read_only = open_file(file, GENERIC_READ);
    Handle attributes_only = open_file(file, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    PipeReader pipe;
    // A valid handle of the wrong kind: it must be refused for what it refers to, not for being
    // invalid.
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Opened last and closed once its value is noted, because Windows may give a freed handle
    // value to the next object opened. No later open in this test can then bring the value back to
    // life.
    Handle closed = open_file(dir.path() / "closed.txt", GENERIC_WRITE);
    const int32_t closed_value = closed.value();
    closed.reset();
    ASSERT_TRUE(writable && read_write && append_only && read_only && attributes_only && event);

    // The last row repeats the first value to show that the refusals before it do not prevent a
    // later handle from being accepted.
    const struct {
        const char *what;
        int32_t value;
        int32_t expected;
    } cases[] = {
        {"file opened for writing", writable.value(), 0},
        {"zero", 0, 0},
        {"file opened for reading and writing", read_write.value(), 0},
        {"file opened for appending", append_only.value(), 0},
        {"write end of a pipe", value_of(pipe.write_end()), 0},
        {"file opened for reading", read_only.value(), -1},
        {"file opened for its attributes", attributes_only.value(), -1},
        {"read end of a pipe", value_of(pipe.read_end()), -1},
        {"event, no file", event.value(), -1},
        {"closed handle", closed_value, -1},
        {"the process pseudo-handle (-1)", -1, -1},
        {"the thread pseudo-handle (-2)", -2, -1},
        {"never a handle", 0x7ffffff0, -1},
        {"file opened for writing again", writable.value(), 0},
    };
    for (const auto &c : cases) {
        // A marker that no row uses: the check after the call then proves that hd_file_log was
        // assigned in this round, which happens for refused values as well.
        hd_file_log = 12345;
        EXPECT_EQ(set_hd_file_log(c.value), c.expected) << c.what;
        EXPECT_EQ(hd_file_log, c.value) << c.what;
    }
}

std::atomic<int> g_callback_lines{0};
// Counts the line and passes it on to the library's own callback, so the test sees both how often
// the callback ran and what reached the file.
void count_line(void *avcl, int level, const char *fmt, va_list args) {
    g_callback_lines.fetch_add(1);
    ffmpeg_log_forward(avcl, level, fmt, args);
}

// The same rendering as on every platform, through the Windows C runtime's formatting. FFmpeg
// lives inside the library here and its callback is the library's own, which writes FFmpeg's
// lines to the file: it is handed the library's line too, and leaves it, so the file gets it once.
TEST_F(LogHandle, LinesReachTheCallbackAndTheFileOnce) {
    // Each lambda captures nothing and so converts to a plain function pointer. In escaped_percent
    // the doubled percent sign prints one, which leaves I64d as ordinary text. In stopwatch_line
    // the width of %03d includes the sign, so -7 prints as -07.
    const struct {
        const char *name;
        int (*log)();
        std::string expected;
    } cases[] = {
        {"int64_min", [] { return av_logf(nullptr, AV_LOG_ERROR, "v=%I64d\n", INT64_MIN); },
         "v=-9223372036854775808\n"},
        {"int64_max", [] { return av_logf(nullptr, AV_LOG_ERROR, "v=%I64d\n", INT64_MAX); },
         "v=9223372036854775807\n"},
        {"mixed",
         [] {
             return av_logf(nullptr, AV_LOG_ERROR, "%s %d %I64d %03d\n", "ab", -5, INT64_MAX, 7);
         },
         "ab -5 9223372036854775807 007\n"},
        {"escaped_percent", [] { return av_logf(nullptr, AV_LOG_ERROR, "100%%I64d %d\n", 3); },
         "100%I64d 3\n"},
        {"stopwatch_line",
         [] { return av_logf(nullptr, AV_LOG_INFO, "%s:%d.%03dms\n", "x", 0, -7); }, "x:0.-07ms\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_callback_lines.store(0);
        av_log_set_callback(count_line);
        PipeReader pipe;
        ASSERT_EQ(av_set_hd_file_log(value_of(pipe.write_end())), 0);
        // The result is the length of the rendered line in bytes, newline included: 23 for
        // int64_min, from 2 + 20 + 1.
        EXPECT_EQ(c.log(), static_cast<int>(c.expected.size()));
        // The file is turned off before finish(), so the library no longer logs to the pipe when
        // its text is collected.
        av_set_hd_file_log(0);
        av_log_set_callback(ffmpeg_log_forward);
        EXPECT_EQ(pipe.finish(), c.expected);
        EXPECT_EQ(g_callback_lines.load(), 1);
    }
}

// Every WriteFile to a message-mode pipe arrives as one message, so the number and content of the
// messages show how the lines were written. A line split over two writes would give an extra
// message, and two lines joined in one write would give one too few.
TEST_F(LogHandle, EachLineIsOneWriteAlsoFromManyThreads) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const std::string padding(150, '.');
    MessagePipe pipe;
    ASSERT_NE(pipe.client(), nullptr);
    ASSERT_EQ(set_hd_file_log(value_of(pipe.client())), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &padding] {
            for (int i = 0; i < kLines; ++i)
                av_logf(nullptr, AV_LOG_DEBUG, "thread %d line %I64d %s end\n", t, int64_t{i},
                        padding.c_str());
        });
    for (std::thread &thread : threads)
        thread.join();
    // A line of 200 000 bytes, beyond the pipe's buffer, is still one message.
    const std::string long_text(200000, 'y');
    // Logged after all the threads are joined, so it must be the last message.
    av_logf(nullptr, AV_LOG_DEBUG, "<%s>\n", long_text.c_str());
    set_hd_file_log(0);
    const std::vector<std::string> messages = pipe.finish();

    // 8 threads with 200 lines each and the long line make 1601 messages.
    ASSERT_EQ(messages.size(), size_t{kThreads * kLines + 1});
    std::set<std::pair<int, int>> seen;
    // Stops before the last message, the long line, which is compared on its own below.
    for (size_t m = 0; m + 1 < messages.size(); ++m) {
        int t = -1, i = -1;
        // The two numbers are parsed first, then the whole line is rebuilt from them and compared,
        // so text mixed in from another thread fails even where the numbers still parse.
        ASSERT_EQ(sscanf(messages[m].c_str(), "thread %d line %d", &t, &i), 2) << messages[m];
        ASSERT_EQ(messages[m], "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                   padding + " end\n");
        EXPECT_TRUE(seen.insert({t, i}).second) << "twice: " << messages[m];
    }
    EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
    EXPECT_EQ(messages.back(), "<" + long_text + ">\n");
}

// A handle with FILE_APPEND_DATA but not FILE_WRITE_DATA has each write placed at the current end
// of the file. With GENERIC_WRITE each handle would keep a position of its own, starting at 0, and
// the two writers would overwrite each other.
TEST_F(LogHandle, AppendOnlyHandleAddsAtTheEndBesideTheHostsOwnWrites) {
    const auto file = dir.path() / "shared.log";
    Handle host = open_file(file, FILE_APPEND_DATA);
    Handle library = open_file(file, FILE_APPEND_DATA);
    ASSERT_TRUE(host && library);
    ASSERT_EQ(set_hd_file_log(library.value()), 0);
    DWORD written = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(WriteFile(host.get(), "host\n", 5, &written, nullptr));
        av_logf(nullptr, AV_LOG_DEBUG, "library %d\n", i);
    }
    set_hd_file_log(0);
    EXPECT_EQ(morvel_win_test::read_file(file),
              "host\nlibrary 0\nhost\nlibrary 1\nhost\nlibrary 2\n");
}

TEST_F(LogHandle, RefusedValueTurnsTheFileOff) {
    const auto file = dir.path() / "log.txt";
    Handle writable = open_file(file, GENERIC_WRITE);
    Handle read_only = open_file(file, GENERIC_READ);
    ASSERT_EQ(set_hd_file_log(writable.value()), 0);
    av_logf(nullptr, AV_LOG_DEBUG, "on\n");
    // The refusal does not leave the earlier handle in use: the line logged next must be missing
    // from the file, though writable is still open.
    EXPECT_EQ(set_hd_file_log(read_only.value()), -1);
    av_logf(nullptr, AV_LOG_DEBUG, "off after a refusal\n");
    // Turned on again first, so that the call with zero has a working log file to turn off.
    ASSERT_EQ(set_hd_file_log(writable.value()), 0);
    ASSERT_EQ(set_hd_file_log(0), 0);
    av_logf(nullptr, AV_LOG_DEBUG, "off after zero\n");
    EXPECT_EQ(morvel_win_test::read_file(file), "on\n");
}

TEST_F(LogHandle, GoneReaderFailsOnlyTheWrite) {
    PipeReader pipe;
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    Handle writer(write_end);
    // With the read end closed, a write to the pipe fails at once instead of waiting for room.
    CloseHandle(read_end);
    ASSERT_EQ(set_hd_file_log(writer.value()), 0);
    // 18 is the length of the line with its newline: the caller gets the same result whether or
    // not the write succeeded.
    EXPECT_EQ(av_logf(nullptr, AV_LOG_DEBUG, "nobody reads this\n"), 18);
    // A second pipe with a live reader shows that the failed write did not disable logging for the
    // next handle.
    ASSERT_EQ(set_hd_file_log(value_of(pipe.write_end())), 0);
    av_logf(nullptr, AV_LOG_DEBUG, "this one arrives\n");
    set_hd_file_log(0);
    EXPECT_EQ(pipe.finish(), "this one arrives\n");
}

// create_context hands a nonzero log-file argument on before it opens, and keeps an earlier
// setting for 0; a missing clip shows which file its line went to.
TEST_F(LogHandle, CreateContextPassesAHandleOnBeforeItOpens) {
    const std::string missing = morvel_test::fixture("missing.webm");
    const std::u16string name = morvel_test::utf16(missing);
    {
        PipeReader pipe;
        EXPECT_EQ(create_context(name.c_str(), value_of(pipe.write_end())), nullptr);
        EXPECT_EQ(hd_file_log, value_of(pipe.write_end()));
        // Passing 0 here is not the same as set_hd_file_log(0), which turns the file off: the pipe
        // stays set, so this failure adds the second of the two expected lines.
        EXPECT_EQ(create_context(name.c_str(), 0), nullptr);
        EXPECT_EQ(hd_file_log, value_of(pipe.write_end()));
        set_hd_file_log(0);
        EXPECT_EQ(pipe.finish(),
                  "Failed to open " + missing + "\nFailed to open " + missing + "\n");
    }
}

// Once set_hd_file_log has returned, the old handle receives nothing more: threads log all the
// while, the host writes a marker right after the change, and nothing may follow it.
TEST_F(LogHandle, NoLineReachesTheOldHandleAfterTheChangeReturned) {
    const auto file = dir.path() / "swap.log";
    Handle library = open_file(file, FILE_APPEND_DATA);
    Handle host = open_file(file, FILE_APPEND_DATA);
    ASSERT_TRUE(library && host);
    const char marker[] = "MARKER\n";
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(set_hd_file_log(library.value()), 0);
        std::atomic<bool> done{false};
        std::vector<std::thread> loggers;
        for (int i = 0; i < 4; ++i)
            loggers.emplace_back([&done] {
                while (!done.load())
                    av_logf(nullptr, AV_LOG_DEBUG, "logger line\n");
            });
        // Gives the loggers time to get going, so that the change below is likely to meet writes
        // in progress.
        Sleep(2);
        ASSERT_EQ(set_hd_file_log(0), 0);
        DWORD written = 0;
        // Written while the loggers still run, since done is set only afterwards. Both handles
        // append, so a late line from the library would land behind the marker.
        ASSERT_TRUE(WriteFile(host.get(), marker, sizeof marker - 1, &written, nullptr));
        done.store(true);
        for (std::thread &t : loggers)
            t.join();
        const std::string all = morvel_win_test::read_file(file);
        // The file grows over all 20 rounds and holds a marker from each, so the search goes from
        // the end to find this round's.
        const size_t at = all.rfind(marker);
        ASSERT_NE(at, std::string::npos);
        // The marker must be the end of the file: sizeof marker - 1 is 7, its length without the
        // terminating zero.
        EXPECT_EQ(all.size(), at + sizeof marker - 1) << "round " << round;
    }
}

TEST_F(LogHandle, HandleMayChangeWhileThreadsLog) {
    PipeReader first;
    ASSERT_EQ(set_hd_file_log(value_of(first.write_end())), 0);
    av_logf(nullptr, AV_LOG_DEBUG, "steady line\n");
    PipeReader second;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&done] {
            while (!done.load())
                av_logf(nullptr, AV_LOG_DEBUG, "steady line\n");
        });
    // Even rounds choose the first pipe and odd ones the second, while four threads log without a
    // pause.
    for (int i = 0; i < 200; ++i)
        set_hd_file_log(i % 2 ? value_of(second.write_end()) : value_of(first.write_end()));
    done.store(true);
    for (std::thread &thread : threads)
        thread.join();
    set_hd_file_log(0);
    for (const std::string &text : {first.finish(), second.finish()}) {
        // "steady line\n" has 12 bytes. How many lines each pipe gets depends on timing, so only
        // their wholeness is checked: a cut or mixed line breaks the multiple of 12 or one of the
        // comparisons.
        ASSERT_EQ(text.size() % 12, 0u);
        for (size_t at = 0; at < text.size(); at += 12)
            ASSERT_EQ(text.substr(at, 12), "steady line\n");
    }
}

// ---- A pipe nobody reads -------------------------------------------------------------------

// An anonymous pipe whose read end the test reads only when it says so.
class StalledPipe {
public:
    StalledPipe() {
        HANDLE read_end = nullptr, write_end = nullptr;
        // When this fails, both handles stay empty, and the tests notice through their check of
        // write_end().
        if (CreatePipe(&read_end, &write_end, nullptr, 4096)) {
            read_.reset(read_end);
            write_.reset(write_end);
        }
    }
    HANDLE write_end() const { return write_.get(); }
    // Peeking reports the waiting bytes without removing them, so the pipe stays as full as it
    // was. A failed peek gives 0.
    DWORD available() const {
        DWORD avail = 0;
        PeekNamedPipe(read_.get(), nullptr, 0, nullptr, &avail, nullptr);
        return avail;
    }
    // All there is to read now.
    std::string drain() {
        std::string text;
        char buf[65536];
        DWORD avail = 0, got = 0;
        // ReadFile on an empty pipe would wait for data, so each read is preceded by a peek and
        // asks for no more than is there. The loop ends at the first peek that finds nothing.
        while (PeekNamedPipe(read_.get(), nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
               ReadFile(read_.get(), buf, avail < sizeof buf ? avail : sizeof buf, &got, nullptr))
            text.append(buf, got);
        return text;
    }

private:
    Handle read_, write_;
};

// Runs call on a thread of its own for up to bound; a call still running then is freed by
// draining the pipe, and the test fails instead of hanging.
bool returns_within(std::chrono::milliseconds bound, const std::function<void()> &call,
                    StalledPipe &pipe) {
    // launch::async forces a thread of its own; a deferred call would not start until waited for
    // without a limit, and wait_for would never report it ready.
    std::future<void> done = std::async(std::launch::async, call);
    if (done.wait_for(bound) == std::future_status::ready)
        return true;
    // The call may use the caller's locals by reference, so it has to end before this returns.
    // Draining makes room for whatever write holds it up, again and again until it is through.
    while (done.wait_for(10ms) != std::future_status::ready)
        pipe.drain();
    return false;
}

// The pipe takes the first lines; the others are dropped whole, and the notice that counts them
// comes before the next line that gets through.
TEST_F(LogHandle, FullPipeNeverKeepsTheCallerAndItsDropsAreCounted) {
    StalledPipe pipe;
    ASSERT_TRUE(pipe.write_end());
    ASSERT_EQ(set_hd_file_log(value_of(pipe.write_end())), 0);
    // Each line has 9 + 90 + 1 = 100 bytes, so 100 of them make 10,000.
    constexpr int kLines = 100; // some 10 KiB, beyond the pipe's 4 KiB
    const std::string padding(90, '.');
    const bool returned = returns_within(
        10s,
        [&] {
            for (int i = 0; i < kLines; ++i)
                av_logf(nullptr, AV_LOG_DEBUG, "line %03d %s\n", i, padding.c_str());
        },
        pipe);
    ASSERT_TRUE(returned) << "a logging call waited for the pipe to be read";
    // Empties the pipe so that the next line finds room; the notice of the drops comes with that
    // line, and the second drain picks up both.
    std::string text = pipe.drain();
    av_logf(nullptr, AV_LOG_DEBUG, "through\n");
    text += pipe.drain();
    set_hd_file_log(0);

    const size_t notice = text.find("Dropped ");
    ASSERT_NE(notice, std::string::npos) << text;
    int whole = 0;
    // Steps from line to line up to the notice. Each must carry the next number in turn, which
    // proves that the lines taken are the first ones, without a gap, and that none was cut. If 40
    // got through, the notice must report 100 - 40 = 60.
    for (size_t at = 0; at < notice; at = text.find('\n', at) + 1) {
        char expected[128];
        std::snprintf(expected, sizeof expected, "line %03d %s\n", whole, padding.c_str());
        ASSERT_EQ(text.compare(at, std::strlen(expected), expected), 0) << text;
        ++whole;
    }
    EXPECT_GT(whole, 0);
    EXPECT_EQ(text.substr(notice), "Dropped " + std::to_string(kLines - whole) +
                                       " log lines: the log file did not take them in time\n"
                                       "through\n");
}

// A line beyond what the pipe holds is cancelled at its deadline with part of it taken: the
// fragment is marked, and the next line starts clean.
TEST_F(LogHandle, LongLineIntoAStalledPipeIsWholeMarkedOrCounted) {
    StalledPipe pipe;
    ASSERT_TRUE(pipe.write_end());
    ASSERT_EQ(set_hd_file_log(value_of(pipe.write_end())), 0);
    // 10,003 bytes, more than twice the 4096 asked for when the pipe was created.
    const std::string line = "<" + std::string(10000, 'z') + ">\n";
    const bool returned = returns_within(
        10s, [&] { av_logf(nullptr, AV_LOG_DEBUG, "%s", line.c_str()); }, pipe);
    ASSERT_TRUE(returned) << "the long line waited for the pipe to be read";
    std::string text = pipe.drain();
    av_logf(nullptr, AV_LOG_DEBUG, "next\n");
    text += pipe.drain();
    set_hd_file_log(0);
    // How much of the long line the pipe takes may vary, so the text is held against a rule
    // instead of one fixed string; an empty answer means that the rule was kept.
    EXPECT_EQ(morvel_test::log_rule_broken(text, {line, "next\n"}), "");
}

TEST_F(LogHandle, ChangeAndCreateContextReturnWhileThePipeIsFull) {
    StalledPipe pipe;
    ASSERT_TRUE(pipe.write_end());
    ASSERT_EQ(set_hd_file_log(value_of(pipe.write_end())), 0);
    // done asks the logger to stop; finished reports that it has left its last logging call, which
    // a stalled write could delay.
    std::atomic<bool> done{false}, finished{false};
    std::thread logger([&] {
        // With this padding a line has 12 + 200 + 1 = 213 bytes, so it cannot fit once fewer than
        // 200 of the 4096 are free.
        const std::string padding(200, '.');
        while (!done.load())
            av_logf(nullptr, AV_LOG_DEBUG, "steady line %s\n", padding.c_str());
        finished.store(true);
    });
    // Full: no room for one more line.
    const bool full = morvel_test::eventually([&] { return pipe.available() > 4096 - 200; });
    const std::u16string missing = morvel_test::utf16(morvel_test::fixture("missing.webm"));
    DecoderContext *ctx = nullptr;
    // The clip is missing, so the call has a failure to report as well as a log handle to set,
    // both while the pipe is full.
    const bool opened = returns_within(
        10s, [&] { ctx = create_context(missing.c_str(), value_of(pipe.write_end())); }, pipe);
    const bool changed = returns_within(
        10s, [] { set_hd_file_log(0); }, pipe);
    done.store(true);
    while (!finished.load()) // a logger that could not pass is freed, to fail the test
        pipe.drain();
    logger.join();
    // The results are checked only after the join: an ASSERT that returned earlier would destroy a
    // thread still joinable, which terminates the whole program.
    EXPECT_TRUE(full);
    EXPECT_TRUE(opened) << "create_context waited for the log pipe";
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(changed) << "set_hd_file_log(0) waited for a stalled write";
    // Removes what was logged before the change, so that the empty drain below proves that neither
    // the new line nor a notice of drops reached the old pipe.
    pipe.drain();
    av_logf(nullptr, AV_LOG_DEBUG, "after the change\n");
    EXPECT_EQ(pipe.drain(), "");
}

// A disk file's lines go through the library's own duplicate of the handle; once the change of
// log file has returned, the host that closes its handle can delete the file at once (opened
// without FILE_SHARE_DELETE, no other handle of the file may be open then).
TEST_F(LogHandle, FileCanBeDeletedOnceTheChangeReturns) {
    int refused = 0;
    for (int round = 0; round < 50; ++round) {
        const auto file = dir.path() / (L"log-" + std::to_wstring(round) + L".txt");
        Handle log(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(log);
        ASSERT_EQ(set_hd_file_log(log.value()), 0);
        stop_time_measure(0, "line");
        set_hd_file_log(0);
        log.reset();
        refused += DeleteFileW(file.c_str()) ? 0 : 1;
    }
    EXPECT_EQ(refused, 0) << "rounds of 50 whose file the library still held open";
}

} // namespace
