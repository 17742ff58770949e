// What odd time lines cost a 60 Hz host: plays each clip in real time, asking at every tick for
// the picture of the moment (host time from the clip's start, wrapped at its length), and prints
// one Markdown row a clip: the requests served, the wall time the host's time took, the fills
// after the first that took longer than two frame periods, and the median and longest fill. A
// host whose fills keep pace takes its own time; one that waits on fills falls behind.
//   morvel_time_line_cost [--seconds S] CLIP...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "host_support/utf16.h"
#include "morvel.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHostHz = 60;
constexpr int kWidth = 320, kHeight = 180; // what a host shows the clip at

// The clip's facts as a host reads them with libavformat (docs/HOSTS.md): the video stream's start,
// its stated average rate and the frames' own spacing.
struct Facts {
    int64_t start_us = 0;
    AVRational stated{0, 1};
    int64_t period_us = 0; // the frames' usual spacing: the median step between neighbours
};

Facts read_facts(const std::string &path) {
    Facts facts;
    AVFormatContext *format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        return facts;
    const int video = avformat_find_stream_info(format, nullptr) < 0
                          ? -1
                          : av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video >= 0) {
        const AVStream *stream = format->streams[video];
        facts.stated = stream->avg_frame_rate;
        if (stream->start_time != AV_NOPTS_VALUE)
            facts.start_us = av_rescale_q(stream->start_time, stream->time_base, AV_TIME_BASE_Q);
        AVPacket *pkt = av_packet_alloc();
        std::vector<int64_t> times;
        while (pkt && av_read_frame(format, pkt) >= 0) {
            if (pkt->stream_index == video && pkt->pts != AV_NOPTS_VALUE)
                times.push_back(av_rescale_q(pkt->pts, stream->time_base, AV_TIME_BASE_Q));
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        std::sort(times.begin(), times.end());
        std::vector<int64_t> steps;
        for (size_t i = 1; i < times.size(); ++i)
            steps.push_back(times[i] - times[i - 1]);
        std::sort(steps.begin(), steps.end());
        facts.period_us = steps.empty() ? 0 : steps[steps.size() / 2];
    }
    avformat_close_input(&format);
    return facts;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void play(const std::string &path, double seconds) {
    const Facts facts = read_facts(path);
    const std::optional<std::u16string> name = morvel_host::utf16_from_utf8(path);
    DecoderContext *ctx = name ? create_context(name->c_str(), 0) : nullptr;
    if (!ctx) {
        std::printf("| %s | does not open | | | | |\n", path.c_str());
        return;
    }
    ClipInfo info{};
    query_info(ctx, &info);
    start_decode(ctx);
    std::vector<uint8_t> pixels(4 * kWidth * kHeight);
    const int requests = static_cast<int>(seconds * kHostHz);
    std::vector<double> fills;
    int served = 0;
    const int64_t length = info.duration > 0 ? info.duration : 1;
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < requests; ++i) {
        // Each tick at its moment; a host behind its time asks at once.
        std::this_thread::sleep_until(begin +
                                      std::chrono::microseconds(int64_t{i} * 1000000 / kHostHz));
        const int64_t t = facts.start_us + int64_t{i} * 1000000 / kHostHz % length;
        int64_t pts = 0;
        const Clock::time_point before = Clock::now();
        served += fill_pixel_buffer_at_time(ctx, t, pixels.data(), kWidth, kHeight, 4 * kWidth,
                                            &pts) == 0;
        fills.push_back(ms(Clock::now() - before));
    }
    const double wall = ms(Clock::now() - begin) / 1000;
    stop_decode(ctx);
    free_context(&ctx);
    // After start-up: the first fill waits for the first picture.
    std::vector<double> later(fills.begin() + 1, fills.end());
    const double two_periods = 2.0 * static_cast<double>(facts.period_us) / 1000;
    const long slow =
        std::count_if(later.begin(), later.end(), [&](double f) { return f > two_periods; });
    std::sort(later.begin(), later.end());
    const char *base = std::strrchr(path.c_str(), '/');
    std::printf("| %s | %d/%d | %d of %d | %.2f s for %.2f s | %ld (over %.1f ms) | %.3f ms | "
                "%.1f ms |\n",
                base ? base + 1 : path.c_str(), facts.stated.num, facts.stated.den, served,
                requests, wall, (requests - 1) / static_cast<double>(kHostHz), slow, two_periods,
                later.empty() ? 0.0 : later[later.size() / 2], later.empty() ? 0.0 : later.back());
}

} // namespace

int main(int argc, char **argv) {
    double seconds = 4;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--seconds") == 0) {
        seconds = std::atof(argv[2]);
        first = 3;
    }
    if (first >= argc || seconds <= 0) {
        std::fprintf(stderr, "usage: %s [--seconds S] CLIP...\n", argv[0]);
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    std::printf("| clip | stated rate | served | host time | fills over two frame periods | "
                "median fill | longest fill |\n|---|---|---|---|---|---|---|\n");
    for (int i = first; i < argc; ++i)
        play(argv[i], seconds);
    return 0;
}
