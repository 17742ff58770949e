// A white-box view of a context's frame ring, for the tests linked with the static archive. The
// one place in the tests that knows the ring's fields and functions, so that they follow the
// ring when it changes.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/decoder_context.h"
#include "test_support.h"

namespace morvel_test {

class RingProbe {
public:
    explicit RingProbe(DecoderContext *ctx) : ctx_(ctx) {}

    // Filled slots, read as the host thread reads them.
    int ready() const { return ctx_->ring.ready.load(); }
    // The frame object of slot i.
    const AVFrame *slot(int i) const { return ctx_->ring.slots[i]; }
    int read_index() const { return ctx_->ring.read_index; }
    int write_index() const { return ctx_->ring.write_index; }
    bool stop_requested() const { return ring_stopping(ctx_->ring); }
    // The worker is backing off after a pass that stored no picture, or a failed rewind.
    bool producer_paused() const { return ctx_->ring.producer.load() == kProducerPaused; }
    // The worker rests after several passes in a row that stored no picture, until a seek.
    bool producer_resting() const { return ctx_->ring.producer.load() == kProducerResting; }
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
    // Times of the next n frames in the order stored, each dropped once seen, as a host that
    // shows every frame would see them; fewer when no more come.
    std::vector<int64_t> take(int n) {
        std::vector<int64_t> times;
        for (int i = 0; i < n; ++i) {
            const AVFrame *frame = wait_oldest();
            if (!frame)
                break;
            times.push_back(frame->pts);
            drop_oldest();
        }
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
