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

// The cached converter of one clip: what it was made for, and on how many threads. Host thread
// only.
struct Converter {
    SwsContext *scaler; // null until the first conversion, and after a setup swscale refused
    ConverterSetup setup;
    // Slice threads of scaler, the calling thread included (conversion_threads); swscale starts
    // the others with the converter, they wait on a condition variable between fills, and end
    // with it.
    int threads;
    // The host's rows, as swscale's threaded conversion takes them: a frame over a buffer that
    // frees nothing. Null until a conversion first runs on several threads.
    AVFrame *target;
    // Running averages of a fill's wall time on the slice threads and on the calling thread
    // alone (-1 until measured), and the fills made since the converter was: a loaded machine
    // can keep woken slice threads from their cores, and the fill then waits for the last slice.
    int64_t threaded_us, alone_us;
    uint32_t fills;
};

enum class Conversion {
    written,
    no_buffer,    // a null buffer: nothing written
    size_refused, // no converter or scratch picture can be had for this size; nothing written
};

// Slice threads for converting a src_width x src_height picture to dst_width x dst_height, the
// calling thread included, on a process of `cores` usable cores whose clips hold
// `extra_decoder_threads` decoder threads beyond one each: 1 for a conversion too small to gain
// from more.
int conversion_threads(int32_t src_width, int32_t src_height, int32_t dst_width, int32_t dst_height,
                       int cores, int extra_decoder_threads);

// Converts frame to BGRA at dst_width x dst_height into buffer (row r at buffer + r * stride, a
// negative stride included, however far apart the rows lie), writing nothing outside those rows'
// 4 * dst_width bytes. Makes or reuses the converter (its scaler null after one could not be
// made). Logs nothing of its own: the caller reports a refused size. A large conversion runs on
// the converter's slice threads, with output identical to one thread's.
Conversion convert_frame(Converter &converter, ScratchPicture &scratch, const AVFrame *frame,
                         uint8_t *buffer, int32_t dst_width, int32_t dst_height, int32_t stride);

// Frees the converter and its threads; the next conversion makes a new one.
void release_converter(Converter &converter);

// Frees the scratch picture; conversions may go on afterwards.
void release_scratch(ScratchPicture &scratch);
