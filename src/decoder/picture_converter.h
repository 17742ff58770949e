// Conversion of a decoded frame to BGRA in the host's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

// A BGRA picture with room after every row, for conversions that may not write straight into the
// host's rows (swscale stores whole groups of pixels). Reused across calls; released by
// release_scratch. Host thread only.
struct ScratchPicture {
    uint8_t *data;   // av_malloc'd; null until first needed
    size_t capacity; // bytes at data
    int32_t stride;  // of the layout last set up
    // The converter setup whose writes were last checked against the row ends, and the outcome.
    int32_t checked_src_width, checked_src_height, checked_src_format;
    int32_t checked_dst_width, checked_dst_height;
    bool checked;
    bool direct_safe; // the check found nothing written past 4 * dst_width
};

// Converts frame to BGRA at dst_width x dst_height into buffer (row r at buffer + r * stride, a
// negative stride included), writing nothing outside those rows' 4 * dst_width bytes. Makes or
// reuses *scaler; logs "Cannot initialize the conversion context\n" when it cannot. Returns 0 when
// the picture was written, 1 otherwise (also for a null buffer).
int convert_frame(SwsContext **scaler, ScratchPicture &scratch, const AVFrame *frame,
                  uint8_t *buffer, int32_t dst_width, int32_t dst_height, int32_t stride);

// Frees the scratch picture; conversions may go on afterwards.
void release_scratch(ScratchPicture &scratch);
