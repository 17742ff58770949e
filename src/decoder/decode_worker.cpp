// Background decoding: start_decode, stop_decode and the worker thread that fills the frame ring.
#include "decoder/decoder_context.h"

#include <cerrno>
#include <climits>

extern "C" {
#include <libavutil/error.h>
}

#include "decoder/av_owners.h"
#include "diagnostics/log_sink.h"

namespace {

// FFmpeg's text for an error code, in a zero-filled buffer of AV_ERROR_MAX_STRING_SIZE (64) bytes.
struct AvErrorText {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    explicit AvErrorText(int err) { av_strerror(err, text, sizeof text); }
};

bool stop_requested(const DecoderContext *ctx) { return ctx->ring.stop_requested.load() != 0; }

// Takes a pending seek target and moves the demuxer to the latest position at or before it.
void serve_pending_seek(DecoderContext *ctx, AVFormatContext *format_ctx, AVCodecContext *codec_ctx) {
    // The exchange leaves "none pending" behind without losing a target stored meanwhile.
    const int64_t target = ctx->seek_target.exchange(INT64_MIN);
    if (target == INT64_MIN)
        return;
    ctx->drained.store(0);
    const int ret = avformat_seek_file(format_ctx, -1, INT64_MIN, target, target, 0);
    if (ret < 0)
        av_logf(nullptr, AV_LOG_ERROR, "Failed to Seek, amount=%I64d, error=%s\n", target,
                AvErrorText(ret).text);
    // Also after a failed seek: the target counts as served, and reading goes on from wherever
    // the demuxer stands.
    avcodec_flush_buffers(codec_ctx);
}

// Sends the demuxer back to the start of the clip at the end of the input.
void rewind_to_start(DecoderContext *ctx, AVFormatContext *format_ctx) {
    ctx->drained.store(0);
    // Neither flushed nor drained: the clip's first packets follow its last ones into the same
    // decoder, so playback runs on without a gap.
    const int ret = avformat_seek_file(format_ctx, -1, INT64_MIN, 0, 0, 0);
    if (ret < 0)
        av_logf(nullptr, AV_LOG_ERROR, "Failed to Seek, amount=%I64d, error=%s\n", int64_t{0},
                AvErrorText(ret).text);
}

// Moves the picture in frame into the slot at write_index, waiting while all slots are filled.
// Returns false when it was not stored (a stop, or a slot without a frame object); the picture
// then stays in frame.
bool hand_over(FrameRing &ring, AVFrame *frame) {
    pthread_mutex_lock(&ring.mutex);
    // stop_decode stores the flag before it signals under this mutex, so the wake-up is not missed.
    while (ring.ready.load(std::memory_order_relaxed) >= kRingSlots && !ring.stop_requested.load())
        pthread_cond_wait(&ring.cond, &ring.mutex);
    pthread_mutex_unlock(&ring.mutex);
    if (ring.stop_requested.load())
        return false;

    AVFrame *slot = ring.slots[ring.write_index];
    if (!slot)
        return false;
    // With ready below 3 this slot is empty and not the host's; it becomes the host's only when
    // ready is raised below.
    av_frame_move_ref(slot, frame);
    ring.write_index = (ring.write_index + 1) % kRingSlots;

    pthread_mutex_lock(&ring.mutex);
    // Release pairs with the host's acquire load of ready: the picture is complete once counted.
    ring.ready.fetch_add(1, std::memory_order_release);
    pthread_cond_signal(&ring.cond);
    pthread_mutex_unlock(&ring.mutex);
    return true;
}

// Sends one packet and hands over every picture that it yields.
void decode_packet(DecoderContext *ctx, AVCodecContext *codec_ctx, const AVPacket *pkt,
                   AVFrame *frame) {
    int ret = avcodec_send_packet(codec_ctx, pkt);
    if (ret < 0) {
        av_logf(nullptr, AV_LOG_ERROR, "Error sending a packet for decoding %s\n",
                AvErrorText(ret).text);
        return;
    }
    for (;;) {
        ret = avcodec_receive_frame(codec_ctx, frame);
        if (ret == AVERROR(EAGAIN)) {
            ctx->drained.store(0);
            return;
        }
        if (ret == AVERROR_EOF) {
            ctx->drained.store(1);
            return;
        }
        if (ret < 0) {
            av_logf(nullptr, AV_LOG_ERROR, "Error during decoding\n");
            return;
        }
        // A picture that was not stored is released by the next receive or when the worker ends.
        if (!hand_over(ctx->ring, frame))
            return;
    }
}

// The worker's body: passes of seek, read, decode and hand-over until a stop is requested.
// Every failure is logged and passed over; at the end of the input the clip starts again.
void *decode_worker(void *arg) {
    DecoderContext *ctx = static_cast<DecoderContext *>(arg);
    AVFormatContext *format_ctx = ctx->format_ctx;
    AVCodecContext *codec_ctx = ctx->codec_ctx;
    const int video_index = ctx->video_stream->index;

    FramePtr frame(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    if (!frame || !pkt)
        return nullptr; // nothing can be decoded; the ring stays empty until stop_decode joins

    while (!stop_requested(ctx)) {
        serve_pending_seek(ctx, format_ctx, codec_ctx);
        if (av_read_frame(format_ctx, pkt.get()) < 0) {
            if (stop_requested(ctx))
                break;
            // A pending seek replaces the rewind; the next pass serves it.
            if (ctx->seek_target.load() == INT64_MIN)
                rewind_to_start(ctx, format_ctx);
            continue;
        }
        // The packets read while probing the streams come out whatever their discard says; a
        // second video stream's packets would reach the decoder and break its pictures.
        if (pkt->stream_index == video_index)
            decode_packet(ctx, codec_ctx, pkt.get(), frame.get());
        av_packet_unref(pkt.get());
    }
    return nullptr;
}

// Sets the stop flag and wakes a worker that waits for a free slot.
void request_stop(FrameRing &ring) {
    ring.stop_requested.store(1);
    pthread_mutex_lock(&ring.mutex);
    pthread_cond_signal(&ring.cond);
    pthread_mutex_unlock(&ring.mutex);
}

// Joining a thread that was never started, or twice, is undefined: only a started, unjoined one.
void join_started_worker(DecoderContext *ctx) {
    if (!ctx->worker_joinable)
        return;
    pthread_join(ctx->worker, nullptr);
    ctx->worker_joinable = false;
}

} // namespace

int32_t start_decode(DecoderContext *ctx) {
    if (!ctx)
        return 0;
    if (ctx->worker_joinable) {
        // The ring admits one producer.
        if (!stop_requested(ctx))
            return 1;
        // A worker started after a stop ends at once; join it before its handle is overwritten.
        join_started_worker(ctx);
    }
    // The handle's content after a failed creation is unspecified: judge by the result.
    if (pthread_create(&ctx->worker, nullptr, decode_worker, ctx) != 0) {
        av_logf(nullptr, AV_LOG_ERROR, "pthread_create\n");
        return 1;
    }
    ctx->worker_joinable = true;
    return 0;
}

int32_t stop_decode(DecoderContext *ctx) {
    if (!ctx)
        return 0;
    request_stop(ctx->ring);
    join_started_worker(ctx);
    return 0;
}

void join_worker(DecoderContext *ctx) {
    if (!ctx->worker_joinable)
        return;
    request_stop(ctx->ring);
    join_started_worker(ctx);
}
