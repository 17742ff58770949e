// Damaged clips made at test time from a good one: each either fails to open with its log line and
// null, or plays and loops what it can, logging only the errors the worker meets. Nothing crashes
// or hangs; the sanitizer builds also catch leaks and races on these paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "damaged_clip.h"
#include "host_support/call_watchdog.h"
#include "host_support/file_bytes.h"
#include "morvel.h"
#include "test_support.h"

namespace fs = std::filesystem;
using morvel_host::CallWatchdog;
using morvel_test::Bytes;
using morvel_test::cut;
using morvel_test::flip_bits;
using morvel_test::Layout;
using morvel_test::LogCapture;
using morvel_test::Packet;
using morvel_test::read_layout;
using std::chrono::milliseconds;

namespace {

// Five clusters of 0.4 s (10 frames at 25 fps), each opening with a keyframe; 64x48, 2 s.
const char *const kSource = "clusters_25fps.webm";
constexpr int64_t kFramePeriod = 40000;
constexpr int64_t kHalfFrame = kFramePeriod / 2;
constexpr int64_t kClusterSpan = 400000;
// A wait for a frame the worker can still decode; long, so a slow sanitizer build never trips it.
constexpr milliseconds kServeBound{20000};

// Overwrites every packet's payload with bytes that are no VP8 picture: every send fails.
Bytes garble_every_packet(const Layout &layout) { return morvel_test::garble_packets(layout); }

// Turns every block into a Void element, which the demuxer skips without a word: the clip opens,
// and no packet ever comes out of it.
Bytes void_every_block(const Layout &layout) {
    Bytes file = layout.file;
    for (const Packet &packet : layout.packets) {
        // [ID A3 or A1][size vint][track 81][timecode 2][flags 1][payload]
        const size_t header_end = packet.data_pos - 4;
        bool voided = false;
        for (size_t k = 1; k <= 8 && !voided; ++k) {
            const size_t id = header_end - k - 1;
            if (file[id] != 0xA3 && file[id] != 0xA1)
                continue;
            uint64_t size = file[id + 1] & (0xFFu >> k);
            if ((file[id + 1] & (0x80u >> (k - 1))) == 0)
                continue;
            for (size_t b = 1; b < k; ++b)
                size = size << 8 | file[id + 1 + b];
            if (size == packet.size + 4) {
                file[id] = 0xEC;
                voided = true;
            }
        }
        EXPECT_TRUE(voided) << "no block header before the packet at " << packet.data_pos;
    }
    return file;
}

// Writes width x height into the frame header of every VP8 keyframe (14 bits each, after the
// start code 9d 01 2a), so the bitstream itself declares the size.
Bytes declare_bitstream_size(const Layout &layout, uint16_t width, uint16_t height) {
    Bytes file = layout.file;
    for (const Packet &packet : layout.packets) {
        if (!packet.key)
            continue;
        const size_t code = packet.data_pos + 3;
        EXPECT_EQ(0x9D, file[code]);
        file[code + 3] = static_cast<uint8_t>(width & 0xFF);
        file[code + 4] = static_cast<uint8_t>((width >> 8) & 0x3F);
        file[code + 5] = static_cast<uint8_t>(height & 0xFF);
        file[code + 6] = static_cast<uint8_t>((height >> 8) & 0x3F);
    }
    return file;
}

// Copies the clip's packets into a new WebM file whose track header declares width x height.
bool remux_with_declared_size(const std::string &source, const fs::path &target, int width,
                              int height) {
    AVFormatContext *in = nullptr;
    if (avformat_open_input(&in, source.c_str(), nullptr, nullptr) < 0)
        return false;
    bool ok = avformat_find_stream_info(in, nullptr) >= 0;
    AVFormatContext *out = nullptr;
    ok = ok && avformat_alloc_output_context2(&out, nullptr, "webm", target.string().c_str()) >= 0;
    AVStream *stream = ok ? avformat_new_stream(out, nullptr) : nullptr;
    ok = stream && avcodec_parameters_copy(stream->codecpar, in->streams[0]->codecpar) >= 0;
    if (ok) {
        stream->codecpar->width = width;
        stream->codecpar->height = height;
        stream->time_base = in->streams[0]->time_base;
        ok = avio_open(&out->pb, target.string().c_str(), AVIO_FLAG_WRITE) >= 0 &&
             avformat_write_header(out, nullptr) >= 0;
    }
    AVPacket *pkt = av_packet_alloc();
    while (ok && av_read_frame(in, pkt) >= 0) {
        av_packet_rescale_ts(pkt, in->streams[0]->time_base, stream->time_base);
        pkt->stream_index = 0;
        pkt->pos = -1;
        ok = av_interleaved_write_frame(out, pkt) >= 0;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    if (ok)
        ok = av_write_trailer(out) >= 0;
    if (out)
        avio_closep(&out->pb);
    avformat_free_context(out);
    avformat_close_input(&in);
    return ok;
}

enum class Outcome {
    kRefused, // create_context returns null and logs one open failure
    kPlays,   // opens, and every time up to served_until is served, loop after loop
    kEither,  // opens or is refused; what it serves lies in its window
};

// The lines that opening may log, and those that the worker and retrieval may log.
bool is_open_failure(const std::string &line) {
    for (const char *text : {"Failed to find stream info\n", "Failed to find video stream\n",
                             "libvpx codec not found\n", "Could not allocate video codec context\n",
                             "Failed to copy codec parameter\n", "Could not open codec\n"})
        if (line == text)
            return true;
    return line.rfind("Failed to open ", 0) == 0;
}

// FFmpeg's demuxer writes this one with no context object, like the library's own lines.
bool is_ffmpeg_line(const std::string &line) {
    return line.rfind("Truncating packet of size ", 0) == 0;
}

bool is_playback_error(const std::string &line) {
    return line == "Error during decoding\n" ||
           line == "Cannot initialize the conversion context\n" ||
           line.rfind("Failed to Seek, amount=", 0) == 0 ||
           line.rfind("Error sending a packet for decoding ", 0) == 0 ||
           line.rfind("Repeated ", 0) == 0; // a summary of folded lines
}

struct PlayResult {
    bool opened = false;
    int served = 0;                  // fills that returned a picture
    std::vector<std::string> errors; // the library's error lines

    void take_errors(const LogCapture &log) {
        for (const std::string &line : log.texts(AV_LOG_ERROR))
            if (!is_ffmpeg_line(line))
                errors.push_back(line);
    }
};

// The host sequence on one file: open; if it opens, request times across the clip twice (the
// second pass needs the loop), then a time past the end; stop; free. served_until >= 0: the times
// up to it must be served on both passes. Every call returns by itself, served or not: the
// watchdog, which would stop decoding, is only there to turn a hang into a failure.
PlayResult play(const fs::path &path, int64_t served_until) {
    PlayResult result;
    LogCapture log;
    const std::u16string name = morvel_test::utf16(path.string());
    DecoderContext *ctx = create_context(name.c_str(), 0);
    if (!ctx) {
        result.take_errors(log);
        return result;
    }
    result.opened = true;
    ClipInfo info{};
    EXPECT_EQ(0, query_info(ctx, &info));
    const int32_t width = 32, height = 24, stride = width * 4;
    std::vector<uint8_t> buffer(static_cast<size_t>(stride) * height);
    {
        CallWatchdog watchdog(ctx);
        EXPECT_EQ(0, start_decode(ctx));
        const int64_t last = served_until >= 0 ? served_until : 2000000 - kFramePeriod;
        for (int pass = 0; pass < 2; ++pass) {
            for (int64_t t = 0; t <= last; t += 3 * kFramePeriod) {
                const bool must_serve = t <= served_until;
                int64_t pts = INT64_MIN;
                watchdog.arm(morvel_test::time_bound(kServeBound));
                const int32_t status =
                    fill_pixel_buffer_at_time(ctx, t, buffer.data(), width, height, stride, &pts);
                watchdog.disarm();
                if (must_serve) {
                    EXPECT_EQ(0, status) << "T=" << t << " pass " << pass;
                }
                if (status == 0) {
                    ++result.served;
                    EXPECT_GE(pts, t - kHalfFrame) << "T=" << t;
                    EXPECT_LE(pts, t + 2 * kHalfFrame) << "T=" << t;
                }
            }
        }
        watchdog.arm(morvel_test::time_bound(kServeBound));
        EXPECT_EQ(1, fill_pixel_buffer_at_time(ctx, 1000000000, buffer.data(), width, height,
                                               stride, nullptr));
        watchdog.disarm();
        EXPECT_FALSE(watchdog.fired()) << "a call waited until it was stopped";
    }
    EXPECT_EQ(0, stop_decode(ctx));
    free_context(&ctx);
    EXPECT_EQ(nullptr, ctx);
    result.take_errors(log);
    return result;
}

struct DamageCase {
    const char *name;
    std::function<Bytes(const Layout &)> make;
    Outcome outcome;
    int64_t served_until; // with kPlays: the last time that must be served; otherwise -1
    bool clean;           // a valid clip, only shorter: nothing may be logged
};

const std::vector<DamageCase> &damage_cases() {
    static const std::vector<DamageCase> cases = {
        {"zero_bytes", [](const Layout &) { return Bytes{}; }, Outcome::kRefused, -1, false},
        {"cut_inside_ebml_header", [](const Layout &l) { return cut(l, 20); }, Outcome::kRefused,
         -1, false},
        {"cut_inside_tracks", [](const Layout &l) { return cut(l, l.tracks + 24); },
         Outcome::kEither, -1, false},
        {"cut_before_first_cluster", [](const Layout &l) { return cut(l, l.clusters.at(0)); },
         Outcome::kEither, -1, false},
        {"cut_inside_first_keyframe",
         [](const Layout &l) {
             return cut(l, l.packets.at(0).data_pos + l.packets.at(0).size / 2);
         },
         Outcome::kEither, -1, false},
        {"cut_inside_third_keyframe",
         [](const Layout &l) {
             const Packet &key = l.packets.at(20); // the third cluster's first frame
             EXPECT_TRUE(key.key);
             return cut(l, key.data_pos + key.size / 2);
         },
         Outcome::kPlays, 2 * kClusterSpan - kFramePeriod, false},
        {"cut_between_first_clusters", [](const Layout &l) { return cut(l, l.clusters.at(1)); },
         Outcome::kPlays, kClusterSpan - kFramePeriod, true},
        {"cut_between_last_clusters", [](const Layout &l) { return cut(l, l.clusters.at(4)); },
         Outcome::kPlays, 4 * kClusterSpan - kFramePeriod, true},
        {"bit_flips_in_every_packet", [](const Layout &l) { return flip_bits(l, false, 7); },
         Outcome::kEither, -1, false},
        {"bit_flips_in_keyframes", [](const Layout &l) { return flip_bits(l, true, 13); },
         Outcome::kEither, -1, false},
        {"zeroed_region_in_second_cluster",
         [](const Layout &l) {
             Bytes file = l.file;
             std::fill(file.begin() + l.clusters.at(1) + 40, file.begin() + l.clusters.at(2) - 40,
                       0);
             return file;
         },
         Outcome::kPlays, kClusterSpan - kFramePeriod, false},
        {"garbage_in_every_packet", garble_every_packet, Outcome::kEither, -1, false},
        {"every_block_voided", void_every_block, Outcome::kEither, -1, true},
        {"bitstream_declares_16383x16383",
         [](const Layout &l) { return declare_bitstream_size(l, 16383, 16383); }, Outcome::kEither,
         -1, false},
    };
    return cases;
}

class DamagedClip : public ::testing::TestWithParam<size_t> {
protected:
    static void SetUpTestSuite() {
        layout_ = new Layout(read_layout(morvel_test::fixture(kSource)));
        dir_ = new fs::path(morvel_test::make_temp_dir("morvel-bad-files-"));
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
        delete layout_;
    }
    static Layout *layout_;
    static fs::path *dir_;
};

Layout *DamagedClip::layout_ = nullptr;
fs::path *DamagedClip::dir_ = nullptr;

TEST_P(DamagedClip, OpensAndPlaysWhatItCanOrIsRefused) {
    ASSERT_EQ(5u, layout_->clusters.size()) << "the source clip changed";
    ASSERT_EQ(50u, layout_->packets.size());
    const DamageCase &row = damage_cases().at(GetParam());
    const fs::path path = *dir_ / (std::string(row.name) + ".webm");
    ASSERT_TRUE(morvel_host::write_file(path.string(), row.make(*layout_)));

    const PlayResult result = play(path, row.outcome == Outcome::kPlays ? row.served_until : -1);
    if (!result.opened) {
        EXPECT_NE(Outcome::kPlays, row.outcome) << "refused";
        ASSERT_EQ(1u, result.errors.size()) << "one line for a refused clip";
        EXPECT_TRUE(is_open_failure(result.errors[0])) << result.errors[0];
        std::printf("%s: refused, %s", row.name, result.errors[0].c_str());
        if (result.errors[0].rfind("Failed to open ", 0) == 0) {
            EXPECT_EQ("Failed to open " + path.string() + "\n", result.errors[0]);
        }
        return;
    }
    EXPECT_NE(Outcome::kRefused, row.outcome) << "opened";
    for (const std::string &line : result.errors)
        EXPECT_TRUE(is_playback_error(line)) << line;
    if (row.clean) {
        EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    }
    std::printf("%s: served %d, %zu error lines%s%s", row.name, result.served, result.errors.size(),
                result.errors.empty() ? "\n" : ", first: ",
                result.errors.empty() ? "" : result.errors.front().c_str());
}

INSTANTIATE_TEST_SUITE_P(BadFiles, DamagedClip, ::testing::Range<size_t>(0, damage_cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &param) {
                             return std::string(damage_cases().at(param.param).name);
                         });

// Clips that yield no picture, or cannot go back to their start, cost the host nothing once
// decoding has settled: the worker pauses between passes instead of spinning, and folds its
// repeated lines. Spinning, it took a whole core and wrote tens of thousands of lines a second;
// the bounds are far above what it costs now and far below that, for loaded machines.
struct CostCase {
    const char *name;
    std::function<Bytes(const Layout &)> make;
};

class DamagedClipCost : public DamagedClip {};

const std::vector<CostCase> &cost_cases() {
    static const std::vector<CostCase> cases = {
        {"garbage_in_every_packet", garble_every_packet},
        {"bit_flips_in_every_packet", [](const Layout &l) { return flip_bits(l, false, 7); }},
        {"every_block_voided", void_every_block},
        // The demuxer cannot seek back to the start of this one.
        {"cut_inside_first_keyframe",
         [](const Layout &l) {
             return cut(l, l.packets.at(0).data_pos + l.packets.at(0).size / 2);
         }},
    };
    return cases;
}

TEST_P(DamagedClipCost, CostsLittleCpuAndFewLinesOnceSettled) {
    const CostCase &row = cost_cases().at(GetParam());
    const fs::path path = *dir_ / (std::string(row.name) + "_cost.webm");
    ASSERT_TRUE(morvel_host::write_file(path.string(), row.make(*layout_)));
    LogCapture log;
    const std::u16string name = morvel_test::utf16(path.string());
    DecoderContext *ctx = create_context(name.c_str(), 0);
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(0, start_decode(ctx));
    std::this_thread::sleep_for(milliseconds(500));
    const size_t lines_before = log.lines().size();
    const double cpu_before = morvel_test::process_cpu_seconds();
    std::this_thread::sleep_for(milliseconds(1000));
    const double cpu = morvel_test::process_cpu_seconds() - cpu_before;
    const size_t lines = log.lines().size() - lines_before;
    // And a fill answers by itself that there is nothing to show.
    std::vector<uint8_t> buffer(32 * 24 * 4);
    EXPECT_EQ(1, fill_pixel_buffer_at_time(ctx, 0, buffer.data(), 32, 24, 128, nullptr));
    EXPECT_EQ(0, stop_decode(ctx));
    free_context(&ctx);
    EXPECT_LT(cpu, 0.5) << "CPU seconds in one second";
    EXPECT_LT(lines, 50u) << "lines in one second";
    std::printf("%s: %.3f s CPU and %zu lines in the second after the first 0.5 s\n", row.name, cpu,
                lines);
}

INSTANTIATE_TEST_SUITE_P(BadFiles, DamagedClipCost,
                         ::testing::Range<size_t>(0, cost_cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &param) {
                             return std::string(cost_cases().at(param.param).name);
                         });

// The track header declares a picture of a million pixels a side; the packets are the clip's own,
// so a clip that opens must serve every frame.
TEST_F(DamagedClip, AbsurdDeclaredPictureSizeIsServedAtTheHostsSize) {
    const fs::path path = *dir_ / "declared_1000000x1000000.webm";
    ASSERT_TRUE(remux_with_declared_size(morvel_test::fixture(kSource), path, 1000000, 1000000));
    const PlayResult result = play(path, 2000000 - kFramePeriod);
    if (!result.opened) {
        ASSERT_EQ(1u, result.errors.size());
        EXPECT_TRUE(is_open_failure(result.errors[0])) << result.errors[0];
        return;
    }
    for (const std::string &line : result.errors)
        EXPECT_TRUE(is_playback_error(line)) << line;
    std::printf("declared 1000000x1000000: served %d, %zu error lines\n", result.served,
                result.errors.size());
}

// Cuts at many points through the whole file, each cut a clip of its own.
TEST_F(DamagedClip, CutAnywhereOpensOrIsRefused) {
    const size_t size = layout_->file.size();
    std::vector<size_t> cuts;
    for (size_t k = 1; k < 24; ++k)
        cuts.push_back(size * k / 24);
    for (size_t cluster : layout_->clusters)
        for (size_t around : {cluster - 1, cluster + 1, cluster + 8})
            cuts.push_back(around);
    int opened = 0;
    for (size_t length : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(length) + " of " + std::to_string(size));
        const fs::path path = *dir_ / ("cut_" + std::to_string(length) + ".webm");
        ASSERT_TRUE(morvel_host::write_file(path.string(), cut(*layout_, length)));
        const PlayResult result = play(path, -1);
        opened += result.opened;
        for (const std::string &line : result.errors)
            EXPECT_TRUE(result.opened ? is_playback_error(line) : is_open_failure(line)) << line;
        fs::remove(path);
    }
    std::printf("%zu cuts, %d opened\n", cuts.size(), opened);
}

TEST(BadNames, DirectoryIsRefusedWithItsOpenLine) {
    const fs::path dir = morvel_test::make_temp_dir("morvel-dir-");
    LogCapture log;
    const std::u16string name = morvel_test::utf16(dir.string());
    DecoderContext *ctx = create_context(name.c_str(), 0);
    EXPECT_EQ(nullptr, ctx);
    free_context(&ctx);
    EXPECT_EQ(std::vector<std::string>{"Failed to open " + dir.string() + "\n"},
              log.texts(AV_LOG_ERROR));
    fs::remove_all(dir);
}

} // namespace
