// Failure lines of one repeating source (a decoding thread) with their volume bounded.
#pragma once

#include <cstdint>

// Lets each kind of line out at most once a second. The lines held back in between are counted
// and go out when that second is over: one held line as it stands, several as "Repeated %d times:
// <the last of them>". The owner calls flush_due() by due_us() at the latest, so that a held line
// waits about a second whatever comes next. The first line of every kind goes out as it is. One
// thread at a time.
class FoldedLog {
public:
    static constexpr int kKinds = 5;

    // Logs fmt (av_logf's conversions) at error level as a line of the given kind, 0 to kKinds-1.
    void error(int kind, const char *fmt, ...);

    // When the first held line is due (platform::monotonic_us), INT64_MAX while none is held.
    int64_t due_us() const { return due_us_; }

    // Writes the held lines whose second is over.
    void flush_due();

    // Writes all the held lines.
    void flush();

private:
    struct Kind {
        int64_t last_out_us = INT64_MIN;
        int held = 0;
        char last_held[256] = {};
    };
    void summarise(Kind &kind, int64_t now_us);
    void update_due();
    Kind kinds_[kKinds];
    int64_t due_us_ = INT64_MAX;
};
