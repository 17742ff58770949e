// morvel-play: plays a looping VP8 clip through libMorvel's public interface, as a host does.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include "check.h"
#include "clip.h"
#include "headless.h"
#include "library_log.h"
#include "options.h"
#include "stills.h"
#include "window.h"

namespace {

// The bundled sample: where install puts it relative to the player, so that an installed player
// finds it under any prefix; a player in its build folder has a copy at the same place.
std::string default_clip() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return MORVEL_SAMPLE_FROM_BINDIR; // the open error names it
    return (exe.parent_path() / MORVEL_SAMPLE_FROM_BINDIR).lexically_normal().string();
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
    std::optional<WindowSystem> window_system;
    if (play && mode == Mode::kWindow && !opts.check) {
        window_system.emplace();
        if (!window_system->error().empty())
            return fail(window_system->error());
    }

    install_library_log(opts.verbose);
    if (opts.check)
        return check_clip(path, opts);
    const auto timeout = std::chrono::milliseconds(std::llround(opts.timeout * 1000));
    bool refused = false;
    std::unique_ptr<Clip> clip = Clip::open(path, timeout, error, &refused);
    if (!clip)
        return fail(error + (refused ? "; morvel-play --check tells more" : ""));
    if (!clip->ends_early().empty())
        std::fprintf(stderr, "morvel-play: %s: %s\n", path.c_str(), clip->ends_early().c_str());

    if (!opts.frames_dir.empty()) {
        // The times need the clip's length; they are checked before the folder is made, so that
        // a mistyped time leaves nothing behind.
        if (!check_frame_times(*clip, opts, error))
            return fail(path + ": " + error);
        if (!prepare_output_folder(opts.frames_dir, error))
            return fail(error);
        if (!write_frames(*clip, opts, error))
            return fail(path + ": " + error);
    }
    if (!opts.sheet_file.empty() && !write_sheet(*clip, opts, error))
        return fail(path + ": " + error);
    if (!play)
        return 0;
    if (!opts.frames_dir.empty() || !opts.sheet_file.empty())
        clip->seek(0);
    return mode == Mode::kWindow ? play_window(*clip, path, opts)
                                 : play_headless(*clip, path, opts);
}
