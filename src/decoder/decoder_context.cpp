// STUB until clip opening lands: null-context behaviour only.
#include "decoder/decoder_context.h"

DecoderContext *create_context(const char16_t *, int32_t) { return nullptr; }  // STUB
int32_t query_info(DecoderContext *, ClipInfo *) { return 0; }                  // STUB
void free_context(DecoderContext **) {}                                          // STUB
