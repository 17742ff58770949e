// The clip report of --check, and the library's verdict on the clip.
#include "check.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "clip.h"
#include "clip_facts.h"
#include "first_picture.h"

namespace {

std::string seconds_number(int64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", us / 1e6);
    return text;
}

std::string seconds_text(int64_t us) { return seconds_number(us) + " s"; }

void line(const char *label, const std::string &text) {
    std::printf("%-13s %s\n", label, text.c_str());
}

std::string rate_text(const ClipFacts &facts) {
    const auto fraction = [](AVRational r) {
        return std::to_string(r.num) + "/" + std::to_string(r.den);
    };
    const std::string rate = fraction(facts.rate) + " = " + rate_decimals(facts.rate) + " fps";
    const std::string stated = facts.stated_rate.num > 0 && facts.stated_rate.den > 0
                                   ? "its stated average of " + fraction(facts.stated_rate)
                                   : "its base rate";
    switch (facts.rate_source) {
    case RateSource::kStated:
        return rate;
    case RateSource::kBase:
        return rate + " (the stream states no average rate; this is its base rate)";
    case RateSource::kReal:
        return rate + " (the stream's real rate: " + stated + " is implausible)";
    case RateSource::kCounted:
        return rate + " (counted from its frames: " + stated + " is implausible)";
    case RateSource::kFallback:
        break;
    }
    return rate + " (assumed: the stream states no plausible rate)";
}

// Times as the report gives them: from the clip's start.
int64_t from_start(const ClipFacts &facts, int64_t t) {
    return facts.start == INT64_MIN ? t : t - facts.start;
}

std::string duration_text(const ClipFacts &facts) {
    std::string text = facts.duration == INT64_MIN
                           ? std::string("not stated by the container")
                           : seconds_text(facts.duration) + " (the container's)";
    if (facts.last_frame != INT64_MIN)
        text += "; video frames from " + seconds_text(from_start(facts, facts.first_frame)) +
                " to " + seconds_text(from_start(facts, facts.last_frame));
    return text;
}

std::string keyframes_text(const ClipFacts &facts) {
    std::vector<int64_t> times = facts.keyframes;
    if (times.empty())
        return "not in the container's index";
    for (int64_t &t : times)
        t = from_start(facts, t);
    // An index may list only some of them: Matroska's lists the keyframe of each cluster.
    const std::string count = facts.keyframes_from_packets
                                  ? std::to_string(times.size()) + " in all"
                                  : "the container's index lists " + std::to_string(times.size());
    if (times.size() == 1)
        return "at " + seconds_text(times[0]) + " (" + count + ")";
    int64_t shortest = INT64_MAX, longest = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        shortest = std::min(shortest, times[i] - times[i - 1]);
        longest = std::max(longest, times[i] - times[i - 1]);
    }
    // Within a millisecond, the container's usual time unit, the spacing is even.
    const std::string every = longest - shortest <= 1000
                                  ? seconds_text(longest)
                                  : seconds_number(shortest) + " to " + seconds_text(longest);
    return "every " + every + " (" + count + ")";
}

std::string video_text(const ClipFacts &facts) {
    const std::string size = facts.width > 0 && facts.height > 0
                                 ? std::to_string(facts.width) + "x" + std::to_string(facts.height)
                                 : std::string("size not stated");
    return facts.codec + ", " + size + (facts.alpha ? ", with alpha" : ", no alpha");
}

// A file name the shell takes as it is.
std::string shell_word(const std::string &text) {
    if (!text.empty() &&
        text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789_./+-=:,@%") == std::string::npos)
        return text;
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The ffmpeg command that makes a VP8 clip, with its alpha, of the video in path, into the folder
// out_dir (the current one when empty). The bit rate is about 0.1 bit a pixel at up to 60 fps,
// from 200 kbit/s to 20 Mbit/s. Fast: libvpx's "good" quality at speed 4 (its default, speed 0,
// encodes a 720p clip at a few frames a second); decoder and encoder on up to 4 threads each, as
// libvpx's threads spin while they wait for one another, so that more (FFmpeg's default is one a
// core) cost more than they give, most on a busy machine; and from 1080p up 8 token partitions,
// which let libvpx decode the result on several threads.
std::string vp8_command(const std::string &path, const ClipFacts &facts,
                        const std::string &out_dir) {
    namespace fs = std::filesystem;
    const fs::path name = fs::path(path).stem().string() + "-vp8.webm";
    std::string out = (out_dir.empty() ? name : fs::path(out_dir) / name).string();
    if (out[0] == '-')
        out = "./" + out; // else ffmpeg reads the name as an option
    const double pixels_per_second =
        static_cast<double>(facts.width) * facts.height * std::min(av_q2d(facts.rate), 60.0);
    const long kbits = std::clamp(std::lround(pixels_per_second * 0.1 / 1000), 200L, 20000L);
    const std::string threads =
        "-threads " + std::to_string(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)) + " ";
    std::string command = "ffmpeg " + threads;
    const std::string decoder = source_decoder(facts);
    if (!decoder.empty())
        command += "-c:v " + decoder + " ";
    command +=
        "-i " + shell_word(path) + " -map 0:v:0 -c:v libvpx -b:v " + std::to_string(kbits) + "k ";
    if (facts.alpha)
        command += "-pix_fmt yuva420p ";
    command += "-auto-alt-ref 0 -deadline good -cpu-used 4 ";
    if (std::min(facts.width, facts.height) >= 1080)
        command += "-slices 8 ";
    return command + threads + shell_word(out);
}

// Opens the clip through the library and asks for its first picture, as playing would.
std::string library_verdict(const std::string &path, const ClipFacts &facts, const Options &opts) {
    std::string error;
    const auto timeout = std::chrono::milliseconds(std::llround(opts.timeout * 1000));
    std::unique_ptr<Clip> clip = Clip::open(path, timeout, error);
    if (!clip)
        return error;
    Picture pic(clip->info().width, clip->info().height);
    const int64_t first = facts.first_frame != INT64_MIN ? facts.first_frame : 0;
    int64_t pts = 0;
    if (!clip->fill(first, pic, &pts, error))
        return "the library opened it but gave no picture: " + error;
    if (!clip->ends_early().empty())
        line("note:", clip->ends_early());
    if (first >= clip->frame_period())
        line("note:", "the library's times are the stream's own, and its first frame is at " +
                          seconds_text(first) +
                          "; for earlier times the library gives no picture, and morvel-play "
                          "asks from 0 s");
    return "";
}

} // namespace

int check_clip(const std::string &path, const Options &opts) {
    ClipFacts facts;
    std::string why = no_picture_reason(path, facts);
    line("clip:", path);
    if (!facts.container.empty())
        line("container:", facts.container);
    if (!facts.streams.empty())
        line("streams:", facts.streams);
    if (facts.start != INT64_MIN && facts.start != 0)
        line("start:",
             seconds_text(facts.start) + " (the container's; the times below count from it)");
    if (facts.has_video) {
        line("video:", video_text(facts));
        line("frame rate:", rate_text(facts));
        line("duration:", duration_text(facts));
        line("keyframes:", keyframes_text(facts));
    }
    if (why.empty())
        why = library_verdict(path, facts, opts);
    if (why.empty()) {
        line("plays:", "yes");
        return 0;
    }
    line("plays:", "no: " + why);
    if (facts.has_video) {
        const std::string undecodable = first_picture_error(path, facts);
        line("make VP8:", undecodable.empty() ? vp8_command(path, facts, opts.convert_dir)
                                              : "not possible: " + undecodable);
    }
    return 1;
}
