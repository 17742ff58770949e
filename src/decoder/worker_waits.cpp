// The decoding thread's waits, cut where a held log line is due.
#include "decoder/worker_waits.h"

#include <climits>

#include "platform/platform.h"

void pause_producer(FrameRing &ring, FoldedLog &log, int64_t until_us) {
    for (;;) {
        const int64_t due_us = log.due_us();
        const bool ran_out = ring_pause_producer(ring, due_us < until_us ? due_us : until_us);
        log.flush_due();
        // due_us predates the flush, so it still tells which deadline cut the wait: when it was a
        // held line's, the pause resumes for the time left.
        if (!ran_out || due_us >= until_us || morvel::platform::monotonic_us() >= until_us)
            return;
    }
}

bool wait_for_space(FrameRing &ring, FoldedLog &log) {
    while (log.due_us() != INT64_MAX) {
        // The wait can also end on a stop, so its success alone doesn't mean a free slot.
        if (ring_wait_for_space_until(ring, log.due_us()))
            return !ring_stopping(ring);
        log.flush_due();
    }
    return ring_wait_for_space(ring);
}
