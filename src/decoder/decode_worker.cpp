// The decoding thread's body: passes of seek, read, decode and publish into the channel, looping
// at the end of the input.
#include "decoder/decode_worker.h"

#include <cerrno>
#include <climits>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include "decoder/av_owners.h"
#include "decoder/decoder_context.h"
#include "decoder/decoder_threads.h"
#include "decoder/frame_times.h"
#include "decoder/quiet_parser.h"
#include "decoder/worker_waits.h"
#include "diagnostics/folded_log.h"
#include "platform/platform.h"

namespace {

// A pass that stored no picture, or a failed rewind, is followed by a pause that a seek or a stop
// cuts short; it doubles each time up to the longest, and a stored picture resets it.
constexpr int64_t kFirstPause_us = 10'000;
constexpr int64_t kLongestPause_us = 1'000'000;
// After this many passes in a row that stored no picture (some 150 ms of pauses), the worker
// rests until a seek or a stop: a clip that yields nothing then costs no CPU and no line at all.
// A clip that has shown no picture since it was opened or sought rests after its first fruitless
// pass from its start.
constexpr int kFruitlessPassesBeforeRest = 5;
// From the decoder's first refused packet, and from the end of the first pass on, its own lines
// come at verbose level rather than error level: a damaged clip's complaint is shown once, not for
// every packet and on every loop (the worker's folded line keeps the count). A host with its own
// log callback still receives them.
constexpr int kRepeatLogOffset = AV_LOG_VERBOSE - AV_LOG_ERROR;

// The worker's failure lines, each kind folded on its own.
enum LineKind { kSeekFailed, kRewindFailed, kSendFailed, kDecodeFailed, kOtherStream };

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
    int64_t previous_us = INT64_MIN; // the frame stored last

    // Whether the next picture stored is the clip's first of this pass.
    bool opens_clip() const { return from_start && stored == 0; }
    void add(int64_t frame_us) {
        ++stored;
        first_us = frame_us < first_us ? frame_us : first_us;
        last_us = frame_us > last_us ? frame_us : last_us;
        previous_us = frame_us;
    }
};

// The decoder's end of stream, told to the consumer only when it changes.
class DrainedState {
public:
    void set(FrameRing &ring, bool drained) {
        if (drained != drained_)
            ring_set_producer(ring, drained ? kProducerDrained : kProducerRunning);
        drained_ = drained;
    }

private:
    bool drained_ = false;
};

// What serving the seeks left to do.
enum class Served {
    kNone, // no seek was pending
    kDone,
    kRest, // the clip file now holds another video stream: rest until the next seek
};

class Worker {
public:
    explicit Worker(DecoderContext *ctx)
        : ctx_(ctx), ring_(ctx->ring), threads_(ctx->worker.decoder_threads),
          count_spacing_(!plausible_half_frame(ctx->half_frame)) {
        adopt_clip();
    }

    void run(AVPacket *pkt, AVFrame *frame) {
        while (!ring_stopping(ring_)) {
            log_.flush_due();
            if (serve_pending_seek() == Served::kRest) {
                rest();
                continue;
            }
            if (av_read_frame(format_ctx_, pkt) < 0) {
                if (ring_stopping(ring_))
                    break;
                // A pending seek replaces the rewind.
                const Served served = serve_pending_seek();
                if (served == Served::kNone)
                    end_of_input();
                else if (served == Served::kRest)
                    rest();
                continue;
            }
            // The packets read while probing the streams come out whatever their discard says; a
            // second video stream's packets would reach the decoder and break its pictures. An
            // empty packet would tell the decoder that the stream ended.
            if (pkt->stream_index == video_index_ && pkt->size > 0) {
                quiet_stream_parser(ctx_->worker.video); // a seek or the end made a new one
                if (pkt->flags & AV_PKT_FLAG_KEY)
                    threads_.at_key_frame(pkt->data, pkt->size,
                                          [this](int threads) { return replace_decoder(threads); });
                decode_packet(pkt, frame);
            }
            av_packet_unref(pkt);
        }
        log_.flush();
    }

private:
    // Takes up the clip as the context holds it now: at the start, and after a reopen.
    void adopt_clip() {
        format_ctx_ = ctx_->worker.format_ctx;
        codec_ctx_ = ctx_->worker.codec_ctx;
        video_index_ = ctx_->worker.video->index;
        time_base_ = ctx_->worker.video->time_base;
        // The loop goes back to the clip's first frame, which need not be at 0: a clip cut from a
        // longer one starts later, and one may start before 0. Where the demuxer tells no start,
        // the first frame of a pass from the start tells it.
        const int64_t start = ctx_->worker.video->start_time;
        start_known_ = start != AV_NOPTS_VALUE;
        start_us_ = start_known_ ? av_rescale_q(start, time_base_, AV_TIME_BASE_Q) : 0;
    }

    // Until a seek or a stop; what is held back goes out first, since the rest may last until the
    // host stops.
    void rest() {
        log_.flush();
        ring_rest_producer(ring_);
    }

    // Takes a pending seek target with its generation and moves the demuxer to the latest
    // position at or before it.
    Served serve_pending_seek() {
        int64_t target = INT64_MIN;
        if (!ring_take_seek(ring_, &target, &generation_))
            return Served::kNone;
        drained_.set(ring_, false);
        pass_ = Pass{};
        times_.restart();
        shown_since_seek_ = false;
        // The file may have been mended or replaced since it last yielded nothing: open it
        // afresh, so that it plays whole, with its own header.
        if (fruitless_passes_ > 0) {
            // The seek opened the span (ring_span_may_change): this file's frames tell it anew.
            first_frame_known_ = false;
            times_known_ = false;
            switch (reopen_clip(ctx_)) {
            case Reopened::kFresh:
                // Its decoder is on one thread again, and may be another file's.
                adopt_clip();
                break;
            case Reopened::kOtherStream:
                // Its pictures would not be the ones the host was told of (query_info).
                log_.error(kOtherStream,
                           "The clip file now holds another video stream; it stays unplayed\n");
                return Served::kRest;
            case Reopened::kUnchanged:
                break;
            }
        }
        const int ret = avformat_seek_file(format_ctx_, -1, INT64_MIN, target, target, 0);
        if (ret < 0)
            log_.error(kSeekFailed, "Failed to Seek, amount=%I64d, error=%s\n", target,
                       AvErrorText(ret).text);
        // Also after a failed seek: the target counts as served, and reading goes on from
        // wherever the demuxer stands.
        avcodec_flush_buffers(codec_ctx_);
        return Served::kDone;
    }

    // Swaps the decoder for one on `threads` threads, before a key frame reaches it, as the
    // decoder's threads decide (decoder_threads.h).
    bool replace_decoder(int threads) {
        AVCodecContext *fresh = open_video_decoder(ctx_->video_stream, threads);
        if (!fresh)
            return false;
        fresh->log_level_offset = codec_ctx_->log_level_offset;
        avcodec_free_context(&ctx_->worker.codec_ctx);
        ctx_->worker.codec_ctx = codec_ctx_ = fresh;
        return true;
    }

    // The end of the input: what the pass taught, then back to the clip's start, pausing first
    // when the pass stored nothing or the rewind failed, and resting after several fruitless
    // passes, so that a clip that yields nothing costs neither a core nor a flood of lines.
    void end_of_input() {
        if (pass_.from_start && pass_.stored > 0)
            ring_learn_span(ring_, ClipSpan{pass_.first_us, pass_.last_us});
        learn_times();
        const bool fruitless = pass_.stored == 0;
        // A whole pass from the clip's start with no picture since the open or the last seek: a
        // later pass would find nothing that this one did not.
        const bool never_shows = fruitless && pass_.from_start && !shown_since_seek_;
        const bool rewound = rewind_to_start();
        pass_ = Pass{rewound};
        codec_ctx_->log_level_offset = kRepeatLogOffset;
        if (fruitless && fruitless_passes_ == 0)
            ring_span_may_change(ring_, true);
        fruitless_passes_ += fruitless ? 1 : 0;
        if (fruitless_passes_ >= kFruitlessPassesBeforeRest || never_shows) {
            rest();
        } else if (fruitless || !rewound) {
            pause_producer(ring_, log_, morvel::platform::monotonic_us() + pause_us_);
            pause_us_ = pause_us_ * 2 > kLongestPause_us ? kLongestPause_us : pause_us_ * 2;
        }
    }

    // After a whole pass from the clip's start: the frames' spacing, when the stated rate cannot
    // be true, and the gaps between frames that no request can be served in. Once per clip file.
    void learn_times() {
        if (times_known_ || !pass_.from_start || pass_.stored == 0) {
            times_.restart();
            return;
        }
        const int64_t counted = times_.counted_half_frame();
        const bool use_counted = count_spacing_ && plausible_half_frame(counted);
        if (use_counted)
            ring_learn_half_frame(ring_, counted);
        ring_learn_gaps(ring_, times_.gaps(use_counted ? counted : ctx_->half_frame));
        times_known_ = true;
    }

    bool rewind_to_start() {
        drained_.set(ring_, false);
        // Neither flushed nor drained: the clip's first packets follow its last ones into the same
        // decoder, so playback runs on without a gap.
        int ret = avformat_seek_file(format_ctx_, -1, INT64_MIN, start_us_, start_us_, 0);
        // No key frame at or before the start in the demuxer's index (times that run backward, or
        // a start it could not tell): the first one after it.
        if (ret < 0)
            ret = avformat_seek_file(format_ctx_, -1, INT64_MIN, start_us_, INT64_MAX, 0);
        if (ret < 0)
            log_.error(kRewindFailed, "Failed to Seek, amount=%I64d, error=%s\n", start_us_,
                       AvErrorText(ret).text);
        return ret >= 0;
    }

    // Sends one packet and hands over every picture that it yields.
    void decode_packet(const AVPacket *pkt, AVFrame *frame) {
        const bool key_frame = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        DecoderThreads::Call call = threads_.call_begins();
        int ret = avcodec_send_packet(codec_ctx_, pkt);
        threads_.call_ends(call, 0, key_frame);
        if (ret < 0) {
            codec_ctx_->log_level_offset = kRepeatLogOffset;
            log_.error(kSendFailed, "Error sending a packet for decoding %s\n",
                       AvErrorText(ret).text);
            return;
        }
        for (;;) {
            call = threads_.call_begins();
            ret = avcodec_receive_frame(codec_ctx_, frame);
            threads_.call_ends(call, ret >= 0 ? 1 : 0, key_frame);
            if (ret == AVERROR(EAGAIN)) {
                drained_.set(ring_, false);
                return;
            }
            if (ret == AVERROR_EOF) {
                drained_.set(ring_, true);
                return;
            }
            if (ret < 0) {
                codec_ctx_->log_level_offset = kRepeatLogOffset;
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
        if (!wait_for_space(ring_, log_))
            return false;
        const bool opens_clip = pass_.opens_clip();
        // The clip's first frame bounds it from below before a whole pass has shown its span; the
        // bound comes before the frame, so a request it excludes never drops that frame.
        if (opens_clip && !start_known_) {
            start_us_ = frame_us;
            start_known_ = true;
        }
        if (opens_clip && !first_frame_known_) {
            ring_learn_span(ring_, ClipSpan{frame_us, INT64_MAX});
            first_frame_known_ = true;
        }
        if (opens_clip)
            ++passes_;
        if (pass_.from_start && !times_known_) {
            times_.add(frame_us);
            // Counted from the frames so far, the window is right from the second frame on.
            const int64_t counted = times_.counted_half_frame();
            if (count_spacing_ && plausible_half_frame(counted))
                ring_learn_half_frame(ring_, counted);
        }
        if (!ring_publish(ring_, frame,
                          SlotStamp{frame_us, generation_, passes_, pass_.previous_us}))
            return false;
        pass_.add(frame_us);
        shown_since_seek_ = true;
        pause_us_ = kFirstPause_us;
        if (fruitless_passes_ > 0)
            ring_span_may_change(ring_, false);
        fruitless_passes_ = 0;
        return true;
    }

    DecoderContext *const ctx_;
    FrameRing &ring_;
    DecoderThreads &threads_; // the clip's, through every reopen
    // The clip as opened, taken up from ctx_->worker by adopt_clip.
    AVFormatContext *format_ctx_ = nullptr;
    AVCodecContext *codec_ctx_ = nullptr;
    int64_t start_us_ = 0; // the clip's first frame, where each pass from the start begins
    int video_index_ = -1;
    AVRational time_base_{0, 1};
    bool start_known_ = false;
    // The stated rate cannot be true (above 240 or below 0.1 fps): the frames' spacing is counted.
    bool count_spacing_;
    bool times_known_ = false; // a whole pass from this file's start told spacing and gaps
    // Unless a seek is pending, which the first pass serves, it starts where the demuxer stands:
    // the clip's start.
    Pass pass_{true};
    FrameTimes times_;               // of the current pass from the clip's start, until known
    uint32_t generation_ = 0;        // the seek generation of the frames decoded now
    uint32_t passes_ = 0;            // passes from the clip's start that stored a picture
    bool first_frame_known_ = false; // the span's lower bound came from this file's first frame
    DrainedState drained_;
    int64_t pause_us_ = kFirstPause_us;
    int fruitless_passes_ = 0;      // passes in a row that stored no picture, seeks or not
    bool shown_since_seek_ = false; // a picture was stored since the open or the last seek
    FoldedLog log_;
};

} // namespace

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
