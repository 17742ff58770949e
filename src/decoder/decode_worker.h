// The decoding thread's life, as the rest of the library needs it.
#pragma once

struct DecoderContext;

// Asks a started worker to stop and returns once it has ended, whichever thread joins it; returns
// at once when none was started. Host threads.
void stop_and_join_worker(DecoderContext *ctx);
