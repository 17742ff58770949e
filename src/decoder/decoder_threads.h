// EXPERIMENT: decoder thread policy switch.
#pragma once
extern "C" {
#include <libavcodec/avcodec.h>
}
// The "threads" option value for a decoder about to be opened.
int decoder_threads_acquire();
// Gives back what acquire granted to this (opened) decoder.
void decoder_threads_release(const AVCodecContext *codec_ctx);
