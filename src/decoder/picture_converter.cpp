// Conversion of a decoded frame to BGRA in the host's buffer, straight where swscale stays inside
// each row and through a scratch picture where it would not.
#include "decoder/picture_converter.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/macros.h>
#include <libavutil/mem.h>
}

namespace {

// swscale's x86 vector code stores whole groups of pixels: 16 at a time for the unscaled
// YUV-to-BGRA path, 8 for the scaled one (measured with FFmpeg 5.1 on AVX2), up to 60 bytes past
// 4 * dst_width. Only widths that are whole groups are candidates for converting in place.
constexpr int32_t kDirectWidthMultiple = 16;
// Room after each scratch row for such group stores; far more than any seen.
constexpr int32_t kScratchSlack = 256;
constexpr uint8_t kGuardByte = 0xA5;
// swscale's 32-bit ARM code (the NEON yuv420p-to-BGRA path of FFmpeg 5.1) stores 8 pixels at a
// time with a 128-bit alignment hint, and an ARMv7 core faults (SIGBUS) on such a store at any
// other address, whatever the kernel's alignment setting. A host's rows may start anywhere, so
// there only rows that all start at a multiple of 16 bytes are converted in place.
#if defined(__arm__)
constexpr int64_t kDirectRowAlignment = 16;
#else
constexpr int64_t kDirectRowAlignment = 1;
#endif

struct ScaleTarget {
    uint8_t *data;
    int32_t stride;
};

void scale_into(SwsContext *scaler, const AVFrame *frame, ScaleTarget target) {
    uint8_t *const planes[4] = {target.data, nullptr, nullptr, nullptr};
    const int strides[4] = {target.stride, 0, 0, 0};
    sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
}

bool same_setup(const ConverterSetup &a, const ConverterSetup &b) {
    return a.src_width == b.src_width && a.src_height == b.src_height &&
           a.src_format == b.src_format && a.dst_width == b.dst_width &&
           a.dst_height == b.dst_height;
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
    if (width <= 0 || height <= 0 || int64_t{4} * width + kScratchSlack + 64 > INT32_MAX)
        return false;
    const int32_t stride = FFALIGN(4 * width + kScratchSlack, 64);
    if (int64_t{stride} * height > INT_MAX)
        return false;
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
void check_direct_conversion(SwsContext *scaler, ScratchPicture &s, const AVFrame *frame,
                             const ConverterSetup &setup) {
    const int32_t row_bytes = 4 * setup.dst_width;
    const int32_t guard_bytes = s.stride - row_bytes;
    for (int32_t y = 0; y < setup.dst_height; ++y)
        memset(s.data + static_cast<size_t>(y) * s.stride + row_bytes, kGuardByte, guard_bytes);
    scale_into(scaler, frame, {s.data, s.stride});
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

Conversion convert_frame(SwsContext **scaler, ScratchPicture &scratch, const AVFrame *frame,
                         uint8_t *buffer, int32_t dst_width, int32_t dst_height, int32_t stride) {
    const ConverterSetup setup{frame->width, frame->height, frame->format, dst_width, dst_height};
    // A setup swscale refused is refused again: asking anew would only repeat swscale's own
    // error line on every call.
    if (scratch.refused && same_setup(scratch.refused_setup, setup))
        return Conversion::size_refused;
    *scaler = sws_getCachedContext(*scaler, frame->width, frame->height,
                                   static_cast<AVPixelFormat>(frame->format), dst_width, dst_height,
                                   AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!*scaler) {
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
        scale_into(*scaler, frame, {buffer, stride});
        return Conversion::written;
    }
    if (!prepare_scratch(scratch, dst_width, dst_height))
        return Conversion::size_refused;
    if (candidate && !(scratch.checked && same_setup(scratch.checked_setup, setup))) {
        check_direct_conversion(*scaler, scratch, frame, setup);
        copy_from_scratch(scratch, buffer, dst_width, dst_height, stride);
        if (scratch.direct_safe) {
            // Later calls convert in place: the scratch memory is not kept for nothing.
            av_freep(&scratch.data);
            scratch.capacity = 0;
        }
        return Conversion::written;
    }
    scale_into(*scaler, frame, {scratch.data, scratch.stride});
    copy_from_scratch(scratch, buffer, dst_width, dst_height, stride);
    return Conversion::written;
}

void release_scratch(ScratchPicture &scratch) {
    av_freep(&scratch.data);
    scratch = ScratchPicture{};
}
