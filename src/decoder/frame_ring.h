// The channel between the decoding thread (the ring's only producer) and the host thread (its
// only consumer): the three-frame ring with its stamped slots and every other fact the two share,
// all under one mutex, and every step of the protocol that the two follow on it.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <pthread.h>

extern "C" {
#include <libavutil/frame.h>
}

constexpr int kRingSlots = 3;

// Where the producer is, as the consumer needs to know it: an empty ring is waited on only while
// the producer runs, and nothing is served while its decoder is drained.
enum ProducerState : int32_t {
    kProducerAbsent = 0, // never started, or ended
    kProducerRunning = 1,
    kProducerPaused = 2,  // backing off after a pass that stored no picture or a failed rewind
    kProducerDrained = 3, // runs, but its decoder reported the end of its stream
    // Several passes in a row stored no picture: the producer waits, with no deadline, for a
    // seek or a stop, so that a clip that yields nothing costs no CPU and no log line.
    kProducerResting = 4,
};

// What the producer publishes beside each picture.
struct SlotStamp {
    int64_t time_us;     // the frame's time on the stream's time line
    uint32_t generation; // the seek generation it was decoded under
    uint32_t pass;       // how many passes from the clip's start had stored a picture by then
    // The frame stored just before it in the same pass, INT64_MIN for a pass's first: no frame
    // of an ordered pass lies between the two.
    int64_t previous_us = INT64_MIN;
};

// The earliest and latest frame times the clip can show, as far as the producer has seen them.
// An unknown bound is open: INT64_MIN and INT64_MAX.
struct ClipSpan {
    int64_t first_us;
    int64_t last_us;
};

// Whether no frame of the span can be shown for time_us: the request lies more than H after the
// last or more than 2H before the first (H = half_frame; a negative H counts as 0).
bool span_excludes(const ClipSpan &span, int64_t time_us, int64_t half_frame);

// The clip's gaps: pairs of neighbouring frame times (in time order) more than 3H apart, between
// which a request's window holds no frame, as a whole pass from the clip's start showed them.
// Owned by the ring (av_malloc); empty until a pass told them.
struct FrameGap {
    int64_t before_us; // the earlier frame of the pair, before the gap
    int64_t after_us;  // the later one, after it
};
struct FrameGaps {
    FrameGap *pairs; // count of them, in time order
    int32_t count;
    bool known; // a whole pass told them; with count 0, the clip has none
};

// Whether time_us falls in a gap: no frame of the gaps' pass lies within [time_us - H,
// time_us + 2H].
bool gaps_exclude(const FrameGaps &gaps, int64_t time_us, int64_t half_frame);

// The filled slots are the `ready` slots from read_index on, cyclically; write_index equals
// (read_index + ready) % kRingSlots whenever neither side is in the middle of a step. A filled
// slot belongs to the consumer, the empty one at write_index to the producer; a filled slot holds
// a picture moved in by reference, an empty one a frame object without references.
struct FrameRing {
    AVFrame *slots[kRingSlots]; // allocated once by ring_setup; only references move
    int32_t read_index;         // consumer only: the oldest filled slot
    int32_t write_index;        // producer only: the slot it fills next
    // --- guarded by mutex; every change a side may wait for is signalled on cond ---
    SlotStamp stamps[kRingSlots]; // written with the publish, read with the answer
    int32_t ready;                // filled slots
    ProducerState producer;
    ClipSpan span;        // what the producer's passes from the clip's start showed
    bool span_may_change; // the producer would open the clip afresh on a seek: a seek opens span
    FrameGaps gaps;       // forgotten with the span
    // Half a frame period as the frames' own spacing tells it, for a clip whose stated rate
    // cannot be true; 0 while the stated one holds. Forgotten with the span.
    int64_t counted_half_frame;
    int64_t seek_target; // INT64_MIN: none pending; the consumer stores, the producer takes it
    uint32_t generation; // raised with each stored target, taken with it
    std::atomic<int32_t> stop_requested; // set once under mutex, never cleared; also read
                                         // without it (the producer's loop, the input's reads)
    // When the producer's read in progress began (platform::monotonic_us), or 0: set by the clip
    // input, read by the consumer without the mutex, which gives up on a read that hangs.
    std::atomic<int64_t> reading_since_us;
    bool converting;             // a fill writes the host's buffer; begun only before the stop
    pthread_t converting_thread; // the thread of that fill, while converting
    // --- the lock itself ---
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool mutex_initialised; // set by ring_setup; tells ring_release what to destroy
    bool cond_initialised;
};

// Initialises the zero-filled ring: mutex and cond with default attributes, then slots 0, 1, 2;
// no seek pending, the span open. Returns false at the first step that fails; ring_release then
// undoes what was done.
bool ring_setup(FrameRing &ring);

// Frees the slot frames (and the pictures they still hold) and destroys what ring_setup
// initialised. Safe on a zero-filled or partly set-up ring; call it once.
void ring_release(FrameRing &ring);

// --- Producer -----------------------------------------------------------------------------------

// Waits while all slots are filled. Returns false when a stop was requested.
bool ring_wait_for_space(FrameRing &ring);

// The same wait, bounded by deadline_us (platform::monotonic_us). Returns true once there is
// space or a stop was requested, false when the deadline came first.
bool ring_wait_for_space_until(FrameRing &ring, int64_t deadline_us);

// Moves the picture in frame into the slot at write_index with its stamp and hands the slot to
// the consumer. Only after ring_wait_for_space returned true. Returns false, leaving the picture
// in frame, when the slot has no frame object.
bool ring_publish(FrameRing &ring, AVFrame *frame, const SlotStamp &stamp);

// Takes a pending seek target and the generation that came with it, in one step. Returns false
// when none is pending; *generation is the current one either way.
bool ring_take_seek(FrameRing &ring, int64_t *target, uint32_t *generation);

// Pauses the producer until deadline_us (platform::monotonic_us), a stop or a seek. Returns at
// once when a seek is pending. The consumer sees kProducerPaused meanwhile. Returns true when the
// pause ran to its deadline, false when a seek or a stop cut it short or it never began.
bool ring_pause_producer(FrameRing &ring, int64_t deadline_us);

// The same wait without a deadline: only a seek or a stop ends it. The consumer sees
// kProducerResting meanwhile.
void ring_rest_producer(FrameRing &ring);

// Marks the producer as running (before its thread starts, or when its decoder takes input
// again), drained, or ended (as its last step), and wakes a consumer that waits.
void ring_set_producer(FrameRing &ring, ProducerState state);

// What a pass showed of the clip's span; kept until a later call tells more.
void ring_learn_span(FrameRing &ring, ClipSpan span);

// The gaps a whole pass from the clip's start showed; the ring takes over pairs.
void ring_learn_gaps(FrameRing &ring, FrameGaps gaps);

// Half a frame period counted from the frames, in place of the stated one (0: the stated one).
void ring_learn_half_frame(FrameRing &ring, int64_t half_frame);

// Whether the producer would open the clip afresh when it serves the next seek (after a pass that
// stored nothing), whose file may be another clip: ring_seek then opens the span, so that no
// request waits on, or is refused by, the old file's span meanwhile.
void ring_span_may_change(FrameRing &ring, bool may_change);

// --- Consumer -----------------------------------------------------------------------------------

enum class RingAnswer {
    kFrame, // the oldest frame of the current generation, left in its slot
    kWait,  // none yet, but one can come: ask again
    kNone,  // none can come for this time: stopped, drained, outside the clip's span, no
            // producer running with the ring empty, or a slot without a frame object
};

struct RingFrame {
    const AVFrame *frame; // the slot at read_index: the consumer's until it drops it
    SlotStamp stamp;
    int64_t half_frame; // the H the answer was given for
    bool gaps_known;    // the clip's gaps were known: a kFrame answer means a frame can come
};

// The consumer's one question: is there a frame for time_us? H is the counted half frame when
// the ring has one, else half_frame. Frames of an older seek generation are dropped on the way.
// While the answer would be kWait, waits for a change until deadline_us. With kFrame, *out holds
// the frame.
RingAnswer ring_next_frame(FrameRing &ring, int64_t time_us, int64_t half_frame,
                           int64_t deadline_us, RingFrame *out);

// Releases the picture at read_index, advances read_index, then hands the slot back to the
// producer. Only while a frame is there (after kFrame).
void ring_drop_oldest(FrameRing &ring);

// Stores target for the producer under a new generation and drops the frames present; a paused
// or resting producer counts as running again from here on, and the span is opened when it may
// change (ring_span_may_change). INT64_MIN cancels a target not yet
// taken, raises no generation and wakes nobody; the frames present are dropped all the same.
void ring_seek(FrameRing &ring, int64_t target);

// Brackets a fill's writes to the host's buffer (the picture and *out_pts): begins only while no
// stop was requested, and a stop waits until it ends (ring_wait_for_conversion). False, writing
// nothing, once the stop came.
bool ring_begin_conversion(FrameRing &ring);
void ring_end_conversion(FrameRing &ring);

// --- Either side --------------------------------------------------------------------------------

// Sets the stop flag and wakes every waiter: the producer and the consumer may both be waiting.
void ring_request_stop(FrameRing &ring);

// After ring_request_stop: waits until no fill writes the host's buffer any more. A fill that
// began converting before the stop completes first. Returns at once on the converting thread
// itself (a host's log callback that stops the clip during the conversion).
void ring_wait_for_conversion(FrameRing &ring);

// Whether ring_request_stop has run.
inline bool ring_stopping(const FrameRing &ring) { return ring.stop_requested.load() != 0; }
