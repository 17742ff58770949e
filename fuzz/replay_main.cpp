// Runs the fuzz target once on each file named on the command line, and on each file inside each
// directory named, in name order; for builds without libFuzzer and for the regression corpus.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host_support/file_bytes.h"

// Defined by whichever fuzz target is linked in; both end the process with a trap on failure, so
// returning at all means the input passed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char **argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        fs::path arg(argv[i]);
        // With an error code passed, a missing path makes both tests false instead of throwing,
        // and ends in the message below.
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<fs::path> found;
            // Subdirectories are not entered, and dot files are left out here, though one named
            // directly as an argument still runs.
            for (const fs::directory_entry &entry : fs::directory_iterator(arg))
                if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
                    found.push_back(entry.path());
            // Directory iteration has no specified order. Sorting each directory's files
            // separately keeps the arguments themselves in command-line order.
            std::sort(found.begin(), found.end());
            inputs.insert(inputs.end(), found.begin(), found.end());
        } else if (fs::is_regular_file(arg, ec)) {
            inputs.push_back(arg);
        } else {
            std::fprintf(stderr, "no such file or directory: %s\n", argv[i]);
            return 2;
        }
    }
    // All inputs share one process, so the target's static state carries over from one to the
    // next.
    for (const fs::path &input : inputs) {
        std::vector<uint8_t> data;
        if (!morvel_host::read_file(input.string(), data)) {
            std::fprintf(stderr, "cannot read %s\n", input.string().c_str());
            return 2;
        }
        const auto start = std::chrono::steady_clock::now();
        LLVMFuzzerTestOneInput(data.data(), data.size());
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        std::printf("%-40s %8zu bytes %6lld ms\n", input.filename().string().c_str(), data.size(),
                    static_cast<long long>(ms));
    }
    // Also reached with no inputs, which counts as success.
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
