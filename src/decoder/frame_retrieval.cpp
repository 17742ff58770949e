// STUB until frames by time land: null-context behaviour only.
#include "decoder/decoder_context.h"

int32_t fill_pixel_buffer_at_time(DecoderContext *, int64_t, uint8_t *, int32_t, int32_t, int32_t,
                                  int64_t *) { return 0; }  // STUB
int32_t seek_to_position(DecoderContext *, int64_t) { return 0; }  // STUB
