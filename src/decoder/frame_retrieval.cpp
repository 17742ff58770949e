// Frames by time: fill_pixel_buffer_at_time and seek_to_position, the consumer side of the ring.
#include "decoder/decoder_context.h"

#include <climits>

#include "platform/platform.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace {

// The empty-ring step: a wait of at most 5 ms for a frame, then whether the call should give up.
bool wait_while_empty(DecoderContext *ctx) {
    FrameRing &ring = ctx->ring;
    pthread_mutex_lock(&ring.mutex);
    // Wakes on the worker's signal instead of sleeping blind; a stop or the end of the stream
    // still ends the wait within 5 ms.
    if (ring.ready.load(std::memory_order_acquire) <= 0 && !ring.stop_requested.load())
        morvel::platform::cond_wait_ms(&ring.cond, &ring.mutex, 5);
    pthread_mutex_unlock(&ring.mutex);
    return ctx->drained.load() || ring.stop_requested.load();
}

// The locked test: waits on cond while the ring is empty, until a frame arrives or a stop is
// requested (stop_decode signals under the mutex after storing the flag).
void wait_for_frame(FrameRing &ring) {
    pthread_mutex_lock(&ring.mutex);
    while (ring.ready.load(std::memory_order_acquire) <= 0 && !ring.stop_requested.load())
        pthread_cond_wait(&ring.cond, &ring.mutex);
    pthread_mutex_unlock(&ring.mutex);
}

} // namespace

bool frame_in_window(int64_t frame_us, int64_t time_us, int64_t half_frame) {
    // In 128 bits neither the offset nor the bounds can overflow, whatever the three values are.
    // A negative half frame (none could be worked out) leaves only the exact time.
    const __int128 offset = static_cast<__int128>(frame_us) - time_us;
    const __int128 half = half_frame > 0 ? half_frame : 0;
    return offset >= -half && offset <= 2 * half;
}

void drop_oldest_frame(FrameRing &ring) {
    av_frame_unref(ring.slots[ring.read_index]);
    ring.read_index = (ring.read_index + 1) % kRingSlots;
    pthread_mutex_lock(&ring.mutex);
    // Release pairs with the worker's reads of ready: the slot is empty before it is handed back.
    ring.ready.fetch_sub(1, std::memory_order_release);
    pthread_cond_signal(&ring.cond);
    pthread_mutex_unlock(&ring.mutex);
}

int32_t fill_pixel_buffer_at_time(DecoderContext *ctx, int64_t time_us, uint8_t *buffer,
                                  int32_t dst_width, int32_t dst_height, int32_t stride,
                                  int64_t *out_pts) {
    if (!ctx)
        return 0;
    if (ctx->drained.load())
        return 1;

    FrameRing &ring = ctx->ring;
    const AVFrame *frame = nullptr;
    int64_t frame_us = 0;
    for (;;) {
        // Acquire pairs with the worker's release increment: a counted slot holds a whole picture.
        if (ring.ready.load(std::memory_order_acquire) <= 0) {
            if (wait_while_empty(ctx))
                return 1;
            continue;
        }
        wait_for_frame(ring);
        if (ring.stop_requested.load())
            return 1;

        // With ready above 0 the slot at read_index is the host's; the worker fills another one.
        frame = ring.slots[ring.read_index];
        if (!frame)
            return 1;
        frame_us = av_rescale_q(frame->pts, ctx->video_stream->time_base, AV_TIME_BASE_Q);
        if (frame_in_window(frame_us, time_us, ctx->half_frame))
            break;
        // Too old or too new for this request: free the slot so that the worker decodes further.
        drop_oldest_frame(ring);
        if (ctx->drained.load())
            return 1;
    }

    // The frame stays in its slot, so the next request can show it again.
    if (convert_frame(ctx, frame, buffer, dst_width, dst_height, stride) != 0)
        return 1;
    if (out_pts)
        *out_pts = frame_us;
    return 0;
}

int32_t seek_to_position(DecoderContext *ctx, int64_t time_us) {
    if (!ctx)
        return 0;
    // Counted before the target is stored, these frames are all from the old position; frames
    // the worker stores later may be the very ones sought, and are left to the next request.
    const int32_t stale = ctx->ring.ready.load(std::memory_order_acquire);
    ctx->seek_target.store(time_us);
    for (int32_t i = 0; i < stale; ++i)
        drop_oldest_frame(ctx->ring);
    return 0;
}
