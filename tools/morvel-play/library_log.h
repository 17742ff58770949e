// Receives the library's log lines the way a host does: through FFmpeg's av_log callback.
#pragma once

#include <string>

// Installs the callback. The library's own lines are kept, the last one readable with
// last_library_line(); FFmpeg's lines are dropped. With echo, every line at information level
// or above also goes to stderr, marked "libMorvel: " or "ffmpeg: ".
void install_library_log(bool echo);

// The most recent library line, without its line feed; empty when there was none.
std::string last_library_line();
