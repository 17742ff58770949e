// Reading the clip through the platform's input file, so that a stop ends every read, and a
// reading that yields no data is bounded.
#include "decoder/clip_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "platform/platform.h"

namespace {
constexpr int kBufferSize = 32 * 1024; // as FFmpeg's own file reads
// A host may open a FIFO before its writer has connected: this long for the writer's first bytes.
constexpr int kFirstBytesWait_ms = 3000;
// While the clip is being opened there is no stop to end a read that waits (a FIFO whose writer
// stalls): such a read gives up after this long.
constexpr int64_t kStalledOpenRead_us = 3'000'000;
} // namespace

struct ClipInput {
    morvel::platform::InputFile *file;
    AVIOContext *io;
    const std::atomic<int32_t> *stop;
    std::atomic<int64_t> *reading_since; // may be null
    char *full_name;                     // for clip_input_reopen; malloc'ed, may be null
    bool opening;                        // until clip_input_opened
    bool stalled;                        // a read gave up while opening
    bool gave_up;                        // opening read more than kMostReadWhileOpening bytes
    bool zeros_ended;                    // kMostZerosInARow were read: the end, until the next seek
    int64_t read_began_us;               // of the read in progress while opening
    int64_t read_in_open;                // bytes read while opening
    int64_t zeros_in_a_row;              // bytes of zeros read since the last byte that was not
    int64_t open_began_us;               // when clip_input_open began
};

namespace {

bool stop_requested(void *stop) {
    return static_cast<const std::atomic<int32_t> *>(stop)->load() != 0;
}

// A FIFO or pipe whose writer trickles (a few bytes now and then) never stalls a read for long:
// its opening as a whole is bounded.
bool pipe_too_long(const ClipInput *input, int64_t now) {
    return !morvel::platform::input_file_seekable(input->file) &&
           now - input->open_began_us > kMostOpeningPipe_us;
}

bool stop_set(void *opaque) {
    ClipInput *input = static_cast<ClipInput *>(opaque);
    if (input->stop->load() != 0)
        return true;
    // Once one read has given up, the opening's later tries give up at once.
    if (input->opening && !input->stalled) {
        const int64_t now = morvel::platform::monotonic_us();
        input->stalled =
            now - input->read_began_us > kStalledOpenRead_us || pipe_too_long(input, now);
    }
    return input->opening && input->stalled;
}

// Each byte equal to the one after it, and the first zero: one memcmp, as fast as the C library
// compares.
bool all_zeros(const uint8_t *buf, int n) {
    return buf[0] == 0 && std::memcmp(buf, buf + 1, static_cast<size_t>(n - 1)) == 0;
}

// What a read of n > 0 bytes tells of the bounds: the code to return instead of n, or 0.
int bounded(ClipInput *input, const uint8_t *buf, int n) {
    if (input->opening) {
        input->read_in_open += n;
        input->gave_up = input->read_in_open > kMostReadWhileOpening;
        return input->gave_up ? AVERROR_EXIT : 0;
    }
    input->zeros_in_a_row = all_zeros(buf, n) ? input->zeros_in_a_row + n : 0;
    // FFmpeg asks again after an end (avio_feof), so the end stays until a seek.
    input->zeros_ended = input->zeros_in_a_row > kMostZerosInARow;
    return input->zeros_ended ? AVERROR_EOF : 0;
}

int read_packet(void *opaque, uint8_t *buf, int size) {
    ClipInput *input = static_cast<ClipInput *>(opaque);
    // Asked before every read, not only one that waits: FFmpeg's parser can take a file of empty
    // frames for minutes without returning, reading all the while.
    if (input->stop->load() != 0 || input->gave_up)
        return AVERROR_EXIT;
    if (input->zeros_ended)
        return AVERROR_EOF;
    const int64_t began_us = morvel::platform::monotonic_us();
    if (input->opening) {
        if (!input->stalled)
            input->stalled = pipe_too_long(input, began_us);
        if (input->stalled)
            return AVERROR_EXIT;
        input->read_began_us = began_us;
    }
    if (input->reading_since)
        input->reading_since->store(began_us);
    const int n = morvel::platform::input_file_read(input->file, buf, size, stop_set, input);
    if (input->reading_since)
        input->reading_since->store(0);
    if (n > 0) {
        const int bound = bounded(input, buf, n);
        return bound != 0 ? bound : n;
    }
    if (n == 0)
        return AVERROR_EOF;
    return n == -2 ? AVERROR_EXIT : AVERROR(EIO);
}

int64_t seek(void *opaque, int64_t offset, int whence) {
    ClipInput *input = static_cast<ClipInput *>(opaque);
    if (whence & AVSEEK_SIZE)
        return morvel::platform::input_file_size(input->file);
    input->zeros_ended = false;
    input->zeros_in_a_row = 0;
    const int64_t pos =
        morvel::platform::input_file_seek(input->file, offset, whence & ~AVSEEK_FORCE);
    return pos < 0 ? AVERROR(EIO) : pos;
}

// The input over an open file, which it takes over (closed on failure too), with its full name.
ClipInput *clip_input_over(morvel::platform::InputFile *file, char *full_name,
                           const std::atomic<int32_t> *stop, std::atomic<int64_t> *reading_since,
                           int64_t open_began_us) {
    ClipInput *input = new (std::nothrow)
        ClipInput{file, nullptr, stop, reading_since, full_name, true, false, false, false,
                  0,    0,       0,    open_began_us};
    if (!input) {
        morvel::platform::input_file_close(file);
        std::free(full_name);
        return nullptr;
    }
    uint8_t *buffer = file ? static_cast<uint8_t *>(av_malloc(kBufferSize)) : nullptr;
    if (buffer) {
        const bool seekable = morvel::platform::input_file_seekable(file);
        input->io = avio_alloc_context(buffer, kBufferSize, 0, input, read_packet, nullptr,
                                       seekable ? seek : nullptr);
        if (!input->io)
            av_free(buffer);
    }
    if (!input->io) {
        clip_input_close(&input);
        return nullptr;
    }
    return input;
}

} // namespace

ClipInput *clip_input_open(const char *utf8_name, const std::atomic<int32_t> *stop,
                           std::atomic<int64_t> *reading_since) {
    using namespace morvel::platform;
    const int64_t began_us = monotonic_us();
    InputFile *file = input_file_open(utf8_name);
    if (file && !input_file_wait_for_data(file, kFirstBytesWait_ms))
        input_file_close(std::exchange(file, nullptr));
    if (!file)
        return nullptr;
    return clip_input_over(file, input_file_full_name(utf8_name), stop, reading_since, began_us);
}

ClipInput *clip_input_reopen(const ClipInput *input) {
    using namespace morvel::platform;
    if (!input->full_name || !input_file_seekable(input->file))
        return nullptr;
    InputFile *file = input_file_open_regular(input->full_name, stop_requested,
                                              const_cast<std::atomic<int32_t> *>(input->stop));
    if (!file)
        return nullptr;
    const size_t size = std::strlen(input->full_name) + 1;
    char *full_name = static_cast<char *>(std::malloc(size));
    if (full_name)
        std::memcpy(full_name, input->full_name, size);
    return clip_input_over(file, full_name, input->stop, input->reading_since,
                           morvel::platform::monotonic_us());
}

const char *clip_input_full_name(const ClipInput *input) { return input->full_name; }

AVIOContext *clip_input_io(ClipInput *input) { return input->io; }

void clip_input_opened(ClipInput *input) { input->opening = false; }

bool clip_input_gave_up(const ClipInput *input) { return input->gave_up; }

int clip_input_interrupt(void *stop) {
    return static_cast<const std::atomic<int32_t> *>(stop)->load() != 0;
}

void clip_input_close(ClipInput **input) {
    if (!*input)
        return;
    if ((*input)->io)
        av_freep(&(*input)->io->buffer);
    avio_context_free(&(*input)->io);
    morvel::platform::input_file_close((*input)->file);
    std::free((*input)->full_name);
    delete *input;
    *input = nullptr;
}

void clip_input_close_descriptor(ClipInput *input) {
    if (!input)
        return;
    morvel::platform::input_file_forget(input->file);
    input->file = nullptr;
}
