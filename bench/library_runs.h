// The library measured through its public interface only, as a host uses it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reference.h"

namespace bench {

// Asks for T = 0, P, 2P, ... as fast as it can, for `requests` requests (wrapping to 0 after the
// clip's last frame). Keeps the time of every request; fails (frames 0) when the clip does not
// open or play.
struct ThroughputRun {
    Run run;
    std::vector<double> request_ns; // one per request, in order
    int failed = 0;                 // requests that returned 1
    int off_frame = 0;              // requests answered with a frame more than H from T
};
ThroughputRun lib_throughput(const std::string &path, const ClipFacts &clip, int w, int h,
                             int requests);

// The same T again and again after a first request: ns per call.
double lib_repeat(const std::string &path, int w, int h, int count);

// Requests T = 0, P, 2P, ... one every pace_us (on the monotonic clock), so that the worker has
// decoded the next frame when it is asked for and decodes the one after beside the fill: ns of
// each fill after the first.
std::vector<double> lib_paced_fills(const std::string &path, const ClipFacts &clip, int w, int h,
                                    int requests, int64_t pace_us);

// The same T `count` times after a first request, with the worker waiting on its full ring: wall
// and whole-process CPU of those fills.
Run lib_repeat_run(const std::string &path, int w, int h, int count);

// seek_to_position(S) then a request for S, for each target: ns of each pair.
std::vector<double> lib_seek(const std::string &path, const ClipFacts &clip, int w, int h,
                             const std::vector<int64_t> &targets_us);

// CPU used by the whole process, in ms per second, while a started context with a full ring
// waits and the host asks for nothing.
double lib_idle_cpu_ms_per_s(const std::string &path, int w, int h, int64_t span_ns);

// Plays at the clip's rate for `frames` frames: one request at each frame's due time.
struct RealTimeRun {
    double cpu_share = 0; // process CPU time / wall time (1 = one core)
    int late = 0;         // requests that returned after their frame's display slot had ended
    double worst_ms = 0;  // the slowest request
    int failed = 0;
    // The threads the process ran beyond those it had before the clip opened, least and most of
    // the counts at every 30th request.
    int threads_least = -1, threads_most = -1;
};
RealTimeRun lib_real_time(const std::string &path, const ClipFacts &clip, int w, int h, int frames);

// K contexts of the same clip, each driven as fast as possible by its own host thread for
// `frames` requests or until `limit_ns` has passed, all started together.
Run lib_many(const std::string &path, const ClipFacts &clip, int w, int h, int k, int frames,
             int64_t limit_ns);

// Resident and peak memory (KiB) after 1, half of and all `loops` loops of one context, then
// after 1, half of and all `cycles` open/play/free cycles. Meant for a fresh process. The
// allocator's arenas fill up over the first cycles, so growth is judged over the second half.
struct MemoryRun {
    int64_t rss_loop1 = -1, hwm_loop1 = -1, rss_loophalf = -1, rss_loopn = -1, hwm_loopn = -1;
    int64_t rss_cycle1 = -1, hwm_cycle1 = -1, rss_cyclehalf = -1, rss_cyclen = -1, hwm_cyclen = -1;
};
MemoryRun lib_memory(const std::string &path, const ClipFacts &clip, int w, int h, int loops,
                     int cycles);

// True when the library opens the clip and returns a frame for T = 0.
bool lib_plays(const std::string &path, int w, int h);
// Whether the picture for T = 0 has any pixel less than fully opaque: -1 when it fails.
int lib_shows_alpha(const std::string &path, int w, int h);

} // namespace bench
