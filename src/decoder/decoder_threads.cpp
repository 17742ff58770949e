// How many threads a clip's decoder runs on: the token partitions read from a key frame, the pace
// between key frames, the threads a clip opens on and the process's budget, and the one holder
// that puts them together. The figures behind each constant are in docs/PERFORMANCE.md ("Big
// pictures: threads by need").
#include "decoder/decoder_threads.h"

#include <algorithm>
#include <atomic>
#include <cmath>

extern "C" {
#include <libavutil/cpu.h>
}

#include "platform/platform.h"

// --- Token partitions ---------------------------------------------------------------------------
// Read as RFC 6386 lays out a key frame's header (sections 9.2-9.6 and 19.2): the count sits in
// the boolean-coded first partition, behind the segmentation and loop-filter fields, so these are
// read and passed over.

namespace {

// The boolean decoder of RFC 6386 section 7.3, reading zeros past the end of the data.
class BoolReader {
public:
    BoolReader(const uint8_t *data, int size) : data_(data), end_(data + size) {
        value_ = (next_byte() << 8) | next_byte();
    }

    bool read(int probability) {
        const unsigned split = 1 + (((range_ - 1) * unsigned(probability)) >> 8);
        const unsigned big_split = split << 8;
        bool bit;
        if (value_ >= big_split) {
            bit = true;
            range_ -= split;
            value_ -= big_split;
        } else {
            bit = false;
            range_ = split;
        }
        while (range_ < 128) {
            value_ <<= 1;
            range_ <<= 1;
            if (++bit_count_ == 8) {
                bit_count_ = 0;
                value_ |= next_byte();
            }
        }
        return bit;
    }
    // An unsigned field of n bits, the most significant first, each at even odds.
    unsigned literal(int n) {
        unsigned v = 0;
        while (n-- > 0)
            v = (v << 1) | (read(128) ? 1u : 0u);
        return v;
    }
    // A flag and, when it is set, a field of n bits (with its sign when `signed_field`).
    void skip_flagged(int n, bool signed_field) {
        if (read(128))
            literal(n + (signed_field ? 1 : 0));
    }

private:
    unsigned next_byte() { return data_ < end_ ? *data_++ : 0u; }

    const uint8_t *data_, *end_;
    unsigned value_ = 0, range_ = 255;
    int bit_count_ = 0;
};

constexpr int kKeyFrameHeaderBytes = 10; // frame tag 3, start code 3, width 2, height 2
constexpr int kSegments = 4;
constexpr int kSegmentProbabilities = 3;
constexpr int kRefFrameDeltas = 4;
constexpr int kModeDeltas = 4;

} // namespace

int vp8_token_partitions(const uint8_t *data, int size) {
    if (!data || size < kKeyFrameHeaderBytes)
        return 0;
    const bool key_frame = (data[0] & 1) == 0;
    if (!key_frame || data[3] != 0x9d || data[4] != 0x01 || data[5] != 0x2a)
        return 0;
    BoolReader bits(data + kKeyFrameHeaderBytes, size - kKeyFrameHeaderBytes);
    bits.literal(2);      // colour space, clamping type
    if (bits.read(128)) { // segmentation enabled
        const bool update_map = bits.read(128);
        if (bits.read(128)) { // segment feature data follow
            bits.literal(1);  // their mode: deltas or absolute values
            for (int i = 0; i < kSegments; ++i)
                bits.skip_flagged(7, true); // quantizer
            for (int i = 0; i < kSegments; ++i)
                bits.skip_flagged(6, true); // loop filter level
        }
        if (update_map)
            for (int i = 0; i < kSegmentProbabilities; ++i)
                bits.skip_flagged(8, false);
    }
    bits.literal(1 + 6 + 3);                // filter type, loop filter level, sharpness
    if (bits.read(128) && bits.read(128)) { // loop filter deltas enabled, and updated
        for (int i = 0; i < kRefFrameDeltas; ++i)
            bits.skip_flagged(6, true);
        for (int i = 0; i < kModeDeltas; ++i)
            bits.skip_flagged(6, true);
    }
    return 1 << bits.literal(2);
}

// --- The pace -----------------------------------------------------------------------------------

namespace {

// One thread keeps pace only with room to spare: the worker also waits on the ring, and the host
// converts beside it.
constexpr int64_t kBusyPercent = 75;
// More threads must cut a picture's decode time to this share of the fewer threads' to be kept:
// they cost about twice the CPU.
constexpr int64_t kWorthPercent = 85;
// A stretch whose stalled calls took more than one part in this many of its decoding time
// stalled.
constexpr int64_t kStalledShare = 10;

} // namespace

void DecoderPace::decoded(int threads, int64_t call_us, int64_t cpu_us, int pictures,
                          bool key_frame) {
    busy_us_ += call_us;
    cpu_us_ += cpu_us;
    pictures_ += pictures;
    if (threads > 1 && !key_frame && call_us > stall_us_)
        stalled_us_ += call_us;
}

void DecoderPace::forget_stretch() {
    busy_us_ = cpu_us_ = 0;
    pictures_ = 0;
    stalled_us_ = 0;
}

int DecoderPace::threads_at_key_frame(int current, int token_partitions) {
    // libvpx splits a frame by its token partitions: threads beyond them wait.
    const int split = std::max(1, token_partitions);
    if (!opened_) {
        opened_ = true;
        forget_stretch();
        return std::clamp(opening_, 1, std::min(ceiling_, split));
    }
    // A stall now and then costs a late frame; threads that stall for a tenth of the stretch's
    // time cost more than they give.
    const bool stalled = stalled_us_ * kStalledShare > busy_us_;
    if (stalled && current > 1) {
        ceiling_ = std::max(1, current / 2);
        fewer_us_ = -1;
        forget_stretch();
        return std::min(ceiling_, split);
    }
    if (pictures_ < kFewestPictures) {
        stalled_us_ = 0;
        return current;
    }
    const int64_t mean = busy_us_ / pictures_, mean_cpu = cpu_us_ / pictures_;
    forget_stretch();
    if (current > 1 && fewer_us_ >= 0 && fewer_threads_ < current &&
        mean * 100 > fewer_us_ * kWorthPercent) {
        ceiling_ = fewer_threads_;
        fewer_us_ = -1;
        return std::min(ceiling_, split);
    }
    if (current < std::min(ceiling_, split) && mean_cpu * 100 > period_us_ * kBusyPercent) {
        fewer_us_ = mean;
        fewer_threads_ = current;
        return std::min({current * 2, ceiling_, split});
    }
    return std::min(current, split);
}

// --- The opening count and the budget -----------------------------------------------------------

namespace {

// libvpx's threads spin while they wait for each other: with fewer than four cores the extra
// ones take the cores of the threads they wait for (see the one-thread policy).
constexpr int kFewestCoresForExtraDecoderThreads = 4;

// The pixels a second that one decoder thread is trusted with at open: about a third of what one
// core of this machine decodes of the real 2160p clip (35-55 fps, 290-450 million), for the ring
// waits, the host's conversion beside it and slower cores. 1080p60 (124 million) stays on one
// thread, 1440p60 and 2160p30 get 2, 2160p60 4.
constexpr int64_t kPixelsPerDecoderThread = 150'000'000;
constexpr int kMostOpeningDecoderThreads = 4;

// A threaded decode that keeps a 60 Hz host from three frames in a row has stalled.
constexpr int64_t kDecoderStall_us = 50'000;

std::atomic<int> g_extra_decoder_threads{0};

// What a test set in place of the library's own choices (ThreadSeam), a field at a time.
std::atomic<int> g_seam_cores{0};
std::atomic<int> g_seam_decoder_opening{0};
std::atomic<int64_t> g_seam_decoder_stall_us{0};
std::atomic<int> g_seam_conversion_threads{0};

// Up to wanted decoder threads from the process's budget: 1 plus the extra threads that the
// budget still holds. Every grant is given back with give_back.
int grant(int wanted) {
    const int extra_wanted = wanted - 1;
    if (extra_wanted <= 0)
        return 1;
    const int budget = decoder_thread_budget(usable_cores());
    int held = g_extra_decoder_threads.load();
    for (;;) {
        const int extra = std::min(extra_wanted, budget - held);
        if (extra <= 0)
            return 1;
        if (g_extra_decoder_threads.compare_exchange_weak(held, held + extra))
            return 1 + extra;
    }
}

void give_back(int granted) {
    if (granted > 1)
        g_extra_decoder_threads.fetch_sub(granted - 1);
}

// The clip's opening count and its decoder's stall bound: the library's, or a test's.
int opening_count(int32_t width, int32_t height, int64_t period_us) {
    const int seam = g_seam_decoder_opening.load();
    return seam > 0 ? seam : opening_decoder_threads(width, height, period_us);
}

int64_t stall_bound() {
    const int64_t seam = g_seam_decoder_stall_us.load();
    return seam != 0 ? seam : kDecoderStall_us;
}

} // namespace

int usable_cores() {
    const int seam = g_seam_cores.load();
    if (seam > 0)
        return seam;
    // FFmpeg counts the process's affinity mask (sched_getaffinity; GetProcessAffinityMask on
    // Windows).
    return std::max(1, av_cpu_count());
}

int extra_decoder_threads() { return g_extra_decoder_threads.load(); }

// All but one of the first four cores, and beyond that half of the cores, so that hosts and
// workers keep the rest.
int decoder_thread_budget(int cores) {
    if (cores < kFewestCoresForExtraDecoderThreads)
        return 0;
    return std::max(kFewestCoresForExtraDecoderThreads - 1, cores / 2);
}

int opening_decoder_threads(int32_t width, int32_t height, int64_t period_us) {
    if (width <= 0 || height <= 0 || period_us <= 0)
        return 1;
    // In floating point: a header's size times a million may not fit in 64 bits.
    const double per_second = double(width) * height * 1e6 / double(period_us);
    const double threads = std::ceil(per_second / double(kPixelsPerDecoderThread));
    return threads >= kMostOpeningDecoderThreads ? kMostOpeningDecoderThreads
                                                 : std::max(1, static_cast<int>(threads));
}

// --- The holder ---------------------------------------------------------------------------------

DecoderThreads::DecoderThreads(int32_t width, int32_t height, int64_t period_us)
    : period_us_(period_us), stall_us_(stall_bound()),
      opening_(opening_count(width, height, period_us)), pace_(period_us_, stall_us_, opening_) {}

// libvpx spreads a frame over threads only for streams with token partitions, and its threads
// spin while they wait for each other: where other work takes their cores, a frame took seconds.
// So the threads change only at a key frame (the loop's start, a seek), where a fresh decoder
// starts as the old one would have: the first gets what the clip's pixel rate needs, later ones
// what the pace since the last one asks for, within the process's budget.
void DecoderThreads::at_key_frame(const uint8_t *data, int size, const Replace &replace) {
    const int partitions = vp8_token_partitions(data, size);
    partitions_ = partitions > 0 ? partitions : partitions_;
    const int current = threads_;
    const int wanted = pace_.threads_at_key_frame(current, partitions_);
    if (wanted == current)
        return;
    if (wanted < current) {
        if (replace(wanted)) {
            threads_ = wanted;
            give_back(current - wanted + 1);
        }
        return;
    }
    // The budget grants some, all or none of the threads beyond the ones this clip holds.
    const int more = grant(wanted - current + 1) - 1;
    if (more <= 0)
        return;
    if (replace(current + more))
        threads_ = current + more;
    else
        give_back(more + 1);
}

DecoderThreads::Call DecoderThreads::call_begins() const {
    return Call{morvel::platform::monotonic_us(), morvel::platform::thread_cpu_us()};
}

void DecoderThreads::call_ends(const Call &call, int pictures, bool key_frame) {
    pace_.decoded(threads_, morvel::platform::monotonic_us() - call.since_us,
                  morvel::platform::thread_cpu_us() - call.since_cpu_us, pictures, key_frame);
}

void DecoderThreads::release() {
    give_back(threads_);
    threads_ = 1;
    pace_ = DecoderPace(period_us_, stall_us_, opening_);
}

// --- The test seam ------------------------------------------------------------------------------

ThreadSeam thread_seam() {
    return ThreadSeam{g_seam_cores.load(), g_seam_decoder_opening.load(),
                      g_seam_decoder_stall_us.load(), g_seam_conversion_threads.load()};
}

ThreadSeam set_thread_seam(const ThreadSeam &seam) {
    const ThreadSeam previous = thread_seam();
    g_seam_cores.store(seam.cores);
    g_seam_decoder_opening.store(seam.decoder_opening);
    g_seam_decoder_stall_us.store(seam.decoder_stall_us);
    g_seam_conversion_threads.store(seam.conversion_threads);
    return previous;
}
