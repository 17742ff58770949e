// Opening, describing and releasing clips through the public interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "host_support/file_bytes.h"
#include "host_support/log_pipe.h"
#include "morvel.h"
#include "test_support.h"

namespace fs = std::filesystem;
using morvel_host::LogPipe;
using morvel_test::fixture;
using morvel_test::LogCapture;
using morvel_test::utf16;

namespace {

DecoderContext *open_clip(const std::string &utf8_path, int32_t log_file = 0) {
    return create_context(utf16(utf8_path).c_str(), log_file);
}

// A fresh directory under the system's temporary folder, removed with its contents at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "morvel_ctx_XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// Runs the test's body with a different working directory and restores the old one.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const fs::path &dir) : saved_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~WorkingDirectory() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

// A TCP listener on a loopback port that accepts and closes every connection and counts them.
// Closing at once makes a client that does connect fail fast instead of waiting for a reply.
class LoopbackListener {
public:
    LoopbackListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackListener() {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void serve() {
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) {
                int client = accept(fd_, nullptr, nullptr);
                if (client >= 0) {
                    connections_.fetch_add(1);
                    close(client);
                }
            }
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

int count(const std::vector<std::string> &texts, const std::string &text) {
    int n = 0;
    for (const std::string &t : texts)
        n += t == text;
    return n;
}

// Expects a refused open: null, and the line once at error level.
void expect_refused(const char16_t *path, const std::string &line) {
    LogCapture log;
    DecoderContext *ctx = create_context(path, 0);
    EXPECT_EQ(ctx, nullptr);
    std::vector<std::string> errors = log.texts(AV_LOG_ERROR);
    EXPECT_EQ(count(errors, line), 1)
        << "lines at error level: " << ::testing::PrintToString(errors);
    free_context(&ctx);
}

// ---------------------------------------------------------------------------------------------
// Failures: each one is a single fixed line, and nothing is returned.

struct Refusal {
    const char *clip; // fixture name; missing.webm does not exist
    const char *line; // expected line; "%s" stands for the clip's full path
};

TEST(CreateContextFailure, EachRefusedClipLogsItsLine) {
    const Refusal cases[] = {
        {"missing.webm", "Failed to open %s\n"},
        {"not_media.webm", "Failed to open %s\n"},
        {"audio_only.mka", "Failed to find video stream\n"},
        {"vp9.webm", "Could not open codec\n"},
        {"h264.mp4", "Could not open codec\n"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.clip);
        const std::string path = fixture(c.clip);
        std::string line = c.line;
        if (size_t at = line.find("%s"); at != std::string::npos)
            line.replace(at, 2, path);
        expect_refused(utf16(path).c_str(), line);
    }
}

TEST(CreateContextFailure, NullOrEmptyPathLogsAnEmptyName) {
    for (const char16_t *path : {static_cast<const char16_t *>(nullptr), u""}) {
        SCOPED_TRACE(path ? "empty" : "null");
        expect_refused(path, "Failed to open \n");
    }
}

// ---------------------------------------------------------------------------------------------
// Description of opened clips.

struct Described {
    const char *clip;
    int64_t duration;
    int32_t width, height, frame_rate_num;
};

TEST(QueryInfo, DescribesEachClip) {
    const Described cases[] = {
        {"quad_25fps.webm", 2000000, 64, 48, 25},
        {"motion_30fps.webm", 2000000, 320, 240, 30},
        {"ntsc.webm", 1001000, 160, 120, 30000}, // the numerator of 30000/1001, not 30
        {"alpha.webm", 1000000, 64, 48, 25},
        {"multi_stream.mkv", 1000000, 64, 48, 25}, // the first video stream, not the 96x72 one
        {"no_duration.webm", INT64_MIN, 64, 48, 25},
        {"no_avg_rate.ivf", 1000000, 64, 48, 0}, // average rate 0/0 is reported as it is
    };
    for (const Described &c : cases) {
        SCOPED_TRACE(c.clip);
        LogCapture log;
        DecoderContext *ctx = open_clip(fixture(c.clip));
        ASSERT_NE(ctx, nullptr);
        ClipInfo info{};
        EXPECT_EQ(query_info(ctx, &info), 0);
        EXPECT_EQ(info.duration, c.duration);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.frame_rate_num, c.frame_rate_num);
        EXPECT_TRUE(log.texts(AV_LOG_ERROR).empty());
        free_context(&ctx);
    }
}

// ---------------------------------------------------------------------------------------------
// Release.

TEST(FreeContext, NullPointerAndNullVariableDoNothing) {
    free_context(nullptr);
    DecoderContext *ctx = nullptr;
    free_context(&ctx);
    EXPECT_EQ(ctx, nullptr);
}

TEST(FreeContext, ClearsTheVariableSoASecondCallDoesNothing) {
    DecoderContext *ctx = open_clip(fixture("quad_25fps.webm"));
    ASSERT_NE(ctx, nullptr);
    free_context(&ctx);
    EXPECT_EQ(ctx, nullptr);
    free_context(&ctx);
    EXPECT_EQ(ctx, nullptr);
}

TEST(FreeContext, JoinsAWorkerThatWasNotStopped) {
    DecoderContext *ctx = open_clip(fixture("motion_30fps.webm"));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(start_decode(ctx), 0);
    free_context(&ctx); // a worker still running would now use freed memory (AddressSanitizer)
    EXPECT_EQ(ctx, nullptr);
}

TEST(FreeContext, SeveralContextsAtOnceAreIndependent) {
    DecoderContext *a = open_clip(fixture("quad_25fps.webm"));
    DecoderContext *b = open_clip(fixture("motion_30fps.webm"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    free_context(&a);
    ClipInfo info{};
    query_info(b, &info);
    EXPECT_EQ(info.width, 320);
    free_context(&b);
}

// ---------------------------------------------------------------------------------------------
// The log-file argument.

// Both cases open a missing file, so that the failure line shows which setting was in force.
TEST(CreateContextLogFile, ZeroLeavesAnEarlierSettingInForce) {
    MORVEL_SKIP_WHERE_FFMPEG_INSIDE();
    LogPipe earlier;
    ASSERT_EQ(set_hd_file_log(earlier.write_end()), 0);
    const std::string path = fixture("missing.webm");
    LogCapture log;
    EXPECT_EQ(open_clip(path, 0), nullptr);
    EXPECT_EQ(hd_file_log, earlier.write_end());
    EXPECT_EQ(earlier.finish(), "Failed to open " + path + "\n");
}

TEST(CreateContextLogFile, NonzeroIsAppliedAlthoughTheOpenFails) {
    LogPipe pipe_log;
    set_hd_file_log(0);
    const std::string path = fixture("missing.webm");
    LogCapture log;
    EXPECT_EQ(open_clip(path, pipe_log.write_end()), nullptr);
    EXPECT_EQ(hd_file_log, pipe_log.write_end());
    // The failure line went to the descriptor: the value was applied before the open.
    EXPECT_EQ(pipe_log.finish(), "Failed to open " + path + "\n");
}

// ---------------------------------------------------------------------------------------------
// Names are local file names, whatever they look like.

TEST(CreateContextName, RelativeNameWithAColonOpensThatFile) {
    TempDir dir;
    fs::copy_file(fixture("quad_25fps.webm"), dir.path() / "take:1.webm");
    fs::copy_file(fixture("quad_25fps.webm"), dir.path() / "http:");
    WorkingDirectory cwd(dir.path());
    for (const char *name : {"take:1.webm", "http:"}) {
        SCOPED_TRACE(name);
        DecoderContext *ctx = open_clip(name);
        EXPECT_NE(ctx, nullptr);
        free_context(&ctx);
    }
}

TEST(CreateContextName, UrlLikeNameReachesNoNetwork) {
    LoopbackListener listener;
    if (listener.port() == 0)
        GTEST_SKIP() << "no loopback interface to listen on (a build without network)";
    const std::string port = std::to_string(listener.port());
    for (const std::string &name :
         {"http://127.0.0.1:" + port + "/quad.webm", "tcp://127.0.0.1:" + port,
          "rtmp://127.0.0.1:" + port + "/live/quad"}) {
        SCOPED_TRACE(name);
        expect_refused(utf16(name).c_str(), "Failed to open " + name + "\n");
    }
    EXPECT_EQ(listener.connections(), 0);
}

TEST(CreateContextName, PipeNameDoesNotReadStandardInput) {
    // Standard input carries a playable clip: reading it would open.
    std::vector<uint8_t> clip;
    ASSERT_TRUE(morvel_host::read_file(fixture("quad_25fps.webm"), clip));
    ASSERT_LT(clip.size(), 60000u); // fits in the pipe without a reader
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], clip.data(), clip.size()), static_cast<ssize_t>(clip.size()));
    close(fds[1]);
    const int saved_stdin = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    expect_refused(u"pipe:0", "Failed to open pipe:0\n");
    dup2(saved_stdin, 0);
    close(saved_stdin);
}

TEST(CreateContextName, PlaylistEntriesReachNoNetwork) {
    LoopbackListener listener;
    if (listener.port() == 0)
        GTEST_SKIP() << "no loopback interface to listen on (a build without network)";
    TempDir dir;
    const std::string playlist = (dir.path() / "list.m3u8").string();
    std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n"
                            << "http://127.0.0.1:" << listener.port()
                            << "/seg.ts\n#EXT-X-ENDLIST\n";
    expect_refused(utf16(playlist).c_str(), "Failed to open " + playlist + "\n");
    EXPECT_EQ(listener.connections(), 0);
}

// Builds the UTF-8 path dir/ddd.../ccc.webm of exactly `length` bytes (zero not counted), each
// component within the file system's 255-byte limit.
std::string path_of_length(const fs::path &dir, size_t length) {
    std::string path = dir.string();
    while (length - path.size() > 250)
        path += "/" + std::string(200, 'd');
    const size_t rest = length - path.size(); // more than 49 here
    return path + "/" + std::string(rest - 1 - 5, 'c') + ".webm";
}

TEST(CreateContextName, LongNameIsNeverOpenedCut) {
    TempDir dir;
    // The longest name that fits (1023 bytes and the zero) names an existing clip ...
    const std::string fits = path_of_length(dir.path(), 1023);
    ASSERT_EQ(fits.size(), 1023u);
    fs::create_directories(fs::path(fits).parent_path());
    fs::copy_file(fixture("quad_25fps.webm"), fits);
    DecoderContext *ctx = open_clip(fits);
    EXPECT_NE(ctx, nullptr);
    free_context(&ctx);
    // ... so a name one byte longer, cut to fit, would open that clip.
    const std::string too_long = fits + "z";
    expect_refused(utf16(too_long).c_str(), "Failed to open " + too_long + "\n");
    // Several bytes per character: 400 x U+00E9 (800 bytes) and 100 x U+1F3AC (400 bytes).
    std::string wide = dir.path().string() + "/";
    for (int i = 0; i < 400; ++i)
        wide += "\xC3\xA9";
    for (int i = 0; i < 100; ++i)
        wide += "\xF0\x9F\x8E\xAC";
    expect_refused(utf16(wide).c_str(), "Failed to open " + wide + "\n");
}

TEST(CreateContextName, NonAsciiNameOutsideTheBmpOpens) {
    TempDir dir;
    // U+1F3AC (a surrogate pair in UTF-16), U+00E9 and U+4E2D.
    const std::string name =
        (dir.path() / "clip \xF0\x9F\x8E\xAC caf\xC3\xA9 \xE4\xB8\xAD.webm").string();
    fs::copy_file(fixture("quad_25fps.webm"), name);
    DecoderContext *ctx = open_clip(name);
    ASSERT_NE(ctx, nullptr);
    ClipInfo info{};
    query_info(ctx, &info);
    EXPECT_EQ(info.width, 64);
    free_context(&ctx);
}

} // namespace
