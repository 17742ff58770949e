// The diagnostics as a host sees them: the library loaded with dlopen, its exports found by dlsym.
#include "test_support.h"

#include <gtest/gtest.h>

#include "platform/wide_int.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

using morvel_test::utf16;

constexpr int64_t kTicksPerMicro = 10; // the counter runs at 10 MHz

struct Library {
    bool loaded_before = false; // already in the process before our dlopen
    void *handle = nullptr;
    int32_t (*set_hd_file_log)(int32_t) = nullptr;
    int32_t (*set_filename)(const char16_t *) = nullptr;
    int32_t (*start_time_measure)(int64_t *) = nullptr;
    void (*stop_time_measure)(int64_t, const char *) = nullptr;
    int32_t *hd_file_log = nullptr;
    char *g_filename = nullptr;
    // Taken right after loading, before any call can change them.
    int32_t hd_file_log_at_load = -1;
    bool g_filename_zero_at_load = false;
};

template <typename T> void find(void *handle, const char *name, T &out) {
    out = reinterpret_cast<T>(dlsym(handle, name));
    EXPECT_NE(out, nullptr) << name << ": " << dlerror();
}

Library load() {
    Library lib;
    if (void *earlier = dlopen(MORVEL_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD)) {
        lib.loaded_before = true;
        dlclose(earlier);
    }
    lib.handle = dlopen(MORVEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
        ADD_FAILURE() << dlerror();
        return lib;
    }
    find(lib.handle, "set_hd_file_log", lib.set_hd_file_log);
    find(lib.handle, "set_filename", lib.set_filename);
    find(lib.handle, "start_time_measure", lib.start_time_measure);
    find(lib.handle, "stop_time_measure", lib.stop_time_measure);
    find(lib.handle, "hd_file_log", lib.hd_file_log);
    find(lib.handle, "g_filename", lib.g_filename);
    if (lib.hd_file_log && lib.g_filename) {
        lib.hd_file_log_at_load = *lib.hd_file_log;
        lib.g_filename_zero_at_load = true;
        for (int i = 0; i < 1024; ++i)
            lib.g_filename_zero_at_load &= lib.g_filename[i] == 0;
    }
    return lib;
}

const Library &morvel() {
    static const Library lib = load();
    return lib;
}

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(morvel().handle, nullptr);
        ASSERT_NE(morvel().set_hd_file_log, nullptr);
        ASSERT_NE(morvel().set_filename, nullptr);
        ASSERT_NE(morvel().start_time_measure, nullptr);
        ASSERT_NE(morvel().stop_time_measure, nullptr);
        ASSERT_NE(morvel().hd_file_log, nullptr);
        ASSERT_NE(morvel().g_filename, nullptr);
    }
    void TearDown() override {
        if (morvel().set_hd_file_log)
            morvel().set_hd_file_log(0);
    }
    const Library &lib = morvel();
};

size_t symbol_size(const void *address) {
    Dl_info info;
    void *entry = nullptr;
    if (!dladdr1(address, &info, &entry, RTLD_DL_SYMENT) || !entry)
        return 0;
    return static_cast<const ElfW(Sym) *>(entry)->st_size;
}

TEST_F(Diagnostics, LoadedByTheTestAndVariablesStartAtZero) {
    EXPECT_FALSE(lib.loaded_before) << "linked into the test, not loaded the way a host loads it";
    EXPECT_EQ(lib.hd_file_log_at_load, 0);
    EXPECT_TRUE(lib.g_filename_zero_at_load);
    EXPECT_EQ(symbol_size(lib.hd_file_log), 4u);
    EXPECT_EQ(symbol_size(lib.g_filename), 1024u);
}

TEST_F(Diagnostics, SetHdFileLogStoresTheValueAndReturnsTheSinksAnswer) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int closed[2];
    ASSERT_EQ(pipe(closed), 0);
    close(closed[0]);
    close(closed[1]);
    const struct {
        const char *what;
        int32_t value;
        int32_t expected;
    } cases[] = {
        {"write end", fds[1], 0},  {"zero", 0, 0},       {"read end", fds[0], -1},
        {"closed", closed[1], -1}, {"negative", -7, -1}, {"write end again", fds[1], 0},
        {"zero again", 0, 0},
    };
    for (const auto &c : cases) {
        *lib.hd_file_log = 12345;
        EXPECT_EQ(lib.set_hd_file_log(c.value), c.expected) << c.what;
        EXPECT_EQ(*lib.hd_file_log, c.value) << c.what;
    }
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Diagnostics, LinesReachTheLogFile) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(lib.set_hd_file_log(fds[1]), 0);
    int64_t now = 0;
    ASSERT_NE(lib.start_time_measure(&now), 0);
    lib.stop_time_measure(now, "to file");
    char buf[256] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::string(buf).rfind("to file:", 0), 0u) << buf;

    ASSERT_EQ(lib.set_hd_file_log(0), 0);
    lib.stop_time_measure(now, "not to file");
    EXPECT_EQ(read(fds[0], buf, sizeof buf), -1);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Diagnostics, SetFilename) {
    const std::string before_failure = "kept.webm";
    const std::string smiley = "\xF0\x9F\x98\x80"; // outside the BMP: a surrogate pair
    const struct {
        const char *what;
        std::u16string name;
        int32_t expected;
        std::string stored; // g_filename afterwards
    } cases[] = {
        {"ascii", u"clip.webm", 10, "clip.webm"},
        {"pair takes four bytes", utf16("a" + smiley), 6, "a" + smiley},
        {"unpaired surrogate", {u'a', 0xD800, u'b'}, 6, "a\xEF\xBF\xBD\x62"},
        {"empty", u"", 1, ""},
        {"1023 bytes and the zero fit", std::u16string(1023, u'n'), 1024, std::string(1023, 'n')},
        {"three-byte form to exactly 1024", std::u16string(341, 0x20AC), 1024,
         [] {
             std::string s;
             for (int i = 0; i < 341; ++i)
                 s += "\xE2\x82\xAC";
             return s;
         }()},
        {"set before a failure", utf16(before_failure), 10, before_failure},
        {"one byte more gives 0", std::u16string(1024, u'n'), 0, before_failure},
        {"a pair crossing the end gives 0", std::u16string(1020, u'n') + utf16(smiley), 0,
         before_failure},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(lib.set_filename(c.name.c_str()), c.expected) << c.what;
        EXPECT_EQ(std::string(lib.g_filename), c.stored) << c.what;
        EXPECT_EQ(lib.g_filename[1023], '\0') << c.what;
    }
    EXPECT_EQ(lib.set_filename(nullptr), 0);
    EXPECT_EQ(std::string(lib.g_filename), before_failure);
}

TEST_F(Diagnostics, StartTimeMeasureReadsTheMonotonicClockAt10MHz) {
    timespec before, after;
    int64_t ticks = 0;
    clock_gettime(CLOCK_MONOTONIC, &before);
    ASSERT_NE(lib.start_time_measure(&ticks), 0);
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(ticks, int64_t{before.tv_sec} * 10'000'000 + before.tv_nsec / 100);
    EXPECT_LE(ticks, int64_t{after.tv_sec} * 10'000'000 + after.tv_nsec / 100);
    EXPECT_EQ(lib.start_time_measure(nullptr), 0);
}

// The counter runs on between the test's read and the library's, so a reading is known only to
// lie in the window [earliest, latest] microseconds; a line that is not one of the window's is a
// fault. When the window holds a single value the line is exactly known.
struct Reading {
    std::string line;
    morvel::WideInt earliest = 0;
    morvel::WideInt latest = 0;
    int lines = 0;
};

// Keeps the last information line; cheaper than LogCapture, so that more windows are narrow.
char g_info_line[256];
std::atomic<int> g_info_lines{0};
void keep_info_line(void *avcl, int level, const char *fmt, va_list args) {
    if (avcl || level != AV_LOG_INFO)
        return;
    vsnprintf(g_info_line, sizeof g_info_line, fmt, args);
    g_info_lines.fetch_add(1);
}

// One stop_time_measure with the start that start_for gives for the counter read just before it.
template <typename StartFor>
Reading read_stopwatch(const Library &lib, StartFor start_for, const char *label) {
    g_info_lines.store(0);
    av_log_set_callback(keep_info_line);
    int64_t before = 0, after = 0;
    lib.start_time_measure(&before);
    const int64_t start = start_for(before);
    lib.stop_time_measure(start, label);
    lib.start_time_measure(&after);
    av_log_set_callback(av_log_default_callback);
    Reading r;
    r.lines = g_info_lines.load();
    r.line = g_info_line;
    // Division truncates toward zero, as the library's does.
    r.earliest = (morvel::WideInt(before) - start) / kTicksPerMicro;
    r.latest = (morvel::WideInt(after) - start) / kTicksPerMicro;
    return r;
}

// The line for a reading of micros: whole milliseconds kept to their low 32 bits.
std::string stopwatch_line(const char *label, morvel::WideInt micros) {
    char text[128];
    snprintf(text, sizeof text, "%s:%d.%03dms\n", label,
             static_cast<int32_t>(static_cast<uint32_t>((micros / 1000).low_bits())),
             static_cast<int>(static_cast<int64_t>((micros % 1000).low_bits())));
    return text;
}

bool in_window(const Reading &r, const char *printed) {
    for (morvel::WideInt m = r.earliest; m <= r.latest; ++m)
        if (r.line == stopwatch_line(printed, m))
            return true;
    return false;
}

// Takes readings, each checked against its window, until one window holds a single value; that
// reading must be exactly `expected`.
void expect_stopwatch(const Library &lib, int64_t ticks_back, const char *label,
                      const char *printed, const std::string &expected) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const Reading r = read_stopwatch(
            lib, [=](int64_t before) { return before - ticks_back; }, label);
        ASSERT_EQ(r.lines, 1);
        ASSERT_TRUE(in_window(r, printed)) << r.line << " outside its window";
        if (r.earliest == r.latest) {
            EXPECT_EQ(r.line, expected);
            return;
        }
    }
    // Only on a machine too busy for one sub-microsecond window; every reading above was checked.
    std::cout << "note: no single-value window for " << expected << std::flush;
}

TEST_F(Diagnostics, StopwatchLines) {
    MORVEL_SKIP_WHERE_FFMPEG_INSIDE();
    expect_stopwatch(lib, 7 * kTicksPerMicro, "x", "x", "x:0.007ms\n");
    expect_stopwatch(lib, 2000 * kTicksPerMicro, "x", "x", "x:2.000ms\n");
    expect_stopwatch(lib, 12345 * kTicksPerMicro, "decode", "decode", "decode:12.345ms\n");
    expect_stopwatch(lib, 7 * kTicksPerMicro, "", "", ":0.007ms\n");
    expect_stopwatch(lib, 7 * kTicksPerMicro, nullptr, "", ":0.007ms\n");
    // A start 7 us ahead: both parts truncate toward zero and the rest keeps the minus sign.
    expect_stopwatch(lib, -7 * kTicksPerMicro - 9, "x", "x", "x:0.-07ms\n");
    expect_stopwatch(lib, -2345 * kTicksPerMicro - 9, "x", "x", "x:-2.-345ms\n");
}

// Differences far beyond 64 bits of microsecond products: one line, whole milliseconds wrapped
// to 32 bits, and (in the sanitizer builds) no overflow on the way.
TEST_F(Diagnostics, StopwatchSurvivesExtremeStarts) {
    MORVEL_SKIP_WHERE_FFMPEG_INSIDE();
    for (int64_t start : {INT64_MIN, INT64_MIN + 1, INT64_MAX, int64_t{-1}}) {
        const Reading r = read_stopwatch(
            lib, [=](int64_t) { return start; }, "x");
        ASSERT_EQ(r.lines, 1) << static_cast<long long>(start);
        EXPECT_TRUE(in_window(r, "x")) << static_cast<long long>(start) << ": " << r.line;
    }
}

} // namespace
