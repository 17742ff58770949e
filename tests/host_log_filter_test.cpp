// How a host tells the library's log lines from FFmpeg's in an av_log callback, as docs/HOSTS.md
// describes it: the library's lines come whole, formatted as "%s", without a context. FFmpeg also
// logs lines without a context, at error level too (a clip cut inside a frame gives "Truncating
// packet ..."), but always with formats of its own. The lines the library writes to the log-file
// descriptor, which are its own and nothing else, are the measure.
#include "host_support/file_bytes.h"
#include "host_support/scoped_context.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

using morvel_test::fixture;
using morvel_test::utf16;

std::mutex g_mutex;
std::vector<std::string> g_whole_lines; // null context and "%s": the rule of docs/HOSTS.md
std::vector<std::string>
    g_context_free; // null context at error or information level: the rule once given

void on_log(void *avcl, int level, const char *fmt, va_list args) {
    if (avcl != nullptr || level > AV_LOG_INFO)
        return;
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, args);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_context_free.push_back(line);
    if (std::strcmp(fmt, "%s") == 0)
        g_whole_lines.push_back(line);
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl + 1 - start));
    return lines;
}

TEST(HostLogFilter, WholeLineContextFreeLinesAreExactlyTheLibrarysOwn) {
    MORVEL_SKIP_WHERE_FFMPEG_INSIDE();
    // The clip cut inside its first frame: FFmpeg logs about it, then the library fails to open it.
    char dir_pattern[] = "/tmp/morvel_log_filter.XXXXXX";
    ASSERT_NE(mkdtemp(dir_pattern), nullptr);
    const std::string dir = dir_pattern, cut = dir + "/cut.webm", log_path = dir + "/log.txt";
    {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(morvel_host::read_file(fixture("quad_25fps.webm"), bytes));
        ASSERT_GT(bytes.size(), 400u);
        bytes.resize(400);
        ASSERT_TRUE(morvel_host::write_file(cut, bytes));
    }
    const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(log_fd, 0);
    ASSERT_EQ(set_hd_file_log(log_fd), 0);
    av_log_set_callback(on_log);

    DecoderContext *ctx = create_context(utf16(cut).c_str(), 0);
    EXPECT_EQ(ctx, nullptr);
    ctx = create_context(utf16(dir + "/missing.webm").c_str(), 0);
    EXPECT_EQ(ctx, nullptr);
    {
        morvel_host::ScopedContext clip(
            fixture("quad_25fps.webm")); // FFmpeg's chatter of a good open
        ASSERT_NE(clip.ctx, nullptr);
    }
    int64_t start = 0;
    ASSERT_NE(start_time_measure(&start), 0);
    stop_time_measure(start, "filter");

    av_log_set_callback(av_log_default_callback);
    set_hd_file_log(0);
    close(log_fd);
    std::vector<uint8_t> log_bytes;
    ASSERT_TRUE(morvel_host::read_file(log_path, log_bytes));
    const std::vector<std::string> file_lines =
        split_lines(std::string(log_bytes.begin(), log_bytes.end()));
    ASSERT_EQ(file_lines.size(), 3u);
    EXPECT_EQ(file_lines[0], "Failed to open " + cut + "\n");
    EXPECT_EQ(file_lines[2].rfind("filter:", 0), 0u) << file_lines[2];

    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_whole_lines, file_lines);
    // Without the format check FFmpeg's own line passes too: the case the rule is for.
    bool ffmpeg_line = false;
    for (const std::string &line : g_context_free)
        ffmpeg_line |= line.rfind("Truncating packet", 0) == 0;
    EXPECT_TRUE(ffmpeg_line) << "the cut clip no longer makes FFmpeg log without a context";
    std::remove(cut.c_str());
    std::remove(log_path.c_str());
    rmdir(dir.c_str());
}

} // namespace
