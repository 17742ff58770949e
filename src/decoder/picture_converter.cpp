// Conversion of a decoded frame to BGRA in the host's buffer, straight where swscale stays inside
// each row and through a scratch picture where it would not.
#include "decoder/picture_converter.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

#include "diagnostics/log_sink.h"

namespace {

// swscale's x86 vector code stores whole groups of pixels: 16 at a time for the unscaled
// YUV-to-BGRA path, 8 for the scaled one (measured with FFmpeg 5.1 on AVX2), up to 60 bytes past
// 4 * dst_width. Only widths that are whole groups are candidates for converting in place.
constexpr int32_t kDirectWidthMultiple = 16;
// Room after each scratch row for such group stores; far more than any seen.
constexpr int32_t kScratchSlack = 256;
constexpr uint8_t kGuardByte = 0xA5;

struct ScaleTarget {
    uint8_t *data;
    int32_t stride;
};

void scale_into(SwsContext *scaler, const AVFrame *frame, ScaleTarget target) {
    uint8_t *const planes[4] = {target.data, nullptr, nullptr, nullptr};
    const int strides[4] = {target.stride, 0, 0, 0};
    sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
}

// Lays the scratch picture out for width x height, growing it when needed.
bool prepare_scratch(ScratchPicture &scratch, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || int64_t{4} * width + kScratchSlack + 64 > INT32_MAX)
        return false;
    const int32_t stride = FFALIGN(4 * width + kScratchSlack, 64);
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

void copy_from_scratch(const ScratchPicture &scratch, uint8_t *buffer, int32_t dst_width,
                       int32_t dst_height, int32_t stride) {
    av_image_copy_plane(buffer, stride, scratch.data, scratch.stride, 4 * dst_width, dst_height);
}

bool checked_setup(const ScratchPicture &s, const AVFrame *frame, int32_t dst_width,
                   int32_t dst_height) {
    return s.checked && s.checked_src_width == frame->width &&
           s.checked_src_height == frame->height && s.checked_src_format == frame->format &&
           s.checked_dst_width == dst_width && s.checked_dst_height == dst_height;
}

// Converts once into the scratch picture with guard bytes after every row, and records whether
// this converter setup wrote any of them. Returns false when no scratch picture could be had.
bool check_direct_conversion(SwsContext *scaler, ScratchPicture &s, const AVFrame *frame,
                             int32_t dst_width, int32_t dst_height) {
    if (!prepare_scratch(s, dst_width, dst_height))
        return false;
    const int32_t row_bytes = 4 * dst_width;
    const int32_t guard_bytes = s.stride - row_bytes;
    for (int32_t y = 0; y < dst_height; ++y)
        memset(s.data + static_cast<size_t>(y) * s.stride + row_bytes, kGuardByte, guard_bytes);
    scale_into(scaler, frame, {s.data, s.stride});
    bool intact = true;
    for (int32_t y = 0; y < dst_height && intact; ++y) {
        const uint8_t *guard = s.data + static_cast<size_t>(y) * s.stride + row_bytes;
        for (int32_t i = 0; i < guard_bytes; ++i)
            if (guard[i] != kGuardByte) {
                intact = false;
                break;
            }
    }
    s.checked_src_width = frame->width;
    s.checked_src_height = frame->height;
    s.checked_src_format = frame->format;
    s.checked_dst_width = dst_width;
    s.checked_dst_height = dst_height;
    s.checked = true;
    s.direct_safe = intact;
    return true;
}

} // namespace

int convert_frame(SwsContext **scaler, ScratchPicture &scratch, const AVFrame *frame,
                  uint8_t *buffer, int32_t dst_width, int32_t dst_height, int32_t stride) {
    *scaler = sws_getCachedContext(*scaler, frame->width, frame->height,
                                   static_cast<AVPixelFormat>(frame->format), dst_width, dst_height,
                                   AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!*scaler) {
        av_logf(nullptr, AV_LOG_ERROR, "Cannot initialize the conversion context\n");
        return 1;
    }
    if (!buffer)
        return 1;

    // In place only for whole groups, and only once this setup was seen to keep to its rows: a
    // different swscale build or CPU path may store wider groups.
    if (dst_width % kDirectWidthMultiple == 0) {
        if (!checked_setup(scratch, frame, dst_width, dst_height)) {
            if (!check_direct_conversion(*scaler, scratch, frame, dst_width, dst_height))
                return 1;
            copy_from_scratch(scratch, buffer, dst_width, dst_height, stride);
            if (scratch.direct_safe) {
                // Later calls convert in place: the scratch memory is not kept for nothing.
                av_freep(&scratch.data);
                scratch.capacity = 0;
            }
            return 0;
        }
        if (scratch.direct_safe) {
            scale_into(*scaler, frame, {buffer, stride});
            return 0;
        }
    }
    if (!prepare_scratch(scratch, dst_width, dst_height))
        return 1;
    scale_into(*scaler, frame, {scratch.data, scratch.stride});
    copy_from_scratch(scratch, buffer, dst_width, dst_height, stride);
    return 0;
}

void release_scratch(ScratchPicture &scratch) {
    av_freep(&scratch.data);
    scratch = ScratchPicture{};
}
