// Runs the benchmark suite on the clips of one folder and prints its tables (Markdown).
//
//   morvel_bench [--quick] [--rounds N] [--many-rounds N] [--clip NAME]... CLIP_DIR
//   morvel_bench --big [--quick] [--rounds N] CLIP_DIR   (big pictures: fill cost, 2160p60)
//   morvel_bench --big-real-time [--quick] [--rounds N] CLIP_DIR   (2160p60 alone)
//
// Every figure is the median of several rounds with their range in brackets; a ratio is formed
// within each round, from measurements made side by side, and its median is printed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "big_pictures.h"
#include "library_runs.h"
#include "measure.h"
#include "peers.h"
#include "reference.h"

using namespace bench;

namespace {

// These defaults describe the full run. main() lowers several of them for --quick, after the whole
// command line has been read. An empty `only` selects all the clips.
struct Settings {
    bool quick = false;
    int rounds = 5;
    int many_rounds = 3;
    int real_time_frames = 90; // 3 s at 30 fps
    int64_t idle_ns = 1000000000;
    int seeks = 6;
    int repeats = 100;
    int loop_tail = 30; // requests past the loop point in the throughput run
    int many_frames = 150;
    int64_t many_limit_ns = 1000000000;
    int memory_cycles = 100;
    std::vector<std::string> only;
};

// One clip at one picture size. The measuring functions file their samples in `s` under string
// keys, and the tables look them up by the same strings, so a key changed on one side alone turns
// its column into n/a. `idle` and `rt` are measured once per row, not once per round.
struct Row {
    std::string clip; // file name
    std::string path;
    ClipFacts facts;
    int w = 0, h = 0;
    bool plays = false;
    std::map<std::string, std::vector<double>> s; // samples, one per round
    RealTimeRun rt;
    double idle = NAN;
};

// The numbers of clips run side by side. 1 must stay first, because many_round() takes its result
// as the base for the ratios of the others.
const int kManyK[] = {1, 2, 3, 4, 8};

std::string size_label(const Row &r) { return std::to_string(r.w) + "x" + std::to_string(r.h); }

std::string strip_extension(const std::string &name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string clip_label(const Row &r) { return strip_extension(r.clip); }

// Drops NaN and infinite values, so a ratio with a failed or zero side simply leaves no sample. A
// key may therefore hold fewer samples than there were rounds, and one that never got a finite
// value does not exist, which cell() shows as n/a.
void add(Row &r, const std::string &key, double v) {
    if (!std::isnan(v) && !std::isinf(v))
        r.s[key].push_back(v);
}

std::string cell(const Row &r, const std::string &key, int digits = 3) {
    auto it = r.s.find(key);
    return it == r.s.end() ? "n/a" : spread(it->second, digits);
}

// The targets depend on the clip and the seed alone, so the same round of a later run seeks to the
// same places. With 300 frames of 40000 us, the last second holds 25 frames and the picks fall on
// frames 1 to 275. A clip of a second or less always yields frame 1. period_us is a divisor here
// and must not be zero.
std::vector<int64_t> seek_targets(const ClipFacts &c, int count, unsigned seed) {
    std::mt19937 rng(seed);
    // Anywhere but the last second, on a frame's time so both sides look for the same frame.
    const int last = std::max(1, c.frames - int(1000000 / c.period_us));
    std::uniform_int_distribution<int> pick(1, last);
    std::vector<int64_t> t;
    for (int i = 0; i < count; ++i)
        t.push_back(int64_t(pick(rng)) * c.period_us);
    return t;
}

// Runs each measurement once for one row and adds its samples. Library figures are taken only when
// the row plays; the references and peers run either way. `round` serves only to vary the seek
// targets.
void round_of(Row &r, const Settings &st, int round) {
    const ClipFacts &c = r.facts;
    const int n = c.frames;
    // The library first, the references next, the peers last; ratios within this round.
    double lib_fps = NAN;
    if (r.plays) {
        // Asks for loop_tail more requests than the clip has frames, so the run crosses the loop
        // point and goes on a little beyond it.
        ThroughputRun t = lib_throughput(r.path, c, r.w, r.h, n + st.loop_tail);
        if (t.run.frames > 0 && t.failed == 0) {
            lib_fps = t.run.fps();
            add(r, "lib_fps", lib_fps);
            add(r, "lib_cpu", t.run.cpu_ms_per_frame());
            // The first request waits for the first decode; it is start-up, not steady state.
            std::vector<double> steady(t.request_ns.begin() + 1, t.request_ns.end());
            const double med = median(steady);
            add(r, "req_ms", med / 1e6);
            // Requests 0 to n-1 cover the clip once, so index n is the first request past the loop
            // point. loop_tail must stay above 0 for that request to be made. It is set against
            // the median of the steady requests, so a loop_ratio of 1 means that looping cost no
            // more than an ordinary frame.
            add(r, "loop_ms", t.request_ns[size_t(n)] / 1e6);
            add(r, "loop_ratio", t.request_ns[size_t(n)] / med);
            add(r, "max_ratio", max_of(steady) / med);
            add(r, "p99_ratio", percentile(steady, 0.99) / med);
        }
        // Recorded even when the speed samples above were rejected, because the notes at the end
        // of the report are built from these two keys.
        add(r, "off_frame", t.off_frame);
        add(r, "failed", t.failed);
    }
    const Run pipe = ref_pipeline(r.path, r.w, r.h, n);
    const Run serial = ref_serial(r.path, r.w, r.h, n);
    const Run dec = ref_decode_only(r.path, st.quick ? 60 : 120);
    const Run dec_auto = ref_decode_only(r.path, st.quick ? 60 : 120, "auto");
    const Run conv = ref_convert_only(r.path, r.w, r.h, st.quick ? 60 : 120);
    add(r, "pipe_fps", pipe.fps());
    add(r, "pipe_cpu", pipe.cpu_ms_per_frame());
    add(r, "serial_fps", serial.fps());
    add(r, "serial_cpu", serial.cpu_ms_per_frame());
    add(r, "dec_fps", dec.fps());
    add(r, "dec_cpu", dec.cpu_ms_per_frame());
    add(r, "dec_auto_fps", dec_auto.fps());
    add(r, "dec_auto_cpu", dec_auto.cpu_ms_per_frame());
    add(r, "conv_fps", conv.fps());
    add(r, "conv_cpu", conv.cpu_ms_per_frame());
    // lib_fps is still NAN if the row does not play or a request failed. The quotients are then
    // NaN too, and add() discards them.
    add(r, "r_pipe", lib_fps / pipe.fps());
    add(r, "r_serial", lib_fps / serial.fps());

    const double bare = ref_bare_scale(r.path, r.w, r.h, st.repeats);
    add(r, "bare_us", bare / 1e3);
    if (r.plays) {
        const double rep = lib_repeat(r.path, r.w, r.h, st.repeats);
        add(r, "rep_us", rep / 1e3);
        // Both times are in nanoseconds for the same picture size and the same number of repeats,
        // so the ratio is what a repeated request costs relative to the bare scaling call.
        add(r, "r_rep", rep / bare);
    }

    // Each round gets its own seed, 1000 for the first, 1001 for the next. The one list is then
    // handed to both the reference and the library, so r_seek compares identical seeks.
    const auto targets = seek_targets(c, st.seeks, 1000u + unsigned(round));
    const double ref_seek_ns = median(ref_seek(r.path, r.w, r.h, c.period_us / 2, targets));
    add(r, "seek_ref_ms", ref_seek_ns / 1e6);
    if (r.plays) {
        const double lib_seek_ns = median(lib_seek(r.path, c, r.w, r.h, targets));
        add(r, "seek_lib_ms", lib_seek_ns / 1e6);
        add(r, "r_seek", lib_seek_ns / ref_seek_ns);
    }

    for (Peer peer : {Peer::ffmpeg, Peer::gstreamer}) {
        const std::string key = peer == Peer::ffmpeg ? "ff" : "gst";
        if (!peer_available(peer))
            continue;
        const PeerRun p = run_peer(peer, r.path, r.w, r.h, c.frames);
        // A peer run without a positive frame rate adds nothing for this round; its columns show
        // n/a if that happens in all rounds.
        if (p.fps <= 0)
            continue;
        add(r, key + "_fps", p.fps);
        add(r, key + "_cpu", p.cpu_ms_per_frame);
        add(r, "r_" + key, lib_fps / p.fps);
    }
}

// Measures one row with 1, 2, 3, 4 and 8 clips at once and relates each aggregate to the K = 1 run
// of the same round, so a slow spell of the machine tends to weigh on both sides of the ratio.
void many_round(Row &r, const Settings &st) {
    // Each clip keeps two threads busy (its host's and its worker), so the cores can run at most
    // cores / 2 clips at full speed; beyond that the aggregate can only stay level.
    const int full_speed = std::max(1, usable_cores() / 2);
    double one_fps = NAN, one_cpu = NAN;
    for (int k : kManyK) {
        const Run run = lib_many(r.path, r.facts, r.w, r.h, k, st.many_frames, st.many_limit_ns);
        // A run without frames ends the round, which leaves the larger K without a sample too.
        // Samples already added for the smaller K stay.
        if (run.frames == 0)
            return;
        const std::string ks = std::to_string(k);
        if (k == 1) {
            one_fps = run.fps();
            one_cpu = run.cpu_ms_per_frame();
        }
        add(r, "many_fps_" + ks, run.fps());
        // The ratio compares with perfect scaling, the share with what the cores allow. On 8 cores
        // full_speed is 4: if one clip reaches 100 fps and eight together 360, the ratio is 360 /
        // 800 = 0.45 but the share is 360 / 400 = 0.9.
        add(r, "many_ratio_" + ks, run.fps() / (k * one_fps));
        add(r, "many_share_" + ks, run.fps() / (std::min(k, full_speed) * one_fps));
        add(r, "many_cpu_" + ks, run.cpu_ms_per_frame() / one_cpu);
    }
}

// Memory is measured in a fresh process of this program, so the other runs leave no trace in it.
bool memory_child(const std::string &self, const Row &r, int loops, int cycles, MemoryRun &m) {
    char cmd[4096];
    // The argument order is a contract with run_memory_mode(), which reads path, width, height,
    // loops and cycles by position.
    std::snprintf(cmd, sizeof cmd, "'%s' --memory '%s' %d %d %d %d", self.c_str(), r.path.c_str(),
                  r.w, r.h, loops, cycles);
    FILE *p = popen(cmd, "r");
    if (!p)
        return false;
    long long v[10];
    int got = 0;
    // Stops at the first thing that is not a number. Fewer than ten values is how a failed child
    // is recognised, for instance one that could not start and printed nothing.
    while (got < 10 && std::fscanf(p, "%lld", &v[got]) == 1)
        ++got;
    pclose(p);
    if (got != 10)
        return false;
    // The values are taken by position, so the order printed by run_memory_mode() and the order of
    // the members of MemoryRun must both match this list. A change to one has to be made in all
    // three places.
    m = MemoryRun{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]};
    return true;
}

// Nothing checks that a row has as many cells as the head, so each caller must keep its cells in
// the order of its titles. The empty line at the end closes the Markdown table, so that following
// text is not drawn into it.
void print_table(const std::vector<std::string> &head,
                 const std::vector<std::vector<std::string>> &rows) {
    auto line = [](const std::vector<std::string> &cells) {
        std::string s = "|";
        for (const auto &c : cells)
            s += " " + c + " |";
        std::puts(s.c_str());
    };
    line(head);
    std::vector<std::string> rule(head.size(), "---");
    line(rule);
    for (const auto &r : rows)
        line(r);
    std::puts("");
}

std::vector<std::string> lead(const Row &r) { return {clip_label(r), size_label(r)}; }

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes KiB and prints MiB, so 2048 becomes 2.00. Negative values are the "cannot be read" mark of
// status_kib() and must not reach the division.
std::string memory_text(int64_t kib) { return kib < 0 ? "n/a" : num(kib / 1024.0, 3); }

// The child's side of memory_child(). Its standard output must hold nothing but the ten numbers,
// since the parent scans from the first character. The seven arguments are the program, --memory,
// the path, and then width, height, loops and cycles.
int run_memory_mode(int argc, char **argv) {
    if (argc != 7)
        return 2;
    const std::string path = argv[2];
    const ClipFacts facts = probe_clip(path);
    const MemoryRun m = lib_memory(path, facts, std::atoi(argv[3]), std::atoi(argv[4]),
                                   std::atoi(argv[5]), std::atoi(argv[6]));
    for (int64_t v : {m.rss_loop1, m.hwm_loop1, m.rss_loophalf, m.rss_loopn, m.hwm_loopn,
                      m.rss_cycle1, m.hwm_cycle1, m.rss_cyclehalf, m.rss_cyclen, m.hwm_cyclen})
        std::printf("%lld ", (long long)v);
    std::printf("\n");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    av_log_set_level(AV_LOG_ERROR);
    // Handled before the ordinary options, because the numbers that follow --memory would
    // otherwise be taken for clip folders.
    if (argc > 1 && std::strcmp(argv[1], "--memory") == 0)
        return run_memory_mode(argc, argv);

    Settings st;
    int many_rounds = 0; // 0: as the mode sets it
    std::string dir;
    bool check_only = false;
    bool big = false;
    bool big_fill_cost = true;
    std::vector<int> big_cores;
    // An option that needs a value is accepted only when another argument follows. As the last
    // argument it falls through to the final branch, which prints the usage and returns 2. Of
    // several folder names the last one counts.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            st.quick = true;
        } else if (a == "--rounds" && i + 1 < argc) {
            st.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--many-rounds" && i + 1 < argc) {
            many_rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--clip" && i + 1 < argc) {
            st.only.push_back(argv[++i]);
        } else if (a == "--big") {
            big = true;
        } else if (a == "--big-real-time") {
            big = true;
            big_fill_cost = false;
        } else if (a == "--big-cores" && i + 1 < argc) {
            // A comma-separated list of core counts for the 2160p60 runs, say 4 or 2,4.
            for (const char *c = argv[++i]; *c;) {
                // For "2,4" strtol stops at the comma, and the next pass starts at the 4. Text
                // without digits ends the list, keeping what was read so far, and counts of zero
                // or less are left out.
                char *end = nullptr;
                const long n = std::strtol(c, &end, 10);
                if (end == c)
                    break;
                if (n > 0)
                    big_cores.push_back(static_cast<int>(n));
                c = *end == ',' ? end + 1 : end;
            }
        } else if (a == "--check") {
            check_only = true;
        } else if (!a.empty() && a[0] != '-') {
            dir = a;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--rounds N] [--many-rounds N] [--clip NAME]... "
                         "[--check] [--big | --big-real-time] [--big-cores N,...] CLIP_DIR\n",
                         argv[0]);
            return 2;
        }
    }
    if (dir.empty()) {
        std::fprintf(
            stderr,
            "usage: %s [--quick] [--rounds N] [--many-rounds N] [--clip NAME]... CLIP_DIR\n",
            argv[0]);
        return 2;
    }
    // Applied after the whole command line is read, so the position of --quick does not matter. It
    // caps the rounds rather than setting them: --rounds 7 becomes 3, while --rounds 2 stays 2.
    if (st.quick) {
        st.rounds = std::min(st.rounds, 3);
        st.many_rounds = 1;
        st.many_limit_ns = 500000000;
        st.real_time_frames = 60;
        st.idle_ns = 500000000;
        st.seeks = 4;
        st.repeats = 50;
        st.memory_cycles = 20;
    }
    // Comes after the quick settings so that an explicit --many-rounds wins over the single round
    // they choose.
    if (many_rounds > 0)
        st.many_rounds = many_rounds;
    // The big-picture mode replaces the rest of the suite: none of the clips, tables or memory
    // runs below are touched. Its core list and loop count keep the defaults of BigSettings unless
    // the command line changes them.
    if (big) {
        BigSettings bs;
        bs.rounds = st.rounds;
        bs.fill_cost = big_fill_cost;
        if (!big_cores.empty())
            bs.cores = big_cores;
        bs.only = st.only;
        if (st.quick)
            bs.loops = 3;
        run_big_pictures(dir, bs);
        return 0;
    }

    const char *clips[] = {"opaque_640x360.webm", "opaque_1280x720.webm", "opaque_1920x1080.webm",
                           "tokens8_1920x1080.webm", "alpha_1280x720.webm"};
    std::vector<Row> rows;
    for (const char *name : clips) {
        const auto wanted = [&](const std::string &n) {
            return std::find(st.only.begin(), st.only.end(), n) != st.only.end();
        };
        // --clip matches a name with or without its extension, so alpha_1280x720 and
        // alpha_1280x720.webm select the same file. A name that is not in the list selects nothing
        // and gives no message.
        if (!st.only.empty() && !wanted(name) && !wanted(strip_extension(name)))
            continue;
        Row r;
        r.clip = name;
        r.path = dir + "/" + name;
        // A file that is absent or unreadable is passed over silently, so a folder may hold just
        // some of the clips. One that can be read but not decoded is reported on stderr.
        if (access(r.path.c_str(), R_OK) != 0)
            continue;
        r.facts = probe_clip(r.path);
        if (!r.facts.ok) {
            std::fprintf(stderr, "cannot decode %s; skipped\n", r.path.c_str());
            continue;
        }
        // Each clip yields two rows, first the source size and then half of it, say 640x360 and
        // 320x180. Whether the library plays the clip is found out per size, and later steps rely
        // on that flag instead of trying again.
        for (int half = 0; half < 2; ++half) {
            Row sized = r;
            sized.w = half ? r.facts.width / 2 : r.facts.width;
            sized.h = half ? r.facts.height / 2 : r.facts.height;
            sized.plays = lib_plays(sized.path, sized.w, sized.h);
            rows.push_back(sized);
        }
    }
    if (check_only) {
        int playing = 0;
        for (const Row &r : rows) {
            std::printf("%s %s: %s\n", clip_label(r).c_str(), size_label(r).c_str(),
                        r.plays ? "plays" : "does not play");
            playing += r.plays;
        }
        // Success needs at least one row and all rows playing, so a folder without usable clips
        // also returns 1.
        return playing == int(rows.size()) && !rows.empty() ? 0 : 1;
    }

    char self[4096];
    // readlink does not terminate the string, so one byte is held back for the zero added next.
    // The path is what memory_child() starts as a new process of this same program.
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    self[len > 0 ? len : 0] = 0;

    const int64_t t0 = wall_ns();
    // The starting point for the estimate of outside load. CPU time of ended children is included,
    // because the peers and the memory runs work in processes of their own.
    const int64_t busy0 = busy_ns_on_usable_cores(), own0 = cpu_ns() + children_cpu_ns();
    for (Row &r : rows) {
        std::fprintf(stderr, "%s %s:", clip_label(r).c_str(), size_label(r).c_str());
        int64_t t = wall_ns();
        // Prints the seconds since the previous lap and restarts the count. Progress goes to
        // stderr, so redirected standard output contains the report alone.
        const auto lap = [&t](const char *what) {
            const int64_t now = wall_ns();
            std::fprintf(stderr, " %s %.1f s", what, (now - t) / 1e9);
            t = now;
        };
        for (int round = 0; round < st.rounds; ++round)
            round_of(r, st, round);
        lap("rounds");
        if (r.plays) {
            // Many clips at the source size only: the half size tells nothing more about it.
            if (r.w == r.facts.width)
                for (int round = 0; round < st.many_rounds; ++round)
                    many_round(r, st);
            lap("many");
            r.idle = lib_idle_cpu_ms_per_s(r.path, r.w, r.h, st.idle_ns);
            r.rt = lib_real_time(r.path, r.facts, r.w, r.h, st.real_time_frames);
            lap("idle+real time");
        }
        std::fputc('\n', stderr);
    }
    // Memory at the source size of each clip: loops are whole decodes of the clip, so the long
    // run is kept to the smallest clip.
    struct MemoryRow {
        const Row *row;
        int loops;
        int cycles;
        MemoryRun m;
        bool ok;
    };
    std::vector<MemoryRow> memory;
    for (const Row &r : rows) {
        if (!r.plays || r.w != r.facts.width)
            continue;
        const bool small = r.w * r.h <= 640 * 360;
        // The limit is 640 * 360 = 230400 pixels: a clip at that size gets 100 loops, or 10 with
        // --quick, while a 1280x720 one gets 5, or 2.
        const int loops = st.quick ? (small ? 10 : 2) : (small ? 100 : 5);
        const int cycles = st.memory_cycles;
        const int64_t t = wall_ns();
        MemoryRow mr{&r, loops, cycles, {}, false};
        MemoryRun loops_run, cycles_run;
        // Loops and cycles run in separate children, so what the loops leave resident cannot hide
        // the growth of the cycles. If the first child fails, the second is not started and the
        // row is marked failed.
        mr.ok = memory_child(self, r, loops, 0, loops_run) &&
                memory_child(self, r, 0, cycles, cycles_run);
        std::fprintf(stderr, "memory %s: %.1f s\n", clip_label(r).c_str(), (wall_ns() - t) / 1e9);
        mr.m = loops_run;
        // Each child fills in one half of the figures that matter: the loop values come from the
        // first run, and these five are taken over from the second.
        mr.m.rss_cycle1 = cycles_run.rss_cycle1;
        mr.m.hwm_cycle1 = cycles_run.hwm_cycle1;
        mr.m.rss_cyclehalf = cycles_run.rss_cyclehalf;
        mr.m.rss_cyclen = cycles_run.rss_cyclen;
        mr.m.hwm_cyclen = cycles_run.hwm_cyclen;
        memory.push_back(mr);
    }
    const double minutes = (wall_ns() - t0) / 60e9;
    // The peers and the memory runs are child processes: their CPU is the suite's own work too.
    const int64_t busy1 = busy_ns_on_usable_cores(), own1 = cpu_ns() + children_cpu_ns();

    std::printf("Rounds: %d (many clips: %d); %ld cores; %.1f min.", st.rounds, st.many_rounds,
                long(usable_cores()), minutes);
    // All CPU time spent on these cores, less the suite's own, divided by the elapsed time. Over 2
    // minutes, 300 s busy with 180 s of its own leaves 120 s in 120 s, or 1.0 core. The sentence
    // is omitted if either reading failed, since -1 would spoil the difference.
    if (busy0 >= 0 && busy1 >= 0)
        std::printf(" Other processes kept %.1f of these cores busy on average.",
                    double((busy1 - busy0) - (own1 - own0)) / (minutes * 60e9));
    std::printf("\n\n");

    std::puts("### Summary: ratios (median of rounds, range in brackets)\n");
    {
        std::vector<std::vector<std::string>> out;
        for (const Row &r : rows) {
            std::string many = "n/a";
            // Takes the worse of the two medians and needs both. Rows at half size have no
            // many-clip samples and keep n/a.
            if (r.s.count("many_ratio_2") && r.s.count("many_ratio_3"))
                many =
                    num(std::min(median(r.s.at("many_ratio_2")), median(r.s.at("many_ratio_3"))));
            std::string share = "n/a";
            // Infinity marks that no share was found yet, and if it survives the loop the cell
            // stays n/a. K = 1 is left out because its share is 1 by construction and would tell
            // nothing about running several clips.
            double worst = INFINITY;
            for (int k : kManyK) {
                const auto it = r.s.find("many_share_" + std::to_string(k));
                if (k > 1 && it != r.s.end())
                    worst = std::min(worst, median(it->second));
            }
            if (!std::isinf(worst))
                share = num(worst);
            out.push_back(
                cat(lead(r), {cell(r, "r_pipe"), cell(r, "r_serial"), cell(r, "r_rep"),
                              cell(r, "loop_ratio"), cell(r, "max_ratio"), cell(r, "r_seek"),
                              num(r.idle), r.plays ? std::to_string(r.rt.late) : "n/a", many, share,
                              cell(r, "r_ff"), cell(r, "r_gst")}));
        }
        print_table({"clip", "size", "fps / pipeline", "fps / serial", "repeat / sws_scale",
                     "loop request / median", "worst request / median", "seek / in-process",
                     "idle ms CPU/s", "late at 30 fps", "many: min(K=2,3) / K x one",
                     "many: worst K / min(K, cores/2) x one", "fps / ffmpeg", "fps / GStreamer"},
                    out);
    }

    std::puts("### 1. Throughput: frames/s and ms of CPU per frame\n");
    {
        std::vector<std::vector<std::string>> out;
        for (const Row &r : rows)
            out.push_back(
                cat(lead(r), {cell(r, "lib_fps"), cell(r, "lib_cpu"), cell(r, "pipe_fps"),
                              cell(r, "pipe_cpu"), cell(r, "serial_fps"), cell(r, "serial_cpu"),
                              cell(r, "dec_fps"), cell(r, "dec_cpu"), cell(r, "dec_auto_fps"),
                              cell(r, "dec_auto_cpu"), cell(r, "conv_fps"), cell(r, "conv_cpu")}));
        print_table({"clip", "size", "library fps", "library CPU", "pipeline fps", "pipeline CPU",
                     "serial fps", "serial CPU", "decode fps", "decode CPU",
                     "decode fps, threads auto", "decode CPU, threads auto", "convert fps",
                     "convert CPU"},
                    out);
    }

    std::puts("### 2-4. Repeat, loop point, seek\n");
    {
        std::vector<std::vector<std::string>> out;
        for (const Row &r : rows)
            out.push_back(cat(lead(r), {cell(r, "rep_us"), cell(r, "bare_us"), cell(r, "req_ms"),
                                        cell(r, "loop_ms"), cell(r, "p99_ratio"),
                                        cell(r, "seek_lib_ms"), cell(r, "seek_ref_ms")}));
        print_table({"clip", "size", "repeat us", "sws_scale us", "median request ms",
                     "loop request ms", "p99 request / median", "seek ms", "in-process seek ms"},
                    out);
    }

    std::puts("### 5-6. Idle and real time (30 fps)\n");
    {
        std::vector<std::vector<std::string>> out;
        // num() turns an unmeasured idle value into n/a by itself. The fields of `rt` are filled
        // in only for rows that play, so they need the explicit test.
        for (const Row &r : rows)
            out.push_back(cat(lead(r), {num(r.idle), r.plays ? num(100 * r.rt.cpu_share) : "n/a",
                                        r.plays ? std::to_string(r.rt.late) : "n/a",
                                        r.plays ? num(r.rt.worst_ms) : "n/a",
                                        r.plays ? std::to_string(r.rt.failed) : "n/a"}));
        print_table({"clip", "size", "idle ms CPU/s", "real-time CPU % of a core", "late frames",
                     "slowest request ms", "failed requests"},
                    out);
    }

    std::puts("### 7. Many clips: aggregate fps / (K x one), and CPU per frame / K = 1\n");
    {
        std::vector<std::vector<std::string>> out;
        for (const Row &r : rows) {
            std::vector<std::string> c = {cell(r, "many_fps_1")};
            for (int k : kManyK)
                if (k > 1)
                    c.push_back(cell(r, "many_ratio_" + std::to_string(k), 2) + " / " +
                                cell(r, "many_cpu_" + std::to_string(k), 2));
            out.push_back(cat(lead(r), c));
        }
        std::vector<std::string> head = {"clip", "size", "K=1 fps"};
        // Skips K = 1 just as the loop that builds the cells does. The two loops must agree, or
        // the titles shift against their columns.
        for (int k : kManyK)
            if (k > 1)
                head.push_back("K=" + std::to_string(k));
        print_table(head, out);
    }

    std::puts("### 8. Memory (MiB, source size): resident and peak\n");
    {
        std::vector<std::vector<std::string>> out;
        for (const MemoryRow &mr : memory) {
            const MemoryRun &m = mr.m;
            const Row &r = *mr.row;
            if (!mr.ok) {
                out.push_back(cat(lead(r), {"failed"}));
                continue;
            }
            // Counts the loops between the halfway reading and the last one: 100 gives 50, 5 gives
            // 3. Growth is taken over this stretch so that start-up memory does not count as
            // growth per loop. The figures rest on the halfway reading being made after max(1, n /
            // 2) loops.
            const int half_loops = mr.loops - std::max(1, mr.loops / 2);
            const int half_cycles = mr.cycles - std::max(1, mr.cycles / 2);
            const double per_loop =
                half_loops > 0 ? (m.rss_loopn - m.rss_loophalf) / double(half_loops) : NAN;
            const double per_cycle =
                half_cycles > 0 ? (m.rss_cyclen - m.rss_cyclehalf) / double(half_cycles) : NAN;
            out.push_back(
                cat(lead(r),
                    {memory_text(m.rss_loop1) + " / " + memory_text(m.hwm_loop1),
                     std::to_string(mr.loops),
                     memory_text(m.rss_loopn) + " / " + memory_text(m.hwm_loopn), num(per_loop, 2),
                     memory_text(m.rss_cycle1) + " / " + memory_text(m.hwm_cycle1),
                     std::to_string(mr.cycles),
                     memory_text(m.rss_cyclen) + " / " + memory_text(m.hwm_cyclen),
                     num(per_cycle, 2)}));
        }
        print_table({"clip", "size", "after 1 loop", "loops n", "after n loops",
                     "KiB per loop, last n/2", "after 1 cycle", "cycles n", "after n cycles",
                     "KiB per cycle, last n/2"},
                    out);
    }

    std::puts("### 9. Peers: frames/s and ms of CPU per frame, start-up subtracted\n");
    {
        std::vector<std::vector<std::string>> out;
        for (const Row &r : rows)
            out.push_back(cat(lead(r), {cell(r, "lib_fps"), cell(r, "ff_fps"), cell(r, "ff_cpu"),
                                        cell(r, "gst_fps"), cell(r, "gst_cpu")}));
        print_table({"clip", "size", "library fps", "ffmpeg fps", "ffmpeg CPU", "GStreamer fps",
                     "GStreamer CPU"},
                    out);
        for (const Row &r : rows) {
            // rfind with position 0 is a prefix test. Together with the width test it limits the
            // alpha check to the source-size row of clips whose names begin with "alpha".
            if (r.clip.rfind("alpha", 0) != 0 || r.w != r.facts.width)
                continue;
            // The checks answer with three states: negative when the attempt failed, 0 for an
            // opaque picture, anything else for transparency that came through.
            auto says = [](int v) { return v < 0 ? "failed" : v ? "yes" : "no (opaque)"; };
            std::printf("Alpha decoded on %s: library %s, ffmpeg %s, GStreamer %s.\n\n",
                        clip_label(r).c_str(), says(lib_shows_alpha(r.path, r.w, r.h)),
                        says(peer_shows_alpha(Peer::ffmpeg, r.path, r.w, r.h)),
                        says(peer_shows_alpha(Peer::gstreamer, r.path, r.w, r.h)));
        }
    }
    bool any_off = false;
    // Uses the maximum, so a single bad round is enough for a note. The text still prints median
    // and range: 0, 0, 1, 0, 0 failed requests read as 0 (0-1.00). The count() tests guard at(),
    // which throws for rows that never recorded these keys.
    for (const Row &r : rows)
        if ((r.s.count("off_frame") && max_of(r.s.at("off_frame")) > 0) ||
            (r.s.count("failed") && max_of(r.s.at("failed")) > 0)) {
            any_off = true;
            std::printf("Note: %s %s: %s requests failed, %s answered with a frame more than "
                        "half a period from T.\n",
                        clip_label(r).c_str(), size_label(r).c_str(), cell(r, "failed").c_str(),
                        cell(r, "off_frame").c_str());
        }
    if (any_off)
        std::puts("");
    return 0;
}
