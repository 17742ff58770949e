// The clip file as FFmpeg reads it: an AVIOContext over the platform's input file, whose reads a
// stop request ends.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {
#include <libavformat/avio.h>
}

struct ClipInput;

// Opens the named local file (UTF-8). While a read waits for data, *stop set to nonzero ends it
// (FFmpeg then sees AVERROR_EXIT). Null when the file cannot be opened.
ClipInput *clip_input_open(const char *utf8_name, const std::atomic<int32_t> *stop);

// The I/O context to hand to the demuxer; owned by the ClipInput.
AVIOContext *clip_input_io(ClipInput *input);

// For AVFormatContext::interrupt_callback: nonzero once *stop (a std::atomic<int32_t>) is set.
int clip_input_interrupt(void *stop);

// Closes the file and frees the I/O context; *input becomes null. Call it after the demuxer that
// read from it was closed.
void clip_input_close(ClipInput **input);
