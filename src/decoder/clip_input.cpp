// Reading the clip through the platform's input file, so that a stop ends a read that waits.
#include "decoder/clip_input.h"

#include <cstdio>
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
    char *name;            // for clip_input_reread
    bool opening;          // until clip_input_opened
    bool stalled;          // a read gave up while opening
    int64_t read_began_us; // of the read in progress while opening
};

namespace {

bool stop_set(void *opaque) {
    ClipInput *input = static_cast<ClipInput *>(opaque);
    if (input->stop->load() != 0)
        return true;
    // Once one read has given up, the opening's later tries give up at once.
    if (input->opening && !input->stalled)
        input->stalled =
            morvel::platform::monotonic_us() - input->read_began_us > kStalledOpenRead_us;
    return input->opening && input->stalled;
}

int read_packet(void *opaque, uint8_t *buf, int size) {
    ClipInput *input = static_cast<ClipInput *>(opaque);
    if (input->opening)
        input->read_began_us = morvel::platform::monotonic_us();
    const int n = morvel::platform::input_file_read(input->file, buf, size, stop_set, input);
    if (n > 0)
        return n;
    if (n == 0)
        return AVERROR_EOF;
    return n == -2 ? AVERROR_EXIT : AVERROR(EIO);
}

int64_t seek(void *opaque, int64_t offset, int whence) {
    ClipInput *input = static_cast<ClipInput *>(opaque);
    if (whence & AVSEEK_SIZE)
        return morvel::platform::input_file_size(input->file);
    const int64_t pos =
        morvel::platform::input_file_seek(input->file, offset, whence & ~AVSEEK_FORCE);
    return pos < 0 ? AVERROR(EIO) : pos;
}

} // namespace

ClipInput *clip_input_open(const char *utf8_name, const std::atomic<int32_t> *stop) {
    ClipInput *input =
        new (std::nothrow) ClipInput{nullptr, nullptr, stop, av_strdup(utf8_name), true, false, 0};
    if (!input)
        return nullptr;
    input->file = input->name ? morvel::platform::input_file_open(utf8_name) : nullptr;
    if (input->file && !morvel::platform::input_file_wait_for_data(input->file, kFirstBytesWait_ms))
        morvel::platform::input_file_close(std::exchange(input->file, nullptr));
    uint8_t *buffer = input->file ? static_cast<uint8_t *>(av_malloc(kBufferSize)) : nullptr;
    if (buffer) {
        const bool seekable = morvel::platform::input_file_seekable(input->file);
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

AVIOContext *clip_input_io(ClipInput *input) { return input->io; }

void clip_input_opened(ClipInput *input) { input->opening = false; }

void clip_input_reread(ClipInput *input) {
    using namespace morvel::platform;
    if (!input_file_seekable(input->file))
        return;
    InputFile *fresh = input_file_open(input->name);
    if (!fresh || !input_file_seekable(fresh)) {
        input_file_close(fresh);
        return;
    }
    // Emptied, the buffer stands for nothing read ahead, and the position FFmpeg counts from is
    // the one the fresh file is given.
    avio_flush(input->io);
    if (input_file_seek(fresh, input->io->pos, SEEK_SET) < 0) {
        input_file_close(fresh);
        return;
    }
    input_file_close(std::exchange(input->file, fresh));
}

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
    av_free((*input)->name);
    delete *input;
    *input = nullptr;
}
