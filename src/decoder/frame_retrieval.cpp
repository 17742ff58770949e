// Frames by time: fill_pixel_buffer_at_time and seek_to_position, the consumer side of the ring.
#include "decoder/frame_retrieval.h"

#include <cstdlib>

#include "decoder/decoder_context.h"
#include "diagnostics/log_sink.h"
#include "platform/platform.h"
#include "platform/wide_int.h"

namespace {

// How long one question waits for a change before it is asked again: a signal missed by a fault
// can cost this much, never a hang.
constexpr int64_t kEmptyWait_us = 5000;

// Logs a too-narrow stride once per context: a host that repeats the call every frame would
// otherwise fill its log.
bool stride_fits(HostPart &host, int32_t dst_width, int32_t stride) {
    if (dst_width <= 0 || std::llabs(int64_t{stride}) >= int64_t{4} * dst_width)
        return true;
    if (!host.stride_reported)
        av_logf(nullptr, AV_LOG_ERROR, "Stride %d is too small for %d pixels a row\n", stride,
                dst_width);
    host.stride_reported = true;
    return false;
}

// How long the decoding thread may sit in one read (a share that does not answer, a FIFO whose
// writer stalls) before a fill that waits for it gives up: the read itself is the kernel's and
// cannot be ended, and the host's frame must not wait on it. Later fills give up at once while
// the same read goes on.
constexpr int64_t kStalledRead_us = 100'000;

bool read_stalls(DecoderContext *ctx) {
    const int64_t since = ctx->ring.reading_since_us.load();
    if (since == 0 || morvel::platform::monotonic_us() - since < kStalledRead_us)
        return false;
    if (!ctx->host.stalled_read_reported)
        av_logf(nullptr, AV_LOG_ERROR,
                "The clip file has not answered a read for %d ms; fills return 1 until it does\n",
                static_cast<int>(kStalledRead_us / 1000));
    ctx->host.stalled_read_reported = true;
    return true;
}

// Converts the chosen frame into the host's buffer. A size that cannot be served is logged once
// per context, as a too-narrow stride is.
bool converted(DecoderContext *ctx, const AVFrame *frame, uint8_t *buffer, int32_t dst_width,
               int32_t dst_height, int32_t stride) {
    const Conversion done = convert_frame(ctx->host.converter, ctx->host.scratch, frame, buffer,
                                          dst_width, dst_height, stride);
    if (done == Conversion::size_refused && !ctx->host.size_reported) {
        av_logf(nullptr, AV_LOG_ERROR, "Cannot initialize the conversion context\n");
        ctx->host.size_reported = true;
    }
    return done == Conversion::written;
}

// The consumer's own state (read_index, the slot it reads, the scaler) takes no lock, so a fill or
// seek that overlaps another on the same context returns at once and touches nothing; the host
// hears of it once per context.
class HostCall {
public:
    explicit HostCall(DecoderContext *ctx)
        : ctx_(ctx), entered_(!ctx->host.call_running.exchange(true, std::memory_order_acquire)) {
        if (!entered_ && !ctx->host.overlap_reported.exchange(true))
            av_logf(nullptr, AV_LOG_ERROR,
                    "A fill or seek overlapped another on the same clip and returned at once\n");
    }
    ~HostCall() {
        if (entered_)
            ctx_->host.call_running.store(false, std::memory_order_release);
    }
    HostCall(const HostCall &) = delete;
    HostCall &operator=(const HostCall &) = delete;
    bool entered() const { return entered_; }

private:
    DecoderContext *ctx_;
    bool entered_;
};

// Whether the frames this call dropped take in a whole pass of the clip, from its start to its
// end: every frame was then judged for this time, and none matched. A frame's pass number rises
// with the first picture of each pass from the clip's start, and no seek cuts a pass within one
// generation, so a number two above that of the first frame dropped means the pass between went
// by whole.
class WholePassWatch {
public:
    bool went_by(uint32_t pass) const { return dropped_ && pass - first_pass_ >= 2; }
    void dropped(uint32_t pass) {
        if (!dropped_)
            first_pass_ = pass;
        dropped_ = true;
    }

private:
    bool dropped_ = false;
    uint32_t first_pass_ = 0;
};

// Whether the oldest frame lies beyond the window and the frame stored just before it in the same
// pass lies before it: in a pass whose times rise, no frame lies between the two, so none can
// come for this time until the clip's gaps are known (they answer before a frame is looked at).
bool between_neighbours(const RingFrame &oldest, int64_t time_us) {
    if (oldest.gaps_known || oldest.stamp.previous_us == INT64_MIN)
        return false;
    const morvel::WideInt half = oldest.half_frame > 0 ? oldest.half_frame : 0;
    const morvel::WideInt time = time_us;
    return morvel::WideInt(oldest.stamp.time_us) > time + half + half &&
           morvel::WideInt(oldest.stamp.previous_us) < time - half;
}

} // namespace

bool frame_in_window(int64_t frame_us, int64_t time_us, int64_t half_frame) {
    // In 128 bits neither the offset nor the bounds can overflow, whatever the three values are.
    // A negative half frame (none could be worked out) leaves only the exact time.
    const morvel::WideInt offset = morvel::WideInt(frame_us) - time_us;
    const morvel::WideInt half = half_frame > 0 ? half_frame : 0;
    return offset >= -half && offset <= half + half;
}

int32_t fill_pixel_buffer_at_time(DecoderContext *ctx, int64_t time_us, uint8_t *buffer,
                                  int32_t dst_width, int32_t dst_height, int32_t stride,
                                  int64_t *out_pts) {
    if (!ctx)
        return 0;
    const HostCall call(ctx);
    if (!call.entered())
        return 1;
    if (!stride_fits(ctx->host, dst_width, stride))
        return 1;

    RingFrame oldest{};
    WholePassWatch passes;
    for (;;) {
        const int64_t deadline_us = morvel::platform::monotonic_us() + kEmptyWait_us;
        const RingAnswer answer =
            ring_next_frame(ctx->ring, time_us, ctx->half_frame, deadline_us, &oldest);
        if (answer == RingAnswer::kNone)
            return 1;
        if (answer == RingAnswer::kWait) {
            if (read_stalls(ctx))
                return 1;
            continue;
        }
        if (frame_in_window(oldest.stamp.time_us, time_us, oldest.half_frame))
            break;
        // The frame stays for the next request.
        if (passes.went_by(oldest.stamp.pass) || between_neighbours(oldest, time_us))
            return 1;
        // Too old or too new for this request: free the slot so that the worker decodes further.
        passes.dropped(oldest.stamp.pass);
        ring_drop_oldest(ctx->ring);
    }

    // The frame stays in its slot, so the next request can show it again. A stop from another
    // thread returns only once this write into the host's buffer is over: the host may free the
    // buffer right after it.
    if (!ring_begin_conversion(ctx->ring))
        return 1;
    const bool written = converted(ctx, oldest.frame, buffer, dst_width, dst_height, stride);
    if (written && out_pts)
        *out_pts = oldest.stamp.time_us;
    ring_end_conversion(ctx->ring);
    return written ? 0 : 1;
}

int32_t seek_to_position(DecoderContext *ctx, int64_t time_us) {
    if (!ctx)
        return 0;
    const HostCall call(ctx);
    if (!call.entered())
        return 0;
    ring_seek(ctx->ring, time_us);
    return 0;
}
