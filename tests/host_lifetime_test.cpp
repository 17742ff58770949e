// What a host may do once a call has returned: free the buffer a fill wrote after stop_decode
// returned, and free a context in a forked child.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_support/scoped_context.h"
#include "morvel.h"
#include "test_support.h"

namespace {

using morvel_test::fixture;
using morvel_test::utf16;

constexpr int kWidth = 1920, kHeight = 1080, kStride = 4 * kWidth;
constexpr size_t kBytes = size_t{kStride} * kHeight;

// The host's buffer, made read-only the moment stop_decode returns: every write that comes after
// faults, is counted, and is let through (the pages become writable again) so the fill can end.
std::atomic<uint8_t *> g_guarded{nullptr};
std::atomic<int> g_late_writes{0};

void count_late_write(int, siginfo_t *info, void *) {
    uint8_t *begin = g_guarded.load();
    auto *at = static_cast<uint8_t *>(info->si_addr);
    if (!begin || at < begin || at >= begin + kBytes) {
        signal(SIGSEGV, SIG_DFL); // a fault of another kind: let it crash the test
        return;
    }
    g_late_writes.fetch_add(1);
    mprotect(begin, kBytes, PROT_READ | PROT_WRITE);
}

class LateWriteWatch {
public:
    LateWriteWatch() {
        buffer_ = static_cast<uint8_t *>(
            mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        struct sigaction action {};
        action.sa_sigaction = count_late_write;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &old_);
        g_guarded.store(buffer_);
    }
    ~LateWriteWatch() {
        g_guarded.store(nullptr);
        sigaction(SIGSEGV, &old_, nullptr);
        munmap(buffer_, kBytes);
    }
    LateWriteWatch(const LateWriteWatch &) = delete;
    LateWriteWatch &operator=(const LateWriteWatch &) = delete;
    uint8_t *buffer() const { return buffer_; }
    void writable() { mprotect(buffer_, kBytes, PROT_READ | PROT_WRITE); }
    void read_only() { mprotect(buffer_, kBytes, PROT_READ); }

private:
    uint8_t *buffer_;
    struct sigaction old_ {};
};

// A host frees its buffer once stop_decode, called from a second thread while its render thread
// fills, has returned: no byte may be written into it after that, whatever the fill was doing.
TEST(BufferAfterStop, NoWriteOnceStopReturned) {
    LateWriteWatch watch;
    ASSERT_NE(watch.buffer(), MAP_FAILED);
    std::mt19937 random(36);
    int overlapping = 0; // rounds whose stop came while a fill was in its call
    int late_rounds = 0;
    constexpr int kRounds = 1000;
    for (int round = 0; round < kRounds; ++round) {
        morvel_host::ScopedContext clip(fixture("motion_30fps.webm"));
        ASSERT_NE(clip.ctx, nullptr);
        ASSERT_EQ(start_decode(clip.ctx), 0);
        watch.writable();
        std::atomic<int> served{0};
        std::atomic<bool> in_call{false}, stopped{false};
        std::thread render([&] {
            for (int i = 0; !stopped.load(); ++i) {
                in_call.store(true);
                const int32_t ret =
                    fill_pixel_buffer_at_time(clip.ctx, (i % 60) * 33333, watch.buffer(), kWidth,
                                              kHeight, kStride, nullptr);
                in_call.store(false);
                served.fetch_add(ret == 0);
            }
        });
        ASSERT_TRUE(morvel_test::eventually([&] { return served.load() > 0; }));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        const int before = g_late_writes.load();
        overlapping += in_call.load();
        stop_decode(clip.ctx);
        watch.read_only();
        stopped.store(true);
        render.join();
        late_rounds += g_late_writes.load() != before;
    }
    EXPECT_EQ(late_rounds, 0) << "rounds in which the buffer was written after stop_decode";
    EXPECT_GT(overlapping, 0) << "no stop came while a fill ran";
    std::printf("%d of %d stops came during a fill; %d rounds wrote late\n", overlapping, kRounds,
                late_rounds);
}

// What the child of fork() does with the clip its parent decodes, and how long its free_context
// took: the parent's decoding thread waits on the clip's condition variable, which the child's
// copy still counts as waited on.
struct ForkCase {
    const char *name;
    bool stop_first;
};

void PrintTo(const ForkCase &c, std::ostream *os) { *os << c.name; }

class ForkedChild : public ::testing::TestWithParam<ForkCase> {};

constexpr int kChildTooSlow = 3;
constexpr int kChildFreeBound_ms = 100;

TEST_P(ForkedChild, FreesWithinItsBound) {
    morvel_host::ScopedContext clip(fixture("motion_30fps.webm"));
    ASSERT_NE(clip.ctx, nullptr);
    ASSERT_EQ(start_decode(clip.ctx), 0);
    std::vector<uint8_t> pixels(size_t{4} * 64 * 48);
    ASSERT_TRUE(morvel_test::eventually([&] {
        return fill_pixel_buffer_at_time(clip.ctx, 0, pixels.data(), 64, 48, 4 * 64, nullptr) == 0;
    }));
    // Left alone, the decoding thread fills the buffer and waits for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool stop_first = GetParam().stop_first;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto began = std::chrono::steady_clock::now();
        DecoderContext *copy = clip.ctx;
        if (stop_first)
            stop_decode(copy);
        free_context(&copy);
        const auto took = std::chrono::steady_clock::now() - began;
        _exit(copy == nullptr && took < std::chrono::milliseconds(kChildFreeBound_ms)
                  ? 0
                  : kChildTooSlow);
    }
    int status = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + morvel_test::time_bound(std::chrono::seconds(5));
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child's free_context did not return";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "the child's free_context took over " << kChildFreeBound_ms << " ms";
    // The parent's clip plays on.
    EXPECT_TRUE(morvel_test::eventually([&] {
        return fill_pixel_buffer_at_time(clip.ctx, 33333, pixels.data(), 64, 48, 4 * 64, nullptr) ==
               0;
    }));
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkedChild,
                         ::testing::Values(ForkCase{"FreeAlone", false},
                                           ForkCase{"StopThenFree", true}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
