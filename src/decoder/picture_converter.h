// Conversion of a decoded frame to BGRA in the host's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

// A source and requested size with the source's pixel format: what a converter is made for.
struct ConverterSetup {
    int32_t src_width, src_height, src_format;
    int32_t dst_width, dst_height;
};

// A BGRA picture with room after every row, for conversions that may not write straight into the
// host's rows (swscale stores whole groups of pixels, and reaches rows only at int offsets), and
// what earlier conversions found out. Reused across calls; released by release_scratch. Host
// thread only.
struct ScratchPicture {
    uint8_t *data;   // av_malloc'd; null until first needed
    size_t capacity; // bytes at data
    int32_t stride;  // of the layout last set up
    // The setup whose writes were last checked against the row ends, and the outcome.
    ConverterSetup checked_setup;
    bool checked;
    bool direct_safe; // the check found nothing written past 4 * dst_width
    // The last setup swscale could not make a converter for, refused again without asking it.
    ConverterSetup refused_setup;
    bool refused;
};

enum class Conversion {
    written,
    no_buffer,    // a null buffer: nothing written
    size_refused, // no converter or scratch picture can be had for this size; nothing written
};

// Converts frame to BGRA at dst_width x dst_height into buffer (row r at buffer + r * stride, a
// negative stride included, however far apart the rows lie), writing nothing outside those rows'
// 4 * dst_width bytes. Makes or reuses *scaler (null after a converter could not be made). Logs
// nothing of its own: the caller reports a refused size.
Conversion convert_frame(SwsContext **scaler, ScratchPicture &scratch, const AVFrame *frame,
                         uint8_t *buffer, int32_t dst_width, int32_t dst_height, int32_t stride);

// Frees the scratch picture; conversions may go on afterwards.
void release_scratch(ScratchPicture &scratch);
