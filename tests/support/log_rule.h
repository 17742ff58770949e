// The log file's rule for what reaches it: each line logged arrives whole, or begun and ended by
// "[cut]" and a line feed, or not at all and counted by a "Dropped N log lines" notice ahead of
// the next line that arrives; in the order logged.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace morvel_test {

// "" when text keeps the rule for the lines logged (each with its line feed), else what broke it.
inline std::string log_rule_broken(const std::string &text,
                                   const std::vector<std::string> &logged) {
    const std::string cut = "[cut]\n";
    size_t next = 0;
    bool counted = false; // a notice came last: a line must follow it
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return "an unterminated tail: " + text.substr(at, 80);
        const std::string line = text.substr(at, end + 1 - at);
        at = end + 1;
        int dropped = 0;
        char notice[128];
        if (std::sscanf(line.c_str(), "Dropped %d log lines", &dropped) == 1) {
            std::snprintf(notice, sizeof notice,
                          "Dropped %d log lines: the log file did not take them in time\n",
                          dropped);
            if (line != notice || dropped <= 0 || counted)
                return "a malformed notice: " + line;
            next += static_cast<size_t>(dropped);
            counted = true;
            continue;
        }
        if (next >= logged.size())
            return "more than was logged (or a notice counting too many): " + line.substr(0, 80);
        const std::string &expected = logged[next];
        const bool whole = line == expected;
        const bool marked =
            line.size() > cut.size() &&
            line.compare(line.size() - cut.size(), cut.size(), cut) == 0 &&
            line.size() - cut.size() < expected.size() &&
            expected.compare(0, line.size() - cut.size(), line, 0, line.size() - cut.size()) == 0;
        if (!whole && !marked)
            return "line " + std::to_string(next) + " is neither whole, nor marked as cut, nor " +
                   "counted: " + line.substr(0, 80);
        ++next;
        counted = false;
    }
    if (counted || next != logged.size())
        return "lost without a count from line " + std::to_string(next) + " of " +
               std::to_string(logged.size());
    return "";
}

} // namespace morvel_test
