// What a clip that yields nothing costs a host once decoding has settled: makes damaged copies
// of a good clip, plays each without asking for pictures, and prints the library's log lines a
// second and the process's CPU seconds a second, measured from 0.5 s after start_decode.
//   morvel_bad_clip_cost CLIP.webm [SECONDS]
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

#include "host_support/file_bytes.h"
#include "host_support/utf16.h"
#include "morvel.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::atomic<long> g_lines{0};

void count_lines(void *avcl, int level, const char *, va_list) {
    if (!avcl && level <= AV_LOG_ERROR)
        g_lines.fetch_add(1);
}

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
    const char *name;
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
    out.push_back({"cut inside the first keyframe (cannot seek back)",
                   Bytes(file.begin(),
                         file.begin() + static_cast<long>(packets[0].pos + packets[0].size / 2))});
    out.push_back({"no packets after the header",
                   Bytes(file.begin(), file.begin() + static_cast<long>(packets[0].pos - 8))});
    return out;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CLIP.webm [SECONDS]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    av_log_set_callback(count_lines);
    char dir_pattern[] = "/tmp/morvel-cost-XXXXXX";
    const std::string dir = mkdtemp(dir_pattern);
    std::printf("| clip | lines/s | CPU s/s |\n|---|---|---|\n");
    for (const Damage &damage : damaged_copies(argv[1])) {
        const std::string path = dir + "/clip.webm";
        morvel_host::write_file(path, damage.bytes);
        DecoderContext *ctx = create_context(morvel_host::utf16_from_utf8(path).value().c_str(), 0);
        if (!ctx) {
            std::printf("| %s | refused | |\n", damage.name);
            continue;
        }
        start_decode(ctx);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long lines_before = g_lines.load();
        const double cpu_before = cpu_seconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double lines = static_cast<double>(g_lines.load() - lines_before) / seconds;
        const double cpu = (cpu_seconds() - cpu_before) / seconds;
        stop_decode(ctx);
        free_context(&ctx);
        std::printf("| %s | %.0f | %.3f |\n", damage.name, lines, cpu);
        unlink(path.c_str());
    }
    rmdir(dir.c_str());
    return 0;
}
