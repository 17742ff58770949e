// The host-side helpers that the tools, tests, fuzz target and benchmark share: UTF-8 names, the
// call watchdog, the scoped context, the log pipe and whole files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "host_support/call_watchdog.h"
#include "host_support/file_bytes.h"
#include "host_support/log_pipe.h"
#include "host_support/scoped_context.h"
#include "host_support/utf16.h"
#include "morvel.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using morvel_host::utf16_from_utf8;

struct Utf8Case {
    const char *name;
    std::string utf8;
    std::optional<std::u16string> utf16; // nothing: refused
};

TEST(Utf16FromUtf8, ConvertsValidFormsAndRefusesEveryOther) {
    // The refused rows hold bytes that a decoder checking only bit patterns would accept: C0 AF
    // would give U+002F, ED A0 80 the surrogate U+D800, F4 90 80 80 the value 0x110000. The row of
    // lowest values starts with a NUL, so both strings carry explicit lengths: 1+2+3+4 = 10 bytes
    // become 5 units, the last character taking two.
    const Utf8Case cases[] = {
        {"empty", "", u""},
        {"ascii", "clip.webm", u"clip.webm"},
        {"two bytes", "caf\xC3\xA9", u"caf\u00E9"},
        {"three bytes", "\xE4\xB8\xAD", u"\u4E2D"},
        {"four bytes, a pair", "\xF0\x9F\x8E\xAC", u"\U0001F3AC"},
        {"lowest of each length", std::string("\x00\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", 10),
         std::u16string(u"\0\u0080\u0800\U00010000", 5)},
        {"highest of each length", "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
         u"\x7F\u07FF\uFFFF\U0010FFFF"},
        {"stray continuation byte", "a\x80", std::nullopt},
        {"cut before its end", "a\xE4\xB8", std::nullopt},
        {"ascii where a continuation belongs", "\xC3\x61", std::nullopt},
        {"overlong slash", "\xC0\xAF", std::nullopt},
        {"overlong three bytes", "\xE0\x80\xAF", std::nullopt},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", std::nullopt},
        {"surrogate", "\xED\xA0\x80", std::nullopt},
        {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        {"no lead byte of UTF-8", "\xF8\x88\x80\x80\x80", std::nullopt},
        {"0xFF", "\xFF", std::nullopt},
    };
    for (const Utf8Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The optionals are compared whole, so the empty name must give an empty string and not a
        // refusal.
        EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16);
    }
}

TEST(ScopedContext, OpensByUtf8NameAndRefusesABrokenOne) {
    const std::string path = morvel_test::fixture("quad_25fps.webm");
    {
        morvel_host::ScopedContext context(path);
        ASSERT_NE(context.ctx, nullptr);
        ASSERT_EQ(start_decode(context.ctx), 0); // stopped and freed at the end: sanitizers check
    }
    // Cut short inside a character, the name names no file, and no other file is tried.
    morvel_test::LogCapture log;
    // C3 announces one continuation byte, and the name ends before it.
    morvel_host::ScopedContext broken(path + "\xC3");
    EXPECT_EQ(broken.ctx, nullptr);
    // A failed open logs "Failed to open ...", so an empty log shows that none was attempted.
    EXPECT_TRUE(log.lines().empty());
}

TEST(CallWatchdog, StopsDecodingOnceTheBoundPassesWhileArmed) {
    morvel_host::ScopedContext context(morvel_test::fixture("quad_25fps.webm"));
    ASSERT_NE(context.ctx, nullptr);
    ASSERT_EQ(start_decode(context.ctx), 0);
    std::vector<uint8_t> pixels(4 * 64 * 48);
    {
        // Declared after the context and in its own block, so the watchdog is gone before the last
        // fill and before the context it points to.
        morvel_host::CallWatchdog watchdog(context.ctx);
        // An hour is far beyond what one fill takes, so this round must end by disarm and not by
        // the bound.
        watchdog.arm(1h);
        EXPECT_EQ(fill_pixel_buffer_at_time(context.ctx, 0, pixels.data(), 64, 48, 4 * 64, nullptr),
                  0);
        watchdog.disarm();
        EXPECT_FALSE(watchdog.fired());
        // The same watchdog is armed a second time, now with no call under way: time alone makes
        // it fire.
        watchdog.arm(20ms);
        EXPECT_TRUE(morvel_test::eventually([&] { return watchdog.fired(); }));
        watchdog.disarm();
    }
    // Stopped: nothing is served any more.
    EXPECT_EQ(fill_pixel_buffer_at_time(context.ctx, 0, pixels.data(), 64, 48, 4 * 64, nullptr), 1);
}

TEST(LogPipe, ReceivesEveryLineWholeAndTurnsTheLogFileOff) {
    // Over 100000 bytes is past Linux's path limit of 4096, so the open has to fail.
    const std::string missing = morvel_test::fixture("missing.webm") + std::string(100000, 'x');
    morvel_host::LogPipe pipe;
    ASSERT_TRUE(pipe.ok());
    morvel_test::LogCapture log;
    // A name too long to open is logged whole, far beyond a pipe's buffer.
    EXPECT_EQ(create_context(morvel_test::utf16(missing).c_str(), pipe.write_end()), nullptr);
    const std::string text = pipe.finish();
    EXPECT_EQ(text, "Failed to open " + missing + "\n");
    // The test never resets the descriptor itself; finish has to do it, or later lines would still
    // go to the pipe's number.
    EXPECT_EQ(hd_file_log, 0);
    // A repeated finish must return the same text again.
    EXPECT_EQ(pipe.finish(), text);
}

TEST(FileBytes, WritesAndReadsBackEveryByte) {
    const std::string name = "morvel-file-bytes-" + std::to_string(getpid());
    const std::string path = (std::filesystem::temp_directory_path() / name).string();
    std::vector<uint8_t> bytes(70000);
    // 7 is odd, so i * 7 modulo 256 runs through all 256 byte values before it repeats; i = 37
    // gives 259, stored as 3.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(morvel_host::write_file(path, bytes));
    // Starts non-empty: a read that appended would give 70003 bytes and fail the comparison.
    std::vector<uint8_t> back{1, 2, 3};
    ASSERT_TRUE(morvel_host::read_file(path, back));
    EXPECT_EQ(back, bytes);
    std::filesystem::remove(path);
    EXPECT_FALSE(morvel_host::read_file(path, back));
    // The file at path was just removed, so the parent folder does not exist and the write must
    // report failure.
    EXPECT_FALSE(morvel_host::write_file(path + "/in-no-folder", bytes));
}

} // namespace
