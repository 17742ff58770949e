// Starting the decoding thread once and joining it once.
#include "decoder/worker_thread.h"

StartOutcome worker_thread_start(WorkerThread &thread, FrameRing &ring, void *(*body)(void *),
                                 void *arg) {
    pthread_mutex_lock(&ring.mutex);
    StartOutcome outcome = StartOutcome::kStarted;
    if (ring_stopping(ring)) {
        outcome = StartOutcome::kStopped;
    } else if (thread.state != WorkerState::kNone) {
        outcome = StartOutcome::kAlreadyRunning;
    } else {
        // Running before the thread exists, so that a fill right after the start waits for it.
        // The mutex, held across the creation, keeps a concurrent stop from a half-made handle.
        ring.producer = kProducerRunning;
        if (pthread_create(&thread.handle, nullptr, body, arg) == 0) {
            thread.state = WorkerState::kRunning;
        } else {
            ring.producer = kProducerAbsent;
            outcome = StartOutcome::kCreationFailed;
        }
    }
    pthread_mutex_unlock(&ring.mutex);
    return outcome;
}

void worker_thread_stop_and_join(WorkerThread &thread, FrameRing &ring) {
    ring_request_stop(ring);
    pthread_mutex_lock(&ring.mutex);
    // Joining a thread twice, or one that was never started, is undefined.
    if (thread.state == WorkerState::kRunning) {
        thread.state = WorkerState::kJoining;
        pthread_mutex_unlock(&ring.mutex);
        pthread_join(thread.handle, nullptr);
        pthread_mutex_lock(&ring.mutex);
        thread.state = WorkerState::kJoined;
        pthread_cond_broadcast(&ring.cond);
    }
    while (thread.state == WorkerState::kJoining)
        pthread_cond_wait(&ring.cond, &ring.mutex);
    pthread_mutex_unlock(&ring.mutex);
    // A fill on another thread may still be writing the host's buffer.
    ring_wait_for_conversion(ring);
}

void worker_thread_enter_stop(WorkerThread &thread, FrameRing &ring) {
    pthread_mutex_lock(&ring.mutex);
    ++thread.stoppers;
    pthread_mutex_unlock(&ring.mutex);
}

void worker_thread_leave_stop(WorkerThread &thread, FrameRing &ring) {
    pthread_mutex_lock(&ring.mutex);
    --thread.stoppers;
    pthread_cond_broadcast(&ring.cond);
    pthread_mutex_unlock(&ring.mutex); // the caller's last touch of the context
}

void worker_thread_wait_for_stoppers(WorkerThread &thread, FrameRing &ring) {
    pthread_mutex_lock(&ring.mutex);
    while (thread.stoppers > 0)
        pthread_cond_wait(&ring.cond, &ring.mutex);
    pthread_mutex_unlock(&ring.mutex);
}
