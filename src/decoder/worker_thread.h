// The decoding thread's handle and life: started at most once, joined exactly once, however many
// threads ask for the stop at the same time.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "decoder/frame_ring.h"

enum class WorkerState : int32_t {
    kNone,    // never started
    kRunning, // started, not yet joined
    kJoining, // one stopper joins it; the others wait
    kJoined,
};

// Every field is guarded by the ring's mutex, on whose cond the stoppers wait for each other.
struct WorkerThread {
    pthread_t handle; // valid while state is kRunning or kJoining
    WorkerState state;
    int32_t stoppers; // stop_decode calls still using the context
};

enum class StartOutcome { kStarted, kStopped, kAlreadyRunning, kCreationFailed };

// Starts body(arg) as the ring's producer, unless a stop was requested or a thread runs already.
// The producer counts as running from before the thread exists.
StartOutcome worker_thread_start(WorkerThread &thread, FrameRing &ring, void *(*body)(void *),
                                 void *arg);

// Requests the stop and returns once the thread has ended (one caller joins it, the others wait
// for that join) and no fill writes the host's buffer any more. Returns at once when no thread
// was started and no fill converts.
void worker_thread_stop_and_join(WorkerThread &thread, FrameRing &ring);

// Brackets a stop_decode call, so that free_context can wait until no such call uses the context.
void worker_thread_enter_stop(WorkerThread &thread, FrameRing &ring);
void worker_thread_leave_stop(WorkerThread &thread, FrameRing &ring);
void worker_thread_wait_for_stoppers(WorkerThread &thread, FrameRing &ring);
