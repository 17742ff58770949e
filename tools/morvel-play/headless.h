// Playing a clip without a window, with a summary of how it went.
#pragma once

#include <string>

#include "clip.h"
#include "options.h"

// Plays opts.loops passes (or opts.seconds) of clip at opts' size, in real time or as fast as
// frames come, then prints the summary to stdout. Returns the exit status; on failure the
// reason is printed on stderr in one line.
int play_headless(Clip &clip, const std::string &name, const Options &opts);
