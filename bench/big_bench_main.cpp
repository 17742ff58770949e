// The big-picture part of the benchmark alone, as the Windows build runs it under Wine through
// libMorvel.dll: fill cost against a one-thread sws_scale, and 2160p60 in real time. It takes
// morvel_bench's options for that part.
//   morvel_bench [--quick] [--rounds N] [--clip NAME]... [--big | --big-real-time]
//                [--big-cores N,...] CLIP_DIR
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "big_pictures.h"

int main(int argc, char **argv) {
    av_log_set_level(AV_LOG_ERROR);
    bench::BigSettings st;
    bool quick = false;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
        } else if (a == "--rounds" && i + 1 < argc) {
            st.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--clip" && i + 1 < argc) {
            st.only.push_back(argv[++i]);
        } else if (a == "--big") {
            st.fill_cost = true;
        } else if (a == "--big-real-time") {
            st.fill_cost = false;
        } else if (a == "--big-cores" && i + 1 < argc) {
            st.cores.clear();
            for (const char *c = argv[++i]; *c;) {
                char *end = nullptr;
                const long n = std::strtol(c, &end, 10);
                if (end == c)
                    break;
                if (n > 0)
                    st.cores.push_back(static_cast<int>(n));
                c = *end == ',' ? end + 1 : end;
            }
        } else if (!a.empty() && a[0] != '-') {
            dir = a;
        } else {
            dir.clear();
            break;
        }
    }
    if (dir.empty()) {
        std::fprintf(stderr,
                     "usage: %s [--quick] [--rounds N] [--clip NAME]... [--big | --big-real-time] "
                     "[--big-cores N,...] CLIP_DIR\n",
                     argv[0]);
        return 2;
    }
    if (quick) {
        st.rounds = std::min(st.rounds, 3);
        st.loops = 3;
    }
    bench::run_big_pictures(dir, st);
    return 0;
}
