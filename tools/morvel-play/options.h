// The player's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class Mode { kAuto, kHeadless, kWindow };

struct Options {
    std::string clip; // empty: the bundled sample
    Mode mode = Mode::kAuto;
    bool mode_given = false; // an option of the window's or of headless playing was given
    int64_t loops = 1;
    double seconds = 0; // > 0: play this long instead of whole loops
    bool realtime = true;
    int32_t width = 0, height = 0; // 0: the clip's own size
    std::string frames_dir;
    std::vector<int64_t> at_times{0}; // microseconds
    std::string sheet_file;
    int32_t sheet_count = 8;
    double quit_after = 0; // window: 0 runs until closed
    std::string screenshot_file;
    double timeout = 5; // seconds one fill may wait
    bool verbose = false;
    bool quiet = false;
    bool check = false;      // --check: tell what the clip is and whether it plays, then exit
    std::string convert_dir; // --check's conversion command writes here; empty: the current folder
};

constexpr int kGoOn = -1;

// Parses argv into opts. Returns kGoOn to go on, or the exit status to end with: 0 after --help,
// 2 after a usage error (already reported on stderr in one line). An option that does not apply
// with the others (--at without --frames, --loops with --seconds, --screenshot with --headless)
// is a usage error. The window's options choose the window, headless playing's ones headless.
int parse_options(int argc, char **argv, Options &opts);
