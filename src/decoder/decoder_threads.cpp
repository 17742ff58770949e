// EXPERIMENT: MORVEL_EXP_THREADS = auto (0) | N | budgetN (cap N)
#include "decoder/decoder_threads.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
extern "C" {
#include <libavutil/cpu.h>
}
namespace {
// Guards both counters below, which are shared across the process.
std::mutex lock;
int open_decoders = 0;
int extra_held = 0;
// Gives 1 with the variable unset, 4 for "budget4" and -1 for other values, at which release
// returns early.
int cap() {
    const char *e = std::getenv("MORVEL_EXP_THREADS");
    if (!e) return 1;
    if (std::strncmp(e, "budget", 6) == 0) return std::atoi(e + 6);
    return -1;
}
}
int decoder_threads_acquire() {
    const char *e = std::getenv("MORVEL_EXP_THREADS");
    if (e && std::strcmp(e, "auto") == 0) return 0;
    if (e && std::strncmp(e, "budget", 6) != 0) return std::atoi(e);
    if (!e) return 1;
    std::lock_guard<std::mutex> g(lock);
    ++open_decoders;
    // This decoder is already counted: with 8 CPUs, two decoders open and 3 extras held, 8 - 4 - 3
    // leaves 1 spare.
    const int spare = av_cpu_count() - 2 * open_decoders - extra_held;
    const int extra = std::clamp(spare, 0, cap() - 1);
    extra_held += extra;
    return 1 + extra;
}
void decoder_threads_release(const AVCodecContext *c) {
    if (cap() < 0 || !c || !avcodec_is_open(const_cast<AVCodecContext *>(c))) return;
    std::lock_guard<std::mutex> g(lock);
    --open_decoders;
    // Reverses the 1 + extra granted, so thread_count must still equal what acquire returned.
    extra_held -= c->thread_count - 1;
}
