// The values of the player's options, each checked against its rule. Every function returns an
// empty string when the text is valid, else the one-line reason, which names the option and the
// rule it broke ("--seconds is at most 1000000 seconds, not '1e9'").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A number of seconds more than 0 and at most max.
std::string parse_seconds(const char *option, const char *text, double max, double &out);
// A whole number from 1 to max.
std::string parse_count(const char *option, const char *text, int64_t max, int64_t &out);
// WIDTHxHEIGHT, each from 1 to kMaxSide.
std::string parse_size(const char *text, int32_t &w, int32_t &h);
// Comma-separated times in seconds, each from 0 to kMaxSeconds, into microseconds.
std::string parse_times(const char *text, std::vector<int64_t> &out);
// A name that ends in ".png" (any case): the pictures are PNG whatever the name says.
std::string check_png_name(const char *option, const char *name);

constexpr int32_t kMaxSide = 16384;
constexpr double kMaxSeconds = 1e6; // a little over 11 days
