// A host that loads libMorvel.dll by name at run time, as DllImport("libMorvel") does: the exports
// by their plain names, the variables at load, every fixture clip, the file-name buffer and the
// stopwatch on the performance counter's own rate.
#include "fixture_clips.h"
#include "test_support.h"
#include "win_support.h"

#include <gtest/gtest.h>

#include "platform/wide_int.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "morvel.h"

namespace {

using morvel_test::fixture;
using morvel_test::LogCapture;
using morvel_test::utf16;

struct Library {
    bool loaded_before = false; // already in the process before LoadLibrary
    HMODULE module = nullptr;
    decltype(&create_context) create = nullptr;
    decltype(&query_info) query = nullptr;
    decltype(&free_context) release = nullptr;
    decltype(&start_decode) start = nullptr;
    decltype(&stop_decode) stop = nullptr;
    decltype(&fill_pixel_buffer_at_time) fill = nullptr;
    decltype(&seek_to_position) seek = nullptr;
    decltype(&set_hd_file_log) set_log = nullptr;
    decltype(&set_filename) set_name = nullptr;
    decltype(&start_time_measure) start_measure = nullptr;
    decltype(&stop_time_measure) stop_measure = nullptr;
    int32_t *hd_file_log = nullptr;
    char *g_filename = nullptr;
    int32_t hd_file_log_at_load = -1;
    bool g_filename_zero_at_load = false;
};

template <typename T> void find(HMODULE module, const char *name, T &out) {
    out = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    EXPECT_NE(out, nullptr) << name;
}

Library load() {
    Library lib;
    lib.loaded_before = GetModuleHandleW(L"libMorvel.dll") != nullptr;
    // By its plain name: the search finds it beside this program, where a host ships it.
    lib.module = LoadLibraryW(L"libMorvel");
    if (!lib.module) {
        ADD_FAILURE() << "LoadLibrary: error " << GetLastError();
        return lib;
    }
    find(lib.module, "create_context", lib.create);
    find(lib.module, "query_info", lib.query);
    find(lib.module, "free_context", lib.release);
    find(lib.module, "start_decode", lib.start);
    find(lib.module, "stop_decode", lib.stop);
    find(lib.module, "fill_pixel_buffer_at_time", lib.fill);
    find(lib.module, "seek_to_position", lib.seek);
    find(lib.module, "set_hd_file_log", lib.set_log);
    find(lib.module, "set_filename", lib.set_name);
    find(lib.module, "start_time_measure", lib.start_measure);
    find(lib.module, "stop_time_measure", lib.stop_measure);
    find(lib.module, "hd_file_log", lib.hd_file_log);
    find(lib.module, "g_filename", lib.g_filename);
    if (lib.hd_file_log && lib.g_filename) {
        lib.hd_file_log_at_load = *lib.hd_file_log;
        lib.g_filename_zero_at_load =
            std::all_of(lib.g_filename, lib.g_filename + 1024, [](char c) { return c == 0; });
    }
    return lib;
}

const Library &morvel() {
    static const Library lib = load();
    return lib;
}

class DllHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(lib.module, nullptr);
        ASSERT_TRUE(lib.create && lib.query && lib.release && lib.start && lib.stop && lib.fill &&
                    lib.seek && lib.set_log && lib.set_name && lib.start_measure &&
                    lib.stop_measure && lib.hd_file_log && lib.g_filename);
    }
    const Library &lib = morvel();
};

TEST_F(DllHost, LoadedByNameWithItsVariablesAtZero) {
    EXPECT_FALSE(lib.loaded_before) << "linked into the test, not loaded the way a host loads it";
    EXPECT_EQ(lib.hd_file_log_at_load, 0);
    EXPECT_TRUE(lib.g_filename_zero_at_load);
    // The variables are the DLL's own data, not copies in the program.
    const auto base = reinterpret_cast<const char *>(lib.module);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER *>(base)->e_lfanew);
    const char *end = base + nt->OptionalHeader.SizeOfImage;
    EXPECT_TRUE(reinterpret_cast<const char *>(lib.hd_file_log) > base &&
                reinterpret_cast<const char *>(lib.hd_file_log) + 4 <= end);
    EXPECT_TRUE(lib.g_filename > base && lib.g_filename + 1024 <= end);
}

TEST_F(DllHost, OpensDescribesAndFreesEveryFixture) {
    morvel_test::open_describe_and_free_every_fixture(lib.create, lib.query, lib.release,
                                                      lib.set_log);
}

// One clip through the DLL from start to stop: the picture of time 0 is the quadrant clip's.
TEST_F(DllHost, PlaysAClipThroughTheLoadedDll) {
    DecoderContext *ctx = lib.create(utf16(fixture("quad_25fps.webm")).c_str(), 0);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(lib.start(ctx), 0);
    std::vector<uint8_t> pixels(64 * 48 * 4);
    int64_t pts = -1;
    EXPECT_EQ(lib.fill(ctx, 0, pixels.data(), 64, 48, 64 * 4, &pts), 0);
    EXPECT_EQ(pts, 0);
    const uint8_t *top_left = &pixels[(10 * 64 + 10) * 4]; // red, as B, G, R, A
    EXPECT_LT(top_left[0], 40);
    EXPECT_LT(top_left[1], 40);
    EXPECT_GT(top_left[2], 200);
    EXPECT_EQ(top_left[3], 255);
    EXPECT_EQ(lib.seek(ctx, 1000000), 0);
    EXPECT_EQ(lib.fill(ctx, 1000000, pixels.data(), 32, 24, 32 * 4, &pts), 0);
    EXPECT_EQ(pts, 1000000);
    EXPECT_EQ(lib.stop(ctx), 0);
    EXPECT_EQ(lib.fill(ctx, 1040000, pixels.data(), 32, 24, 32 * 4, &pts), 1);
    lib.release(&ctx);
}

// Times past 2^32 microseconds, whose upper halves matter: a 32-bit host passes each 64-bit
// argument by value in two stack slots, and a half lost or misplaced would ask for a time some
// 4295 s away, before the clip's first frame. The clip's frames lie from 4300 s on.
TEST_F(DllHost, SixtyFourBitTimesPassWholeByValue) {
    constexpr int64_t kFirst = 4300000000; // 0x1'004C'B300
    constexpr int64_t kLater = 4300600000; // a keyframe
    static_assert(kFirst > UINT32_MAX && static_cast<int32_t>(kLater) != kLater);
    DecoderContext *ctx = lib.create(utf16(fixture("starts_at_4300s.webm")).c_str(), 0);
    ASSERT_NE(ctx, nullptr);
    ClipInfo info{};
    EXPECT_EQ(lib.query(ctx, &info), 0);
    EXPECT_EQ(info.duration, 4301000000);
    ASSERT_EQ(lib.start(ctx), 0);
    std::vector<uint8_t> pixels(64 * 48 * 4);
    int64_t pts = -1;
    EXPECT_EQ(lib.fill(ctx, kFirst, pixels.data(), 64, 48, 64 * 4, &pts), 0);
    EXPECT_EQ(pts, kFirst);
    // The low half alone names a time 4295 s earlier, which no frame serves.
    EXPECT_EQ(lib.fill(ctx, static_cast<int64_t>(static_cast<uint32_t>(kFirst)), pixels.data(), 64,
                       48, 64 * 4, &pts),
              1);
    EXPECT_EQ(lib.seek(ctx, kLater), 0);
    EXPECT_EQ(lib.fill(ctx, kLater, pixels.data(), 64, 48, 64 * 4, &pts), 0);
    EXPECT_EQ(pts, kLater);
    EXPECT_EQ(lib.stop(ctx), 0);
    lib.release(&ctx);
}

// WideCharToMultiByte's conversion into the exported buffer, at the edges of its 1024 bytes.
TEST_F(DllHost, SetFilename) {
    const std::string before_failure = "kept.webm";
    const std::string smiley = "\xF0\x9F\x98\x80"; // outside the BMP: a surrogate pair
    const struct {
        const char *what;
        std::u16string name;
        int32_t expected;
        std::string stored;
    } cases[] = {
        {"pair takes four bytes", utf16("a" + smiley), 6, "a" + smiley},
        {"unpaired surrogate",
         {u'a', 0xD800, u'b'},
         6,
         "a\xEF\xBF\xBD"
         "b"},
        {"1023 bytes and the zero fit", std::u16string(1023, u'n'), 1024, std::string(1023, 'n')},
        {"set before a failure", utf16(before_failure), 10, before_failure},
        {"one byte more gives 0", std::u16string(1024, u'n'), 0, before_failure},
        {"a pair crossing the end gives 0", std::u16string(1020, u'n') + utf16(smiley), 0,
         before_failure},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(lib.set_name(c.name.c_str()), c.expected) << c.what;
        EXPECT_EQ(std::string(lib.g_filename), c.stored) << c.what;
    }
}

TEST_F(DllHost, StartTimeMeasureReadsThePerformanceCounter) {
    LARGE_INTEGER before, after;
    int64_t ticks = 0;
    QueryPerformanceCounter(&before);
    ASSERT_NE(lib.start_measure(&ticks), 0);
    QueryPerformanceCounter(&after);
    EXPECT_GE(ticks, before.QuadPart);
    EXPECT_LE(ticks, after.QuadPart);
    EXPECT_EQ(lib.start_measure(nullptr), 0);
}

// The counter runs on between the test's reads and the library's, so a reading is known only to
// lie in [earliest, latest] microseconds; when that window holds one value the line is exact.
int64_t counter_rate() {
    LARGE_INTEGER rate;
    QueryPerformanceFrequency(&rate);
    return rate.QuadPart;
}

std::string stopwatch_line(const char *label, morvel::WideInt micros) {
    char text[128];
    snprintf(text, sizeof text, "%s:%d.%03dms\n", label,
             static_cast<int32_t>(static_cast<uint32_t>((micros / 1000).low_bits())),
             static_cast<int>(static_cast<int64_t>((micros % 1000).low_bits())));
    return text;
}

// Readings with a start `micros` before the counter, in whole ticks of the reported rate rounded
// away from zero (so that the truncated reading is micros), until one window holds a single
// value, which must print as expected.
void expect_stopwatch(const Library &lib, int64_t micros, const char *label, const char *printed,
                      const std::string &expected) {
    const int64_t rate = counter_rate();
    const morvel::WideInt product = morvel::WideInt(micros) * rate;
    const int64_t ticks_back = static_cast<int64_t>(
        (product >= 0 ? (product + 999999) / 1000000 : (product - 999999) / 1000000).low_bits());
    // The FFmpeg inside the DLL is out of this program's reach: the line comes through the log
    // file.
    LogCapture log(lib.set_log);
    for (int attempt = 0; attempt < 2000; ++attempt) {
        log.clear();
        int64_t before = 0, after = 0;
        lib.start_measure(&before);
        const int64_t start = before - ticks_back;
        lib.stop_measure(start, label);
        lib.start_measure(&after);
        const std::vector<morvel_test::LogLine> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_EQ(lines[0].level, AV_LOG_INFO);
        const std::string info_line = lines[0].text;
        const morvel::WideInt earliest = (morvel::WideInt(before) - start) * 1000000 / rate;
        const morvel::WideInt latest = (morvel::WideInt(after) - start) * 1000000 / rate;
        bool inside = false;
        for (morvel::WideInt m = earliest; m <= latest && !inside; ++m)
            inside = stopwatch_line(printed, m) == info_line;
        ASSERT_TRUE(inside) << info_line << " outside its window";
        if (earliest == latest) {
            EXPECT_EQ(info_line, expected);
            return;
        }
    }
    std::cout << "note: no single-value window for " << expected << std::flush;
}

TEST_F(DllHost, StopwatchLinesOnTheCountersOwnRate) {
    std::cout << "performance counter rate: " << counter_rate() << " Hz\n";
    ASSERT_GE(counter_rate(), 1000000) << "a tick longer than a microsecond";
    expect_stopwatch(lib, 7, "x", "x", "x:0.007ms\n");
    expect_stopwatch(lib, 2000, "x", "x", "x:2.000ms\n");
    expect_stopwatch(lib, 12345, "decode", "decode", "decode:12.345ms\n");
    expect_stopwatch(lib, 1000000, "second", "second", "second:1000.000ms\n");
    expect_stopwatch(lib, 7, nullptr, "", ":0.007ms\n");
    expect_stopwatch(lib, -2345, "x", "x", "x:-2.-345ms\n");
}

} // namespace
