// The channel's protocol: set-up and release, the producer's wait, publish, seek hand-over and
// pause, the consumer's one question, drop and seek, and the stop request.
#include "decoder/frame_ring.h"

#include <climits>

extern "C" {
#include <libavutil/mem.h>
}

#include "platform/platform.h"
#include "platform/wide_int.h"

bool span_excludes(const ClipSpan &span, int64_t time_us, int64_t half_frame) {
    // In 128 bits an open bound stays open: INT64_MAX + H and INT64_MIN - 2H cannot wrap.
    const morvel::WideInt half = half_frame > 0 ? half_frame : 0;
    const morvel::WideInt time = time_us;
    return time > span.last_us + half || time < span.first_us - half - half;
}

bool gaps_exclude(const FrameGaps &gaps, int64_t time_us, int64_t half_frame) {
    const morvel::WideInt half = half_frame > 0 ? half_frame : 0;
    const morvel::WideInt low = morvel::WideInt(time_us) - half;
    const morvel::WideInt high = morvel::WideInt(time_us) + half + half;
    // The last gap whose earlier frame lies before the window; the gaps do not overlap, so only
    // it can span the whole window.
    int32_t lo = 0, hi = gaps.count;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (morvel::WideInt(gaps.pairs[mid].before_us) < low)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo > 0 && morvel::WideInt(gaps.pairs[lo - 1].after_us) > high;
}

namespace {
// Under mutex: the span's companions, forgotten with it. Returns the gaps' memory, to be freed
// once the mutex is let go.
FrameGap *forget_gaps(FrameRing &ring) {
    FrameGap *pairs = ring.gaps.pairs;
    ring.gaps = FrameGaps{nullptr, 0, false};
    ring.counted_half_frame = 0;
    return pairs;
}
} // namespace

bool ring_setup(FrameRing &ring) {
    ring.seek_target = INT64_MIN;
    ring.span = ClipSpan{INT64_MIN, INT64_MAX};
    ring.mutex_initialised = pthread_mutex_init(&ring.mutex, nullptr) == 0;
    if (!ring.mutex_initialised)
        return false;
    ring.cond_initialised = pthread_cond_init(&ring.cond, nullptr) == 0;
    if (!ring.cond_initialised)
        return false;
    for (AVFrame *&slot : ring.slots) {
        slot = av_frame_alloc();
        if (!slot)
            return false;
    }
    return true;
}

void ring_release(FrameRing &ring) {
    av_free(forget_gaps(ring));
    for (AVFrame *&slot : ring.slots)
        av_frame_free(&slot);
    if (ring.mutex_initialised)
        pthread_mutex_destroy(&ring.mutex);
    if (ring.cond_initialised)
        pthread_cond_destroy(&ring.cond);
    ring.mutex_initialised = false;
    ring.cond_initialised = false;
}

// --- Producer -----------------------------------------------------------------------------------

bool ring_wait_for_space(FrameRing &ring) {
    pthread_mutex_lock(&ring.mutex);
    while (ring.ready >= kRingSlots && !ring_stopping(ring))
        pthread_cond_wait(&ring.cond, &ring.mutex);
    pthread_mutex_unlock(&ring.mutex);
    return !ring_stopping(ring);
}

bool ring_wait_for_space_until(FrameRing &ring, int64_t deadline_us) {
    pthread_mutex_lock(&ring.mutex);
    while (ring.ready >= kRingSlots && !ring_stopping(ring) &&
           morvel::platform::monotonic_us() < deadline_us)
        morvel::platform::cond_wait_until(&ring.cond, &ring.mutex, deadline_us);
    const bool over = ring.ready < kRingSlots || ring_stopping(ring);
    pthread_mutex_unlock(&ring.mutex);
    return over;
}

bool ring_publish(FrameRing &ring, AVFrame *frame, const SlotStamp &stamp) {
    const int32_t index = ring.write_index;
    AVFrame *slot = ring.slots[index];
    if (!slot)
        return false;
    // With ready below 3 this slot is empty and not the consumer's; it becomes the consumer's
    // when ready is raised below, and the mutex hands the picture over with it.
    av_frame_move_ref(slot, frame);
    ring.write_index = (index + 1) % kRingSlots;

    pthread_mutex_lock(&ring.mutex);
    ring.stamps[index] = stamp;
    ++ring.ready;
    pthread_cond_signal(&ring.cond);
    pthread_mutex_unlock(&ring.mutex);
    return true;
}

bool ring_take_seek(FrameRing &ring, int64_t *target, uint32_t *generation) {
    pthread_mutex_lock(&ring.mutex);
    *target = ring.seek_target;
    *generation = ring.generation;
    ring.seek_target = INT64_MIN;
    pthread_mutex_unlock(&ring.mutex);
    return *target != INT64_MIN;
}

namespace {
// Waits in state until deadline_us (INT64_MAX: none), a stop or a seek, which ends the wait by
// marking the producer running again. Returns at once when a seek is pending. Whether the
// deadline ended it.
bool wait_for_seek(FrameRing &ring, ProducerState state, int64_t deadline_us) {
    pthread_mutex_lock(&ring.mutex);
    bool ran_out = false;
    if (ring.seek_target == INT64_MIN && !ring_stopping(ring)) {
        ring.producer = state;
        // A consumer waiting on an empty ring gives up now instead of at its next bounded wake-up.
        pthread_cond_broadcast(&ring.cond);
        while (ring.producer == state && !ring_stopping(ring) &&
               morvel::platform::monotonic_us() < deadline_us) {
            if (deadline_us == INT64_MAX)
                pthread_cond_wait(&ring.cond, &ring.mutex);
            else
                morvel::platform::cond_wait_until(&ring.cond, &ring.mutex, deadline_us);
        }
        ran_out = ring.producer == state && !ring_stopping(ring);
        ring.producer = kProducerRunning;
    }
    pthread_mutex_unlock(&ring.mutex);
    return ran_out;
}
} // namespace

bool ring_pause_producer(FrameRing &ring, int64_t deadline_us) {
    return wait_for_seek(ring, kProducerPaused, deadline_us);
}

void ring_rest_producer(FrameRing &ring) { wait_for_seek(ring, kProducerResting, INT64_MAX); }

void ring_set_producer(FrameRing &ring, ProducerState state) {
    pthread_mutex_lock(&ring.mutex);
    ring.producer = state;
    pthread_cond_broadcast(&ring.cond);
    pthread_mutex_unlock(&ring.mutex);
}

void ring_learn_span(FrameRing &ring, ClipSpan span) {
    pthread_mutex_lock(&ring.mutex);
    ring.span = span;
    pthread_cond_broadcast(&ring.cond);
    pthread_mutex_unlock(&ring.mutex);
}

void ring_learn_gaps(FrameRing &ring, FrameGaps gaps) {
    pthread_mutex_lock(&ring.mutex);
    FrameGap *old = ring.gaps.pairs;
    ring.gaps = gaps;
    pthread_cond_broadcast(&ring.cond);
    pthread_mutex_unlock(&ring.mutex);
    av_free(old);
}

void ring_learn_half_frame(FrameRing &ring, int64_t half_frame) {
    pthread_mutex_lock(&ring.mutex);
    ring.counted_half_frame = half_frame;
    pthread_mutex_unlock(&ring.mutex);
}

void ring_span_may_change(FrameRing &ring, bool may_change) {
    pthread_mutex_lock(&ring.mutex);
    ring.span_may_change = may_change;
    pthread_mutex_unlock(&ring.mutex);
}

// --- Consumer -----------------------------------------------------------------------------------

namespace {

// kFrame, kWait or kNone as ring_next_frame gives it, or kStale: the oldest frame is of an older
// generation and is to be dropped. Under mutex.
enum class Look { kFrame, kWait, kNone, kStale };

Look look(const FrameRing &ring, int64_t time_us, int64_t half_frame) {
    if (ring_stopping(ring) || ring.producer == kProducerDrained ||
        span_excludes(ring.span, time_us, half_frame) ||
        gaps_exclude(ring.gaps, time_us, half_frame))
        return Look::kNone;
    if (ring.ready > 0) {
        if (!ring.slots[ring.read_index])
            return Look::kNone;
        // Decoded before the worker took the latest seek: from the old position.
        if (ring.stamps[ring.read_index].generation != ring.generation)
            return Look::kStale;
        return Look::kFrame;
    }
    // Nothing will come without a running producer: never started, ended, pausing after a pass
    // that stored no picture, or resting after several.
    return ring.producer == kProducerRunning ? Look::kWait : Look::kNone;
}

} // namespace

RingAnswer ring_next_frame(FrameRing &ring, int64_t time_us, int64_t stated_half_frame,
                           int64_t deadline_us, RingFrame *out) {
    pthread_mutex_lock(&ring.mutex);
    // The counted half frame may come while the call waits: each look takes the current one.
    int64_t half_frame = ring.counted_half_frame > 0 ? ring.counted_half_frame : stated_half_frame;
    Look seen = look(ring, time_us, half_frame);
    for (;;) {
        if (seen == Look::kStale) {
            // The release is an FFmpeg call: not under the mutex.
            pthread_mutex_unlock(&ring.mutex);
            ring_drop_oldest(ring);
            pthread_mutex_lock(&ring.mutex);
        } else if (seen != Look::kWait || morvel::platform::monotonic_us() >= deadline_us) {
            break;
        } else {
            morvel::platform::cond_wait_until(&ring.cond, &ring.mutex, deadline_us);
        }
        half_frame = ring.counted_half_frame > 0 ? ring.counted_half_frame : stated_half_frame;
        seen = look(ring, time_us, half_frame);
    }
    if (seen == Look::kFrame)
        *out = RingFrame{ring.slots[ring.read_index], ring.stamps[ring.read_index], half_frame,
                         ring.gaps.known};
    pthread_mutex_unlock(&ring.mutex);
    switch (seen) {
    case Look::kFrame:
        return RingAnswer::kFrame;
    case Look::kWait:
        return RingAnswer::kWait;
    default:
        return RingAnswer::kNone;
    }
}

void ring_drop_oldest(FrameRing &ring) {
    av_frame_unref(ring.slots[ring.read_index]);
    ring.read_index = (ring.read_index + 1) % kRingSlots;
    pthread_mutex_lock(&ring.mutex);
    // The slot is empty before it is handed back.
    --ring.ready;
    pthread_cond_signal(&ring.cond);
    pthread_mutex_unlock(&ring.mutex);
}

void ring_seek(FrameRing &ring, int64_t target) {
    FrameGap *forgotten = nullptr;
    pthread_mutex_lock(&ring.mutex);
    // INT64_MIN is the "none pending" value: storing it cancels a target not yet taken, and no
    // generation is raised, since no thread would take it.
    ring.seek_target = target;
    if (target != INT64_MIN) {
        ++ring.generation;
        if (ring.span_may_change) {
            ring.span = ClipSpan{INT64_MIN, INT64_MAX};
            forgotten = forget_gaps(ring);
        }
        // A pausing or resting producer serves the seek now, and a consumer waits for it
        // meanwhile.
        if (ring.producer == kProducerPaused || ring.producer == kProducerResting)
            ring.producer = kProducerRunning;
        pthread_cond_broadcast(&ring.cond);
    }
    // Counted with the target stored: these are all from before it. Frames the producer stores
    // later carry their own generation.
    const int32_t present = ring.ready;
    pthread_mutex_unlock(&ring.mutex);
    av_free(forgotten);
    for (int32_t i = 0; i < present; ++i)
        ring_drop_oldest(ring);
}

bool ring_begin_conversion(FrameRing &ring) {
    pthread_mutex_lock(&ring.mutex);
    const bool begun = !ring_stopping(ring);
    if (begun) {
        ring.converting = true;
        ring.converting_thread = pthread_self();
    }
    pthread_mutex_unlock(&ring.mutex);
    return begun;
}

void ring_end_conversion(FrameRing &ring) {
    pthread_mutex_lock(&ring.mutex);
    ring.converting = false;
    pthread_cond_broadcast(&ring.cond);
    pthread_mutex_unlock(&ring.mutex);
}

// --- Either side --------------------------------------------------------------------------------

void ring_request_stop(FrameRing &ring) {
    pthread_mutex_lock(&ring.mutex);
    ring.stop_requested.store(1);
    pthread_cond_broadcast(&ring.cond);
    pthread_mutex_unlock(&ring.mutex);
}

void ring_wait_for_conversion(FrameRing &ring) {
    pthread_mutex_lock(&ring.mutex);
    while (ring.converting && !pthread_equal(ring.converting_thread, pthread_self()))
        pthread_cond_wait(&ring.cond, &ring.mutex);
    pthread_mutex_unlock(&ring.mutex);
}
