// Memory exhaustion at each allocation in turn, one failure a run, each run in a child process:
//   morvel_dependency_faults convert|decode CLIP [WIDTH HEIGHT]
// convert: the allocations of the first fill (the converter's set-up and first conversion into a
//          WIDTHxHEIGHT picture; by default 1920x1080), the decoding thread idle with its buffer
//          full.
// decode:  the allocations from start_decode to the first picture: the decoder's frame set-up on
//          the decoding thread.
// Prints each run whose process died, with the frames of its stack and of the allocation that
// failed, and the counts of outcomes.
// What it found is in docs/RELIABILITY.md ("Memory exhaustion").
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_support/utf16.h"
#include "morvel.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace {

// The allocation that fails (-1: none) and the count since arming, on every thread.
std::atomic<long> g_fail_at{-1};
std::atomic<long> g_count{0};
std::atomic<bool> g_failed{false};
// The stack of the allocation that failed, printed if the run dies: it names the dependency's
// function that went on without its memory (exported names only; the libraries are stripped).
void *g_failed_frames[24];
std::atomic<int> g_failed_depth{0};

bool fails_now() {
    const long fail_at = g_fail_at.load(std::memory_order_relaxed);
    if (fail_at < 0)
        return false;
    if (g_count.fetch_add(1, std::memory_order_relaxed) != fail_at)
        return false;
    g_failed.store(true);
    g_failed_depth.store(backtrace(g_failed_frames, 24)); // warmed up in run(): allocates nothing
    errno = ENOMEM; // as the C library's own allocator says it
    return true;
}

void report_crash(int sig) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "signal %d\n", sig);
    write(2, line, static_cast<size_t>(n));
    void *frames[24];
    backtrace_symbols_fd(frames, backtrace(frames, 24), 2);
    const int depth = g_failed_depth.load();
    if (depth > 0) {
        static const char head[] = "the allocation that failed:\n";
        write(2, head, sizeof head - 1);
        backtrace_symbols_fd(g_failed_frames, depth, 2);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

enum Outcome { kServed = 0, kRefused = 1, kNoFailure = 2, kSetupFailed = 3, kHung = 4 };

// One run, in the child: the outcome as its exit status, or the death by a signal.
int run(const std::string &mode, const std::u16string &clip, int width, int height, long fail_at) {
    signal(SIGSEGV, report_crash);
    signal(SIGBUS, report_crash);
    signal(SIGABRT, report_crash);
    void *warm[4];
    backtrace(warm, 4); // loads the unwinder now, not inside a failing allocation
    DecoderContext *ctx = create_context(clip.c_str(), 0);
    if (!ctx)
        return kSetupFailed;
    std::vector<uint8_t> pixels(size_t{4} * width * height);
    if (mode == "decode") {
        g_fail_at.store(fail_at);
        start_decode(ctx);
    } else {
        start_decode(ctx);
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // its buffer fills
        g_fail_at.store(fail_at);
    }
    int32_t ret = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // A converter's set-up refused once is refused again (refused-size-once): no need to wait on.
    const bool convert = mode == "convert";
    while (ret != 0 && !(convert && g_failed.load()) &&
           std::chrono::steady_clock::now() < deadline) {
        ret = fill_pixel_buffer_at_time(ctx, 0, pixels.data(), width, height, 4 * width, nullptr);
        if (ret != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    g_fail_at.store(-1);
    const bool failed = g_failed.load();
    stop_decode(ctx);
    free_context(&ctx);
    if (!failed)
        return kNoFailure;
    return ret == 0 ? kServed : kRefused;
}

} // namespace

extern "C" void *malloc(size_t size) { return fails_now() ? nullptr : __libc_malloc(size); }
extern "C" void *calloc(size_t n, size_t size) {
    return fails_now() ? nullptr : __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t size) {
    return fails_now() ? nullptr : __libc_realloc(p, size);
}
extern "C" int posix_memalign(void **out, size_t alignment, size_t size) {
    if (fails_now())
        return ENOMEM;
    void *p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3 || (std::strcmp(argv[1], "convert") != 0 && std::strcmp(argv[1], "decode") != 0)) {
        std::fprintf(stderr, "usage: %s convert|decode CLIP [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::optional<std::u16string> name = morvel_host::utf16_from_utf8(argv[2]);
    if (!name)
        return 2;
    const std::u16string clip = *name;
    const int width = argc > 4 ? std::atoi(argv[3]) : 1920;
    const int height = argc > 4 ? std::atoi(argv[4]) : 1080;
    std::map<int, int> outcomes; // exit status or 128 + signal
    std::map<std::string, int> crash_sites;
    long fail_at = 0;
    for (;; ++fail_at) {
        char log_name[] = "/tmp/morvel-dependency-fault-XXXXXX";
        const int log = mkstemp(log_name);
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            dup2(log, 2);
            _exit(run(mode, clip, width, height, fail_at));
        }
        // A run that neither ends nor dies in 10 s hangs: killed and counted as such.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool hung = false;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                hung = true;
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::string text;
        char chunk[4096];
        ssize_t n;
        lseek(log, 0, SEEK_SET);
        while ((n = read(log, chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<size_t>(n));
        close(log);
        unlink(log_name);
        const int outcome = hung                  ? kHung
                            : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                  : WEXITSTATUS(status);
        if (hung)
            std::printf("allocation %ld: hung\n%s\n", fail_at, text.c_str());
        if (outcome == kNoFailure)
            break; // every allocation of the sequence has failed once
        ++outcomes[outcome];
        if (!hung && WIFSIGNALED(status)) {
            // The frames below the handler name the library that faulted.
            std::string site;
            for (const char *lib : {"libswscale", "libvpx", "libavcodec", "libavutil", "libMorvel"})
                if (site.empty() && text.find(lib) != std::string::npos)
                    site = lib;
            ++crash_sites[site.empty() ? "elsewhere" : site];
            std::printf("allocation %ld: signal %d\n%s\n", fail_at, WTERMSIG(status), text.c_str());
        }
    }
    std::printf("%s: %ld allocations failed one at a time\n", mode.c_str(), fail_at);
    for (const auto &[outcome, count] : outcomes)
        std::printf("  %s: %d\n",
                    outcome == kServed    ? "picture served"
                    : outcome == kRefused ? "fill returned 1"
                    : outcome == kHung    ? "hung (killed after 10 s)"
                    : outcome == kSetupFailed
                        ? "create_context failed"
                        : ("died of signal " + std::to_string(outcome - 128)).c_str(),
                    count);
    for (const auto &[site, count] : crash_sites)
        std::printf("  deaths in %s: %d\n", site.c_str(), count);
    return 0;
}
