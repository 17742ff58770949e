// The frame ring's protocol: set-up and release, the producer's wait and publish, the consumer's
// drop and waits, and the stop request.
#include "decoder/frame_ring.h"

#include <climits>

#include "platform/platform.h"

bool ring_setup(FrameRing &ring) {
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
    for (AVFrame *&slot : ring.slots)
        av_frame_free(&slot);
    if (ring.mutex_initialised)
        pthread_mutex_destroy(&ring.mutex);
    if (ring.cond_initialised)
        pthread_cond_destroy(&ring.cond);
    ring.mutex_initialised = false;
    ring.cond_initialised = false;
}

bool ring_wait_for_space(FrameRing &ring) {
    pthread_mutex_lock(&ring.mutex);
    // ring_request_stop stores the flag before it broadcasts under this mutex: no missed wake-up.
    while (ring.ready.load(std::memory_order_relaxed) >= kRingSlots && !ring_stopping(ring))
        pthread_cond_wait(&ring.cond, &ring.mutex);
    pthread_mutex_unlock(&ring.mutex);
    return !ring_stopping(ring);
}

void ring_wait_for_space_until(FrameRing &ring, int64_t deadline_us) {
    pthread_mutex_lock(&ring.mutex);
    while (ring.ready.load(std::memory_order_relaxed) >= kRingSlots && !ring_stopping(ring) &&
           morvel::platform::monotonic_us() < deadline_us)
        morvel::platform::cond_wait_until(&ring.cond, &ring.mutex, deadline_us);
    pthread_mutex_unlock(&ring.mutex);
}

bool ring_publish(FrameRing &ring, AVFrame *frame, bool starts_clip) {
    AVFrame *slot = ring.slots[ring.write_index];
    if (!slot)
        return false;
    // With ready below 3 this slot is empty and not the consumer's; it becomes the consumer's only
    // when ready is raised below.
    av_frame_move_ref(slot, frame);
    ring.starts_clip[ring.write_index] = starts_clip;
    ring.write_index = (ring.write_index + 1) % kRingSlots;

    pthread_mutex_lock(&ring.mutex);
    // Release pairs with the consumer's acquire load of ready: the picture is complete once
    // counted.
    ring.ready.fetch_add(1, std::memory_order_release);
    pthread_cond_signal(&ring.cond);
    pthread_mutex_unlock(&ring.mutex);
    return true;
}

namespace {
// Waits in state until deadline_us (INT64_MAX: none), a stop, or a kick since seen_kicks.
void wait_for_kick(FrameRing &ring, ProducerState state, int64_t deadline_us, uint32_t seen_kicks) {
    pthread_mutex_lock(&ring.mutex);
    if (ring.kicks.load() == seen_kicks && !ring_stopping(ring)) {
        ring.producer.store(state);
        // A consumer waiting on an empty ring gives up now instead of at its next bounded wake-up.
        pthread_cond_broadcast(&ring.cond);
        while (ring.kicks.load() == seen_kicks && !ring_stopping(ring) &&
               morvel::platform::monotonic_us() < deadline_us) {
            if (deadline_us == INT64_MAX)
                pthread_cond_wait(&ring.cond, &ring.mutex);
            else
                morvel::platform::cond_wait_until(&ring.cond, &ring.mutex, deadline_us);
        }
        ring.producer.store(kProducerRunning);
    }
    pthread_mutex_unlock(&ring.mutex);
}
} // namespace

void ring_pause_producer(FrameRing &ring, int64_t deadline_us, uint32_t seen_kicks) {
    wait_for_kick(ring, kProducerPaused, deadline_us, seen_kicks);
}

void ring_rest_producer(FrameRing &ring, uint32_t seen_kicks) {
    wait_for_kick(ring, kProducerResting, INT64_MAX, seen_kicks);
}

void ring_set_producer(FrameRing &ring, ProducerState state) {
    pthread_mutex_lock(&ring.mutex);
    ring.producer.store(state);
    pthread_cond_broadcast(&ring.cond);
    pthread_mutex_unlock(&ring.mutex);
}

void ring_drop_oldest(FrameRing &ring) {
    av_frame_unref(ring.slots[ring.read_index]);
    ring.read_index = (ring.read_index + 1) % kRingSlots;
    pthread_mutex_lock(&ring.mutex);
    // Release pairs with the producer's reads of ready: the slot is empty before it is handed back.
    ring.ready.fetch_sub(1, std::memory_order_release);
    pthread_cond_signal(&ring.cond);
    pthread_mutex_unlock(&ring.mutex);
}

namespace {
bool frame_may_come(const FrameRing &ring) {
    return ring.ready.load(std::memory_order_acquire) <= 0 && !ring_stopping(ring) &&
           ring.producer.load() == kProducerRunning;
}
} // namespace

void ring_wait_for_frame(FrameRing &ring) {
    pthread_mutex_lock(&ring.mutex);
    while (frame_may_come(ring))
        pthread_cond_wait(&ring.cond, &ring.mutex);
    pthread_mutex_unlock(&ring.mutex);
}

void ring_wait_for_frame_until(FrameRing &ring, int64_t deadline_us) {
    pthread_mutex_lock(&ring.mutex);
    while (frame_may_come(ring) && morvel::platform::monotonic_us() < deadline_us)
        morvel::platform::cond_wait_until(&ring.cond, &ring.mutex, deadline_us);
    pthread_mutex_unlock(&ring.mutex);
}

void ring_kick_producer(FrameRing &ring) {
    pthread_mutex_lock(&ring.mutex);
    ring.kicks.fetch_add(1);
    const int32_t state = ring.producer.load();
    if (state == kProducerPaused || state == kProducerResting)
        ring.producer.store(kProducerRunning);
    pthread_cond_broadcast(&ring.cond);
    pthread_mutex_unlock(&ring.mutex);
}

void ring_request_stop(FrameRing &ring) {
    ring.stop_requested.store(1);
    pthread_mutex_lock(&ring.mutex);
    pthread_cond_broadcast(&ring.cond);
    pthread_mutex_unlock(&ring.mutex);
}
