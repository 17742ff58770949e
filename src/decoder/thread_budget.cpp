// How many threads a conversion and a decoder get. The figures behind each constant are in
// docs/PERFORMANCE.md ("Threads by need").
#include "decoder/thread_budget.h"

#include <algorithm>
#include <atomic>
#include <cmath>

extern "C" {
#include <libavutil/cpu.h>
}

namespace {

// --- Conversion ---------------------------------------------------------------------------------

// The work of a conversion, in pixels of a scaled conversion's source and destination: a
// same-size conversion (swscale's unscaled path) costs about half as much a pixel.
int64_t conversion_work(int32_t src_width, int32_t src_height, int32_t dst_width,
                        int32_t dst_height) {
    const int64_t dst = int64_t{dst_width} * dst_height;
    if (src_width == dst_width && src_height == dst_height)
        return dst / 2;
    return int64_t{src_width} * src_height + dst;
}

// Below this (a scaled 720p to 360p, a same-size 1080p: 0.6-0.8 ms on one thread) waking other
// threads gains too little: the fill stays on the calling thread, as it always was.
constexpr int64_t kThreadedWork = 1'200'000;
// Each slice thread gets at least this much of the work (about 0.6 ms on one thread)...
constexpr int64_t kWorkPerThread = 600'000;
// ...and at least this many rows of the destination.
constexpr int32_t kRowsPerThread = 64;
// Beyond four, the slices of the largest conversions measured gained nothing more on four or
// eight free cores, while each thread costs its wake-up on every fill.
constexpr int kMostConversionThreads = 4;

// --- Decoding -----------------------------------------------------------------------------------

// libvpx's threads spin while they wait for each other: with fewer than four cores the extra
// ones take the cores of the threads they wait for (see the one-thread policy).
constexpr int kFewestCoresForExtraDecoderThreads = 4;

// The pixels a second that one decoder thread is trusted with at open: about a third of what one
// core of this machine decodes of the real 2160p clip (35-55 fps, 290-450 million), for the ring
// waits, the host's conversion beside it and slower cores. 1080p60 (124 million) stays on one
// thread, 1440p60 and 2160p30 get 2, 2160p60 4.
constexpr int64_t kPixelsPerDecoderThread = 150'000'000;
constexpr int kMostOpeningDecoderThreads = 4;

std::atomic<int> g_extra_decoder_threads{0};

// The extra decoder threads the process may hold at once: all but one of the first four cores,
// and beyond that half of the cores, so that hosts and workers keep the rest.
int decoder_thread_budget(int cores) {
    if (cores < kFewestCoresForExtraDecoderThreads)
        return 0;
    return std::max(kFewestCoresForExtraDecoderThreads - 1, cores / 2);
}

} // namespace

int usable_cores() {
    // FFmpeg counts the process's affinity mask (sched_getaffinity; GetProcessAffinityMask on
    // Windows).
    return std::max(1, av_cpu_count());
}

int conversion_threads(int32_t src_width, int32_t src_height, int32_t dst_width,
                       int32_t dst_height) {
    if (src_width <= 0 || src_height <= 0 || dst_width <= 0 || dst_height <= 0)
        return 1;
    const int64_t work = conversion_work(src_width, src_height, dst_width, dst_height);
    if (work < kThreadedWork)
        return 1;
    // One core is the worker's, which decodes beside the fill; the spinning extra decoder threads
    // hold theirs.
    const int64_t cores = int64_t{usable_cores()} - 1 - extra_decoder_threads();
    const int64_t threads = std::min({int64_t{kMostConversionThreads}, cores, work / kWorkPerThread,
                                      int64_t{dst_height / kRowsPerThread}});
    return static_cast<int>(std::max<int64_t>(1, threads));
}

int opening_decoder_threads(int32_t width, int32_t height, int64_t period_us) {
    if (width <= 0 || height <= 0 || period_us <= 0)
        return 1;
    // In floating point: a header's size times a million may not fit in 64 bits.
    const double per_second = double(width) * height * 1e6 / double(period_us);
    const double threads = std::ceil(per_second / double(kPixelsPerDecoderThread));
    return threads >= kMostOpeningDecoderThreads ? kMostOpeningDecoderThreads
                                                 : std::max(1, static_cast<int>(threads));
}

int grant_decoder_threads(int wanted) {
    const int extra_wanted = wanted - 1;
    if (extra_wanted <= 0)
        return 1;
    const int budget = decoder_thread_budget(usable_cores());
    int held = g_extra_decoder_threads.load();
    for (;;) {
        const int extra = std::min(extra_wanted, budget - held);
        if (extra <= 0)
            return 1;
        if (g_extra_decoder_threads.compare_exchange_weak(held, held + extra))
            return 1 + extra;
    }
}

void release_decoder_threads(int granted) {
    if (granted > 1)
        g_extra_decoder_threads.fetch_sub(granted - 1);
}

int extra_decoder_threads() { return g_extra_decoder_threads.load(); }
