// Damaged copies of a good clip: its layout, and the damage made from it.
#include "damaged_clip.h"

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
}

#include "host_support/file_bytes.h"

namespace morvel_test {

// Maps where a clip's elements and packet payloads lie, then builds broken variants from that map.
// read_layout loads the file, locates element IDs with find_all and takes the packets from
// FFmpeg's demuxer. The functions that damage a clip work on a copy, so one Layout can serve many
// variants; garbage_ivf needs no clip and writes its header and frames itself.
std::vector<size_t> find_all(const Bytes &file, const Bytes &pattern) {
    std::vector<size_t> found;
    for (auto it = file.begin();
         (it = std::search(it, file.end(), pattern.begin(), pattern.end())) != file.end(); ++it)
        found.push_back(static_cast<size_t>(it - file.begin()));
    return found;
}

Layout read_layout(const std::string &path) {
    Layout layout;
    morvel_host::read_file(path, layout.file); // empty when unreadable: the .at(0) below throws
    layout.tracks = find_all(layout.file, {0x16, 0x54, 0xAE, 0x6B}).at(0);
    layout.clusters = find_all(layout.file, {0x1F, 0x43, 0xB6, 0x75});

    AVFormatContext *fmt = nullptr;
    // When the demuxer refuses the file, the element positions found above are still returned,
    // with packets left empty.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return layout;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        // The packet's position is that of its block; its payload follows the block header.
        const size_t probe = std::min<size_t>(static_cast<size_t>(pkt->size), 16);
        // Skips the block header by looking for the payload's first bytes, up to 16; a shorter
        // packet is matched whole.
        auto at = std::search(layout.file.begin() + pkt->pos, layout.file.end(), pkt->data,
                              pkt->data + probe);
        layout.packets.push_back({static_cast<size_t>(at - layout.file.begin()),
                                  static_cast<size_t>(pkt->size),
                                  (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return layout;
}

Bytes cut(const Layout &layout, size_t length) {
    return Bytes(layout.file.begin(), layout.file.begin() + std::min(length, layout.file.size()));
}

// step must be above 0, or the loop would not advance. The bit follows the byte's index: step 3
// touches bytes 0, 3, 6, 9 and flips bits 0, 3, 6, 1, while step 8 flips bit 0 each time.
Bytes flip_bits(const Layout &layout, bool keyframes_only, size_t step) {
    Bytes file = layout.file;
    for (const Packet &packet : layout.packets)
        if (!keyframes_only || packet.key)
            for (size_t i = 0; i < packet.size; i += step)
                file[packet.data_pos + i] ^= static_cast<uint8_t>(1u << (i % 8));
    return file;
}

Bytes garble_packets(const Layout &layout, size_t step, size_t from) {
    Bytes file = layout.file;
    for (size_t n = 0; n < layout.packets.size(); n += step) {
        const Packet &packet = layout.packets[n];
        // A packet no longer than `from` stays whole. The filler depends on i alone and stays
        // within 0xF9 to 0xFF: with from 10 the first byte written is 0xFF - 3 = 0xFC.
        for (size_t i = from; i < packet.size; ++i)
            file[packet.data_pos + i] = static_cast<uint8_t>(0xFF - i % 7);
    }
    return file;
}

Bytes garbage_ivf(int frames, int time_base_den) {
    Bytes ivf;
    const auto put = [&ivf](uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            ivf.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    const auto tag = [&ivf](const char *four) { ivf.insert(ivf.end(), four, four + 4); };
    tag("DKIF");
    put(0, 2);  // version
    put(32, 2); // header size
    tag("VP80");
    put(64, 2);
    put(48, 2);
    put(static_cast<uint64_t>(time_base_den), 4); // time base denominator, then numerator
    put(1, 4);
    put(static_cast<uint64_t>(frames), 4);
    put(0, 4);
    constexpr int kFrameSize = 100;
    for (int n = 0; n < frames; ++n) {
        put(kFrameSize, 4);
        // A time base of 25 gives 0, 1, 2; one of 1000 gives 0, 40, 80.
        put(static_cast<uint64_t>(n) * static_cast<uint64_t>(time_base_den) / 25, 8); // pts
        for (int i = 0; i < kFrameSize; ++i)
            ivf.push_back(static_cast<uint8_t>(0xFF - (n + i) % 7));
    }
    return ivf;
}

} // namespace morvel_test
