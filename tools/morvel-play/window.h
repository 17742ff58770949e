// Playing a clip in a window (SDL2).
#pragma once

#include <string>

#include "clip.h"
#include "options.h"

// SDL's video system for the life of the object. Made before the clip is opened: SDL may start
// helper processes, and a fork is safe only while the process has no other threads.
class WindowSystem {
public:
    WindowSystem();
    ~WindowSystem();
    WindowSystem(const WindowSystem &) = delete;
    WindowSystem &operator=(const WindowSystem &) = delete;
    // Empty when SDL started with a driver that shows windows; else a one-line reason.
    const std::string &error() const { return error_; }

private:
    std::string error_;
    bool started_ = false;
};

// Plays clip in a resizable window in real time until it is closed (or opts.quit_after passes),
// asking the library for pictures at the size that fits the window. Keys: space pause,
// left/right seek one second, Home seek to 0, q or Escape quit. With opts.screenshot_file, the
// window's contents are saved as PNG once the first frames are shown. Needs a WindowSystem
// without error. Returns the exit status.
int play_window(Clip &clip, const std::string &name, const Options &opts);
