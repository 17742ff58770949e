// FFmpeg's own lines in the log file: named by component, folded by format, at warning level and
// above; written there only where FFmpeg lives inside the library (the Windows DLL and the
// portable Linux library).
#include "diagnostics/ffmpeg_log_forward.h"
#include "diagnostics/log_sink.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

extern "C" {
#include <libavutil/log.h>
}

#include "morvel.h"

namespace {

namespace fs = std::filesystem;

// A file that stands in for the host's log file: its value for set_hd_file_log, and its text.
class LogFile {
public:
    LogFile() : dir_(morvel_test::make_temp_dir("morvel-ffmpeg-log-")), path_(dir_ / "log.txt") {
#if defined(_WIN32)
        handle_ = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        value_ = static_cast<int32_t>(reinterpret_cast<intptr_t>(handle_));
#else
        value_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
    }
    ~LogFile() {
        set_hd_file_log(0);
#if defined(_WIN32)
        CloseHandle(handle_);
#else
        close(value_);
#endif
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    int32_t value() const { return value_; }
    std::vector<std::string> lines() const {
        std::ifstream in(path_, std::ios::binary);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line + "\n");
        return out;
    }

private:
    fs::path dir_;
    fs::path path_;
    int32_t value_ = -1;
#if defined(_WIN32)
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#endif
};

// An FFmpeg object as av_log sees one: a pointer to its AVClass first.
const char *fake_name(void *) { return "fake"; }
AVClass make_fake_class() {
    AVClass cls{};
    cls.class_name = "Fake";
    cls.item_name = fake_name;
    cls.version = LIBAVUTIL_VERSION_INT;
    return cls;
}
const AVClass kFakeClass = make_fake_class();
struct FakeObject {
    const AVClass *cls = &kFakeClass;
};

void forward(void *avcl, int level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ffmpeg_log_forward(avcl, level, fmt, args);
    va_end(args);
}

size_t count_containing(const std::vector<std::string> &lines, const std::string &text) {
    size_t n = 0;
    for (const std::string &line : lines)
        n += line.find(text) != std::string::npos;
    return n;
}

TEST(FFmpegLogForward, NamesTheComponentAndFoldsByFormat) {
    LogFile log;
    ASSERT_EQ(set_hd_file_log(log.value()), 0);
    FakeObject object;
    int a = 0, b = 0;
    // One kind whatever its addresses: the first line goes out, the next two are held.
    forward(&object, AV_LOG_ERROR, "bad packet @ %p\n", static_cast<void *>(&a));
    forward(&object, AV_LOG_ERROR, "bad packet @ %p\n", static_cast<void *>(&b));
    forward(&object, AV_LOG_ERROR, "bad packet @ %p\n", static_cast<void *>(&a));
    forward(&object, AV_LOG_WARNING, "a warning without its line feed");
    forward(nullptr, AV_LOG_FATAL, "no object %d\nand its advice\n", 7);
    forward(&object, AV_LOG_INFO, "information is left out\n");
    forward(&object, AV_LOG_DEBUG, "so is debugging\n");
    forward(nullptr, AV_LOG_ERROR, kLibraryLineFormat,
            "the library's own line, in the file already\n");
    const std::string long_text(3000, 'x');
    forward(&object, AV_LOG_ERROR, "%s\n", long_text.c_str());

    // Once its second has passed, the kind's next line first tells what was held.
    const auto second_later = std::chrono::steady_clock::now() + std::chrono::milliseconds(1050);
    while (std::chrono::steady_clock::now() < second_later)
        std::this_thread::sleep_until(second_later);
    forward(&object, AV_LOG_ERROR, "bad packet @ %p\n", static_cast<void *>(&b));
    set_hd_file_log(0);
    forward(&object, AV_LOG_ERROR, "no log file, no line\n");

    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("FFmpeg fake: bad packet @ ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "FFmpeg fake: a warning without its line feed\n");
    EXPECT_EQ(lines[2], "FFmpeg general: no object 7 and its advice\n");
    EXPECT_EQ(lines[3].size(), 1023u);
    EXPECT_EQ(lines[3].rfind("FFmpeg fake: xxx", 0), 0u);
    EXPECT_EQ(lines[4].rfind("Repeated 2 times: FFmpeg fake: bad packet @ ", 0), 0u) << lines[4];
    EXPECT_EQ(lines[5].rfind("FFmpeg fake: bad packet @ ", 0), 0u) << lines[5];
}

// A clip FFmpeg complains about, opened again and again: the library's line each time, and,
// where FFmpeg lives inside the library, FFmpeg's own complaint beside it, folded.
TEST(FFmpegLogForward, RealDemuxerLinesReachTheLogFileOnlyFromTheEmbeddedFFmpeg) {
    constexpr int kOpens = 20;
    const std::string path = morvel_test::fixture("not_media.webm");
    const std::u16string name = morvel_test::utf16(path);
    LogFile log;
    ASSERT_EQ(set_hd_file_log(log.value()), 0);
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kOpens; ++i)
        ASSERT_EQ(create_context(name.c_str(), 0), nullptr);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    set_hd_file_log(0);

    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(count_containing(lines, "Failed to open " + path + "\n"), size_t{kOpens});
#if defined(MORVEL_FFMPEG_EMBEDDED)
    const size_t ffmpeg =
        count_containing(lines, "FFmpeg matroska,webm: EBML header parsing failed\n");
    EXPECT_GE(ffmpeg, 1u) << ::testing::PrintToString(lines);
    EXPECT_LE(ffmpeg, static_cast<size_t>(seconds.count()) + 2) << ::testing::PrintToString(lines);
    EXPECT_EQ(count_containing(lines, " @ 0x"), 0u) << "an address in a component's name";
#else
    (void)seconds;
    // The host owns FFmpeg's callback here: the file gets the library's lines alone.
    EXPECT_EQ(lines.size(), size_t{kOpens}) << ::testing::PrintToString(lines);
#endif
}

#if defined(MORVEL_FFMPEG_EMBEDDED)
// A GUI host has no console: without a log file, FFmpeg's complaints go nowhere, not to stderr.
TEST(FFmpegLogForward, NothingReachesStderrWithoutALogFile) {
    const fs::path dir = morvel_test::make_temp_dir("morvel-stderr-");
    const fs::path file = dir / "stderr.txt";
    const std::u16string name = morvel_test::utf16(morvel_test::fixture("not_media.webm"));
    set_hd_file_log(0);
    std::fflush(stderr);
#if defined(_WIN32)
    const int saved = _dup(2);
    const int redirected = _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC, 0600);
#else
    const int saved = dup(2);
    const int redirected = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
#endif
    ASSERT_GE(redirected, 0);
    ASSERT_GE(saved, 0);
#if defined(_WIN32)
    _dup2(redirected, 2);
#else
    dup2(redirected, 2);
#endif
    EXPECT_EQ(create_context(name.c_str(), 0), nullptr);
    std::fflush(stderr);
#if defined(_WIN32)
    _dup2(saved, 2);
    _close(redirected);
    _close(saved);
#else
    dup2(saved, 2);
    close(redirected);
    close(saved);
#endif
    EXPECT_EQ(fs::file_size(file), 0u);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}
#endif

} // namespace
