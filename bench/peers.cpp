/*
 * Times external decoders as child processes and turns those timings into a frame rate and a CPU
 * cost per frame. A peer and a job become an argument list, which is spawned, waited for under a
 * time limit and reduced to wall time, CPU time and a success flag. Two such runs, one stopping
 * after a single frame and one over the whole clip, are subtracted so that start-up cost drops
 * out. The alpha check uses the same path but sends the frame to a temporary file and reads it
 * back. No state is kept between calls.
 */
#include "peers.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "measure.h"

extern char **environ;

namespace bench {
namespace {

struct Timing {
    bool ok = false;
    int64_t wall_ns = 0;
    int64_t cpu_ns = 0;
};

// A peer that takes longer than this is stopped and counts as failed.
constexpr int64_t kPeerLimitNs = 60'000'000'000;

// Runs argv to its end with its output thrown away; times it and takes its CPU from wait4.
Timing run(const std::vector<std::string> &args) {
    // These pointers borrow the strings' own storage, so args has to stay unchanged until the
    // spawn is over. The list must end in a null pointer, which is how the new process finds its
    // end.
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Timing t;
    const int64_t start = wall_ns();
    pid_t pid;
    // The p variant looks argv[0] up in PATH. It returns the error number itself instead of
    // setting errno, and a peer that can't be started leaves ok false.
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return t;
    // A watchdog stops a peer that runs too long; the wait itself blocks, so the time is exact.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false, killed = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns the value of done, so it is false only when the limit passed with the child
        // still not reported as ended.
        if (!ended.wait_for(lock, std::chrono::nanoseconds(kPeerLimitNs), [&] { return done; })) {
            kill(pid, SIGKILL);
            killed = true;
        }
    });
    int status = 0;
    rusage usage{};
    const pid_t got = wait4(pid, &status, 0, &usage);
    const int64_t end = wall_ns();
    {
        // Setting done under the mutex keeps the wake-up from falling between the watchdog's test
        // of done and its going to sleep, which would stall the join for the full limit.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        ended.notify_all();
    }
    // After the join the watchdog can no longer write killed, so it is read below without the
    // lock.
    watchdog.join();
    if (got != pid || killed)
        return t;
    t.wall_ns = end - start;
    // User and system time are added: 1 s 250000 us user and 0 s 500000 us system give 1000000000
    // + 750000 * 1000 = 1750000000 ns.
    t.cpu_ns = (int64_t(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000 +
               (int64_t(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
    t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return t;
}

std::string size_text(int w, int h, char sep) {
    return std::to_string(w) + sep + std::to_string(h);
}

// first_only: stop after the first frame. out: a raw BGRA file instead of a null sink.
std::vector<std::string> command(Peer peer, const std::string &clip, int w, int h, bool first_only,
                                 const std::string &out = "") {
    if (peer == Peer::ffmpeg) {
        // Option order matters to ffmpeg: -c:v before -i picks the decoder for the input, while
        // the options appended below follow the input and so apply to the output.
        std::vector<std::string> a = {"ffmpeg",
                                      "-hide_banner",
                                      "-nostdin",
                                      "-loglevel",
                                      "error",
                                      "-c:v",
                                      "libvpx",
                                      "-i",
                                      clip,
                                      "-vf",
                                      "scale=" + size_text(w, h, ':') +
                                          ":flags=bilinear,format=bgra"};
        if (first_only)
            a.insert(a.end(), {"-frames:v", "1"});
        if (out.empty())
            a.insert(a.end(), {"-f", "null", "-"});
        else
            a.insert(a.end(), {"-y", "-f", "rawvideo", out});
        return a;
    }
    // No shell is involved, so each "!" is passed as a plain argument of its own.
    std::vector<std::string> a = {
        "gst-launch-1.0", "-q", "filesrc", "location=" + clip, "!", "matroskademux", "!",
        "vp8dec",         "!"};
    // identity ends the stream when the Nth buffer arrives, passing on the N - 1 before it.
    if (first_only)
        a.insert(a.end(), {"identity", "eos-after=2", "!"});
    a.insert(a.end(),
             {"videoconvert", "!", "videoscale", "!",
              "video/x-raw,format=BGRA,width=" + std::to_string(w) + ",height=" + std::to_string(h),
              "!"});
    if (out.empty())
        a.insert(a.end(), {"fakesink", "sync=false"});
    else
        a.insert(a.end(), {"filesink", "location=" + out});
    return a;
}

} // namespace

const char *peer_name(Peer peer) { return peer == Peer::ffmpeg ? "ffmpeg" : "GStreamer"; }

bool peer_available(Peer peer) {
    if (peer == Peer::ffmpeg)
        return run({"ffmpeg", "-hide_banner", "-version"}).ok;
    return run({"gst-inspect-1.0", "--exists", "vp8dec"}).ok &&
           run({"gst-inspect-1.0", "--exists", "matroskademux"}).ok;
}

PeerRun run_peer(Peer peer, const std::string &clip, int w, int h, int frames) {
    PeerRun out;
    const Timing first = run(command(peer, clip, w, h, true));
    const Timing full = run(command(peer, clip, w, h, false));
    // The last two tests keep the divisions below meaningful: the time difference must be positive
    // and at least one frame must remain after the first is taken off.
    if (!first.ok || !full.ok || full.wall_ns <= first.wall_ns || frames < 2)
        return out;
    // With 301 frames, a first run of 0.2 s and a full run of 3.2 s, this is 300 frames in 3.0 s,
    // or 100 fps.
    out.fps = (frames - 1) * 1e9 / double(full.wall_ns - first.wall_ns);
    out.cpu_ms_per_frame = (full.cpu_ns - first.cpu_ns) / 1e6 / (frames - 1);
    return out;
}

int peer_shows_alpha(Peer peer, const std::string &clip, int w, int h) {
    char name[] = "/tmp/morvel_bench_alphaXXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return -1;
    // Only the unique name is needed, as the peer opens the file itself. The file already exists
    // by then, which is why the ffmpeg command carries -y.
    close(fd);
    int result = -1;
    if (run(command(peer, clip, w, h, true, name)).ok) {
        FILE *f = std::fopen(name, "rb");
        std::vector<unsigned char> px(size_t(w) * h * 4);
        // A file shorter than w * h * 4 bytes leaves the result at -1, so a partial frame is never
        // judged.
        if (f && std::fread(px.data(), 1, px.size(), f) == px.size()) {
            result = 0;
            // Alpha is the fourth byte of each BGRA pixel, hence the start at 3 and the step of 4.
            for (size_t i = 3; i < px.size(); i += 4)
                if (px[i] != 255) {
                    result = 1;
                    break;
                }
        }
        if (f)
            std::fclose(f);
    }
    unlink(name);
    return result;
}

} // namespace bench
