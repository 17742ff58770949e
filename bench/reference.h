// In-process reference loops: the same decoder ("libvpx"), decoder options (one decoder thread)
// and conversion (sws_getCachedContext to BGRA, SWS_BILINEAR) as the library, with nothing between
// them, so the library can be measured against what FFmpeg alone allows in one process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct ClipFacts {
    int width = 0, height = 0;
    int frames = 0;          // decoded frames in one pass of the clip
    int64_t period_us = 0;   // one frame period, from the stream's average frame rate
    int64_t duration_us = 0; // the container's duration
    bool ok = false;
};

// Opens the clip, reads its description and counts its frames by decoding it once.
ClipFacts probe_clip(const std::string &path);

// One timed run: frames handled, wall and process CPU time.
struct Run {
    int frames = 0;
    int64_t wall_ns = 0;
    int64_t cpu_ns = 0;
    double fps() const { return wall_ns > 0 ? frames * 1e9 / double(wall_ns) : 0; }
    double cpu_ms_per_frame() const { return frames > 0 ? cpu_ns / 1e6 / frames : 0; }
};

// Decodes up to max_frames frames of one pass, without converting. `threads` is the decoder's
// "threads" option: "1" as in the library, "auto" for one thread per core.
Run ref_decode_only(const std::string &path, int max_frames, const char *threads = "1");
// Decodes a pool of the first frames, then times `count` conversions cycling through the pool.
// `threads` above 1: swscale's own slice threads (sws_scale_frame with the "threads" option).
Run ref_convert_only(const std::string &path, int w, int h, int count, int threads = 1);
// Read, decode and convert on one thread, one pass.
Run ref_serial(const std::string &path, int w, int h, int max_frames);
// Decode on one thread, convert on the calling one, a three-frame queue between them; a frame
// keeps its place in the queue while it is converted, as in the library's ring.
Run ref_pipeline(const std::string &path, int w, int h, int max_frames);
// For each target: seek (avformat_seek_file at or before S), flush, decode until a frame within
// [S - H, S + 2H], convert it. Returns the time of each, in nanoseconds.
std::vector<double> ref_seek(const std::string &path, int w, int h, int64_t half_frame_us,
                             const std::vector<int64_t> &targets_us);
// Converts the clip's first frame `count` times with one cached converter: ns per call.
double ref_bare_scale(const std::string &path, int w, int h, int count);

} // namespace bench
