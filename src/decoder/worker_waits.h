// The decoding thread's waits on the channel, cut into pieces that end when a line its folded log
// holds back is due, so that the line goes out about a second after its kind's last one whatever
// the thread waits for.
#pragma once

#include <cstdint>

#include "decoder/frame_ring.h"
#include "diagnostics/folded_log.h"

// ring_pause_producer until until_us (platform::monotonic_us), a seek or a stop.
void pause_producer(FrameRing &ring, FoldedLog &log, int64_t until_us);

// ring_wait_for_space: whether a slot is free; false when a stop was requested.
bool wait_for_space(FrameRing &ring, FoldedLog &log);
