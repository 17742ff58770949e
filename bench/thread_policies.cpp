// Decoder thread policies side by side: for each round and each policy (the value of
// MORVEL_EXP_THREADS that src/decoder/decoder_threads.cpp reads), one clip alone and K clips at once.
//   thread_policies CLIP ROUNDS POLICY...   (POLICY: auto, N, or budgetN: a budget capped at N)
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>
extern "C" {
#include <libavutil/log.h>
}
#include "library_runs.h"
#include "measure.h"
using namespace bench;
int main(int argc, char **argv) {
    av_log_set_level(AV_LOG_ERROR);
    const std::string path = argv[1];
    const int rounds = std::atoi(argv[2]);
    const ClipFacts c = probe_clip(path);
    const int ks[] = {1, 2, 3, 4, 8};
    std::map<std::string, std::vector<double>> s;
    for (int r = 0; r < rounds; ++r) {
        std::map<int, double> base;
        for (int a = 3; a < argc; ++a) {
            const std::string pol = argv[a];
            setenv("MORVEL_EXP_THREADS", pol.c_str(), 1);
            ThroughputRun t = lib_throughput(path, c, c.width, c.height, c.frames);
            s[pol + " 1clip fps"].push_back(t.run.fps());
            s[pol + " 1clip cpu/f"].push_back(t.run.cpu_ms_per_frame());
            double one = 0;
            for (int k : ks) {
                Run m = lib_many(path, c, c.width, c.height, k, 150, 1000000000);
                if (k == 1) one = m.fps();
                s[pol + " K=" + std::to_string(k) + " ratio"].push_back(m.fps() / (k * one));
                s[pol + " K=" + std::to_string(k) + " aggr/one"].push_back(m.fps() / one);
                if (a == 3) base[k] = m.fps();
                s[pol + " K=" + std::to_string(k) + " aggr/first policy"].push_back(m.fps() / base[k]);
                s[pol + " K=" + std::to_string(k) + " cpu/f"].push_back(m.cpu_ms_per_frame());
            }
            fprintf(stderr, "round %d %s done\n", r, pol.c_str());
        }
    }
    for (auto &kv : s) printf("%-26s %s\n", kv.first.c_str(), spread(kv.second).c_str());
}
