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
// (FFmpeg then sees AVERROR_EXIT). A FIFO is given a few seconds for its writer to connect and
// send its first bytes. Null when the file cannot be opened, or the FIFO stays empty.
ClipInput *clip_input_open(const char *utf8_name, const std::atomic<int32_t> *stop);

// For a file that may have been rewritten or replaced since it was read: opens the name again and
// drops the bytes read ahead, so that the next seek reads what the name holds now. Only a
// regular file is reopened, and only by one that is regular too; otherwise the old file stays.
void clip_input_reread(ClipInput *input);

// Until this is called (once the demuxer has read what it needs to open the clip), a read that
// waits for data gives up after a few seconds, since no stop can come yet.
void clip_input_opened(ClipInput *input);

// The I/O context to hand to the demuxer; owned by the ClipInput.
AVIOContext *clip_input_io(ClipInput *input);

// For AVFormatContext::interrupt_callback: nonzero once *stop (a std::atomic<int32_t>) is set.
int clip_input_interrupt(void *stop);

// Closes the file and frees the I/O context; *input becomes null. Call it after the demuxer that
// read from it was closed.
void clip_input_close(ClipInput **input);
