// Frames by time: fill_pixel_buffer_at_time and seek_to_position, the consumer side of the ring.
#include "decoder/frame_retrieval.h"

#include <climits>
#include <cstdlib>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "decoder/decoder_context.h"
#include "diagnostics/log_sink.h"
#include "platform/platform.h"

namespace {

// How long an empty ring is waited on before the give-up conditions are looked at again.
constexpr int64_t kEmptyWait_us = 5000;

// Whether the clip's frames, as far as a whole pass showed them, can never match time_us.
bool never_served(const DecoderContext *ctx, int64_t time_us) {
    return ctx->clip_span_known.load() &&
           time_outside_clip(time_us, ctx->clip_first_us.load(), ctx->clip_last_us.load(),
                             ctx->half_frame);
}

// Logs a too-narrow stride once per context: a host that repeats the call every frame would
// otherwise fill its log.
bool stride_fits(DecoderContext *ctx, int32_t dst_width, int32_t stride) {
    if (dst_width <= 0 || std::llabs(int64_t{stride}) >= int64_t{4} * dst_width)
        return true;
    if (!ctx->stride_reported)
        av_logf(nullptr, AV_LOG_ERROR, "Stride %d is too small for %d pixels a row\n", stride,
                dst_width);
    ctx->stride_reported = true;
    return false;
}

// Converts the chosen frame into the host's buffer. A size that cannot be served is logged once
// per context, as a too-narrow stride is.
bool converted(DecoderContext *ctx, const AVFrame *frame, uint8_t *buffer, int32_t dst_width,
               int32_t dst_height, int32_t stride) {
    const Conversion done =
        convert_frame(&ctx->scaler, ctx->scratch, frame, buffer, dst_width, dst_height, stride);
    if (done == Conversion::size_refused && !ctx->size_reported) {
        av_logf(nullptr, AV_LOG_ERROR, "Cannot initialize the conversion context\n");
        ctx->size_reported = true;
    }
    return done == Conversion::written;
}

// The ring's consumer side takes no lock, so a fill or seek that overlaps another on the same
// context returns at once and touches nothing; the host hears of it once per context.
class HostCall {
public:
    explicit HostCall(DecoderContext *ctx)
        : ctx_(ctx), entered_(!ctx->host_call_running.exchange(true, std::memory_order_acquire)) {
        if (!entered_ && !ctx->overlap_reported.exchange(true))
            av_logf(nullptr, AV_LOG_ERROR,
                    "A fill or seek overlapped another on the same clip and returned at once\n");
    }
    ~HostCall() {
        if (entered_)
            ctx_->host_call_running.store(false, std::memory_order_release);
    }
    HostCall(const HostCall &) = delete;
    HostCall &operator=(const HostCall &) = delete;
    bool entered() const { return entered_; }

private:
    DecoderContext *ctx_;
    bool entered_;
};

} // namespace

bool frame_in_window(int64_t frame_us, int64_t time_us, int64_t half_frame) {
    // In 128 bits neither the offset nor the bounds can overflow, whatever the three values are.
    // A negative half frame (none could be worked out) leaves only the exact time.
    const __int128 offset = static_cast<__int128>(frame_us) - time_us;
    const __int128 half = half_frame > 0 ? half_frame : 0;
    return offset >= -half && offset <= 2 * half;
}

bool time_outside_clip(int64_t time_us, int64_t first_us, int64_t last_us, int64_t half_frame) {
    const __int128 half = half_frame > 0 ? half_frame : 0;
    return static_cast<__int128>(time_us) > last_us + half ||
           static_cast<__int128>(time_us) < first_us - 2 * half;
}

int32_t fill_pixel_buffer_at_time(DecoderContext *ctx, int64_t time_us, uint8_t *buffer,
                                  int32_t dst_width, int32_t dst_height, int32_t stride,
                                  int64_t *out_pts) {
    if (!ctx)
        return 0;
    const HostCall call(ctx);
    if (!call.entered())
        return 1;
    if (ctx->drained.load())
        return 1;
    if (!stride_fits(ctx, dst_width, stride))
        return 1;

    FrameRing &ring = ctx->ring;
    const AVFrame *frame = nullptr;
    int64_t frame_us = 0;
    // Whether this call dropped the first frame of a pass from the clip's start, and how many
    // whole passes the worker had finished then: once that pass is finished too, every frame of
    // the clip has been judged for this time.
    bool passed_clip_start = false;
    uint32_t passes_then = 0;
    for (;;) {
        // A time that no frame can match returns at once, and leaves the ring as it is for the
        // requests that follow.
        if (never_served(ctx, time_us))
            return 1;
        // Acquire pairs with the worker's release increment: a counted slot holds a whole picture.
        if (ring.ready.load(std::memory_order_acquire) <= 0) {
            // Nothing will come without a running worker: never started, ended, or pausing or
            // resting after passes that stored no picture.
            if (ring_stopping(ring) || ring.producer.load() != kProducerRunning)
                return 1;
            ring_wait_for_frame_until(ring, morvel::platform::monotonic_us() + kEmptyWait_us);
            if (ctx->drained.load() || ring_stopping(ring))
                return 1;
            continue;
        }
        ring_wait_for_frame(ring);
        if (ring_stopping(ring))
            return 1;

        // With ready above 0 the slot at read_index is the host's; the worker fills another one.
        frame = ring.slots[ring.read_index];
        if (!frame)
            return 1;
        frame_us = av_rescale_q(frame->pts, ctx->video_stream->time_base, AV_TIME_BASE_Q);
        if (frame_in_window(frame_us, time_us, ctx->half_frame))
            break;
        if (ring.starts_clip[ring.read_index]) {
            // The clip's first frame is too new: no earlier one will come. Or a whole loop of
            // the clip went by without a frame for this time (a gap in a damaged clip).
            const uint32_t passes = ctx->whole_passes.load();
            if (time_outside_clip(time_us, frame_us, INT64_MAX, ctx->half_frame) ||
                (passed_clip_start && passes != passes_then))
                return 1;
            passed_clip_start = true;
            passes_then = passes;
        }
        // Too old or too new for this request: free the slot so that the worker decodes further.
        ring_drop_oldest(ring);
        if (ctx->drained.load())
            return 1;
    }

    // The frame stays in its slot, so the next request can show it again.
    if (!converted(ctx, frame, buffer, dst_width, dst_height, stride))
        return 1;
    if (out_pts)
        *out_pts = frame_us;
    return 0;
}

int32_t seek_to_position(DecoderContext *ctx, int64_t time_us) {
    if (!ctx)
        return 0;
    const HostCall call(ctx);
    if (!call.entered())
        return 0;
    // Counted before the target is stored, these frames are all from the old position; frames
    // the worker stores later may be the very ones sought, and are left to the next request.
    const int32_t stale = ctx->ring.ready.load(std::memory_order_acquire);
    ctx->seek_target.store(time_us);
    for (int32_t i = 0; i < stale; ++i)
        ring_drop_oldest(ctx->ring);
    // A worker pausing after a fruitless pass serves the seek now.
    ring_kick_producer(ctx->ring);
    return 0;
}
