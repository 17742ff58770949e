// Checking the values of the player's options, with the rule in each message.
#include "option_values.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <strings.h>

namespace {

// Turns option texts into values, with each rule's message built from the limit it tests. The
// number parsers go through parse_number, which takes a text only when strtod uses it to its last
// character, without a range error, and the result is finite: "5s", "" and "inf" all fail. Sizes
// go through parse_side instead, which admits digits alone. Tests run from form to range, so the
// first broken rule is the one reported.
bool parse_number(const char *text, double &out) {
    errno = 0;
    char *end = nullptr;
    out = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(out);
}

// A whole number's text for messages: 1000000, not 1e+06.
std::string whole(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

std::string not_text(const char *text) { return std::string(", not '") + text + "'"; }

// One side of a size: digits only, from 1 to kMaxSide; 0 when it is no number, -1 when too big.
int32_t parse_side(const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    // Nine digits fit even a 32-bit long, so strtol below cannot overflow; "1000000000" has ten
    // and is already too big here.
    if (text.size() > 9)
        return -1;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value > kMaxSide ? -1 : static_cast<int32_t>(value);
}

} // namespace

std::string parse_seconds(const char *option, const char *text, double max, double &out) {
    if (!parse_number(text, out))
        return std::string(option) + " needs a number of seconds" + not_text(text);
    if (out <= 0)
        return std::string(option) + " needs more than 0 seconds" + not_text(text);
    if (out > max)
        return std::string(option) + " is at most " + whole(max) + " seconds" + not_text(text);
    return "";
}

std::string parse_count(const char *option, const char *text, int64_t max, int64_t &out) {
    // Parsed into a local, so out keeps its old value when the text is refused. Exponents count as
    // whole numbers: "1e3" gives 1000, while "2.5" differs from its floor and fails.
    double value;
    if (!parse_number(text, value) || value != std::floor(value))
        return std::string(option) + " needs a whole number" + not_text(text);
    if (value < 1)
        return std::string(option) + " needs at least 1" + not_text(text);
    if (value > static_cast<double>(max))
        return std::string(option) + " is at most " + std::to_string(max) + not_text(text);
    out = static_cast<int64_t>(value);
    return "";
}

std::string parse_size(const char *text, int32_t &w, int32_t &h) {
    const std::string size(text);
    const size_t x = size.find('x');
    // The split is at the first x. In "640x480x2" the height text is "480x2", which is not all
    // digits and gives 0.
    const int32_t width = x == std::string::npos ? 0 : parse_side(size.substr(0, x));
    const int32_t height = x == std::string::npos ? 0 : parse_side(size.substr(x + 1));
    // Too big is tested first, so "99999x0" gets the message about the limit. A 0 below stands for
    // a missing x, a side that is no number, or a plain 0.
    if (width < 0 || height < 0)
        return "--size is at most " + std::to_string(kMaxSide) + "x" + std::to_string(kMaxSide) +
               not_text(text);
    if (width == 0 || height == 0)
        return "--size needs WIDTHxHEIGHT, each at least 1, like 640x480" + not_text(text);
    w = width;
    h = height;
    return "";
}

std::string parse_times(const char *text, std::vector<int64_t> &out) {
    // Drops the default time, or those of an earlier --at, so that the list holds only this text's
    // times.
    out.clear();
    const std::string list(text);
    size_t start = 0;
    // Runs once per item and ends after the one with no comma behind it. "0,0.5" gives 0 and
    // 500000. An empty item, as in "1,,2" or after a trailing comma, fails in parse_number.
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        double seconds;
        if (!parse_number(item.c_str(), seconds))
            return "--at needs times in seconds like 0,0.5,1.2" + not_text(text);
        if (seconds < 0)
            return "--at needs times of 0 seconds or more" + not_text(text);
        if (seconds > kMaxSeconds)
            return "--at times are at most " + whole(kMaxSeconds) + " seconds" + not_text(text);
        out.push_back(static_cast<int64_t>(std::llround(seconds * 1e6)));
        if (comma == std::string::npos)
            return "";
        start = comma + 1;
    }
}

std::string check_png_name(const char *option, const char *name) {
    const size_t len = std::strlen(name);
    // The length test keeps the pointer inside the name and asks for something before the ending:
    // "a.PNG" passes, ".png" alone does not.
    if (len > 4 && strcasecmp(name + len - 4, ".png") == 0)
        return "";
    return std::string(option) + " writes PNG only; name the file .png" + not_text(name);
}
