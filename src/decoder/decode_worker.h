// The decoding thread's body.
#pragma once

// Runs passes of seek, read, decode and hand-over on the DecoderContext at arg until a stop is
// requested; every failure is logged and passed over, and at the end of the input the clip starts
// again. Marks the producer ended as its last step.
void *decode_worker(void *arg);
