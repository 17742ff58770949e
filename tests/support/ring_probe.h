// A white-box view of a context's frame ring, for the tests linked with the static archive. It
// reads the channel's fields under the channel's mutex, as the two threads do, and changes the
// ring only through the ring's own calls; the tests that build a ring by hand (frame_window_test,
// decoder_context_test, fault_injection_test's set-up cases) also know its fields.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/decoder_context.h"
#include "test_support.h"

namespace morvel_test {

class RingProbe {
    // Reads the channel's fields under its mutex.
    template <class Read> auto locked(Read read) const {
        pthread_mutex_lock(&ctx_->ring.mutex);
        const auto value = read(ctx_->ring);
        pthread_mutex_unlock(&ctx_->ring.mutex);
        return value;
    }

public:
    explicit RingProbe(DecoderContext *ctx) : ctx_(ctx) {}

    // Filled slots.
    int ready() const {
        return locked([](const FrameRing &r) { return r.ready; });
    }
    // The frame object of slot i.
    const AVFrame *slot(int i) const { return ctx_->ring.slots[i]; }
    int read_index() const { return ctx_->ring.read_index; }
    int write_index() const { return ctx_->ring.write_index; }
    bool stop_requested() const { return ring_stopping(ctx_->ring); }
    ProducerState producer() const {
        return locked([](const FrameRing &r) { return r.producer; });
    }
    // The worker is backing off after a pass that stored no picture, or a failed rewind.
    bool producer_paused() const { return producer() == kProducerPaused; }
    // The worker rests after several passes in a row that stored no picture, until a seek.
    bool producer_resting() const { return producer() == kProducerResting; }
    // The worker's decoder reported the end of its stream.
    bool drained() const { return producer() == kProducerDrained; }
    // INT64_MIN while none is pending.
    int64_t seek_target() const {
        return locked([](const FrameRing &r) { return r.seek_target; });
    }
    uint32_t generation() const {
        return locked([](const FrameRing &r) { return r.generation; });
    }
    ClipSpan span() const {
        return locked([](const FrameRing &r) { return r.span; });
    }
    // The stamp of the oldest frame; only while ready() > 0.
    SlotStamp oldest_stamp() const {
        return locked([](const FrameRing &r) { return r.stamps[r.read_index]; });
    }
    // What the worker waits on while every slot is filled (and the host while none is).
    const void *cond() const { return &ctx_->ring.cond; }

    // The oldest frame once there is one, left in the ring; null when none comes.
    const AVFrame *wait_oldest() const {
        if (!eventually([&] { return ready() > 0; }))
            return nullptr;
        return slot(read_index());
    }
    // Drops the oldest frame as the retrieval does; only while ready() > 0.
    void drop_oldest() { ring_drop_oldest(ctx_->ring); }

    // A frame as a host that shows every frame sees it: its pts, and whether it is of the seek
    // generation the host asked for last.
    struct Taken {
        int64_t pts;
        bool current;
        bool operator==(const Taken &o) const { return pts == o.pts && current == o.current; }
    };
    // The next n frames in the order stored, each dropped once seen; fewer when no more come.
    std::vector<Taken> take_stamped(int n) {
        std::vector<Taken> taken;
        for (int i = 0; i < n; ++i) {
            const AVFrame *frame = wait_oldest();
            if (!frame)
                break;
            taken.push_back({frame->pts, oldest_stamp().generation == generation()});
            drop_oldest();
        }
        return taken;
    }
    // Their pts alone.
    std::vector<int64_t> take(int n) {
        std::vector<int64_t> times;
        for (const Taken &t : take_stamped(n))
            times.push_back(t.pts);
        return times;
    }

    // Takes slot i's frame object out of the ring, leaving the slot without one, and puts it
    // back. Only while no worker runs: before start_decode, or after stop_decode.
    AVFrame *detach_slot(int i) {
        AVFrame *frame = ctx_->ring.slots[i];
        ctx_->ring.slots[i] = nullptr;
        return frame;
    }
    void attach_slot(int i, AVFrame *frame) { ctx_->ring.slots[i] = frame; }

private:
    DecoderContext *ctx_;
};

} // namespace morvel_test
