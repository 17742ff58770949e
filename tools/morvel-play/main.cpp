// morvel-play: plays a looping VP8 clip through libMorvel's public interface, as a host does.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <unistd.h>

#include "clip.h"
#include "headless.h"
#include "library_log.h"
#include "options.h"
#include "stills.h"
#include "window.h"

namespace {

// The bundled sample: in the source tree when run from a build, else where install put it.
std::string default_clip() {
    if (access(MORVEL_SOURCE_SAMPLE, R_OK) == 0)
        return MORVEL_SOURCE_SAMPLE;
    return MORVEL_INSTALLED_SAMPLE;
}

bool have_display() {
    const char *x11 = std::getenv("DISPLAY");
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

int fail(const std::string &message) {
    std::fprintf(stderr, "morvel-play: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    Options opts;
    const int status = parse_options(argc, argv, opts);
    if (status != kGoOn)
        return status;
    const std::string path = opts.clip.empty() ? default_clip() : opts.clip;
    const bool stills = !opts.frames_dir.empty() || !opts.sheet_file.empty();
    Mode mode = opts.mode;
    if (mode == Mode::kAuto)
        mode = have_display() ? Mode::kWindow : Mode::kHeadless;
    const bool play = !stills || opts.mode_given;

    std::string error;
    // Before the clip opens, so that a bad folder costs no decoding.
    if (!opts.frames_dir.empty() && !prepare_output_folder(opts.frames_dir, error))
        return fail(error);

    std::optional<WindowSystem> window_system;
    if (play && mode == Mode::kWindow) {
        window_system.emplace();
        if (!window_system->error().empty())
            return fail(window_system->error());
    }

    install_library_log(opts.verbose);
    const auto timeout = std::chrono::milliseconds(std::llround(opts.timeout * 1000));
    std::unique_ptr<Clip> clip = Clip::open(path, timeout, error);
    if (!clip)
        return fail(error);

    if (!opts.frames_dir.empty() && !write_frames(*clip, opts, error))
        return fail(path + ": " + error);
    if (!opts.sheet_file.empty() && !write_sheet(*clip, opts, error))
        return fail(path + ": " + error);
    if (!play)
        return 0;
    if (!opts.frames_dir.empty() || !opts.sheet_file.empty())
        clip->seek(0);
    return mode == Mode::kWindow ? play_window(*clip, path, opts) : play_headless(*clip, path, opts);
}
