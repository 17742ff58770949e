// The three-frame ring between the decoding thread (its only producer) and the host thread (its
// only consumer), and every step of the protocol that the two follow on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

extern "C" {
#include <libavutil/frame.h>
}

constexpr int kRingSlots = 3;

// Where the producer is, as the consumer needs to know it: a consumer that waits on an empty ring
// gives up unless the producer runs.
enum ProducerState : int32_t {
    kProducerAbsent = 0, // never started, or ended
    kProducerRunning = 1,
    kProducerPaused = 2, // backing off after a pass that stored no picture or a failed rewind
    // Several passes in a row stored no picture: the producer waits, with no deadline, for a
    // kick (a seek) or a stop, so that a clip that yields nothing costs no CPU and no log line.
    kProducerResting = 3,
};

// The filled slots are the `ready` slots from read_index on, cyclically; write_index equals
// (read_index + ready) % kRingSlots whenever neither side is in the middle of a step. A filled slot
// holds a picture moved in by reference; an empty one holds a frame object without references.
struct FrameRing {
    AVFrame *slots[kRingSlots];          // allocated once by ring_setup; only references move
    bool starts_clip[kRingSlots];        // the slot's picture is the first of a pass from the
                                         // clip's start; producer writes it before publishing
    int32_t read_index;                  // consumer only: the oldest filled slot
    int32_t write_index;                 // producer only: the slot it fills next
    std::atomic<int32_t> ready;          // filled slots; changed under mutex, also read without it
    std::atomic<int32_t> stop_requested; // set once by ring_request_stop, never cleared
    std::atomic<int32_t> producer;       // a ProducerState; changed under mutex
    std::atomic<uint32_t> kicks;         // raised under mutex by ring_kick_producer
    pthread_mutex_t mutex;               // guards changes of ready, producer, kicks and the waits
    pthread_cond_t cond;                 // each change is signalled on it; stops broadcast
    bool mutex_initialised;              // set by ring_setup; tells ring_release what to destroy
    bool cond_initialised;
};

// Initialises the zero-filled ring: mutex and cond with default attributes, then slots 0, 1, 2.
// Returns false at the first step that fails; ring_release then undoes what was done.
bool ring_setup(FrameRing &ring);

// Frees the slot frames (and the pictures they still hold) and destroys what ring_setup
// initialised. Safe on a zero-filled or partly set-up ring; call it once.
void ring_release(FrameRing &ring);

// --- Producer -----------------------------------------------------------------------------------

// Waits while all slots are filled. Returns false when a stop was requested.
bool ring_wait_for_space(FrameRing &ring);

// The same wait, bounded by deadline_us (platform::monotonic_us); the caller tests again.
void ring_wait_for_space_until(FrameRing &ring, int64_t deadline_us);

// Moves the picture in frame into the slot at write_index and hands the slot to the consumer.
// Only after ring_wait_for_space returned true. Returns false, leaving the picture in frame, when
// the slot has no frame object.
bool ring_publish(FrameRing &ring, AVFrame *frame, bool starts_clip);

// Pauses the producer until deadline_us (platform::monotonic_us), a stop, or a kick. Returns at
// once when the ring was kicked since kicks read seen_kicks. The consumer sees kProducerPaused
// meanwhile.
void ring_pause_producer(FrameRing &ring, int64_t deadline_us, uint32_t seen_kicks);

// The same wait without a deadline: only a kick or a stop ends it. The consumer sees
// kProducerResting meanwhile.
void ring_rest_producer(FrameRing &ring, uint32_t seen_kicks);

// Marks the producer as running (before its thread starts) or ended (as its last step), and
// wakes a consumer that waits.
void ring_set_producer(FrameRing &ring, ProducerState state);

// --- Consumer -----------------------------------------------------------------------------------

// Releases the picture at read_index, advances read_index, then hands the slot back to the
// producer. Only while ready > 0.
void ring_drop_oldest(FrameRing &ring);

// Waits until the ring holds a frame, a stop is requested, or the producer stops running.
void ring_wait_for_frame(FrameRing &ring);

// The same wait, bounded by deadline_us (platform::monotonic_us).
void ring_wait_for_frame_until(FrameRing &ring, int64_t deadline_us);

// Wakes a paused or resting producer, for work that the consumer has just handed it (a seek);
// it counts as running again from here on.
void ring_kick_producer(FrameRing &ring);

// --- Either side --------------------------------------------------------------------------------

// Sets the stop flag and wakes every waiter: the producer and the consumer may both be waiting.
void ring_request_stop(FrameRing &ring);

// Whether ring_request_stop has run.
inline bool ring_stopping(const FrameRing &ring) { return ring.stop_requested.load() != 0; }
