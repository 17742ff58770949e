// Fuzz target: runs a whole host sequence (open, describe, decode, fills, seek, stop, free) on the
// input written to a temporary file, with buffers whose size, stride and place the input chooses
// (see RowBand), a second host thread that seeks, stops or fills at moments the input chooses,
// and a log pipe whose reader the input may stall. Crashes, sanitizer reports, leaks and writes
// outside the requested rows are failures; libFuzzer's -timeout catches a sequence that does not
// finish, as when a call waits for a log reader that stalled.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fuzz_choices.h"
#include "host_support/call_watchdog.h"
#include "host_support/utf16.h"
#include "morvel.h"
#include "row_band.h"
#include "stalled_log.h"

namespace {

using morvel_fuzz::Choices;
using morvel_fuzz::Geometry;
using morvel_fuzz::RowBand;

constexpr int32_t kMaxSide = 64; // most conversions stay cheap, so the fuzzer stays fast

// Milliseconds a single call may wait before the watchdog stops decoding; MORVEL_FUZZ_BOUND_MS
// overrides it (slower sanitizers, slower machines).
std::chrono::milliseconds call_bound() {
    static const long ms = [] {
        const char *text = std::getenv("MORVEL_FUZZ_BOUND_MS");
        long value = text ? std::strtol(text, nullptr, 10) : 0;
        return value > 0 ? value : 200L;
    }();
    return std::chrono::milliseconds(ms);
}

// Writes the input to a file of its own, then tail_bytes more of its last byte (zeros as a
// sparse tail), and returns its name; empty when that fails.
std::string write_temp_file(const uint8_t *data, size_t size, off_t tail_bytes) {
    const char *dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/morvel-fuzz-XXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0)
        return {};
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (done == size && tail_bytes > 0 && size > 0) {
        const off_t end = static_cast<off_t>(size) + tail_bytes;
        if (data[size - 1] == 0) {
            if (ftruncate(fd, end) != 0)
                done = 0;
        } else {
            std::vector<uint8_t> chunk(1 << 16, data[size - 1]);
            for (off_t left = tail_bytes; left > 0 && done == size;) {
                const size_t part = static_cast<size_t>(std::min<off_t>(left, 1 << 16));
                if (write(fd, chunk.data(), part) != static_cast<ssize_t>(part))
                    done = 0;
                left -= static_cast<off_t>(part);
            }
        }
    }
    close(fd);
    if (done != size) {
        unlink(name.c_str());
        return {};
    }
    return name;
}

int64_t pick_time(Choices &choices, int64_t span) {
    const int64_t kind = choices.in(0, 63);
    if (kind < 4)
        return 0;
    if (kind < 6)
        return -choices.in(0, 16000); // within a frame period of the first frame
    if (kind == 6)
        return span + choices.in(0, 1000000); // past the end: only the watchdog ends it
    return choices.in(0, span);
}

// One retrieval into rows laid out in band; traps when the library writes outside the
// 4 * width bytes of each row.
void fill_once(DecoderContext *ctx, RowBand &band, morvel_host::CallWatchdog &watchdog,
               const Geometry &g, int64_t time_us, bool want_pts) {
    const int32_t row_bytes = g.width > 0 ? 4 * g.width : 0;
    uint8_t *rows = band.lay_out(row_bytes, g.height, g.stride, g.place);
    const bool narrow = std::llabs(int64_t{g.stride}) < row_bytes;
    if (!rows && g.width > 0 && g.height > 0 && !narrow)
        return; // no reservation (a sanitizer that refuses it), or skipped (MORVEL_FUZZ_SKIP)
    // A request the library refuses (no rows, a stride narrower than a row) still gets a real
    // pointer, to a buffer ASan watches: it must not be written.
    std::vector<uint8_t> nowhere(16);
    int64_t pts = 0;
    watchdog.arm(call_bound());
    fill_pixel_buffer_at_time(ctx, time_us, rows ? rows : nowhere.data(), g.width, g.height,
                              g.stride, want_pts ? &pts : nullptr);
    watchdog.disarm();
    if (rows)
        band.check();
}

// Tells the second host thread when the host thread's calls are over: its waits end there, since
// a call after that overlaps nothing, and a wait past it was most of a sequence's time.
class HostCallsOver {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            over_ = true;
        }
        cond_.notify_all();
    }
    // Sleeps for delay, or until set().
    void sleep_for(std::chrono::microseconds delay) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, delay, [this] { return over_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool over_ = false;
};

// What the second host thread does: at chosen moments after decoding started, a seek, a stop
// or a fill, which overlaps the host thread's calls as a host that breaks the one-call-at-a-time
// rule does; once those calls are over, the rest at once. Stops only, under
// MORVEL_FUZZ_SKIP=overlap.
struct SecondThreadPlan {
    enum Action { kSeek, kStop, kFill };
    struct Step {
        std::chrono::microseconds delay;
        Action action;
        int64_t time_us;
        Geometry geometry;
    };
    Step steps[3];
    int count = 0;

    SecondThreadPlan(Choices &choices, int64_t span) {
        if (choices.one_in(2))
            return;
        count = static_cast<int>(choices.in(1, 3));
        const bool overlap = !morvel_fuzz::skipped("overlap");
        for (int i = 0; i < count; ++i) {
            Step &s = steps[i];
            s.delay = std::chrono::microseconds(choices.in(0, 40000));
            // Drawn whatever is skipped, so that an input replays the same way under any skip.
            s.action = static_cast<Action>(choices.in(0, 2));
            if (!overlap)
                s.action = kStop;
            s.time_us = pick_time(choices, span);
            s.geometry = morvel_fuzz::pick_geometry(choices, kMaxSide);
        }
    }

    void run(DecoderContext *ctx, HostCallsOver &over) const {
        RowBand band;
        morvel_host::CallWatchdog watchdog(ctx);
        for (int i = 0; i < count; ++i) {
            over.sleep_for(steps[i].delay);
            switch (steps[i].action) {
            case kSeek:
                seek_to_position(ctx, steps[i].time_us);
                break;
            case kStop:
                stop_decode(ctx);
                break;
            case kFill:
                fill_once(ctx, band, watchdog, steps[i].geometry, steps[i].time_us, true);
                break;
            }
        }
        band.close();
    }
};

// The log reader stalls in one input of four, at a chosen moment; under MORVEL_FUZZ_SKIP=stall
// never.
morvel_fuzz::StalledLog make_log(Choices &choices) {
    const bool chosen = choices.one_in(4);
    const int64_t after_us = chosen ? choices.in(0, 60000) : -1;
    const bool stall = chosen && !morvel_fuzz::skipped("stall");
    const auto after = std::chrono::microseconds(stall ? after_us : -1);
    return morvel_fuzz::StalledLog(after, static_cast<int>(choices.in(0, 400)));
}

RowBand &host_band() {
    static RowBand band;
    return band;
}

} // namespace

// Once in 16 inputs the file goes on for megabytes of the input's last byte, a shape no input of
// the fuzzer's size can have: a preallocated or half-downloaded clip (zeros), or a repeated byte.
// Drawn apart from the sequence's own choices, which saved inputs replay.
off_t pick_tail(const uint8_t *data, size_t size) {
    Choices tail(data, size);
    for (int i = 0; i < 7; ++i)
        tail.next();
    constexpr off_t kMegabyte = off_t{1} << 20;
    return tail.one_in(16) ? tail.in(1, 24) * kMegabyte : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string name = write_temp_file(data, size, pick_tail(data, size));
    if (name.empty())
        return 0;
    Choices choices(data, size);
    morvel_fuzz::StalledLog log = make_log(choices);
    const std::optional<std::u16string> path = morvel_host::utf16_from_utf8(name);
    DecoderContext *ctx = path ? create_context(path->c_str(), log.write_end()) : nullptr;
    unlink(name.c_str()); // the demuxer holds the file open
    if (!ctx)
        return 0;

    ClipInfo info{};
    query_info(ctx, &info);
    // Times spread over the clip when it declares a sane duration, over two seconds otherwise.
    const int64_t span = info.duration > 0 && info.duration <= 10000000 ? info.duration : 2000000;
    // The host asks for one of two sizes, changing now and then, as a window that is resized.
    const Geometry sizes[2] = {morvel_fuzz::pick_geometry(choices, kMaxSide),
                               morvel_fuzz::pick_geometry(choices, kMaxSide)};
    const SecondThreadPlan plan(choices, span);
    {
        morvel_host::CallWatchdog watchdog(ctx);
        start_decode(ctx);
        HostCallsOver over;
        std::thread second;
        if (plan.count > 0)
            second = std::thread([&plan, &over, ctx] { plan.run(ctx, over); });
        RowBand &band = host_band();
        for (int i = 0; i < 10; ++i) {
            if (i == 5) {
                seek_to_position(ctx, pick_time(choices, span));
                query_info(ctx, &info);
            }
            const Geometry &g = sizes[choices.one_in(4) ? 1 : 0];
            fill_once(ctx, band, watchdog, g, pick_time(choices, span), !choices.one_in(4));
        }
        over.set();
        band.close();
        if (second.joinable())
            second.join();
    }
    stop_decode(ctx);
    free_context(&ctx);
    log.finish();
    return 0;
}
