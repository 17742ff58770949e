// The clip file as FFmpeg reads it: an AVIOContext over the platform's input file, whose reads a
// stop request ends.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {
#include <libavformat/avio.h>
}

struct ClipInput;

// Opens the named local file (UTF-8). Every read ends once *stop is set to nonzero, and a read
// that waits for data ends then too (FFmpeg then sees AVERROR_EXIT). A FIFO is given a few seconds
// for its writer to connect and send its first bytes. The name is also made absolute now, for
// clip_input_reopen. Null when the file cannot be opened, or the FIFO stays empty.
// While a read waits (for a FIFO's writer, or for a share that does not answer), *reading_since
// holds when it began (platform::monotonic_us), else 0; null: not kept. Opening a FIFO or pipe
// ends within kMostOpeningPipe_us in all, however its writer trickles.
ClipInput *clip_input_open(const char *utf8_name, const std::atomic<int32_t> *stop,
                           std::atomic<int64_t> *reading_since);

constexpr int64_t kMostOpeningPipe_us = 4'000'000;

// For a file that may have been rewritten or replaced since it was read: a fresh input over the
// name the first open resolved, read from its start, for a fresh demuxer. Only a regular file is
// reopened, and only as a regular file: null for a FIFO, and when the name holds anything else now
// (a FIFO, a folder, a device) or nothing.
ClipInput *clip_input_reopen(const ClipInput *input);

// The absolute name clip_input_reopen opens (UTF-8); null when none could be had.
const char *clip_input_full_name(const ClipInput *input);

// Until this is called (once the demuxer has read what it needs to open the clip), a read that
// waits for data gives up after a few seconds, since no stop can come yet, and reading more than
// kMostReadWhileOpening bytes in all fails the open (clip_input_gave_up): a clip's headers and
// first packets are far less, and a demuxer that read on (a file of zeros behind an IVF header,
// whose every frame is empty, and which FFmpeg's parser takes without returning) found no clip.
// From then on, kMostZerosInARow bytes of zeros read in a row end the input there, as its end
// would, until the next seek: each pass gives up on a run of empty frames.
void clip_input_opened(ClipInput *input);

// Whether opening read more than kMostReadWhileOpening bytes.
bool clip_input_gave_up(const ClipInput *input);

// The bounds, each a few tenths of a second of FFmpeg's parsing of empty frames.
constexpr int64_t kMostReadWhileOpening = 16 << 20;
constexpr int64_t kMostZerosInARow = 16 << 20;

// The I/O context to hand to the demuxer; owned by the ClipInput.
AVIOContext *clip_input_io(ClipInput *input);

// For AVFormatContext::interrupt_callback: nonzero once *stop (a std::atomic<int32_t>) is set.
int clip_input_interrupt(void *stop);

// Closes the file's descriptor alone, once, and frees nothing: for a forked child's copy of an
// input whose demuxer it cannot close. Null is allowed.
void clip_input_close_descriptor(ClipInput *input);

// Closes the file and frees the I/O context; *input becomes null. Call it after the demuxer that
// read from it was closed.
void clip_input_close(ClipInput **input);
