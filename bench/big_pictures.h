// Big pictures on a 60 Hz host: what a fill costs the host's thread and the process, against a
// plain one-thread sws_scale of the same frames, and whether 2160p60 keeps pace in real time on
// a few cores, alone and beside a process that loads the memory bus.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct BigSettings {
    int rounds = 5;
    int loops = 6; // of the clip, in each real-time run
    std::vector<int> cores = {2, 4};
    bool fill_cost = true;         // the fill-cost table before the real-time runs
    std::vector<std::string> only; // clip names, with or without extension; empty: all
};

// Runs the big-picture part on the clips of `dir` and prints its tables (Markdown).
void run_big_pictures(const std::string &dir, const BigSettings &settings);

} // namespace bench
