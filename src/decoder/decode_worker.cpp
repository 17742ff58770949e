// Background decoding: start_decode, stop_decode and the worker thread that fills the frame ring.

#include <cerrno>
#include <climits>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include "decoder/av_owners.h"
#include "decoder/decoder_context.h"
#include "diagnostics/folded_log.h"
#include "diagnostics/log_sink.h"
#include "platform/platform.h"

namespace {

// A pass that stored no picture, or a failed rewind, is followed by a pause that a seek or a stop
// cuts short; it doubles each time up to the longest, and a stored picture resets it.
constexpr int64_t kFirstPause_us = 10'000;
constexpr int64_t kLongestPause_us = 1'000'000;
// After this many passes in a row that stored no picture (some 150 ms of pauses), the worker
// rests until a seek or a stop: a clip that yields nothing then costs no CPU and no line at all.
constexpr int kFruitlessPassesBeforeRest = 5;
// From the end of the first pass on, the decoder's own lines come at verbose level rather than
// error level: a damaged packet's complaint is shown once, not on every loop of the clip. A host
// with its own log callback still receives them.
constexpr int kRepeatLogOffset = AV_LOG_VERBOSE - AV_LOG_ERROR;

// The worker's failure lines, each kind folded on its own.
enum LineKind { kSeekFailed, kRewindFailed, kSendFailed, kDecodeFailed };

// FFmpeg's text for an error code, in a zero-filled buffer of AV_ERROR_MAX_STRING_SIZE (64) bytes.
struct AvErrorText {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    explicit AvErrorText(int err) { av_strerror(err, text, sizeof text); }
};

// What the worker learns during one pass: from the start of the clip, or from a seek, to the end
// of the input.
struct Pass {
    bool from_start = false; // began at the clip's start: its frames span the whole clip
    int stored = 0;
    int64_t first_us = INT64_MAX; // earliest and latest frame times stored
    int64_t last_us = INT64_MIN;
};

class Worker {
public:
    explicit Worker(DecoderContext *ctx)
        : ctx_(ctx), ring_(ctx->ring), format_ctx_(ctx->format_ctx), codec_ctx_(ctx->codec_ctx),
          video_index_(ctx->video_stream->index), time_base_(ctx->video_stream->time_base) {
        // Without a seek pending, the first pass starts where the demuxer stands: the clip's start.
        pass_.from_start = ctx->seek_target.load() == INT64_MIN;
    }

    void run(AVPacket *pkt, AVFrame *frame) {
        while (!ring_stopping(ring_)) {
            const uint32_t kicks = ring_.kicks.load();
            log_.flush_due();
            serve_pending_seek();
            if (av_read_frame(format_ctx_, pkt) < 0) {
                if (ring_stopping(ring_))
                    break;
                // A pending seek replaces the rewind; the next pass serves it.
                if (ctx_->seek_target.load() == INT64_MIN)
                    end_of_input(kicks);
                continue;
            }
            // The packets read while probing the streams come out whatever their discard says; a
            // second video stream's packets would reach the decoder and break its pictures.
            if (pkt->stream_index == video_index_)
                decode_packet(pkt, frame);
            av_packet_unref(pkt);
        }
        log_.flush();
    }

private:
    // Takes a pending seek target and moves the demuxer to the latest position at or before it.
    void serve_pending_seek() {
        // The exchange leaves "none pending" behind without losing a target stored meanwhile.
        const int64_t target = ctx_->seek_target.exchange(INT64_MIN);
        if (target == INT64_MIN)
            return;
        ctx_->drained.store(0);
        pass_ = Pass{};
        // The file may have been mended since it last yielded nothing: read it afresh.
        if (fruitless_passes_ > 0)
            clip_input_reread(ctx_->input);
        const int ret = avformat_seek_file(format_ctx_, -1, INT64_MIN, target, target, 0);
        if (ret < 0)
            log_.error(kSeekFailed, "Failed to Seek, amount=%I64d, error=%s\n", target,
                       AvErrorText(ret).text);
        // Also after a failed seek: the target counts as served, and reading goes on from
        // wherever the demuxer stands.
        avcodec_flush_buffers(codec_ctx_);
    }

    // The end of the input: what the pass taught, then back to the clip's start, pausing first
    // when the pass stored nothing or the rewind failed, and resting after several fruitless
    // passes, so that a clip that yields nothing costs neither a core nor a flood of lines.
    void end_of_input(uint32_t kicks) {
        if (pass_.from_start && pass_.stored > 0) {
            ctx_->clip_first_us.store(pass_.first_us);
            ctx_->clip_last_us.store(pass_.last_us);
            ctx_->clip_span_known.store(1);
            // Before the rewind: the next pass's first frame, once seen, shows this count.
            ctx_->whole_passes.fetch_add(1);
        }
        const bool fruitless = pass_.stored == 0;
        const bool rewound = rewind_to_start();
        pass_ = Pass{};
        pass_.from_start = rewound;
        codec_ctx_->log_level_offset = kRepeatLogOffset;
        if (fruitless)
            ++fruitless_passes_;
        if (fruitless_passes_ >= kFruitlessPassesBeforeRest) {
            // What is held back goes out now: the rest may last until the host stops.
            log_.flush();
            ring_rest_producer(ring_, kicks);
        } else if (fruitless || !rewound) {
            pause(morvel::platform::monotonic_us() + pause_us_, kicks);
            pause_us_ = pause_us_ * 2 > kLongestPause_us ? kLongestPause_us : pause_us_ * 2;
        }
    }

    // The ring's waits, cut into pieces that end when a held log line is due, so that it goes out
    // about a second after its kind's last line whatever the worker waits for.
    void pause(int64_t until_us, uint32_t kicks) {
        for (;;) {
            const int64_t due_us = log_.due_us();
            ring_pause_producer(ring_, due_us < until_us ? due_us : until_us, kicks);
            log_.flush_due();
            if (due_us >= until_us || ring_.kicks.load() != kicks || ring_stopping(ring_) ||
                morvel::platform::monotonic_us() >= until_us)
                return;
        }
    }
    bool wait_for_space() {
        while (log_.due_us() != INT64_MAX && !ring_stopping(ring_) &&
               ring_.ready.load() >= kRingSlots) {
            ring_wait_for_space_until(ring_, log_.due_us());
            log_.flush_due();
        }
        return ring_wait_for_space(ring_);
    }

    bool rewind_to_start() {
        ctx_->drained.store(0);
        // Neither flushed nor drained: the clip's first packets follow its last ones into the same
        // decoder, so playback runs on without a gap.
        const int ret = avformat_seek_file(format_ctx_, -1, INT64_MIN, 0, 0, 0);
        if (ret < 0)
            log_.error(kRewindFailed, "Failed to Seek, amount=%I64d, error=%s\n", int64_t{0},
                       AvErrorText(ret).text);
        return ret >= 0;
    }

    // Sends one packet and hands over every picture that it yields.
    void decode_packet(const AVPacket *pkt, AVFrame *frame) {
        int ret = avcodec_send_packet(codec_ctx_, pkt);
        if (ret < 0) {
            log_.error(kSendFailed, "Error sending a packet for decoding %s\n",
                       AvErrorText(ret).text);
            return;
        }
        for (;;) {
            ret = avcodec_receive_frame(codec_ctx_, frame);
            if (ret == AVERROR(EAGAIN)) {
                ctx_->drained.store(0);
                return;
            }
            if (ret == AVERROR_EOF) {
                ctx_->drained.store(1);
                return;
            }
            if (ret < 0) {
                log_.error(kDecodeFailed, "Error during decoding\n");
                return;
            }
            // A picture that was not stored is released by the next receive or when the worker
            // ends.
            if (!store(frame))
                return;
        }
    }

    bool store(AVFrame *frame) {
        const int64_t frame_us = av_rescale_q(frame->pts, time_base_, AV_TIME_BASE_Q);
        if (!wait_for_space())
            return false;
        if (!ring_publish(ring_, frame, pass_.from_start && pass_.stored == 0))
            return false;
        ++pass_.stored;
        pass_.first_us = frame_us < pass_.first_us ? frame_us : pass_.first_us;
        pass_.last_us = frame_us > pass_.last_us ? frame_us : pass_.last_us;
        pause_us_ = kFirstPause_us;
        fruitless_passes_ = 0;
        return true;
    }

    DecoderContext *ctx_;
    FrameRing &ring_;
    AVFormatContext *format_ctx_;
    AVCodecContext *codec_ctx_;
    const int video_index_;
    const AVRational time_base_;
    Pass pass_;
    int64_t pause_us_ = kFirstPause_us;
    int fruitless_passes_ = 0; // passes in a row that stored no picture, seeks or not
    FoldedLog log_;
};

// The worker's body: passes of seek, read, decode and hand-over until a stop is requested.
// Every failure is logged and passed over; at the end of the input the clip starts again.
void *decode_worker(void *arg) {
    DecoderContext *ctx = static_cast<DecoderContext *>(arg);
    FramePtr frame(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    // Without them nothing can be decoded; the ring stays empty until stop_decode joins.
    if (frame && pkt)
        Worker(ctx).run(pkt.get(), frame.get());
    // A host that waits for a frame gives up now.
    ring_set_producer(ctx->ring, kProducerAbsent);
    return nullptr;
}

} // namespace

int32_t start_decode(DecoderContext *ctx) {
    if (!ctx)
        return 0;
    switch (worker_thread_start(ctx->thread, ctx->ring, decode_worker, ctx)) {
    case StartOutcome::kStarted:
        return 0;
    case StartOutcome::kStopped:
        av_logf(nullptr, AV_LOG_ERROR, "Decoding was stopped for good; open the clip again\n");
        return 1;
    case StartOutcome::kAlreadyRunning:
        // The ring admits one producer.
        av_logf(nullptr, AV_LOG_ERROR, "Decoding already runs\n");
        return 1;
    case StartOutcome::kCreationFailed:
        break;
    }
    av_logf(nullptr, AV_LOG_ERROR, "pthread_create\n");
    return 1;
}

int32_t stop_decode(DecoderContext *ctx) {
    if (!ctx)
        return 0;
    // Counted, so that free_context after a stop from another thread waits until this call has
    // let go of the context.
    worker_thread_enter_stop(ctx->thread, ctx->ring);
    worker_thread_stop_and_join(ctx->thread, ctx->ring);
    worker_thread_leave_stop(ctx->thread, ctx->ring);
    return 0;
}
