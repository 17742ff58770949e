// Plays the first FRAMES frames of a clip as fast as they come, each filled once at the clip's own
// size (or at WIDTHxHEIGHT), and says how many were shown: a fixed workload for counting the
// instructions that decoding and conversion take (scripts/arm-conversion-share runs it under
// qemu with an instruction counter).
//
//   morvel_fill_frames CLIP FRAMES [WIDTH HEIGHT]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host_support/scoped_context.h"
#include "morvel.h"

int main(int argc, char **argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: %s CLIP FRAMES [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    morvel_host::ScopedContext clip(argv[1]);
    ClipInfo info{};
    if (!clip.ctx || query_info(clip.ctx, &info) != 0 || info.frame_rate_num <= 0 ||
        start_decode(clip.ctx) != 0) {
        std::fprintf(stderr, "%s does not play\n", argv[1]);
        return 1;
    }
    const int frames = std::atoi(argv[2]);
    const int w = argc == 5 ? std::atoi(argv[3]) : info.width;
    const int h = argc == 5 ? std::atoi(argv[4]) : info.height;
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
    // The clips this runs on have whole frame rates (frame_rate_num frames a second).
    int shown = 0;
    for (int i = 0; i < frames; ++i) {
        const int64_t t = int64_t{i} * 1000000 / info.frame_rate_num;
        shown += fill_pixel_buffer_at_time(clip.ctx, t, pixels.data(), w, h, 4 * w, nullptr) == 0;
    }
    std::printf("%d of %d frames shown at %dx%d\n", shown, frames, w, h);
    return shown == frames ? 0 : 1;
}
