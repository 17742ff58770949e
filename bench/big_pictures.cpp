#include "big_pictures.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "library_runs.h"
#include "measure.h"
#include "reference.h"

namespace bench {
namespace {

// --- Cores --------------------------------------------------------------------------------------

#if defined(_WIN32)
// The process's cores: FFmpeg counts its affinity mask (GetProcessAffinityMask) on Windows, and
// every thread of the process keeps to it.
class CoreSet {
public:
    CoreSet() {
        DWORD_PTR system = 0;
        GetProcessAffinityMask(GetCurrentProcess(), &all_, &system);
    }
    int count() const {
        int n = 0;
        for (DWORD_PTR m = all_; m; m &= m - 1)
            ++n;
        return n;
    }
    bool use_first(int n) const {
        DWORD_PTR some = 0;
        int taken = 0;
        for (DWORD_PTR bit = 1; bit && taken < n; bit <<= 1)
            if (all_ & bit) {
                some |= bit;
                ++taken;
            }
        return taken == n && SetProcessAffinityMask(GetCurrentProcess(), some);
    }
    void restore() const { SetProcessAffinityMask(GetCurrentProcess(), all_); }

private:
    DWORD_PTR all_ = 0;
};
// The memory-loading process is a Linux one (fork); the Windows runs are alone.
constexpr bool kMemoryLoadRuns = false;
#else
constexpr bool kMemoryLoadRuns = true;

// The calling thread's cores; threads it starts afterwards (a context's worker, libvpx's and
// swscale's threads) inherit them, and FFmpeg counts them as the process's cores.
class CoreSet {
public:
    // The set is read once, here, so the object must exist before anything narrows the thread:
    // restore() can only give back what this call saw.
    CoreSet() { sched_getaffinity(0, sizeof all_, &all_); }
    int count() const { return CPU_COUNT(&all_); }
    // Keeps the calling thread to the first n of its cores; false when it has fewer.
    bool use_first(int n) const {
        cpu_set_t some;
        CPU_ZERO(&some);
        // Takes the lowest-numbered cores of the set: with cores 0, 2, 3 and 5 and n = 2, the mask
        // becomes 0 and 2.
        int taken = 0;
        for (int c = 0; c < CPU_SETSIZE && taken < n; ++c)
            if (CPU_ISSET(c, &all_)) {
                CPU_SET(c, &some);
                ++taken;
            }
        // The count is tested first, so the thread's cores stay as they were when there are too
        // few.
        return taken == n && sched_setaffinity(0, sizeof some, &some) == 0;
    }
    // A core of the machine that the first n of ours leave free, or -1.
    int spare_beside_first(int n) const {
        int taken = 0;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            // Counts off the cores that use_first(n) would take. With cores 0 to 3 and n = 2,
            // cores 0 and 1 are skipped and 2 is returned. A core outside the set is not skipped,
            // so with cores 2 and 3 the answer is 0.
            if (CPU_ISSET(c, &all_) && taken++ < n)
                continue;
            if (c < sysconf(_SC_NPROCESSORS_ONLN))
                return c;
        }
        return -1;
    }
    void restore() const { sched_setaffinity(0, sizeof all_, &all_); }

private:
    cpu_set_t all_{};
};

// --- A process that loads the memory bus --------------------------------------------------------

// A child process that copies 256 MiB back and forth without pause on `core` (its parent's cores
// when -1), until it is stopped: the traffic of a game streaming textures beside the clip.
class MemoryLoad {
public:
    explicit MemoryLoad(int core) {
        // The parent returns at once, also when fork fails and pid_ is -1. The child never leaves
        // this constructor: it copies until it is killed, or exits when it gets no memory.
        pid_ = fork();
        if (pid_ != 0)
            return;
        if (core >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(core, &one);
            sched_setaffinity(0, sizeof one, &one);
        }
        constexpr size_t kBytes = size_t(256) << 20;
        void *a = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        void *b = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (a == MAP_FAILED || b == MAP_FAILED)
            _exit(1);
        // Writing the source first gives it pages of its own; untouched anonymous memory would be
        // read from the shared zero page and load the bus far less.
        std::memset(a, 1, kBytes);
        for (;;) {
            std::memcpy(b, a, kBytes);
            std::memcpy(a, b, kBytes);
        }
    }
    ~MemoryLoad() {
        // Guards against a failed fork: kill with -1 would signal every process this user may
        // signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    MemoryLoad(const MemoryLoad &) = delete;
    MemoryLoad &operator=(const MemoryLoad &) = delete;

private:
    pid_t pid_ = -1;
};
#endif

// --- Tables -------------------------------------------------------------------------------------

struct Samples {
    std::map<std::string, std::vector<double>> s;
    void add(const std::string &key, double v) {
        // A ratio whose divisor is zero comes out infinite or NaN and is dropped, so it does not
        // spoil the spread; a key that gets no usable value is never created, and its cell reads
        // n/a.
        if (!std::isnan(v) && !std::isinf(v))
            s[key].push_back(v);
    }
    std::string cell(const std::string &key, int digits = 3) const {
        auto it = s.find(key);
        return it == s.end() ? "n/a" : spread(it->second, digits);
    }
};

void print_row(const std::vector<std::string> &cells) {
    std::string line = "|";
    for (const auto &c : cells)
        line += " " + c + " |";
    std::puts(line.c_str());
}

void print_head(const std::vector<std::string> &head) {
    print_row(head);
    print_row(std::vector<std::string>(head.size(), "---"));
}

std::string stem(const std::string &name) { return name.substr(0, name.rfind('.')); }

// Whether --clip asked for this clip, or asked for none.
bool chosen(const BigSettings &st, const std::string &name) {
    return st.only.empty() || std::find(st.only.begin(), st.only.end(), name) != st.only.end() ||
           std::find(st.only.begin(), st.only.end(), stem(name)) != st.only.end();
}

// The facts of a clip of `dir` that --clip chose and that decodes; ok is false otherwise.
ClipFacts chosen_clip(const std::string &dir, const BigSettings &st, const std::string &name) {
    const std::string path = dir + "/" + name;
    std::FILE *f = chosen(st, name) ? std::fopen(path.c_str(), "rb") : nullptr;
    if (!f)
        return ClipFacts{};
    std::fclose(f);
    return probe_clip(path);
}

// --- Fill cost ----------------------------------------------------------------------------------

struct FillCase {
    std::string clip;
    ClipFacts facts;
    int w, h;
};

std::vector<FillCase> fill_cases(const std::string &dir, const BigSettings &st) {
    std::vector<FillCase> cases;
    // Each clip is probed once and gives two cases, its own size and half of it, so 1920x1080 is
    // also filled at 960x540; the big ones add a reduction to 2560x1440.
    const auto add_clip = [&](const char *name, bool big) {
        const ClipFacts c = chosen_clip(dir, st, name);
        if (!c.ok)
            return;
        cases.push_back({name, c, c.width, c.height});
        cases.push_back({name, c, c.width / 2, c.height / 2});
        if (big)
            cases.push_back({name, c, 2560, 1440});
    };
    add_clip("opaque_1920x1080.webm", false);
    add_clip("alpha_1280x720.webm", false);
    add_clip("real_3840x2160.webm", true);
    add_clip("real_alpha_3840x2160.webm", true);
    return cases;
}

void fill_cost(const std::string &dir, const BigSettings &st, const CoreSet &cores) {
    const int n = std::min(4, cores.count());
    cores.use_first(n);
    std::printf(
        "### Fill cost on %d cores: host-thread ms of a fill while the worker decodes "
        "beside it, against convert only (plain one-thread sws_scale of the same frames)\n\n",
        n);
    std::puts("Fill: requests paced so that the next frame is decoded when it is asked for (the "
              "clip's rate, or twice one thread's decode time when that is longer), median of one "
              "loop. CPU: whole process per fill, the same time asked for again and again (the "
              "worker then waits), against the CPU of one convert-only conversion.\n");
    print_head({"clip", "size", "fill ms", "convert only ms", "fill / convert only", "fill CPU ms",
                "convert only CPU ms", "fill CPU / convert only CPU", "repeat ms",
                "sws_scale_frame, " + std::to_string(n - 1) + " threads / convert only"});
    for (const FillCase &c : fill_cases(dir, st)) {
        const std::string path = dir + "/" + c.clip;
        const ClipFacts &facts = c.facts;
        Samples s;
        // Each round measures every variant anew and forms the ratios within the round, so slow
        // drift of the machine's speed touches both sides of a ratio.
        for (int round = 0; round < st.rounds; ++round) {
            const Run conv = ref_convert_only(path, c.w, c.h, 60);
            // Wall time per frame: 60 frames in 120,000,000 ns give 2 ms. The max keeps a run
            // without frames from dividing by zero.
            const double conv_ms = conv.wall_ns / 1e6 / std::max(1, conv.frames);
            const Run threaded = ref_convert_only(path, c.w, c.h, 60, n - 1);
            s.add("r_threaded", threaded.wall_ns / 1e6 / std::max(1, threaded.frames) / conv_ms);
            const double decode_ms = ref_decode_only(path, 20).wall_ns / 1e6 / 20;
            // Both sides are in microseconds, 2000 * decode_ms being twice the decode time. With a
            // period of 16667, a decode time of 5 ms gives 10000 and the period wins; 12 ms gives
            // 24000, which slows the requests down.
            const int64_t pace_us = std::max<int64_t>(facts.period_us, int64_t(2000 * decode_ms));
            const double fill_ms =
                median(lib_paced_fills(path, facts, c.w, c.h, facts.frames, pace_us)) / 1e6;
            // The worker waits during these fills, so the process's CPU time can be charged to the
            // fill alone.
            const Run repeat = lib_repeat_run(path, c.w, c.h, 60);
            s.add("fill", fill_ms);
            s.add("conv", conv_ms);
            s.add("r_fill", fill_ms / conv_ms);
            s.add("fill_cpu", repeat.cpu_ms_per_frame());
            s.add("conv_cpu", conv.cpu_ms_per_frame());
            s.add("r_cpu", repeat.cpu_ms_per_frame() / conv.cpu_ms_per_frame());
            s.add("repeat", repeat.wall_ns / 1e6 / std::max(1, repeat.frames));
        }
        print_row({stem(c.clip), std::to_string(c.w) + "x" + std::to_string(c.h), s.cell("fill"),
                   s.cell("conv"), s.cell("r_fill"), s.cell("fill_cpu"), s.cell("conv_cpu"),
                   s.cell("r_cpu"), s.cell("repeat"), s.cell("r_threaded")});
        std::fflush(stdout);
    }
    std::puts("");
    cores.restore();
}

// --- 2160p60 in real time -----------------------------------------------------------------------

void real_time_2160(const std::string &dir, const BigSettings &st, const CoreSet &cores) {
    std::puts("### 2160p60 in real time: one request at each frame's due time, source size\n");
    std::printf("%d loops of the clip a run, %d runs; late: requests that returned after their "
                "frame's display slot had ended, after the first; slowest: the slowest of those "
                "requests, from its due time. Memory load: a process copying 256 MiB back and "
                "forth without pause, on a core beside the run's where there is one.\n\n",
                st.loops, std::max(1, st.rounds / 2 + 1));
    std::puts("Threads: those the library ran beside the host's, counted at every 30th request "
              "(least-most): the clip's worker, the decoder's threads beyond it and the "
              "conversion's slice threads beyond the host's own.\n");
    print_head({"clip", "cores", "beside", "late frames", "of", "slowest request ms",
                "CPU % of a core", "threads", "decode only fps, 1 / 2 / 4 threads"});
    const char *clips[] = {"real_tokens8_3840x2160.webm", "real_3840x2160.webm"};
    const int runs = std::max(1, st.rounds / 2 + 1);
    for (const char *name : clips) {
        const std::string path = dir + "/" + name;
        const ClipFacts facts = chosen_clip(dir, st, name);
        if (!facts.ok)
            continue;
        for (int n : st.cores) {
            if (!cores.use_first(n))
                continue;
            Samples dec;
            for (int r = 0; r < runs; ++r)
                for (const char *threads : {"1", "2", "4"})
                    dec.add(threads, ref_decode_only(path, facts.frames, threads).fps());
            for (bool loaded : {false, true}) {
                if (loaded && !kMemoryLoadRuns)
                    continue;
                Samples s;
                int requests = 0;
                for (int r = 0; r < runs; ++r) {
#if !defined(_WIN32)
                    std::unique_ptr<MemoryLoad> load;
                    if (loaded)
                        load = std::make_unique<MemoryLoad>(cores.spare_beside_first(n));
#endif
                    const RealTimeRun run = lib_real_time(path, facts, facts.width, facts.height,
                                                          st.loops * facts.frames);
                    requests = st.loops * facts.frames;
                    s.add("late", run.late);
                    s.add("worst", run.worst_ms);
                    s.add("cpu", 100 * run.cpu_share);
                    s.add("threads_least", run.threads_least);
                    s.add("threads_most", run.threads_most);
                }
                print_row({stem(name), std::to_string(n), loaded ? "memory load" : "alone",
                           s.cell("late"), std::to_string(requests), s.cell("worst"), s.cell("cpu"),
                           s.cell("threads_least") + " - " + s.cell("threads_most"),
                           dec.cell("1") + " / " + dec.cell("2") + " / " + dec.cell("4")});
                std::fflush(stdout);
            }
        }
        cores.restore();
    }
    std::puts("");
}

} // namespace

void run_big_pictures(const std::string &dir, const BigSettings &st) {
    const CoreSet cores;
    if (st.fill_cost)
        fill_cost(dir, st, cores);
    real_time_2160(dir, st, cores);
}

} // namespace bench
