// Soak: one context loops a short clip as fast as it decodes, asking for every frame's time in
// order, for many loops. Prints resident memory after warm-up and at the end, and fails when a
// loop shows other frame times than the first, when an error line is logged, or when resident
// memory grows by more than the allowed amount after warm-up.
//   morvel_soak [CLIP] [LOOPS] [ALLOWED_GROWTH_KIB]     (defaults: quad_25fps.webm 1000 1024)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "morvel.h"
#include "test_support.h"

namespace {

// The second field of statm is the resident set in pages, so it is scaled by the page size in KiB:
// 2560 pages of 4096 bytes give 2560 * 4 = 10240 KiB.
int64_t resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages_total = 0, pages_resident = 0;
    statm >> pages_total >> pages_resident;
    return static_cast<int64_t>(pages_resident) * (sysconf(_SC_PAGESIZE) / 1024);
}

// The frame times of the clip's video stream as the reference demuxer reads them, in microseconds.
std::vector<int64_t> frame_times(const std::string &path) {
    // Stays empty when the clip cannot be opened or has no video stream; main takes an empty list
    // as unreadable and exits with 2.
    std::vector<int64_t> times;
    AVFormatContext *fmt = nullptr;
    // On failure avformat_open_input frees the context itself, so this return has nothing to
    // close.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return times;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket *pkt = av_packet_alloc();
        // A negative index means no video stream was found, and the loop then reads nothing.
        while (index >= 0 && av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == index)
                times.push_back(
                    av_rescale_q(pkt->pts, fmt->streams[index]->time_base, AV_TIME_BASE_Q));
            // Packets of other streams are released too: each av_read_frame hands over a new
            // reference.
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    return times;
}

} // namespace

int main(int argc, char **argv) {
    const std::string clip = morvel_test::fixture(argc > 1 ? argv[1] : "quad_25fps.webm");
    const int loops = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int64_t allowed_kib = argc > 3 ? std::atoll(argv[3]) : 1024;
    // A twentieth of the loops, but at least 5: 1000 loops give 50, 60 loops give 5.
    const int warm_up = loops / 20 > 5 ? loops / 20 : 5;

    const std::vector<int64_t> times = frame_times(clip);
    if (times.empty()) {
        std::fprintf(stderr, "cannot read %s\n", clip.c_str());
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    // Installed before create_context, so that error lines logged while opening the clip count as
    // well.
    morvel_test::LogCapture log;
    const std::u16string name = morvel_test::utf16(clip);
    DecoderContext *ctx = create_context(name.c_str(), 0);
    if (!ctx) {
        std::fprintf(stderr, "create_context failed on %s\n", clip.c_str());
        return 2;
    }
    ClipInfo info{};
    query_info(ctx, &info);
    const int32_t stride = info.width * 4;
    std::vector<uint8_t> buffer(static_cast<size_t>(stride) * info.height);
    start_decode(ctx);

    int64_t rss_after_warm_up = 0, rss_peak = 0, wrong_frames = 0, failed_calls = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int loop = 0; loop < loops; ++loop) {
        // No seek is made between loops: the request for the first time, right after the last one,
        // is what takes the clip back to its start.
        for (int64_t t : times) {
            // Reset for each call, so a success that leaves pts unset counts as a wrong frame
            // instead of matching an old value.
            int64_t pts = INT64_MIN;
            if (fill_pixel_buffer_at_time(ctx, t, buffer.data(), info.width, info.height, stride,
                                          &pts) != 0)
                ++failed_calls;
            else if (pts != t)
                ++wrong_frames;
        }
        const int64_t rss = resident_kib();
        // loop + 1 is the number of loops finished: with a warm-up of 50 the baseline is taken at
        // the end of loop 49.
        if (loop + 1 == warm_up)
            rss_after_warm_up = rss;
        if (loop + 1 >= warm_up && rss > rss_peak)
            rss_peak = rss;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read before the context is stopped and freed, so both ends of the comparison include its
    // memory.
    const int64_t rss_end = resident_kib();
    stop_decode(ctx);
    free_context(&ctx);
    // Counted after free_context, so lines logged during the stop and the free are included.
    const size_t errors = log.texts(AV_LOG_ERROR).size();

    const int64_t growth = rss_end - rss_after_warm_up;
    std::printf("clip %s: %d loops of %zu frames in %.1f s (%.0f frames/s)\n", clip.c_str(), loops,
                times.size(), seconds, loops * static_cast<double>(times.size()) / seconds);
    // The rate covers only the loops after warm-up: 380 KiB over 1000 - 50 loops is 40 KiB per
    // 100.
    std::printf(
        "resident after %d warm-up loops %lld KiB, peak %lld KiB, end %lld KiB: growth %lld KiB "
        "(%.2f KiB per 100 loops)\n",
        warm_up, static_cast<long long>(rss_after_warm_up), static_cast<long long>(rss_peak),
        static_cast<long long>(rss_end), static_cast<long long>(growth),
        100.0 * static_cast<double>(growth) / (loops - warm_up));
    std::printf(
        "frames at another time than asked: %lld, calls without a picture: %lld, error lines: "
        "%zu\n",
        static_cast<long long>(wrong_frames), static_cast<long long>(failed_calls), errors);
    // The peak is printed but does not decide the result, and shrinking memory gives a negative
    // growth.
    const bool ok = wrong_frames == 0 && failed_calls == 0 && errors == 0 && growth <= allowed_kib;
    std::printf("%s\n", ok ? "soak passed" : "soak FAILED");
    return ok ? 0 : 1;
}
