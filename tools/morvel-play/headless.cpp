// Headless playback: a host's loop of timed fills, measured, then summed up.
#include "headless.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// The value below which the given share of the sorted samples lie (nearest rank).
double percentile(const std::vector<double> &sorted, double share) {
    if (sorted.empty())
        return 0;
    size_t rank = static_cast<size_t>(std::ceil(share * sorted.size()));
    rank = std::min(std::max<size_t>(rank, 1), sorted.size());
    return sorted[rank - 1];
}

// The fill times kept for the percentiles: all of them up to kMax, then a uniform sample of that
// many (reservoir sampling), so that a long run's memory stays bounded.
class FillTimes {
public:
    void add(double ms) {
        ++seen_;
        if (kept_.size() < kMax) {
            kept_.push_back(ms);
        } else if (const uint64_t slot = random_() % seen_; slot < kMax) {
            kept_[slot] = ms;
        }
    }
    std::vector<double> sorted() const {
        std::vector<double> copy = kept_;
        std::sort(copy.begin(), copy.end());
        return copy;
    }

private:
    static constexpr size_t kMax = size_t{1} << 20;
    std::vector<double> kept_;
    uint64_t seen_ = 0;
    std::mt19937_64 random_{20}; // a fixed seed: the same run keeps the same sample
};

} // namespace

int play_headless(Clip &clip, const std::string &name, const Options &opts) {
    int64_t total = 0;
    if (opts.seconds > 0)
        total = clip.frames_in(opts.seconds);
    else if (__builtin_mul_overflow(opts.loops, clip.frames_per_loop(), &total))
        total = INT64_MAX; // as good as endless
    Picture pic(opts.width > 0 ? opts.width : clip.info().width,
                opts.height > 0 ? opts.height : clip.info().height);
    const bool progress = !opts.quiet && isatty(STDERR_FILENO);
    const auto half_period = std::chrono::microseconds(clip.frame_period() / 2);

    FillTimes fill_ms;
    int64_t late = 0;
    const double cpu_start = cpu_seconds();
    const Clock::time_point begin = Clock::now();
    // The clock starts when the first frame is there: until then the decoder is still on its way
    // to the first keyframe, and the frames due meanwhile would all count as late.
    Clock::time_point start = begin;
    Clock::time_point next_progress = begin;
    for (int64_t k = 0; k < total; ++k) {
        // Frame k is due k periods after the first one; its time on the clip wraps with each pass.
        const Clock::time_point due = start + std::chrono::microseconds(clip.frame_due(k));
        if (opts.realtime && k > 0)
            std::this_thread::sleep_until(due);
        const Clock::time_point before = Clock::now();
        int64_t pts = 0;
        std::string error;
        if (!clip.fill(clip.frame_time(k), pic, &pts, error)) {
            if (progress)
                std::fputc('\n', stderr);
            std::fprintf(stderr, "morvel-play: %s: %s\n", name.c_str(), error.c_str());
            return 1;
        }
        const Clock::time_point after = Clock::now();
        if (k == 0) {
            start = after;
        } else {
            fill_ms.add(std::chrono::duration<double, std::milli>(after - before).count());
            // Late: the picture was ready more than half a frame after its moment.
            if (opts.realtime && after - due > half_period)
                ++late;
        }
        if (progress && after >= next_progress) {
            std::fprintf(stderr,
                         "\rplaying %s  %.2f s  frame %" PRId64 "/%" PRId64 "  late %" PRId64 "   ",
                         name.c_str(), pts / 1e6, k + 1, total, late);
            next_progress = after + std::chrono::milliseconds(250);
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu = cpu_seconds() - cpu_start;
    if (progress)
        std::fprintf(stderr, "\r%*s\r", 78, "");

    const std::vector<double> sorted = fill_ms.sorted();
    std::printf("clip:          %s (%s)\n", name.c_str(), clip.description().c_str());
    std::printf("played:        %.2f passes in %.2f s, %s, %dx%d pixels\n",
                static_cast<double>(total) / clip.frames_per_loop(), wall,
                opts.realtime ? "real time" : "as fast as possible", pic.width, pic.height);
    std::printf("start-up:      %.1f ms to the first frame\n",
                std::chrono::duration<double, std::milli>(start - begin).count());
    if (opts.realtime)
        std::printf("frames shown:  %" PRId64 ", late: %" PRId64 "\n", total, late);
    else
        std::printf("frames shown:  %" PRId64 ", %.0f per second\n", total, total / wall);
    std::printf("fill call:     median %.3f ms, p99 %.3f ms (after the first frame)\n",
                percentile(sorted, 0.5), percentile(sorted, 0.99));
    std::printf("CPU use:       %.1f%% of one core (%.2f s in %.2f s)\n",
                wall > 0 ? 100 * cpu / wall : 0.0, cpu, wall);
    return 0;
}
