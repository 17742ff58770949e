// --check: what a clip is, whether the library plays it, and if not, why and what to do.
#pragma once

#include <string>

#include "options.h"

// Prints the clip's facts on stdout (container, codec, size, frame rate, duration, alpha,
// keyframes), then tries the clip through the library: opened, decoding started and one picture
// had. Returns 0 when it plays; else prints the reason in words and, for a video it cannot play,
// the ffmpeg command that makes a VP8 clip of it, and returns 1.
int check_clip(const std::string &path, const Options &opts);
