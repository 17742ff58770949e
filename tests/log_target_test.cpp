// The log file's targets at their worst moments, made to happen every time by the interposers: a
// reader that takes part of a line and goes away, a terminal that reports room it has not got,
// and pipes and terminals that no non-blocking description of the library's own can reach.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "child_process.h"
#include "diagnostics/log_sink.h"
#include "interposers.h"
#include "log_rule.h"
#include "morvel.h"
#include "stalled_target.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using morvel_test::log_rule_broken;
using morvel_test::returns_within;
using morvel_test::StalledTarget;

unsigned long inode_of(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

// ---- A line the reader takes in part --------------------------------------------------------

struct CutCase {
    const char *name;
    StalledTarget::Kind kind;
    size_t line_len; // its line feed included
    size_t taken;    // what the reader takes of it before it is away, or slow
    bool away;       // the reader takes nothing more while the line is written
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class LogLineTakenInPart : public ::testing::TestWithParam<CutCase> {};

// The line either finishes or ends in the marker, and the next line starts on a line of its own.
TEST_P(LogLineTakenInPart, FinishesOrIsMarkedAndTheNextLineStartsClean) {
    const CutCase &c = GetParam();
    StalledTarget target(c.kind);
    ASSERT_TRUE(target.ok());
    const std::string line = "<" + std::string(c.line_len - 3, 'z') + ">\n";
    av_log_set_level(AV_LOG_QUIET); // the lines are read from the target
    ASSERT_EQ(av_set_hd_file_log(target.write_end()), 0);
    morvel_test::arm_short_write(inode_of(target.write_end()), c.taken, c.away);
    av_logf(nullptr, AV_LOG_ERROR, "%s", line.c_str());
    morvel_test::disarm_short_write();
    av_logf(nullptr, AV_LOG_ERROR, "next\n");
    const std::string text = target.drain_until("next\n", 10s);
    av_set_hd_file_log(0);
    EXPECT_EQ(log_rule_broken(text, {line, "next\n"}), "");
    EXPECT_EQ(text, (c.away ? line.substr(0, c.taken) + "[cut]\n" : line) + "next\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLineTakenInPart,
    ::testing::Values(CutCase{"pipe_reader_away", StalledTarget::kPipe, 20000, 1000, true},
                      CutCase{"pipe_reader_back", StalledTarget::kPipe, 20000, 1000, false},
                      CutCase{"terminal_reader_away", StalledTarget::kTerminal, 200, 10, true},
                      CutCase{"terminal_reader_back", StalledTarget::kTerminal, 200, 10, false}),
    [](const ::testing::TestParamInfo<CutCase> &param) { return std::string(param.param.name); });

// ---- No description of the library's own ----------------------------------------------------

enum class Way {
    kFullTable, // EMFILE: no reopen, and no duplicate for a thread either
    kNoProc,    // a mount namespace whose /proc is an empty folder (a chroot, a sandbox)
    kOtherUser, // the process changed its user (root to nobody): the reopen gives EACCES
};

struct FallbackCase {
    const char *name;
    Way way;
    StalledTarget::Kind kind;
};

void PrintTo(const FallbackCase &c, std::ostream *os) { *os << c.name; }

// Sets the way up in this (child) process; "" when it holds, else "SKIP: why".
std::string set_up(Way way, std::vector<int> &filler) {
    switch (way) {
    case Way::kFullTable: {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max < 256 ? limit.rlim_max : 256;
        setrlimit(RLIMIT_NOFILE, &limit);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.push_back(fd);
        return "";
    }
    case Way::kNoProc:
        // Root needs no user namespace, and a process with threads could not enter one.
        if (unshare(CLONE_NEWNS | (geteuid() == 0 ? 0 : CLONE_NEWUSER)) != 0)
            return std::string("SKIP: no mount namespace here: ") + std::strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            return std::string("SKIP: /proc cannot be covered here: ") + std::strerror(errno);
        return "";
    case Way::kOtherUser:
        // The files stay root's, so their reopen by the other user fails with EACCES.
        if (geteuid() != 0)
            return "SKIP: only root can become another user here";
        if (setuid(65534) != 0)
            return std::string("SKIP: cannot change the user: ") + std::strerror(errno);
        return "";
    }
    return "SKIP: unknown way";
}

std::string lines_of_one_host(Way way, StalledTarget::Kind kind) {
    StalledTarget target(kind);
    if (!target.ok())
        return "no target";
    target.fill();
    // UBSan's first check of a dynamic type tests the memory through a pipe of its own: the types
    // of returns_within are checked here, while descriptors can still be had.
    returns_within(
        10s, [] {}, [] {});
    std::vector<int> filler;
    const std::string problem = set_up(way, filler);
    if (!problem.empty())
        return problem;
    // A pty master's name opens a new pty, and the library never opens it again anyway.
    const std::string own = "/proc/self/fd/" + std::to_string(target.write_end());
    const int probe = kind == StalledTarget::kTerminalMaster
                          ? -1
                          : open(own.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
        return "SKIP: " + own + " opens all the same here";
    }
    av_log_set_level(AV_LOG_QUIET); // the lines are read from the target

    // The terminal (or pipe) reports room; a blocking write of the host's description would wait
    // as long as the reader stalls.
    morvel_test::g_claimed_room_inode.store(inode_of(target.write_end()));
    const std::string missing = "/no/such/folder/clip.webm";
    std::vector<std::string> logged = {"Failed to open " + missing + "\n"};
    for (int i = 1; i < 30; ++i)
        logged.push_back("lost " + std::to_string(i) + "\n");
    const bool returned = returns_within(
        10s,
        [&] {
            DecoderContext *ctx =
                create_context(morvel_test::utf16(missing).c_str(), target.write_end());
            if (ctx)
                free_context(&ctx);
            for (int i = 1; i < 30; ++i)
                av_logf(nullptr, AV_LOG_ERROR, "lost %d\n", i);
        },
        [&] {
            morvel_test::g_claimed_room_inode.store(0);
            target.drain();
        });
    morvel_test::g_claimed_room_inode.store(0);
    if (!returned)
        return "a logging call waited in write for the target to be read";

    for (const int fd : filler)
        close(fd);
    std::string text = target.drain();
    av_logf(nullptr, AV_LOG_ERROR, "through\n");
    logged.push_back("through\n");
    text += target.drain_until("through\n", 10s);
    const std::string broken = log_rule_broken(text, logged);
    if (!broken.empty())
        return broken + " in: " + text.substr(0, 400);
    // With no duplicate to be had, the lines are dropped and counted; the library's thread, once
    // it has its duplicate, writes every one of them.
    const bool counted = text.find("Dropped ") != std::string::npos;
    if (counted != (way == Way::kFullTable))
        return std::string(counted ? "lines were dropped: " : "nothing was counted: ") + text;

    // More than the target and the queue hold: a change from another thread still returns, and
    // what is logged after it goes nowhere.
    const std::string padding(90, '.');
    for (int i = 0; i < 1000; ++i)
        av_logf(nullptr, AV_LOG_ERROR, "more %d %s\n", i, padding.c_str());
    if (!returns_within(
            10s, [] { av_set_hd_file_log(0); }, [&] { target.drain(); }))
        return "set_hd_file_log(0) waited for the target to be read";
    target.drain();
    av_logf(nullptr, AV_LOG_ERROR, "after the change\n");
    const std::string late = target.drain_until("after the change\n", 200ms);
    if (late.find("after the change") != std::string::npos)
        return "a line logged after the change reached the old target";
    return "";
}

class LogFileWithoutOwnDescription : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(LogFileWithoutOwnDescription, NeverKeepsTheCallerAndCountsWhatItDrops) {
    const FallbackCase &c = GetParam();
    const std::string result =
        morvel_test::run_in_child([&] { return lines_of_one_host(c.way, c.kind); });
    if (result.rfind("SKIP: ", 0) == 0)
        GTEST_SKIP() << result.substr(6);
    EXPECT_EQ(result, "");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LogFileWithoutOwnDescription,
    ::testing::Values(
        FallbackCase{"full_table_pipe", Way::kFullTable, StalledTarget::kPipe},
        FallbackCase{"full_table_terminal", Way::kFullTable, StalledTarget::kTerminal},
        FallbackCase{"full_table_pty_master", Way::kFullTable, StalledTarget::kTerminalMaster},
        FallbackCase{"no_proc_pipe", Way::kNoProc, StalledTarget::kPipe},
        FallbackCase{"no_proc_terminal", Way::kNoProc, StalledTarget::kTerminal},
        FallbackCase{"no_proc_pty_master", Way::kNoProc, StalledTarget::kTerminalMaster},
        FallbackCase{"other_user_pipe", Way::kOtherUser, StalledTarget::kPipe},
        FallbackCase{"other_user_terminal", Way::kOtherUser, StalledTarget::kTerminal},
        FallbackCase{"other_user_pty_master", Way::kOtherUser, StalledTarget::kTerminalMaster}),
    [](const ::testing::TestParamInfo<FallbackCase> &param) {
        return std::string(param.param.name);
    });

// The library's thread writes a file through a duplicate of its own; once the change of log file
// has returned, that duplicate is closed: the host's descriptor is the only one left on the file.
TEST(LogFileThread, DuplicateIsClosedOnceTheChangeReturns) {
    const std::filesystem::path dir = morvel_test::make_temp_dir("morvel-log-duplicate-");
    const int fd = open((dir / "log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const unsigned long inode = inode_of(fd);
    int left_open = 0;
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(av_set_hd_file_log(fd), 0);
        av_logf(nullptr, AV_LOG_ERROR, "round %d\n", round);
        av_set_hd_file_log(0);
        left_open += morvel_test::descriptors_open_on(inode) != 1;
    }
    EXPECT_EQ(left_open, 0) << "rounds of 50 with the duplicate still open after the change";
    close(fd);
    std::filesystem::remove_all(dir);
}

} // namespace
