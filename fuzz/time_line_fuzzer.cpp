// Fuzz target for the clip's time line: the input is read as an IVF's time base, first time and
// frame time steps (backward, repeated, far apart), and a host's requests (times at, near and
// between the frames, and seeks). The frames are one tiny VP8 key frame each, so a whole run takes
// about a millisecond, with the library's real worker thread. Failures besides crashes and
// sanitizer reports: a picture whose time is none of the clip's, or outside the window of the
// time asked for, and, on a clip whose times rise, a time with a frame in its window that is
// refused, or one without that is served.
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "decoder/decoder_context.h"
#include "decoder/frame_retrieval.h"
#include "decoder/frame_times.h"
#include "host_support/call_watchdog.h"
#include "host_support/utf16.h"

namespace {

// A 16x16 grey VP8 key frame, as libvpx encodes it.
constexpr uint8_t kKeyFrame[] = {0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0x10, 0x00, 0x10, 0x00,
                                 0x00, 0x47, 0x08, 0x85, 0x85, 0x88, 0x85, 0x84, 0x88, 0x02,
                                 0x02, 0x00, 0x0c, 0x0e, 0x60, 0x00, 0xfe, 0x68, 0x00};
// Time bases an IVF may state (numerator, denominator).
constexpr int32_t kTimeBases[][2] = {{1, 25}, {1, 30}, {1, 1000}, {1, 90000},  {1001, 30000},
                                     {1, 1},  {1, 2},  {1, 500},  {1, 1000000}};
constexpr int kMaxFrames = 64;
constexpr int kMaxRequests = 48;

// Reads the input front to back; past its end every value is 0.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    int64_t signed_bytes(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= uint64_t{byte()} << (8 * i);
        const int shift = 64 - 8 * n;
        return static_cast<int64_t>(v << shift) >> shift;
    }
    bool more() const { return pos_ < size_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

void put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put64(std::vector<uint8_t> &out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v));
    put32(out, static_cast<uint32_t>(v >> 32));
}

std::vector<uint8_t> ivf(const int32_t tb[2], const std::vector<int64_t> &pts) {
    std::vector<uint8_t> out = {'D', 'K', 'I', 'F', 0, 0, 32, 0, 'V', 'P', '8', '0', 16, 0, 16, 0};
    put32(out, static_cast<uint32_t>(tb[1])); // the rate, then the scale
    put32(out, static_cast<uint32_t>(tb[0]));
    put32(out, static_cast<uint32_t>(pts.size()));
    put32(out, 0);
    for (int64_t p : pts) {
        put32(out, sizeof kKeyFrame);
        put64(out, static_cast<uint64_t>(p));
        out.insert(out.end(), kKeyFrame, kKeyFrame + sizeof kKeyFrame);
    }
    return out;
}

std::string write_temp(const std::vector<uint8_t> &bytes) {
    const char *dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/morvel-time-line-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0)
        return {};
    const bool whole = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    if (!whole) {
        unlink(name.c_str());
        return {};
    }
    return name;
}

[[noreturn]] void fail(const char *what, int64_t t, int64_t pts, int64_t half) {
    std::fprintf(stderr, "time line: %s (time %lld, pts %lld, H %lld)\n", what,
                 static_cast<long long>(t), static_cast<long long>(pts),
                 static_cast<long long>(half));
    std::abort();
}

// The half frame a fill uses now: the stated one, or the counted one once the ring has it.
int64_t current_half_frame(DecoderContext *ctx, bool *fixed) {
    pthread_mutex_lock(&ctx->ring.mutex);
    const int64_t counted = ctx->ring.counted_half_frame;
    const bool gaps_known = ctx->ring.gaps.known;
    pthread_mutex_unlock(&ctx->ring.mutex);
    // Counted, the value settles only when the whole pass is known.
    *fixed = plausible_half_frame(ctx->half_frame) ? counted == 0 : gaps_known;
    return counted > 0 ? counted : ctx->half_frame;
}

bool any_in_window(const std::vector<int64_t> &frames, int64_t t, int64_t half) {
    for (int64_t f : frames) {
        if (frame_in_window(f, t, half))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in(data, size);
    const int32_t *tb = kTimeBases[in.byte() % (sizeof kTimeBases / sizeof kTimeBases[0])];
    const int count = 1 + in.byte() % kMaxFrames;
    // Within 2^39 time-base units: no pts can come near FFmpeg's "no time" value.
    std::vector<int64_t> pts{in.signed_bytes(4) * 128};
    for (int i = 1; i < count; ++i)
        pts.push_back(pts.back() + in.signed_bytes(2));
    std::vector<int64_t> frames;
    bool rising = true;
    for (int64_t p : pts) {
        frames.push_back(av_rescale_q(p, AVRational{tb[0], tb[1]}, AV_TIME_BASE_Q));
        rising = rising && (frames.size() == 1 || frames.back() > frames[frames.size() - 2]);
    }

    const std::string name = write_temp(ivf(tb, pts));
    if (name.empty())
        return 0;
    DecoderContext *ctx = create_context(morvel_host::utf16_from_utf8(name)->c_str(), 0);
    unlink(name.c_str());
    if (!ctx)
        return 0;
    start_decode(ctx);
    uint8_t pixels[4 * 8 * 8];
    {
        morvel_host::CallWatchdog watchdog(ctx); // gone before the stop below
        bool sought = false;
        for (int r = 0; r < kMaxRequests && in.more(); ++r) {
            const uint8_t kind = in.byte();
            const int64_t near = frames[in.byte() % frames.size()];
            const int64_t offset = in.signed_bytes(3);
            const int64_t t = kind % 8 == 0 ? offset * 1000 : near + offset;
            if (kind % 16 == 15) {
                seek_to_position(ctx, t);
                sought = true;
                continue;
            }
            bool fixed_before = false, fixed_after = false;
            const int64_t half_before = current_half_frame(ctx, &fixed_before);
            int64_t shown = INT64_MIN;
            watchdog.arm(std::chrono::milliseconds(5000));
            const int status = fill_pixel_buffer_at_time(ctx, t, pixels, 8, 8, 32, &shown);
            watchdog.disarm();
            if (watchdog.fired())
                fail("a fill waited until it was stopped", t, shown, half_before);
            const int64_t half = current_half_frame(ctx, &fixed_after);
            // Only where the window stayed the same through the call can it be judged.
            if (!fixed_before || !fixed_after || half != half_before)
                continue;
            if (status == 0) {
                bool known = false;
                for (int64_t f : frames)
                    known = known || f == shown;
                if (!known)
                    fail("a picture with a time the clip does not have", t, shown, half);
                if (!frame_in_window(shown, t, half))
                    fail("a picture outside the window", t, shown, half);
            } else if (rising && !sought && any_in_window(frames, t, half)) {
                fail("a time with a frame in its window was refused", t, shown, half);
            }
        }
    }
    stop_decode(ctx);
    free_context(&ctx);
    return 0;
}
