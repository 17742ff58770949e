// Fuzz target: runs a whole host sequence (open, describe, decode, fills, seek, stop, free) on the
// input written to a temporary file. Crashes, sanitizer reports, leaks and writes outside the
// requested rows are failures; libFuzzer's -timeout catches a sequence that does not finish.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "host_support/call_watchdog.h"
#include "host_support/utf16.h"
#include "fuzz_choices.h"
#include "morvel.h"

namespace {

using morvel_fuzz::Choices;

constexpr int32_t kMaxSide = 64; // keeps conversions cheap, so the fuzzer stays fast
constexpr uint8_t kGuard = 0xA5; // fills the bytes the library must not write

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

// Writes the input to a file of its own and returns its name; empty when that fails.
std::string write_temp_file(const uint8_t *data, size_t size) {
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

// One retrieval into a buffer whose row padding and tail hold guard bytes; traps when the
// library writes outside the 4 * width bytes of each row.
void fill_once(DecoderContext *ctx, morvel_host::CallWatchdog &watchdog, Choices &choices,
               int64_t span) {
    const int32_t width =
        choices.in(0, 15) == 0 ? 0 : static_cast<int32_t>(choices.in(1, kMaxSide));
    const int32_t height =
        choices.in(0, 15) == 0 ? 0 : static_cast<int32_t>(choices.in(1, kMaxSide));
    const int32_t row_bytes = 4 * width;
    const int32_t stride = row_bytes + static_cast<int32_t>(choices.in(0, 4)) * 4;
    std::vector<uint8_t> buffer(static_cast<size_t>(stride) * (height > 0 ? height : 1) + 16,
                                kGuard);
    // A negative stride, as for a bottom-up bitmap, starts at the last row; it covers the same
    // bytes.
    const bool bottom_up = height > 0 && choices.in(0, 3) == 0;
    uint8_t *rows =
        bottom_up ? buffer.data() + static_cast<size_t>(stride) * (height - 1) : buffer.data();
    int64_t pts = 0;
    watchdog.arm(call_bound());
    fill_pixel_buffer_at_time(ctx, pick_time(choices, span), rows, width, height,
                              bottom_up ? -stride : stride, choices.in(0, 3) == 0 ? nullptr : &pts);
    watchdog.disarm();
    for (int32_t row = 0; row < height; ++row)
        for (int32_t col = row_bytes; col < stride; ++col)
            if (buffer[static_cast<size_t>(row) * stride + col] != kGuard) {
                std::fprintf(stderr, "byte %d of row %d written (%dx%d, stride %d)\n", col, row,
                             width, height, stride);
                __builtin_trap();
            }
    for (size_t i = static_cast<size_t>(stride) * (height > 0 ? height : 0); i < buffer.size(); ++i)
        if (buffer[i] != kGuard) {
            std::fprintf(stderr, "byte %zu past the last row written\n", i);
            __builtin_trap();
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string name = write_temp_file(data, size);
    if (name.empty())
        return 0;
    const std::optional<std::u16string> path = morvel_host::utf16_from_utf8(name);
    DecoderContext *ctx = path ? create_context(path->c_str(), 0) : nullptr;
    unlink(name.c_str()); // the demuxer holds the file open
    if (!ctx)
        return 0;

    Choices choices(data, size);
    ClipInfo info{};
    query_info(ctx, &info);
    // Times spread over the clip when it declares a sane duration, over two seconds otherwise.
    const int64_t span = info.duration > 0 && info.duration <= 10000000 ? info.duration : 2000000;
    {
        morvel_host::CallWatchdog watchdog(ctx);
        start_decode(ctx);
        for (int i = 0; i < 5; ++i)
            fill_once(ctx, watchdog, choices, span);
        seek_to_position(ctx, pick_time(choices, span));
        query_info(ctx, &info);
        for (int i = 0; i < 4; ++i)
            fill_once(ctx, watchdog, choices, span);
    }
    stop_decode(ctx);
    free_context(&ctx);
    return 0;
}
