#include "library_runs.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "host_support/process_threads.h"
#include "host_support/scoped_context.h"
#include "measure.h"
#include "morvel.h"

namespace bench {
namespace {

// One started context with its host picture; stopped and freed on destruction.
class Player {
public:
    Player(const std::string &path, int w, int h)
        : context_(path), w_(w), h_(h), pixels_(size_t(w) * h * 4) {
        // A context that opens but does not start is freed here, and ok() relies on the pointer
        // being null afterwards.
        if (context_.ctx && start_decode(context_.ctx) != 0)
            free_context(&context_.ctx);
    }

    bool ok() const { return context_.ctx != nullptr; }
    const std::vector<uint8_t> &pixels() const { return pixels_; }
    // 0 on success, as fill_pixel_buffer_at_time; 1 also when the context did not open.
    int32_t fill(int64_t t, int64_t *pts) {
        if (!context_.ctx)
            return 1;
        return fill_pixel_buffer_at_time(context_.ctx, t, pixels_.data(), w_, h_, w_ * 4, pts);
    }
    void seek(int64_t t) { seek_to_position(context_.ctx, t); }
    // Ends the context while the Player and its picture still exist, so that lib_memory can read
    // memory use in between. Decoding is stopped before the context is freed.
    void close() {
        stop_decode(context_.ctx);
        free_context(&context_.ctx);
    }

private:
    morvel_host::ScopedContext context_;
    int w_, h_;
    std::vector<uint8_t> pixels_;
};

// Wraps k into the clip: with 60 frames of 16667 us, request 61 is for frame 1, at 16667. The clip
// must have at least one frame.
int64_t request_time(const ClipFacts &clip, int k) {
    return int64_t(k % clip.frames) * clip.period_us;
}

} // namespace

bool lib_plays(const std::string &path, int w, int h) {
    Player p(path, w, h);
    int64_t pts = -1;
    return p.ok() && p.fill(0, &pts) == 0 && pts >= 0 && pts < 100000;
}

int lib_shows_alpha(const std::string &path, int w, int h) {
    Player p(path, w, h);
    int64_t pts;
    if (!p.ok() || p.fill(0, &pts) != 0)
        return -1;
    // Alpha is the fourth byte of each four-byte pixel, at 3, 7, 11 and so on; one below 255
    // settles the answer.
    for (size_t i = 3; i < p.pixels().size(); i += 4)
        if (p.pixels()[i] != 255)
            return 1;
    return 0;
}

ThroughputRun lib_throughput(const std::string &path, const ClipFacts &clip, int w, int h,
                             int requests) {
    ThroughputRun out;
    Player p(path, w, h);
    if (!p.ok())
        return out;
    const int64_t half = clip.period_us / 2;
    out.request_ns.reserve(size_t(requests));
    const int64_t wall0 = wall_ns(), cpu0 = cpu_ns();
    int done = 0;
    for (int k = 0; k < requests; ++k) {
        const int64_t t = request_time(clip, k);
        int64_t pts = INT64_MIN;
        const int64_t start = wall_ns();
        const int32_t ret = p.fill(t, &pts);
        // Failed requests are timed too, which keeps one entry per request; only filled ones reach
        // the run's frame count.
        out.request_ns.push_back(double(wall_ns() - start));
        if (ret != 0) {
            ++out.failed;
            continue;
        }
        ++done;
        // Half a period either way is accepted, bounds included: with 16667 us, a request for
        // 33334 may get a pts from 25001 to 41667.
        if (pts < t - half || pts > t + half)
            ++out.off_frame;
    }
    out.run = Run{done, wall_ns() - wall0, cpu_ns() - cpu0};
    return out;
}

double lib_repeat(const std::string &path, int w, int h, int count) {
    Player p(path, w, h);
    int64_t pts;
    if (!p.ok() || p.fill(0, &pts) != 0)
        return 0;
    const int64_t start = wall_ns();
    for (int i = 0; i < count; ++i)
        p.fill(0, &pts);
    return double(wall_ns() - start) / count;
}

std::vector<double> lib_paced_fills(const std::string &path, const ClipFacts &clip, int w, int h,
                                    int requests, int64_t pace_us) {
    std::vector<double> times;
    Player p(path, w, h);
    int64_t pts;
    if (!p.ok() || p.fill(0, &pts) != 0)
        return times;
    const int64_t start = wall_ns();
    for (int k = 1; k < requests; ++k) {
        // Slots are counted from the start, not from the previous fill, so one slow fill does not
        // shift the rest. At k = 2 and a pace of 16667 us the wait ends 33,334,000 ns after the
        // start.
        sleep_until_ns(start + k * pace_us * 1000);
        const int64_t t0 = wall_ns();
        if (p.fill(request_time(clip, k), &pts) != 0)
            return {};
        times.push_back(double(wall_ns() - t0));
    }
    return times;
}

Run lib_repeat_run(const std::string &path, int w, int h, int count) {
    Player p(path, w, h);
    int64_t pts;
    if (!p.ok() || p.fill(0, &pts) != 0)
        return {};
    sleep_ns(200000000); // the worker fills the ring and settles into its wait
    const int64_t wall0 = wall_ns(), cpu0 = cpu_ns();
    for (int i = 0; i < count; ++i)
        p.fill(0, &pts);
    return Run{count, wall_ns() - wall0, cpu_ns() - cpu0};
}

std::vector<double> lib_seek(const std::string &path, const ClipFacts &clip, int w, int h,
                             const std::vector<int64_t> &targets_us) {
    std::vector<double> times;
    Player p(path, w, h);
    int64_t pts;
    if (!p.ok() || p.fill(0, &pts) != 0)
        return times;
    (void)clip;
    for (int64_t s : targets_us) {
        const int64_t start = wall_ns();
        p.seek(s);
        if (p.fill(s, &pts) != 0)
            return {};
        times.push_back(double(wall_ns() - start));
    }
    return times;
}

double lib_idle_cpu_ms_per_s(const std::string &path, int w, int h, int64_t span_ns) {
    Player p(path, w, h);
    int64_t pts;
    if (!p.ok() || p.fill(0, &pts) != 0)
        return -1;
    sleep_ns(300000000); // the worker fills the ring and settles into its wait
    const int64_t wall0 = wall_ns(), cpu0 = cpu_ns();
    sleep_ns(span_ns);
    // Divides by the time that really passed, as a sleep may overrun: 2,000,000 ns of CPU in one
    // second gives 2.
    return (cpu_ns() - cpu0) / 1e6 / ((wall_ns() - wall0) / 1e9);
}

RealTimeRun lib_real_time(const std::string &path, const ClipFacts &clip, int w, int h,
                          int frames) {
    RealTimeRun out;
    const int threads_before = morvel_host::process_threads();
    Player p(path, w, h);
    int64_t pts;
    if (!p.ok() || p.fill(0, &pts) != 0) {
        out.failed = frames;
        return out;
    }
    const int64_t period_ns = clip.period_us * 1000;
    const int64_t wall0 = wall_ns() + period_ns, cpu0 = cpu_ns();
    for (int k = 0; k < frames; ++k) {
        const int64_t due = wall0 + k * period_ns;
        sleep_until_ns(due);
        if (p.fill(request_time(clip, k), &pts) != 0)
            ++out.failed;
        const int64_t end = wall_ns();
        if (end > due + period_ns)
            ++out.late;
        out.worst_ms = std::max(out.worst_ms, (end - due) / 1e6);
        if (k % 30 == 29 && threads_before > 0) {
            const int threads = morvel_host::process_threads() - threads_before;
            out.threads_least =
                out.threads_least < 0 ? threads : std::min(out.threads_least, threads);
            out.threads_most = std::max(out.threads_most, threads);
        }
    }
    out.cpu_share = double(cpu_ns() - cpu0) / double(wall_ns() - wall0);
    return out;
}

Run lib_many(const std::string &path, const ClipFacts &clip, int w, int h, int k, int frames,
             int64_t limit_ns) {
    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < k; ++i) {
        players.push_back(std::make_unique<Player>(path, w, h));
        if (!players.back()->ok())
            return {};
    }
    // A start gate: each host thread takes one off and spins until none is left, and this thread
    // waits at the same gate before it reads the clocks.
    std::atomic<int> waiting{k};
    std::atomic<int> done{0};
    // Open-ended until the gate has opened and the real limit is known, so a thread that gets
    // ahead of the store still begins.
    std::atomic<int64_t> deadline{INT64_MAX};
    std::vector<std::thread> hosts;
    int64_t wall0 = 0, cpu0 = 0;
    for (int i = 0; i < k; ++i) {
        hosts.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield(); // start together
            int64_t pts;
            for (int f = 0; f < frames && wall_ns() < deadline.load(); ++f)
                if (players[size_t(i)]->fill(request_time(clip, f), &pts) == 0)
                    done.fetch_add(1);
        });
    }
    while (waiting.load() > 0)
        std::this_thread::yield();
    wall0 = wall_ns();
    cpu0 = cpu_ns();
    deadline.store(wall0 + limit_ns);
    for (auto &t : hosts)
        t.join();
    return Run{done.load(), wall_ns() - wall0, cpu_ns() - cpu0};
}

MemoryRun lib_memory(const std::string &path, const ClipFacts &clip, int w, int h, int loops,
                     int cycles) {
    // Fields stay -1 where nothing was measured, as the loop figures do when loops is 0.
    MemoryRun m;
    if (loops > 0) {
        Player p(path, w, h);
        if (!p.ok())
            return m;
        int64_t pts;
        for (int loop = 1; loop <= loops; ++loop) {
            for (int f = 0; f < clip.frames; ++f)
                p.fill(request_time(clip, f), &pts);
            if (loop == 1) {
                m.rss_loop1 = status_kib("VmRSS");
                m.hwm_loop1 = status_kib("VmHWM");
            }
            // With 20 loops this reads after the tenth; the max makes a single loop serve as its
            // own half.
            if (loop == std::max(1, loops / 2))
                m.rss_loophalf = status_kib("VmRSS");
        }
        m.rss_loopn = status_kib("VmRSS");
        m.hwm_loopn = status_kib("VmHWM");
    }
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        Player p(path, w, h);
        int64_t pts;
        for (int f = 0; f < 10; ++f)
            p.fill(request_time(clip, f), &pts);
        p.close();
        if (cycle == 1) {
            m.rss_cycle1 = status_kib("VmRSS");
            m.hwm_cycle1 = status_kib("VmHWM");
        }
        if (cycle == std::max(1, cycles / 2))
            m.rss_cyclehalf = status_kib("VmRSS");
    }
    m.rss_cyclen = status_kib("VmRSS");
    m.hwm_cyclen = status_kib("VmHWM");
    return m;
}

} // namespace bench
