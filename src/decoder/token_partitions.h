// The number of token partitions of a VP8 key frame, read from its frame header: the only thing
// that tells whether libvpx can spread the stream's decoding over threads. Neither FFmpeg nor
// libvpx reports it.
#pragma once

#include <cstdint>

// 1, 2, 4 or 8 for a VP8 key frame; 0 for an inter frame or bytes that are no VP8 key frame.
int vp8_token_partitions(const uint8_t *data, int size);
