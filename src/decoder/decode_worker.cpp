// STUB until background decoding lands: null-context behaviour only.
#include "decoder/decoder_context.h"

int32_t start_decode(DecoderContext *) { return 0; }  // STUB
int32_t stop_decode(DecoderContext *) { return 0; }   // STUB
void join_worker(DecoderContext *) {}                 // STUB
