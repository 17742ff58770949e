// The sample player run as a user runs it: headless playback, still pictures, bad input, and
// the window under Xvfb, judged by exit status, output lines and the pixels of the PNGs it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <png.h>

#include "test_support.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using morvel_test::fixture;

struct RunResult {
    int status = -1; // exit status; -1 when killed
    bool timed_out = false;
    double seconds = 0;
    std::string out, err;
};

// The player started with args, its standard output and error on pipes that are read while it
// runs. env_set entries override the environment ("NAME=value", or "NAME=" with an empty value to
// remove NAME). A player still running at the end is killed.
class PlayerProcess {
public:
    using Clock = std::chrono::steady_clock;

    PlayerProcess(const std::vector<std::string> &args, const std::vector<std::string> &env_set)
        : start_(Clock::now()) {
        std::vector<std::string> argv_s;
        std::istringstream emulator(MORVEL_TARGET_EMULATOR);
        for (std::string word; emulator >> word;)
            argv_s.push_back(word);
        argv_s.push_back(MORVEL_PLAY_PATH);
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::map<std::string, std::string> env;
        for (char **e = environ; *e; ++e) {
            const std::string entry(*e);
            const size_t eq = entry.find('=');
            env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
        }
        for (const std::string &entry : env_set) {
            const size_t eq = entry.find('=');
            if (eq + 1 == entry.size())
                env.erase(entry.substr(0, eq));
            else
                env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        std::vector<std::string> env_s;
        for (const auto &kv : env)
            env_s.push_back(kv.first + "=" + kv.second);
        std::vector<char *> argv_p, env_p;
        for (std::string &s : argv_s)
            argv_p.push_back(s.data());
        argv_p.push_back(nullptr);
        for (std::string &s : env_s)
            env_p.push_back(s.data());
        env_p.push_back(nullptr);

        int out_pipe[2], err_pipe[2];
        EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const int spawned =
            posix_spawn(&pid_, argv_p[0], &actions, nullptr, argv_p.data(), env_p.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out_pipe[1]);
        close(err_pipe[1]);
        fds_[0] = out_pipe[0];
        fds_[1] = err_pipe[0];
        if (spawned != 0) {
            ADD_FAILURE() << "cannot run " << argv_p[0] << ": " << std::strerror(spawned);
            pid_ = -1;
            close_pipes();
        }
    }
    ~PlayerProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close_pipes();
    }
    PlayerProcess(const PlayerProcess &) = delete;
    PlayerProcess &operator=(const PlayerProcess &) = delete;

    // Reads the output until standard output holds text at or after from, and returns where;
    // npos when the player closes its output or the deadline passes first.
    size_t wait_for_output(const std::string &text, size_t from, Clock::time_point deadline) {
        for (;;) {
            const size_t at = result_.out.find(text, from);
            if (at != std::string::npos)
                return at;
            if (!read_until(deadline))
                return std::string::npos;
        }
    }

    // Reads until the player closes its output and ends, or kills it once timeout has passed since
    // the start (timed_out).
    RunResult finish(std::chrono::seconds timeout) {
        while (read_until(start_ + timeout)) {
        }
        if (open_pipes() > 0) {
            result_.timed_out = true;
            kill(pid_, SIGKILL);
        }
        close_pipes();
        if (pid_ > 0) {
            int wstatus = 0;
            waitpid(pid_, &wstatus, 0);
            pid_ = -1;
            result_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        }
        result_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        return result_;
    }

private:
    // Waits for output until deadline and takes what came; false once both pipes are closed or
    // the deadline has passed.
    bool read_until(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (open_pipes() == 0 || left.count() <= 0)
            return false;
        pollfd ready[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}}; // a closed one is -1
        if (poll(ready, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
        std::string *sinks[2] = {&result_.out, &result_.err};
        for (int i = 0; i < 2; ++i) {
            if (fds_[i] < 0 || !(ready[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds_[i], buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds_[i]);
                fds_[i] = -1;
            }
        }
        return true;
    }
    int open_pipes() const { return (fds_[0] >= 0) + (fds_[1] >= 0); }
    void close_pipes() {
        for (int &fd : fds_) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }

    const Clock::time_point start_;
    pid_t pid_ = -1;
    int fds_[2] = {-1, -1}; // the read ends of standard output and error
    RunResult result_;
};

// Runs the player to its end; a run longer than timeout is killed and marked timed out.
RunResult run_player(const std::vector<std::string> &args,
                     const std::vector<std::string> &env_set = {},
                     std::chrono::seconds timeout = std::chrono::seconds(60)) {
    PlayerProcess player(args, env_set);
    return player.finish(timeout);
}

struct Rgba {
    int r, g, b, a;
};

// A PNG read back as RGBA rows.
struct Png {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    Rgba at(int x, int y) const {
        const uint8_t *p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

bool read_png(const std::string &path, Png &png) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_RGBA;
    png.width = static_cast<int>(image.width);
    png.height = static_cast<int>(image.height);
    png.rgba.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, png.rgba.data(), 0, nullptr) != 0;
}

// The colours differ by at most tolerance in each channel, alpha included.
::testing::AssertionResult near(const Rgba &got, const Rgba &want, int tolerance = 24) {
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance && std::abs(got.a - want.a) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got rgba(" << got.r << "," << got.g << "," << got.b << "," << got.a
           << "), want rgba(" << want.r << "," << want.g << "," << want.b << "," << want.a << ")";
}

constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255},
    kWhite{255, 255, 255, 255};

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/morvel_play_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// Without a display the player must not try a window; these runs also clear DISPLAY.
const std::vector<std::string> kNoDisplay{"DISPLAY=", "WAYLAND_DISPLAY="};

TEST_F(PlayerTest, HeadlessFastPlaysEveryFrameOfEachPassAndSumsUp) {
    const RunResult run =
        run_player({"--headless", "--fast", "--loops", "3", fixture("quad_25fps.webm")});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("(64x48, 25 fps, 2.000 s)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("frames shown:  150,"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("fill call:     median "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" ms, p99 "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("CPU use:       "), std::string::npos) << run.out;
    // Neither a progress line (stderr is no terminal) nor FFmpeg's chatter.
    EXPECT_EQ(run.err, "");
}

TEST_F(PlayerTest, WithoutArgumentsOrDisplayPlaysTheSampleInRealTime) {
    const RunResult run = run_player({"--seconds", "1"}, kNoDisplay);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("/share/morvel/sample.webm (320x240, 25 fps, 4.000 s)"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("frames shown:  25, late: "), std::string::npos) << run.out;
    // Real time: the 25 frames are asked for over a second, not at once.
    EXPECT_GE(run.seconds, 0.9);
}

TEST_F(PlayerTest, FramesAtChosenTimesKeepTheClipsColoursAndAlpha) {
    const std::string quad_dir = path("quad"), alpha_dir = path("alpha");
    RunResult run =
        run_player({"--frames", quad_dir, "--at", "0,0.5,1.96", fixture("quad_25fps.webm")});
    ASSERT_EQ(run.status, 0) << run.err;
    // Each file is named by the time of the frame it holds: 0.5 s falls on the frame at 0.48 s.
    EXPECT_NE(run.out.find("/frame_0.480s.png: frame at 0.480 s\n"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(quad_dir + "/frame_0.500s.png"));
    for (const char *name : {"frame_0.000s.png", "frame_0.480s.png", "frame_1.960s.png"}) {
        SCOPED_TRACE(name);
        Png png;
        ASSERT_TRUE(read_png(quad_dir + "/" + name, png));
        ASSERT_EQ(png.width, 64);
        ASSERT_EQ(png.height, 48);
        EXPECT_TRUE(near(png.at(16, 12), kRed));
        EXPECT_TRUE(near(png.at(48, 12), kGreen));
        EXPECT_TRUE(near(png.at(16, 36), kBlue));
        EXPECT_TRUE(near(png.at(48, 36), kWhite));
    }
    // Scaled on request, and the transparent half stays transparent in the file.
    run = run_player(
        {"--frames", alpha_dir, "--at", "0.2", "--size", "128x96", fixture("alpha.webm")});
    ASSERT_EQ(run.status, 0) << run.err;
    Png png;
    ASSERT_TRUE(read_png(alpha_dir + "/frame_0.200s.png", png));
    ASSERT_EQ(png.width, 128);
    ASSERT_EQ(png.height, 96);
    EXPECT_TRUE(near(png.at(20, 48), kRed));
    EXPECT_LE(png.at(108, 48).a, 8);
}

// Sheet geometry, from stills.cpp: 6-pixel gaps, 160-pixel-wide thumbnails, a 22-pixel label strip.
constexpr int kGap = 6, kThumbW = 160, kThumbH = 120, kLabelH = 22;

TEST_F(PlayerTest, SheetShowsFramesOverACheckerboardEachLabelled) {
    const std::string sheet = path("sheet.png");
    const RunResult run =
        run_player({"--sheet", sheet, "--sheet-count", "4", fixture("alpha.webm")});
    ASSERT_EQ(run.status, 0) << run.err;
    Png png;
    ASSERT_TRUE(read_png(sheet, png));
    ASSERT_EQ(png.width, kGap + 4 * (kThumbW + kGap));
    ASSERT_EQ(png.height, kGap + kThumbH + kLabelH + kGap);

    std::vector<std::string> labels;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("thumbnail " + std::to_string(i));
        const int x0 = kGap + i * (kThumbW + kGap), y0 = kGap;
        EXPECT_TRUE(near(png.at(x0 + 40, y0 + 60), kRed));
        // The transparent half shows the checkerboard: neighbouring squares differ, both grey.
        const Rgba light = png.at(x0 + 100, y0 + 4), dark = png.at(x0 + 108, y0 + 4);
        EXPECT_EQ(light.r, light.g);
        EXPECT_EQ(dark.r, dark.b);
        EXPECT_GT(light.r - dark.r, 40);
        // The label: light pixels in the strip under the picture, a pattern of its own per time.
        std::string pattern;
        for (int y = y0 + kThumbH; y < y0 + kThumbH + kLabelH; ++y) {
            for (int x = x0; x < x0 + kThumbW; ++x)
                pattern.push_back(png.at(x, y).r > 200 ? '#' : '.');
        }
        EXPECT_NE(pattern.find('#'), std::string::npos);
        labels.push_back(pattern);
    }
    for (int i = 1; i < 4; ++i)
        EXPECT_NE(labels[i], labels[0]) << "thumbnail " << i << " has the label of the first";
}

struct BadInput {
    const char *name;
    std::vector<std::string> args; // "@DIR" is replaced by the test's folder
    const char *message;           // text the one error line contains
    int status;
    const char *display = ""; // DISPLAY for the run; empty: none
};

void PrintTo(const BadInput &bad, std::ostream *os) { *os << bad.name; }

class PlayerBadInputTest : public PlayerTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(PlayerBadInputTest, GivesOneLineAndANonzeroStatus) {
    const BadInput &bad = GetParam();
    std::ofstream(path("a_file")) << "not a folder\n";
    std::vector<std::string> args;
    for (std::string arg : bad.args) {
        if (arg.rfind("@DIR", 0) == 0)
            arg = dir_ + arg.substr(4);
        args.push_back(arg);
    }
    std::vector<std::string> env{std::string("DISPLAY=") + bad.display,
                                 "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER="};
    if (*bad.display) {
        // SDL's start leaves one-time allocations of D-Bus behind, as in the window tests below.
        const char *asan = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
    }
    const RunResult run = run_player(args, env, std::chrono::seconds(30));
    ASSERT_FALSE(run.timed_out) << "the player hung";
    EXPECT_EQ(run.status, bad.status);
    EXPECT_NE(run.err.find(bad.message), std::string::npos) << run.err;
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "more than one line:\n" << run.err;
    EXPECT_EQ(run.err.rfind("morvel-play: ", 0), 0u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerBadInputTest,
    ::testing::Values(
        BadInput{"missing_file",
                 {"@DIR/no_such_clip.webm"},
                 "no_such_clip.webm: No such file or directory",
                 1},
        // The library's fixed line, then why in words, then where to learn more.
        BadInput{"text_file",
                 {fixture("not_media.webm")},
                 "not_media.webm as a VP8 clip (Failed to open " MORVEL_FIXTURE_DIR
                 "/not_media.webm): not a media file FFmpeg recognises: it is text; "
                 "morvel-play --check tells more",
                 1},
        BadInput{"vp9_clip",
                 {fixture("vp9.webm")},
                 "vp9.webm as a VP8 clip (Could not open codec): the video is VP9, and only VP8 "
                 "plays; morvel-play --check tells more",
                 1},
        BadInput{"h264_clip",
                 {fixture("h264.mp4")},
                 "h264.mp4 as a VP8 clip (Could not open codec): the video is H.264, and only VP8 "
                 "plays",
                 1},
        BadInput{"audio_only",
                 {fixture("audio_only.mka")},
                 "audio_only.mka as a VP8 clip (Failed to find video stream): no video stream (it "
                 "holds audio flac)",
                 1},
        BadInput{"folder_as_clip", {"@DIR"}, "it is a folder", 1},
        BadInput{"frames_under_a_file",
                 {"--frames", "@DIR/a_file/frames", fixture("quad_25fps.webm")},
                 "cannot write to folder",
                 1},
        BadInput{"sheet_in_missing_folder",
                 {"--sheet", "@DIR/missing/sheet.png", fixture("quad_25fps.webm")},
                 "cannot write ",
                 1},
        BadInput{"time_past_the_end",
                 {"--frames", "@DIR/out", "--at", "5", fixture("quad_25fps.webm")},
                 "past the clip's end",
                 1},
        BadInput{"bad_size", {"--size", "0x10", fixture("quad_25fps.webm")}, "--size", 2},
        // The pictures are PNG whatever the name says, so another name is refused.
        BadInput{"sheet_named_jpg",
                 {"--sheet", "@DIR/sheet.jpg", fixture("quad_25fps.webm")},
                 "PNG only",
                 2},
        BadInput{"screenshot_named_jpg", {"--screenshot", "@DIR/shot.jpg"}, "PNG only", 2},
        // A window nobody can see is refused at once instead of playing invisibly.
        BadInput{"window_without_display",
                 {"--window", fixture("quad_25fps.webm")},
                 "there is no display",
                 1},
        BadInput{"window_on_a_display_that_is_not_there",
                 {"--window", fixture("quad_25fps.webm")},
                 "cannot open a window",
                 1,
                 ":65000"},
        BadInput{"default_on_a_display_that_is_not_there",
                 {fixture("quad_25fps.webm")},
                 "cannot open a window",
                 1,
                 ":65000"},
        BadInput{
            "unknown_option", {"--colour", "red"}, "unknown or incomplete option '--colour'", 2},
        // Options that do not apply with the others are refused, not ignored.
        BadInput{"at_without_frames",
                 {"--at", "1", fixture("quad_25fps.webm")},
                 "--at gives the times for --frames; add --frames DIR",
                 2},
        BadInput{"sheet_count_without_sheet",
                 {"--sheet-count", "4", fixture("quad_25fps.webm")},
                 "--sheet-count gives the frames for --sheet",
                 2},
        BadInput{"screenshot_headless",
                 {"--headless", "--screenshot", "@DIR/shot.png", fixture("quad_25fps.webm")},
                 "--screenshot is for the window, not with --headless",
                 2},
        BadInput{"quit_after_with_loops",
                 {"--quit-after", "1", "--loops", "2", fixture("quad_25fps.webm")},
                 "--quit-after is for the window, not with --loops",
                 2},
        BadInput{"loops_with_window",
                 {"--window", "--loops", "2", fixture("quad_25fps.webm")},
                 "--loops is for headless playing, not with --window",
                 2},
        BadInput{"loops_with_seconds",
                 {"--loops", "2", "--seconds", "1", fixture("quad_25fps.webm")},
                 "--loops and --seconds both say how long to play; give one of them",
                 2},
        BadInput{"fast_with_realtime",
                 {"--fast", "--realtime", fixture("quad_25fps.webm")},
                 "--fast and --realtime contradict each other; give one of them",
                 2},
        BadInput{"convert_to_without_check",
                 {"--convert-to", "@DIR", fixture("vp9.webm")},
                 "--convert-to gives the folder for --check's command; add --check",
                 2},
        BadInput{"check_with_a_play_option",
                 {"--check", "--frames", "@DIR/out", fixture("quad_25fps.webm")},
                 "--check only reads the clip; --frames does not apply",
                 2},
        // A window's option without a display asks for the window, which cannot open.
        BadInput{"screenshot_without_display",
                 {"--screenshot", "@DIR/shot.png", fixture("quad_25fps.webm")},
                 "there is no display",
                 1},
        // Each limit is in its message.
        BadInput{"seconds_past_the_limit",
                 {"--seconds", "1e9"},
                 "--seconds is at most 1000000 seconds, not '1e9'",
                 2},
        BadInput{"seconds_not_positive", {"--seconds", "0"}, "--seconds needs more than 0", 2},
        BadInput{"loops_past_the_limit",
                 {"--loops", "2147483647"},
                 "--loops is at most 1000000000, not '2147483647'",
                 2},
        BadInput{"loops_not_whole", {"--loops", "1.5"}, "--loops needs a whole number", 2},
        BadInput{"size_past_the_limit",
                 {"--size", "100000x100000"},
                 "--size is at most 16384x16384, not '100000x100000'",
                 2},
        BadInput{"size_far_past_the_limit",
                 {"--size", "99999999999x1"},
                 "--size is at most 16384x16384",
                 2},
        BadInput{"timeout_past_the_limit",
                 {"--timeout", "7200"},
                 "--timeout is at most 3600 seconds",
                 2},
        // The bundled sample is 4 s: its last frame, at 3.96 s, is on show until 4 s.
        BadInput{"at_the_clips_end",
                 {"--frames", "@DIR/out", "--at", "4"},
                 "time 4.000 s is past the clip's end: its last frame is at 3.960 s, on show "
                 "until 4.000 s",
                 1}),
    [](const ::testing::TestParamInfo<BadInput> &param) { return std::string(param.param.name); });

TEST_F(PlayerTest, VersionIsTheLibrarysVersion) {
    const RunResult run = run_player({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "morvel-play " MORVEL_EXPECTED_VERSION "\n");
}

// The times are checked before the folder is made: a mistyped time leaves nothing behind.
TEST_F(PlayerTest, TimePastTheEndLeavesNoFolderBehind) {
    const RunResult run = run_player({"--frames", path("out/frames"), "--at", "0,0.5,2.5",
                                      fixture("quad_25fps.webm")},
                                     kNoDisplay);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("time 2.500 s is past the clip's end: its last frame is at 1.960 s, on "
                           "show until 2.000 s"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(path("out"))) << "the folder was made before the times were checked";
}

// WebM written to a pipe states no duration: the player measures one from the clip's frames and
// loops it like any other clip.
TEST_F(PlayerTest, ClipWithoutDurationPlaysWithItsMeasuredLength) {
    RunResult run =
        run_player({"--headless", "--fast", "--loops", "2", fixture("no_duration.webm")},
                   kNoDisplay);
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("(64x48, 25 fps, 1.000 s measured)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("played:        2.00 passes in "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("frames shown:  50,"), std::string::npos) << run.out;

    run = run_player({"--frames", path("frames"), "--at", "0.96", fixture("no_duration.webm")},
                     kNoDisplay);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("/frame_0.960s.png: frame at 0.960 s\n"), std::string::npos) << run.out;
    run = run_player({"--frames", path("frames"), "--at", "1", fixture("no_duration.webm")},
                     kNoDisplay);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("its last frame is at 0.960 s, on show until 1.000 s"),
              std::string::npos)
        << run.err;
}

// A clip whose frames start at 10 s: the player's first request, for time 0, is never answered.
// The wait must end with an error after the timeout, not hang.
TEST_F(PlayerTest, FrameThatNeverComesEndsWithAnErrorInsteadOfHanging) {
    // The clip's first frame is at 10 s: the library answers at once that 0 s has none.
    const RunResult run =
        run_player({"--headless", "--fast", "--timeout", "1", fixture("starts_at_10s.webm")},
                   kNoDisplay, std::chrono::seconds(30));
    ASSERT_FALSE(run.timed_out) << "the player hung";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "morvel-play: " + fixture("starts_at_10s.webm") +
                           ": no frame for 0.000 s: the clip has no frame there\n");
    EXPECT_LT(run.seconds, 10);
}

// The stream's real rate sets the frame grid: 25/2 fps is a frame every 80 ms, 25 in 2 s, where
// the rate's numerator alone would make it 50; 30000/1001 is 29.97 fps.
TEST_F(PlayerTest, SummaryAndFrameGridTakeTheStreamsRealRate) {
    const struct {
        const char *clip, *description, *frames;
    } cases[] = {
        {"rate_25_2.webm", "(64x48, 12.5 fps, 2.000 s)", "frames shown:  25,"},
        {"ntsc.webm", "(160x120, 29.97 fps, 1.001 s)", "frames shown:  30,"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clip);
        const RunResult run = run_player({"--headless", "--fast", fixture(c.clip)}, kNoDisplay);
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(c.description), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(c.frames), std::string::npos) << run.out;
    }
}

// The clock starts at the first frame: the start-up has a line of its own, and "late" counts
// only the frames after it.
TEST_F(PlayerTest, RealTimeSummaryGivesTheStartUpOnItsOwnLine) {
    const RunResult run =
        run_player({"--headless", "--seconds", "0.4", fixture("quad_25fps.webm")}, kNoDisplay);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    const size_t startup = run.out.find("\nstart-up:      ");
    ASSERT_NE(startup, std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" ms to the first frame\nframes shown:  10, late: ", startup),
              std::string::npos)
        << run.out;
}

// The loop ends at the last video frame, wherever the container says the clip ends: one line on
// stderr after the clip's name, with the note, and the frames of two passes shown. An empty
// frames line: twice the frames that the note counts, between 25 and 40 (a clip cut inside
// 1.2 s to 1.6 s).
void expect_loop_ends_at_last_video_frame(const std::string &clip, const std::string &note,
                                          std::string frames) {
    SCOPED_TRACE(clip);
    const RunResult run = run_player({"--headless", "--fast", "--loops", "2", clip}, kNoDisplay);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.rfind("morvel-play: " + clip + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(note), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line:\n" << run.err;
    if (frames.empty()) {
        const size_t at = run.err.find("the loop is the ");
        ASSERT_NE(at, std::string::npos);
        const long count = std::strtol(run.err.c_str() + at + 16, nullptr, 10);
        EXPECT_GT(count, 25); // 1.2 s and more
        EXPECT_LT(count, 40); // less than 1.6 s
        frames = "frames shown:  " + std::to_string(2 * count) + ",";
    }
    EXPECT_NE(run.out.find(frames), std::string::npos) << run.out;
}

// Audio that runs on, and a file cut short.
TEST_F(PlayerTest, LoopEndsAtTheLastVideoFrameAndSaysSoOnce) {
    const std::string clusters = fixture("clusters_25fps.webm");
    const std::string cut = path("cut.webm");
    {
        std::ifstream in(clusters, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // Inside the fourth of five clusters (1.2 s to 1.6 s); the frames before the cut are whole.
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 7 / 10);
    }
    expect_loop_ends_at_last_video_frame(
        fixture("audio_outlasts_video.mkv"),
        "the video ends with its frame at 0.560 s, before the container's length of 1.100 s; "
        "the loop is the 15 frames there are (0.600 s)",
        "frames shown:  30,");
    expect_loop_ends_at_last_video_frame(
        cut, "before the container's length of 2.000 s; the loop is the ", "");
}

// The real 1080p60 clip whose audio outlasts its video by 29 ms.
TEST_F(PlayerTest, LoopOfARealClipEndsAtItsLastVideoFrame) {
    const std::string clip = MORVEL_CORPUS_DIR "/mkv__bbb_1920x1080_60fps_vp8.webm";
    if (!fs::exists(clip))
        GTEST_SKIP() << "the real-world clip " << clip << " is not there (no shared corpus)";
    expect_loop_ends_at_last_video_frame(
        clip,
        "the video ends with its frame at 0.983 s, before the container's length of 1.012 s; "
        "the loop is the 60 frames there are (1.000 s)",
        "frames shown:  120,");
}

TEST_F(PlayerTest, VerboseShowsFfmpegsAndTheLibrarysLines) {
    // On a clip that plays, FFmpeg's lines come with their own prefix.
    RunResult run =
        run_player({"--verbose", "--headless", "--fast", fixture("quad_25fps.webm")}, kNoDisplay);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("ffmpeg: [libvpx @ 0x"), std::string::npos) << run.err;
    // On one that does not, the library's line too.
    run = run_player({"--verbose", "--headless", fixture("vp9.webm")}, kNoDisplay);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("\nlibMorvel: Could not open codec\n"), std::string::npos) << run.err;
}

struct CheckCase {
    const char *name;
    std::string clip; // "@DIR" is replaced by the test's folder
    int status;
    std::vector<std::string> lines;  // lines of the report, each whole
    std::vector<std::string> absent; // texts the report must not hold
};

void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class PlayerCheckTest : public PlayerTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(PlayerCheckTest, SaysWhatTheClipIsAndWhetherItPlays) {
    const CheckCase &c = GetParam();
    std::string clip = c.clip;
    if (clip.rfind("@DIR", 0) == 0)
        clip = dir_ + clip.substr(4);
    std::ofstream(path("empty.webm")).close();
    {
        // The start of a WebM file: its header says Matroska, and the rest is missing.
        std::ifstream in(fixture("quad_25fps.webm"), std::ios::binary);
        char head[100];
        in.read(head, sizeof head);
        std::ofstream(path("head.webm"), std::ios::binary).write(head, sizeof head);
    }
    const RunResult run = run_player({"--check", clip}, kNoDisplay, std::chrono::seconds(30));
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_EQ(run.err, "") << "--check reports on stdout only";
    EXPECT_EQ(run.out.rfind("clip:         " + clip + "\n", 0), 0u) << run.out;
    for (const std::string &line : c.lines)
        EXPECT_NE(run.out.find("\n" + line + "\n"), std::string::npos) << line << "\nin:\n"
                                                                       << run.out;
    for (const std::string &text : c.absent)
        EXPECT_EQ(run.out.find(text), std::string::npos) << text << "\nin:\n" << run.out;
}

const std::string kVp8Command = "make VP8:     ffmpeg ";
// The printed command's thread count: the machine's cores, up to 4.
const std::string kThreads =
    "-threads " + std::to_string(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)) + " ";

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerCheckTest,
    ::testing::Values(
        CheckCase{"missing_file",
                  "@DIR/no_such_clip.webm",
                  1,
                  {"plays:        no: no such file"},
                  {"container:", kVp8Command}},
        CheckCase{"folder", "@DIR", 1, {"plays:        no: it is a folder"}, {kVp8Command}},
        CheckCase{"empty_file",
                  "@DIR/empty.webm",
                  1,
                  {"plays:        no: not a media file FFmpeg recognises: it is empty"},
                  {kVp8Command}},
        CheckCase{"cut_in_its_header",
                  "@DIR/head.webm",
                  1,
                  {"plays:        no: FFmpeg takes it for Matroska / WebM but cannot read it "
                   "(Input/output error)"},
                  {kVp8Command}},
        // Judged by the content: the name says WebM.
        CheckCase{"text_file",
                  fixture("not_media.webm"),
                  1,
                  {"plays:        no: not a media file FFmpeg recognises: it is text"},
                  {kVp8Command}},
        // FFmpeg opens this one, as a video of text art.
        CheckCase{"text_as_text_art",
                  fixture("notes.txt"),
                  1,
                  {"container:    tty (Tele-typewriter)",
                   "plays:        no: not a media file FFmpeg recognises: it is text, which FFmpeg "
                   "reads as text art"},
                  {kVp8Command, "video:"}},
        CheckCase{"audio_only",
                  fixture("audio_only.mka"),
                  1,
                  {"streams:      audio flac",
                   "plays:        no: no video stream (it holds audio flac)"},
                  {kVp8Command}},
        CheckCase{"vp9",
                  fixture("vp9.webm"),
                  1,
                  {"video:        VP9, 64x48, no alpha",
                   "plays:        no: the video is VP9, and only VP8 plays",
                   // Fast, into the current folder.
                   kVp8Command + kThreads + "-i " + fixture("vp9.webm") +
                       " -map 0:v:0 -c:v libvpx -b:v 200k -auto-alt-ref 0 -deadline good "
                       "-cpu-used 4 " +
                       kThreads + "vp9-vp8.webm"},
                  {"yuva420p", "-slices", "start:"}},
        CheckCase{"vp9_from_1080p_up",
                  fixture("vp9_1080p.webm"),
                  1,
                  {"video:        VP9, 1920x1080, no alpha",
                   kVp8Command + kThreads + "-i " + fixture("vp9_1080p.webm") +
                       " -map 0:v:0 -c:v libvpx -b:v 5184k -auto-alt-ref 0 -deadline good "
                       "-cpu-used 4 -slices 8 " +
                       kThreads + "vp9_1080p-vp8.webm"},
                  {}},
        // FFmpeg reads its streams but decodes none of its pictures: no command can succeed.
        CheckCase{"undecodable_source",
                  fixture("undecodable_vp9.ivf"),
                  1,
                  {"video:        VP9, 64x48, no alpha",
                   "plays:        no: the video is VP9, and only VP8 plays",
                   "make VP8:     not possible: FFmpeg decodes no picture of it (Invalid data "
                   "found when processing input)"},
                  {kVp8Command}},
        CheckCase{"vp9_with_alpha",
                  fixture("vp9_alpha.webm"),
                  1,
                  {"video:        VP9, 64x48, with alpha",
                   "plays:        no: the video is VP9, and only VP8 plays"},
                  {}},
        // The MP4 index gives the keyframe's decoding time, 80 ms before its own.
        CheckCase{"h264",
                  fixture("h264.mp4"),
                  1,
                  {"container:    mov,mp4,m4a,3gp,3g2,mj2 (QuickTime / MOV)",
                   "video:        H.264, 64x48, no alpha", "keyframes:    at 0.000 s (1 in all)",
                   "plays:        no: the video is H.264, and only VP8 plays"},
                  {"-0.0"}},
        CheckCase{"vp8",
                  fixture("quad_25fps.webm"),
                  0,
                  {"container:    matroska,webm (Matroska / WebM)", "streams:      video vp8",
                   "video:        VP8, 64x48, no alpha", "frame rate:   25/1 = 25 fps",
                   "duration:     2.000 s (the container's); video frames from 0.000 s to 1.960 s",
                   "keyframes:    every 1.000 s (2 in all)", "plays:        yes"},
                  {kVp8Command, "note:"}},
        CheckCase{"vp8_with_alpha",
                  fixture("alpha.webm"),
                  0,
                  {"video:        VP8, 64x48, with alpha", "plays:        yes"},
                  {}},
        CheckCase{"vp8_in_clusters",
                  fixture("clusters_25fps.webm"),
                  0,
                  {"keyframes:    every 0.400 s (5 in all)", "plays:        yes"},
                  {}},
        CheckCase{"rate_25_2", fixture("rate_25_2.webm"), 0, {"frame rate:   25/2 = 12.5 fps"}, {}},
        CheckCase{"rate_30000_1001",
                  fixture("ntsc.webm"),
                  0,
                  {"frame rate:   30000/1001 = 29.97 fps"},
                  {}},
        CheckCase{"no_average_rate",
                  fixture("no_avg_rate.ivf"),
                  0,
                  {"container:    ivf (On2 IVF)",
                   "frame rate:   25/1 = 25 fps (the stream states no average rate; this is its "
                   "base rate)",
                   "keyframes:    at 0.000 s (1 in all)", "plays:        yes"},
                  {}},
        CheckCase{"no_duration",
                  fixture("no_duration.webm"),
                  0,
                  {"duration:     not stated by the container; video frames from 0.000 s to "
                   "0.960 s"},
                  {}},
        CheckCase{"audio_outlasts_video",
                  fixture("audio_outlasts_video.mkv"),
                  0,
                  {"streams:      video vp8, audio flac",
                   "note:         the video ends with its frame at 0.560 s, before the container's "
                   "length of 1.100 s; the loop is the 15 frames there are (0.600 s)",
                   "plays:        yes"},
                  {}},
        // Times from the start, which is named; the library's own time line in the note.
        CheckCase{"frames_from_10_s",
                  fixture("starts_at_10s.webm"),
                  0,
                  {"start:        10.000 s (the container's; the times below count from it)",
                   "duration:     11.000 s (the container's); video frames from 0.000 s to "
                   "0.960 s",
                   "keyframes:    at 0.000 s (1 in all)",
                   "note:         the library's times are the stream's own, and its first frame "
                   "is at 10.000 s; for earlier times the library gives no picture, and "
                   "morvel-play asks from 0 s"},
                  {}},
        // Matroska saying 1 ms a frame: FFmpeg states 1000/1 for 50 frames in 2 s.
        CheckCase{"junk_average_rate",
                  fixture("junk_avg_rate.mkv"),
                  0,
                  {"frame rate:   25/1 = 25 fps (counted from its frames: its stated average of "
                   "1000/1 is implausible)",
                   "plays:        yes"},
                  {"note:", "1000 fps"}}),
    [](const ::testing::TestParamInfo<CheckCase> &param) { return std::string(param.param.name); });

// The failures of tests/bindings/failure_cases.tsv, which the bindings' tests run too: a clip
// row through --check, a picture row through --frames at its --size. The player sets no log file.
TEST_F(PlayerTest, FailureTableCasesGiveTheDiagnosisWords) {
    std::ofstream(path("empty.webm")).close();
    fs::copy_file(fixture("quad_25fps.webm"), path("unreadable.webm"));
    fs::permissions(path("unreadable.webm"), fs::perms::none);
    {
        std::ifstream in(fixture("motion_30fps.webm"), std::ios::binary);
        std::vector<char> head(3072);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(path("cut_3k.webm"), std::ios::binary).write(head.data(), in.gcount());
    }
    // What --check says for the platform's errors on a path.
    const std::map<std::string, std::string> path_verdicts{{"missing", "no such file"},
                                                           {"folder", "it is a folder"},
                                                           {"unreadable", "Permission denied"}};
    std::ifstream table(MORVEL_FAILURE_CASES);
    ASSERT_TRUE(table) << MORVEL_FAILURE_CASES;
    int rows = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f;
        for (size_t at = 0;; ++at) {
            const size_t tab = line.find('\t', at);
            f.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
            if (tab == std::string::npos)
                break;
            at = tab;
        }
        ASSERT_EQ(f.size(), 5u) << line;
        ++rows;
        const std::string &name = f[0], &call = f[1], &category = f[3], &text = f[4];
        SCOPED_TRACE(name);
        std::string target = f[2];
        for (const auto &[mark, folder] :
             {std::pair<std::string, std::string>{"@FIX", MORVEL_FIXTURE_DIR}, {"@TMP", dir_}})
            if (target.rfind(mark, 0) == 0)
                target = folder + target.substr(mark.size());
        if (call == "log" || (category == "unreadable" && geteuid() == 0))
            continue; // root reads any file
        if (call == "open") {
            const RunResult run =
                run_player({"--check", target}, kNoDisplay, std::chrono::seconds(30));
            ASSERT_FALSE(run.timed_out);
            EXPECT_EQ(run.status, category == "ok" ? 0 : 1) << run.out;
            EXPECT_NE(run.out.find(text), std::string::npos) << text << "\nin:\n" << run.out;
            const auto verdict = path_verdicts.find(category);
            const std::string plays = category == "ok" ? "plays:        yes"
                                      : verdict != path_verdicts.end()
                                          ? "plays:        no: " + verdict->second
                                          : "plays:        no: " + text;
            EXPECT_NE(run.out.find("\n" + plays), std::string::npos) << plays << "\nin:\n"
                                                                     << run.out;
            continue;
        }
        const size_t space = target.find(' ');
        const RunResult run = run_player({"--frames", path("frames_" + name), "--at", "0", "--size",
                                          target.substr(space + 1), target.substr(0, space)},
                                         kNoDisplay, std::chrono::seconds(30));
        ASSERT_FALSE(run.timed_out);
        if (category == "ok") {
            EXPECT_EQ(run.status, 0) << run.err;
        } else {
            EXPECT_NE(run.status, 0);
            EXPECT_NE(run.err.find(text), std::string::npos) << text << "\nin:\n" << run.err;
        }
    }
    EXPECT_GE(rows, 10);
}

// The command --check gives makes a clip that plays, with the source's alpha.
TEST_F(PlayerTest, ChecksCommandMakesAVp8ClipThatPlays) {
    const struct {
        const char *source;
        bool alpha;
    } cases[] = {{"vp9_alpha.webm", true}, {"h264.mp4", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        // A name with a space and a quote, which the command must quote for the shell.
        const std::string source = path(std::string("it's ") + c.source);
        fs::copy_file(fixture(c.source), source);
        RunResult run = run_player({"--check", "--convert-to", dir_, source}, kNoDisplay);
        ASSERT_EQ(run.status, 1) << run.out;
        const size_t at = run.out.find(kVp8Command);
        ASSERT_NE(at, std::string::npos) << run.out;
        const size_t start = at + kVp8Command.size() - std::string("ffmpeg ").size();
        const std::string command = run.out.substr(start, run.out.find('\n', at) - start);
        ASSERT_EQ(std::system((command + " -nostdin -loglevel error").c_str()), 0) << command;
        const std::string made =
            path(std::string("it's ") + fs::path(c.source).stem().string() + "-vp8.webm");
        run = run_player({"--check", made}, kNoDisplay);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find(c.alpha ? ", with alpha\n" : ", no alpha\n"), std::string::npos)
            << run.out;
        if (!c.alpha)
            continue;
        run = run_player({"--frames", path("frames"), "--at", "0.2", made}, kNoDisplay);
        ASSERT_EQ(run.status, 0) << run.err;
        Png png;
        ASSERT_TRUE(read_png(path("frames/frame_0.200s.png"), png));
        EXPECT_TRUE(near(png.at(10, 24), kRed));
        EXPECT_LE(png.at(54, 24).a, 8);
    }
}

// One X server for the window tests, on a display it picks itself.
class PlayerWindowTest : public PlayerTest {
protected:
    static void SetUpTestSuite() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        const std::string display_fd = std::to_string(fds[1]);
        char *argv[] = {const_cast<char *>("Xvfb"),
                        const_cast<char *>("-displayfd"),
                        const_cast<char *>(display_fd.c_str()),
                        const_cast<char *>("-screen"),
                        const_cast<char *>("0"),
                        const_cast<char *>("1024x768x24"),
                        const_cast<char *>("-nolisten"),
                        const_cast<char *>("tcp"),
                        nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The server writes its display number to fds[1]; keep it open across exec.
        posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&xvfb_pid_, "Xvfb", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) {
            close(fds[0]);
            xvfb_pid_ = 0;
            return;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
            number.push_back(c);
        close(fds[0]);
        if (!number.empty())
            display_ = ":" + number;
    }
    static void TearDownTestSuite() {
        if (xvfb_pid_ > 0) {
            kill(xvfb_pid_, SIGTERM);
            waitpid(xvfb_pid_, nullptr, 0);
        }
    }
    // The environment for a window run. SDL_Quit unloads the X11 libraries SDL loaded itself, so
    // LeakSanitizer cannot name the modules behind X11's and D-Bus's own one-time allocations, and
    // no suppression can match them: leaks are not checked here. The headless runs check the
    // player's own code, all of it but window.cpp.
    static std::vector<std::string> window_env() {
        const char *asan = std::getenv("ASAN_OPTIONS");
        return {"DISPLAY=" + display_,
                std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"};
    }
    void SetUp() override {
        PlayerTest::SetUp();
        if (xvfb_pid_ == 0)
            GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_FALSE(display_.empty()) << "Xvfb started but gave no display number";
    }

    static inline pid_t xvfb_pid_ = 0;
    static inline std::string display_;
};

TEST_F(PlayerWindowTest, WindowShowsTheClipsPictureScaledToIt) {
    const std::string shot = path("shot.png");
    const RunResult run = run_player({"--window", "--size", "256x192", "--quit-after", "1.5",
                                      "--screenshot", shot, fixture("quad_25fps.webm")},
                                     window_env());
    ASSERT_FALSE(run.timed_out) << "the player hung; stderr:\n" << run.err;
    ASSERT_EQ(run.status, 0) << run.err;
    Png png;
    ASSERT_TRUE(read_png(shot, png));
    ASSERT_EQ(png.width, 256);
    ASSERT_EQ(png.height, 192);
    EXPECT_TRUE(near(png.at(64, 48), kRed));
    EXPECT_TRUE(near(png.at(192, 48), kGreen));
    EXPECT_TRUE(near(png.at(64, 144), kBlue));
    EXPECT_TRUE(near(png.at(192, 144), kWhite));
}

TEST_F(PlayerWindowTest, WithADisplayTheWindowIsTheDefaultAndShowsAlphaOverACheckerboard) {
    const std::string shot = path("shot.png");
    // 160x96 is wider than the clip's 4:3, so the picture is fitted to 128x96 and centred.
    const RunResult run = run_player({"--size", "160x96", "--quit-after", "1", "--screenshot", shot,
                                      fixture("alpha.webm")},
                                     window_env());
    ASSERT_FALSE(run.timed_out) << "the player hung; stderr:\n" << run.err;
    ASSERT_EQ(run.status, 0) << run.err;
    Png png;
    ASSERT_TRUE(read_png(shot, png));
    ASSERT_EQ(png.width, 160);
    ASSERT_EQ(png.height, 96);
    const int left = (160 - 128) / 2;
    EXPECT_TRUE(near(png.at(left + 30, 48), kRed));
    const Rgba light = png.at(left + 100, 4), dark = png.at(left + 108, 4);
    EXPECT_EQ(light.r, light.g);
    EXPECT_GT(light.r - dark.r, 40);
    // The bars beside the picture are the window's background, not the picture.
    EXPECT_TRUE(near(png.at(4, 48), Rgba{0x26, 0x2a, 0x30, 255}, 2));
}

// Keys sent with xdotool; each action is reported on stdout once its picture is shown, and the
// next key waits for that report, so that no two actions meet in one picture.
TEST_F(PlayerWindowTest, KeysPauseSeekAndQuit) {
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xdotool is not installed";
    PlayerProcess player({"--window", "--quit-after", "30", fixture("motion_30fps.webm")},
                         window_env());
    const std::string xdotool = "DISPLAY=" + display_ + " timeout 20 xdotool ";
    std::string window_id;
    // Visible means mapped, which SDL does after it has chosen the window's input.
    if (FILE *search =
            popen((xdotool + "search --sync --onlyvisible --name '^morvel-play'").c_str(), "r")) {
        char line[64] = "";
        if (std::fgets(line, sizeof line, search))
            window_id = std::strtok(line, "\n");
        pclose(search);
    }
    ASSERT_FALSE(window_id.empty()) << "no window appeared";
    // Paused, so each seek lands exactly: 0, 1 s, back to 0, then back past 0 to 1 s before the
    // end of the 2 s loop: the 60 frames at 30 fps fill it exactly, so that is the frame at 1 s.
    const struct {
        const char *key;
        const char *report;
    } steps[] = {
        {"space", "paused at "},
        {"Home", "seek to 0.000 s, showing the frame at 0.000 s\n"},
        {"Right", "seek to 1.000 s, showing the frame at 1.000 s\n"},
        {"Left", "seek to 0.000 s, showing the frame at 0.000 s\n"},
        {"Left", "seek to 1.000 s, showing the frame at 1.000 s\n"},
        {"space", "playing at 1.000 s\n"},
    };
    size_t from = 0;
    for (const auto &step : steps) {
        EXPECT_EQ(std::system((xdotool + "key --window " + window_id + " " + step.key).c_str()), 0)
            << step.key;
        const size_t at =
            player.wait_for_output(step.report, from,
                                   PlayerProcess::Clock::now() + std::chrono::seconds(20));
        ASSERT_NE(at, std::string::npos)
            << "no report after " << step.key << ": " << step.report << "\nin:\n"
            << player.finish(std::chrono::seconds(0)).out;
        from = at + 1;
    }
    // The window may be gone before xdotool sends the key's release, so its status tells nothing.
    EXPECT_NE(std::system((xdotool + "key --window " + window_id + " q 2>/dev/null").c_str()), -1);
    const RunResult run = player.finish(std::chrono::seconds(60));
    ASSERT_FALSE(run.timed_out) << "the player hung; stdout:\n"
                                << run.out << "stderr:\n"
                                << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LT(run.seconds, 20) << "q did not quit";
}

} // namespace
