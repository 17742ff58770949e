// Failure lines of one repeating source (a decoding thread) with their volume bounded.
#pragma once

#include <cstdint>

// Lets each kind of line out at most once a second. The lines held back in between are counted,
// and "Repeated %d times: <the last of them>" goes out before the next line of that kind, or on
// flush. The first line of every kind goes out as it is. One thread at a time.
class FoldedLog {
public:
    static constexpr int kKinds = 4;

    // Logs fmt (av_logf's conversions) at error level as a line of the given kind, 0 to kKinds-1.
    void error(int kind, const char *fmt, ...);

    // Writes the summaries of the lines still held back.
    void flush();

private:
    struct Kind {
        int64_t last_out_us = INT64_MIN;
        int held = 0;
        char last_held[256] = {};
    };
    void summarise(Kind &kind);
    Kind kinds_[kKinds];
};
