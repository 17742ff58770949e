// The UTF-16 to UTF-8 converter: forms, unpaired surrogates, lengths and destination sizes.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using morvel::platform::utf16_to_utf8;

// No expected output holds this byte, so a byte of the buffer that differs from it was written by
// the converter.
constexpr char kUntouched = 0x7f;

struct Case {
    const char *name;
    std::u16string src; // converted with src_len; with -1 its own terminating zero ends it
    int src_len;
    int dst_size;
    int expected;               // the result
    std::string expected_bytes; // what lands in dst (nothing when expected is 0 or dst_size 0)
};

std::u16string repeat(char16_t unit, size_t count) { return std::u16string(count, unit); }
// The length is passed because a string built from a bare char pointer ends at its first zero:
// bytes("abc\0", 4) keeps the zero that the converter writes and counts.
std::string bytes(const char *text, size_t len) { return std::string(text, len); }

// Results count bytes, with the terminating zero included when src_len is -1. For "a", the euro
// sign and a surrogate pair that is 1 + 3 + 4 + 1 = 9. A reversed pair is two unpaired halves,
// each replaced by the three bytes EF BF BD, so 3 + 3 + 1 = 7.
const std::vector<Case> &cases() {
    static const std::vector<Case> table = {
        {"ascii", u"abc", -1, 64, 4, bytes("abc\0", 4)},
        {"empty_is_the_zero", u"", -1, 64, 1, bytes("\0", 1)},
        {"two_byte_lowest", u"\u0080", -1, 64, 3, bytes("\xC2\x80\0", 3)},
        {"two_byte_highest", u"\u07FF", -1, 64, 3, bytes("\xDF\xBF\0", 3)},
        {"three_byte_lowest", u"\u0800", -1, 64, 4, bytes("\xE0\xA0\x80\0", 4)},
        {"three_byte_euro", u"\u20AC", -1, 64, 4, bytes("\xE2\x82\xAC\0", 4)},
        {"three_byte_highest", u"\uFFFF", -1, 64, 4, bytes("\xEF\xBF\xBF\0", 4)},
        {"pair_gives_four_bytes", u"\U0001F600", -1, 64, 5, bytes("\xF0\x9F\x98\x80\0", 5)},
        {"highest_pair", u"\U0010FFFF", -1, 64, 5, bytes("\xF4\x8F\xBF\xBF\0", 5)},
        {"lone_high", {0xD800, u'a'}, -1, 64, 5, bytes("\xEF\xBF\xBD\x61\0", 5)},
        {"lone_high_before_the_zero", {0xDBFF}, -1, 64, 4, bytes("\xEF\xBF\xBD\0", 4)},
        {"lone_low", {u'a', 0xDC00}, -1, 64, 5, bytes("a\xEF\xBF\xBD\0", 5)},
        {"reversed_pair", {0xDC00, 0xD800}, -1, 64, 7, bytes("\xEF\xBF\xBD\xEF\xBF\xBD\0", 7)},
        {"high_then_pair",
         {0xD800, 0xD83D, 0xDE00},
         -1,
         64,
         8,
         bytes("\xEF\xBF\xBD\xF0\x9F\x98\x80\0", 8)},
        {"explicit_length_has_no_zero", u"abc", 3, 64, 3, "abc"},
        {"explicit_length_stops_early", u"abc", 2, 64, 2, "ab"},
        {"explicit_length_keeps_inner_zero", {u'a', 0, u'b'}, 3, 64, 3, bytes("a\0b", 3)},
        {"explicit_length_cuts_a_pair", u"\U0001F600", 1, 64, 3, "\xEF\xBF\xBD"},
        {"size_zero_gives_needed", u"a\u20AC\U0001F600", -1, 0, 9, ""},
        {"size_zero_explicit_length", u"abc", 3, 0, 3, ""},
        {"exactly_fits", u"abc", -1, 4, 4, bytes("abc\0", 4)},
        {"one_byte_short", u"abc", -1, 3, 0, ""},
        {"pair_one_byte_short", u"\U0001F600", -1, 4, 0, ""},
        {"1023_ascii_and_zero_fit_1024", repeat(u'a', 1023), -1, 1024, 1024,
         std::string(1023, 'a') + '\0'},
        {"1024_ascii_and_zero_miss_1024", repeat(u'a', 1024), -1, 1024, 0, ""},
        {"341_euros_and_zero_fit_1024", repeat(0x20AC, 341), -1, 1024, 1024,
         [] {
             std::string s;
             // 341 euro signs of three bytes make 1023, which leaves the last of the 1024 bytes
             // for the zero.
             for (int i = 0; i < 341; ++i)
                 s += "\xE2\x82\xAC";
             // Added as a char, the zero is kept; as a string literal it would add nothing.
             return s + '\0';
         }()},
        {"zero_length", u"abc", 0, 64, 0, ""},
        {"negative_length", u"abc", -2, 64, 0, ""},
        {"negative_size", u"abc", -1, -1, 0, ""},
    };
    return table;
}

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Utf16ToUtf8 : public ::testing::TestWithParam<Case> {};

TEST_P(Utf16ToUtf8, ConvertsAsTheTableSays) {
    const Case &c = GetParam();
    // Twice the largest dst_size in the table, so a write that runs a little past dst_size still
    // lands in the vector, where the loop below finds it.
    std::vector<char> dst(2048, kUntouched);
    const int result =
        utf16_to_utf8(c.src.c_str(), c.src_len, c.dst_size == 0 ? nullptr : dst.data(), c.dst_size);
    EXPECT_EQ(result, c.expected);
    // For a row that fails, expected_bytes is empty too, so the loop starts at byte 0 and covers
    // the whole buffer.
    const size_t written = c.dst_size > 0 ? c.expected_bytes.size() : 0;
    EXPECT_EQ(std::string(dst.data(), written), c.expected_bytes);
    // Nothing beyond the result, and nothing at all when it did not fit.
    for (size_t i = written; i < dst.size(); ++i)
        ASSERT_EQ(dst[i], kUntouched) << "byte " << i << " written";
}

INSTANTIATE_TEST_SUITE_P(Table, Utf16ToUtf8, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &param) {
                             // The name becomes part of the test's name, so it must be unique and
                             // hold only letters, digits and underscores.
                             return std::string(param.param.name);
                         });

TEST(Utf16ToUtf8Null, NullSourceGivesZero) {
    // Only the first byte gets the mark, since the initializer zeroes the other seven; hence the
    // check of dst[0] alone.
    char dst[8] = {kUntouched};
    EXPECT_EQ(utf16_to_utf8(nullptr, -1, dst, sizeof dst), 0);
    EXPECT_EQ(utf16_to_utf8(nullptr, -1, nullptr, 0), 0);
    EXPECT_EQ(dst[0], kUntouched);
}

// With size 0 a null destination asks for the needed length; with any room claimed, here 16, it is
// an error.
TEST(Utf16ToUtf8Null, NullDestinationWithASizeGivesZero) {
    EXPECT_EQ(utf16_to_utf8(u"abc", -1, nullptr, 16), 0);
}

} // namespace
