// What a damaged clip costs a host once decoding has settled: makes damaged copies of a good clip,
// then plays each of them and each further clip as it is, asking 60 times a second for the picture
// of the moment (at 64x36), and prints, measured from 0.5 s after start_decode, the library's log
// lines a second, all the lines a second that reach stderr (FFmpeg's own included) under FFmpeg's
// default logging at error level, and the process's CPU seconds a second. Then it plays an IVF
// of 1500 frames of garbage behind a real header for the same time and prints every line that
// reached stderr from create_context to free_context under FFmpeg's default level (information),
// warnings of its probe and parser included.
//   morvel_bad_clip_cost CLIP.webm [SECONDS [CLIP_AS_IT_IS...]]
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "damaged_clip.h"
#include "host_support/file_bytes.h"
#include "host_support/utf16.h"
#include "morvel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::atomic<long> g_library_lines{0};

// Counts the library's own lines (those without a context) and passes every line on to FFmpeg's
// default callback, which prints what is at or above the level set.
void count_and_print(void *avcl, int level, const char *fmt, va_list args) {
    if (!avcl && level <= AV_LOG_ERROR)
        g_library_lines.fetch_add(1);
    av_log_default_callback(avcl, level, fmt, args);
}

// Lines written to stderr, counted by a thread that reads the pipe that stderr was turned into.
class StderrCounter {
public:
    StderrCounter() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        saved_ = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        read_end_ = fds[0];
        reader_ = std::thread([this] {
            char chunk[4096];
            ssize_t n;
            while ((n = read(read_end_, chunk, sizeof chunk)) > 0)
                for (ssize_t i = 0; i < n; ++i)
                    if (chunk[i] == '\n')
                        lines_.fetch_add(1);
        });
    }
    ~StderrCounter() {
        if (saved_ < 0)
            return;
        dup2(saved_, STDERR_FILENO); // the pipe's last writer goes: the reader sees its end
        close(saved_);
        reader_.join();
        close(read_end_);
    }
    StderrCounter(const StderrCounter &) = delete;
    StderrCounter &operator=(const StderrCounter &) = delete;
    long lines() const { return lines_.load(); }

private:
    int saved_ = -1;
    int read_end_ = -1;
    std::atomic<long> lines_{0};
    std::thread reader_;
};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Payload {
    size_t pos, size;
};

// Where each video packet's payload lies in the file.
std::vector<Payload> payloads(const std::string &path, const Bytes &file) {
    std::vector<Payload> found;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return found;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        const size_t probe = pkt->size < 16 ? static_cast<size_t>(pkt->size) : 16;
        for (size_t at = static_cast<size_t>(pkt->pos); at + probe <= file.size(); ++at)
            if (std::equal(pkt->data, pkt->data + probe, file.begin() + static_cast<long>(at))) {
                found.push_back({at, static_cast<size_t>(pkt->size)});
                break;
            }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return found;
}

struct Damage {
    std::string name;
    Bytes bytes;
};

std::vector<Damage> damaged_copies(const std::string &path) {
    Bytes file;
    if (!morvel_host::read_file(path, file))
        return {};
    const std::vector<Payload> packets = payloads(path, file);
    std::vector<Damage> out;
    if (packets.empty())
        return out;
    Bytes garbage = file;
    for (const Payload &p : packets)
        for (size_t i = 0; i < p.size; ++i)
            garbage[p.pos + i] = static_cast<uint8_t>(0xFF - i % 7);
    out.push_back({"garbage in every packet", garbage});
    // Behind its frame header, so that the clip plays and the decoder refuses these on each loop.
    Bytes damaged = file;
    for (size_t n = 0; n < packets.size(); n += 7)
        for (size_t i = 10; i < packets[n].size; ++i)
            damaged[packets[n].pos + i] = static_cast<uint8_t>(0xFF - i % 7);
    out.push_back({"every 7th packet garbled behind its header (plays)", damaged});
    out.push_back({"cut inside the first keyframe (cannot seek back)",
                   Bytes(file.begin(),
                         file.begin() + static_cast<long>(packets[0].pos + packets[0].size / 2))});
    out.push_back({"no packets after the header",
                   Bytes(file.begin(), file.begin() + static_cast<long>(packets[0].pos - 8))});
    return out;
}

struct Cost {
    double library_lines, stderr_lines, cpu;
    int pictures;
};

// Plays the clip as a host that shows its pictures in real time, looping by the clip's duration.
bool measure(const std::string &path, double seconds, StderrCounter &err, Cost &cost) {
    DecoderContext *ctx = create_context(morvel_host::utf16_from_utf8(path).value().c_str(), 0);
    if (!ctx)
        return false;
    ClipInfo info{};
    query_info(ctx, &info);
    constexpr int kWidth = 64, kHeight = 36;
    std::vector<uint8_t> buffer(4 * kWidth * kHeight);
    const Clock::time_point start = Clock::now();
    const Clock::time_point settled = start + std::chrono::milliseconds(500);
    const Clock::time_point end = settled + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(seconds));
    long library_before = 0, stderr_before = 0;
    double cpu_before = 0;
    bool counting = false;
    cost.pictures = 0;
    start_decode(ctx);
    for (Clock::time_point now = start; now < end; now = Clock::now()) {
        if (!counting && now >= settled) {
            counting = true;
            library_before = g_library_lines.load();
            stderr_before = err.lines();
            cpu_before = cpu_seconds();
        }
        int64_t t = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
        if (info.duration > 0)
            t %= info.duration;
        int64_t pts = 0;
        if (fill_pixel_buffer_at_time(ctx, t, buffer.data(), kWidth, kHeight, 4 * kWidth, &pts) ==
                0 &&
            counting)
            ++cost.pictures;
        std::this_thread::sleep_until(now + std::chrono::microseconds(16667));
    }
    cost.library_lines = static_cast<double>(g_library_lines.load() - library_before) / seconds;
    cost.cpu = (cpu_seconds() - cpu_before) / seconds;
    stop_decode(ctx);
    free_context(&ctx);
    cost.stderr_lines = static_cast<double>(err.lines() - stderr_before) / seconds;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CLIP.webm [SECONDS [CLIP_AS_IT_IS...]]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(count_and_print);
    char dir_pattern[] = "/tmp/morvel-cost-XXXXXX";
    const std::string dir = mkdtemp(dir_pattern);
    const std::string copy = dir + "/clip.webm";
    std::vector<Damage> clips = damaged_copies(argv[1]);
    for (int i = 3; i < argc; ++i)
        clips.push_back({argv[i], {}});

    std::printf("| clip | library lines/s | stderr lines/s | CPU s/s | pictures/s |\n");
    std::printf("|---|---|---|---|---|\n");
    std::fflush(stdout);
    StderrCounter err;
    for (const Damage &clip : clips) {
        const bool as_it_is = clip.bytes.empty();
        if (!as_it_is)
            morvel_host::write_file(copy, clip.bytes);
        Cost cost{};
        if (measure(as_it_is ? clip.name : copy, seconds, err, cost))
            std::printf("| %s | %.1f | %.1f | %.3f | %.0f |\n", clip.name.c_str(),
                        cost.library_lines, cost.stderr_lines, cost.cpu, cost.pictures / seconds);
        else
            std::printf("| %s | refused | | | |\n", clip.name.c_str());
        std::fflush(stdout);
        unlink(copy.c_str());
    }

    // Every line of a clip that never decodes, from its open on.
    const std::string ivf = dir + "/garbage.ivf";
    morvel_host::write_file(ivf, morvel_test::garbage_ivf(1500));
    av_log_set_level(AV_LOG_INFO);
    const long stderr_before = err.lines();
    const long library_before = g_library_lines.load();
    Cost cost{};
    const bool opened = measure(ivf, seconds, err, cost);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // for the counter to catch up
    std::printf("\n| IVF of 1500 garbage frames, %.0f s from create_context | lines on stderr | "
                "library lines |\n|---|---|---|\n| %s | %ld | %ld |\n",
                seconds + 0.5, opened ? "opened" : "refused", err.lines() - stderr_before,
                g_library_lines.load() - library_before);
    unlink(ivf.c_str());
    rmdir(dir.c_str());
    return 0;
}
