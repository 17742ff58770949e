// Conversion of a decoded frame to BGRA in the host's buffer, straight where swscale stays inside
// each row and through a scratch picture where it would not, on swscale's slice threads where the
// conversion is large.
#include "decoder/picture_converter.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "decoder/decoder_threads.h"
#include "decoder/scratch_size.h"
#include "platform/platform.h"

namespace {

// swscale's x86 vector code stores whole groups of pixels: 16 at a time for the unscaled
// YUV-to-BGRA path, 8 for the scaled one (measured with FFmpeg 5.1 on AVX2), up to 60 bytes past
// 4 * dst_width. Only widths that are whole groups are candidates for converting in place.
constexpr int32_t kDirectWidthMultiple = 16;
constexpr uint8_t kGuardByte = 0xA5;
// One fill in this many goes the way that has been slower lately, to see whether it still is.
constexpr uint32_t kProbeEvery = 8;
// swscale's 32-bit ARM code (the NEON yuv420p-to-BGRA path of FFmpeg 5.1) stores 8 pixels at a
// time with a 128-bit alignment hint, and an ARMv7 core faults (SIGBUS) on such a store at any
// other address, whatever the kernel's alignment setting. A host's rows may start anywhere, so
// there only rows that all start at a multiple of 16 bytes are converted in place.
#if defined(__arm__)
constexpr int64_t kDirectRowAlignment = 16;
#else
constexpr int64_t kDirectRowAlignment = 1;
#endif

// The figures behind the next four constants are in docs/PERFORMANCE.md ("Conversion on
// swscale's slice threads"). Below this work (a scaled 720p to 360p, a same-size 1080p: 0.6-0.8
// ms on one thread) waking other threads gains too little: the fill stays on the calling thread,
// as it always was.
constexpr int64_t kThreadedWork = 1'200'000;
// Each slice thread gets at least this much of the work (about 0.6 ms on one thread)...
constexpr int64_t kWorkPerThread = 600'000;
// ...and at least this many rows of the destination.
constexpr int32_t kRowsPerThread = 64;
// Beyond four, the slices of the largest conversions measured gained nothing more on four or
// eight free cores, while each thread costs its wake-up on every fill.
constexpr int kMostConversionThreads = 4;

// The work of a conversion, in pixels of a scaled conversion's source and destination: a
// same-size conversion (swscale's unscaled path) costs about half as much a pixel.
int64_t conversion_work(int32_t src_width, int32_t src_height, int32_t dst_width,
                        int32_t dst_height) {
    const int64_t dst = int64_t{dst_width} * dst_height;
    if (src_width == dst_width && src_height == dst_height)
        return dst / 2;
    return int64_t{src_width} * src_height + dst;
}

struct ScaleTarget {
    uint8_t *data;
    int32_t stride;
};

bool same_setup(const ConverterSetup &a, const ConverterSetup &b) {
    return a.src_width == b.src_width && a.src_height == b.src_height &&
           a.src_format == b.src_format && a.dst_width == b.dst_width &&
           a.dst_height == b.dst_height;
}

// swscale's threaded conversion takes its destination as a reference-counted frame; the host's
// rows are borrowed through a buffer that frees nothing.
void free_nothing(void *, uint8_t *) {}
uint8_t g_borrowed_placeholder;

AVFrame *make_borrowing_frame() {
    AVFrame *frame = av_frame_alloc();
    if (!frame)
        return nullptr;
    frame->buf[0] = av_buffer_create(&g_borrowed_placeholder, 1, free_nothing, nullptr, 0);
    if (!frame->buf[0])
        av_frame_free(&frame);
    return frame;
}

// Whether this fill goes to the slice threads: the way that has been quicker lately, and the
// other one every kProbeEvery fills, so that a change of the machine's load is seen. The first
// fill measures the threads, the second the calling thread alone.
bool fill_on_threads(Converter &conv) {
    const uint32_t fill = conv.fills++;
    if (conv.threaded_us < 0)
        return true;
    if (conv.alone_us < 0)
        return false;
    const bool threads_quicker = conv.threaded_us <= conv.alone_us;
    return fill % kProbeEvery == 0 ? !threads_quicker : threads_quicker;
}

void note_fill_time(int64_t &average_us, int64_t since_us) {
    const int64_t took = morvel::platform::monotonic_us() - since_us;
    average_us = average_us < 0 ? took : (3 * average_us + took) / 4;
}

bool scale_on_threads(Converter &conv, const AVFrame *frame, ScaleTarget target) {
    if (!conv.target && !(conv.target = make_borrowing_frame()))
        return false;
    AVFrame *dst = conv.target;
    dst->data[0] = target.data;
    dst->linesize[0] = target.stride;
    dst->width = conv.setup.dst_width;
    dst->height = conv.setup.dst_height;
    dst->format = AV_PIX_FMT_BGRA;
    return sws_scale_frame(conv.scaler, dst, frame) >= 0;
}

// Converts on the converter's slice threads where it has them and they have been the quicker:
// each thread writes whole rows of its own slice, with the same filter and arithmetic as one
// thread, so the rows come out the same either way. Falls back to the calling thread alone if
// the threaded call cannot start.
void scale_into(Converter &conv, const AVFrame *frame, ScaleTarget target) {
    const bool threaded = conv.threads > 1 && fill_on_threads(conv);
    const int64_t since_us = morvel::platform::monotonic_us();
    if (threaded && scale_on_threads(conv, frame, target)) {
        note_fill_time(conv.threaded_us, since_us);
        return;
    }
    uint8_t *const planes[4] = {target.data, nullptr, nullptr, nullptr};
    const int strides[4] = {target.stride, 0, 0, 0};
    sws_scale(conv.scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
    if (conv.threads > 1)
        note_fill_time(conv.alone_us, since_us);
}

// The converter sws_getCachedContext would make for the setup, with `threads` slice threads, which
// sws_getCachedContext cannot ask for. *made_threads receives the threads swscale started: 1 where
// FFmpeg was built without threads. Null where swscale refuses the setup.
SwsContext *make_scaler(const ConverterSetup &s, int threads, int *made_threads) {
    SwsContext *scaler = sws_alloc_context();
    if (!scaler)
        return nullptr;
    const bool set = av_opt_set_int(scaler, "srcw", s.src_width, 0) >= 0 &&
                     av_opt_set_int(scaler, "srch", s.src_height, 0) >= 0 &&
                     av_opt_set_int(scaler, "src_format", s.src_format, 0) >= 0 &&
                     av_opt_set_int(scaler, "dstw", s.dst_width, 0) >= 0 &&
                     av_opt_set_int(scaler, "dsth", s.dst_height, 0) >= 0 &&
                     av_opt_set_int(scaler, "dst_format", AV_PIX_FMT_BGRA, 0) >= 0 &&
                     av_opt_set_int(scaler, "sws_flags", SWS_BILINEAR, 0) >= 0;
    // An FFmpeg without the option converts on the calling thread, as before.
    if (threads > 1 && av_opt_set_int(scaler, "threads", threads, 0) < 0)
        threads = 1;
    if (!set || sws_init_context(scaler, nullptr, nullptr) < 0) {
        sws_freeContext(scaler);
        return nullptr;
    }
    int64_t started = 1;
    if (threads > 1 && av_opt_get_int(scaler, "threads", 0, &started) < 0)
        started = 1;
    *made_threads = started > 1 ? static_cast<int>(started) : 1;
    return scaler;
}

// Makes a converter for the setup unless the one held was made for it. False when swscale refuses
// the setup; the converter is then null.
bool prepare_converter(Converter &conv, const ConverterSetup &setup) {
    if (conv.scaler && same_setup(conv.setup, setup))
        return true;
    const int seam = thread_seam().conversion_threads;
    const int threads =
        seam > 0 ? seam
                 : conversion_threads(setup.src_width, setup.src_height, setup.dst_width,
                                      setup.dst_height, usable_cores(), extra_decoder_threads());
    conv.threads = 1;
    conv.setup = setup;
    conv.threaded_us = conv.alone_us = -1;
    conv.fills = 0;
    if (threads <= 1) {
        // The converter of old, made as it always was.
        conv.scaler = sws_getCachedContext(conv.scaler, setup.src_width, setup.src_height,
                                           static_cast<AVPixelFormat>(setup.src_format),
                                           setup.dst_width, setup.dst_height, AV_PIX_FMT_BGRA,
                                           SWS_BILINEAR, nullptr, nullptr, nullptr);
        return conv.scaler != nullptr;
    }
    sws_freeContext(conv.scaler);
    conv.scaler = make_scaler(setup, threads, &conv.threads);
    return conv.scaler != nullptr;
}

// swscale finds row r at r * stride computed in int: rows whose offsets pass INT_MAX are reached
// only through the scratch picture.
bool rows_at_int_offsets(int32_t height, int32_t stride) {
    return std::llabs(int64_t{stride}) * height <= INT_MAX;
}

// Every row, buffer + r * stride, starts at a multiple of kDirectRowAlignment.
bool rows_aligned(const uint8_t *buffer, int32_t stride) {
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(buffer) % kDirectRowAlignment) == 0 &&
           std::llabs(int64_t{stride}) % kDirectRowAlignment == 0;
}

// Lays the scratch picture out for width x height, growing it when needed. It too is reached by
// swscale at int offsets, so it is never larger than INT_MAX bytes.
bool prepare_scratch(ScratchPicture &scratch, int32_t width, int32_t height) {
    if (!morvel::scratch_fits(width, height))
        return false;
    const int32_t stride = morvel::scratch_stride(width);
    const size_t size = static_cast<size_t>(stride) * static_cast<size_t>(height);
    if (size > scratch.capacity) {
        av_freep(&scratch.data);
        scratch.capacity = 0;
        scratch.data = static_cast<uint8_t *>(av_malloc(size));
        if (!scratch.data)
            return false;
        scratch.capacity = size;
    }
    scratch.stride = stride;
    return true;
}

// Row y of a buffer whose rows are stride bytes apart. The offset is worked out in 64 bits and the
// step taken in uintptr_t, whose wrap-around is defined: in a 32-bit process a large-address-aware
// host's rows may lie more than 2 GiB apart, past what ptrdiff_t holds there.
uint8_t *row_at(uint8_t *buffer, int32_t y, int32_t stride) {
    const auto offset = static_cast<uint64_t>(int64_t{y} * stride);
    const uintptr_t address = reinterpret_cast<uintptr_t>(buffer) + static_cast<uintptr_t>(offset);
    return reinterpret_cast<uint8_t *>(address); // NOLINT(performance-no-int-to-ptr): see above
}

// Row by row: the host's rows may lie gigabytes apart.
void copy_from_scratch(const ScratchPicture &scratch, uint8_t *buffer, int32_t dst_width,
                       int32_t dst_height, int32_t stride) {
    const size_t row_bytes = static_cast<size_t>(4) * static_cast<size_t>(dst_width);
    for (int32_t y = 0; y < dst_height; ++y)
        memcpy(row_at(buffer, y, stride), row_at(scratch.data, y, scratch.stride), row_bytes);
}

// Converts once into the scratch picture with guard bytes after every row, and records whether
// this converter setup wrote any of them. The scratch picture must be laid out already.
void check_direct_conversion(Converter &conv, ScratchPicture &s, const AVFrame *frame,
                             const ConverterSetup &setup) {
    const int32_t row_bytes = 4 * setup.dst_width;
    const int32_t guard_bytes = s.stride - row_bytes;
    for (int32_t y = 0; y < setup.dst_height; ++y)
        memset(s.data + static_cast<size_t>(y) * s.stride + row_bytes, kGuardByte, guard_bytes);
    scale_into(conv, frame, {s.data, s.stride});
    bool intact = true;
    for (int32_t y = 0; y < setup.dst_height && intact; ++y) {
        const uint8_t *guard = s.data + static_cast<size_t>(y) * s.stride + row_bytes;
        for (int32_t i = 0; i < guard_bytes; ++i)
            if (guard[i] != kGuardByte) {
                intact = false;
                break;
            }
    }
    s.checked_setup = setup;
    s.checked = true;
    s.direct_safe = intact;
}

} // namespace

int conversion_threads(int32_t src_width, int32_t src_height, int32_t dst_width, int32_t dst_height,
                       int cores, int extra_decoder_threads) {
    if (src_width <= 0 || src_height <= 0 || dst_width <= 0 || dst_height <= 0)
        return 1;
    const int64_t work = conversion_work(src_width, src_height, dst_width, dst_height);
    if (work < kThreadedWork)
        return 1;
    // One core is the worker's, which decodes beside the fill; the spinning extra decoder threads
    // hold theirs.
    const int64_t beside = int64_t{cores} - 1 - extra_decoder_threads;
    const int64_t threads = std::min({int64_t{kMostConversionThreads}, beside,
                                      work / kWorkPerThread, int64_t{dst_height / kRowsPerThread}});
    return static_cast<int>(std::max<int64_t>(1, threads));
}

Conversion convert_frame(Converter &conv, ScratchPicture &scratch, const AVFrame *frame,
                         uint8_t *buffer, int32_t dst_width, int32_t dst_height, int32_t stride) {
    const ConverterSetup setup{frame->width, frame->height, frame->format, dst_width, dst_height};
    // A setup swscale refused is refused again: asking anew would only repeat swscale's own
    // error line on every call.
    if (scratch.refused && same_setup(scratch.refused_setup, setup))
        return Conversion::size_refused;
    if (!prepare_converter(conv, setup)) {
        scratch.refused_setup = setup;
        scratch.refused = true;
        return Conversion::size_refused;
    }
    if (!buffer)
        return Conversion::no_buffer;

    // In place only for whole groups at int row offsets in rows aligned as swscale's stores need,
    // and only once this setup was seen to keep to its rows: a different swscale build or CPU
    // path may store wider groups.
    const bool candidate = dst_width % kDirectWidthMultiple == 0 &&
                           rows_at_int_offsets(dst_height, stride) && rows_aligned(buffer, stride);
    if (candidate && scratch.checked && same_setup(scratch.checked_setup, setup) &&
        scratch.direct_safe) {
        scale_into(conv, frame, {buffer, stride});
        return Conversion::written;
    }
    if (!prepare_scratch(scratch, dst_width, dst_height))
        return Conversion::size_refused;
    if (candidate && !(scratch.checked && same_setup(scratch.checked_setup, setup))) {
        check_direct_conversion(conv, scratch, frame, setup);
        copy_from_scratch(scratch, buffer, dst_width, dst_height, stride);
        if (scratch.direct_safe) {
            // Later calls convert in place: the scratch memory is not kept for nothing.
            av_freep(&scratch.data);
            scratch.capacity = 0;
        }
        return Conversion::written;
    }
    scale_into(conv, frame, {scratch.data, scratch.stride});
    copy_from_scratch(scratch, buffer, dst_width, dst_height, stride);
    return Conversion::written;
}

void release_converter(Converter &conv) {
    sws_freeContext(conv.scaler); // joins its slice threads
    av_frame_free(&conv.target);
    conv = Converter{};
}

void release_scratch(ScratchPicture &scratch) {
    av_freep(&scratch.data);
    scratch = ScratchPicture{};
}
