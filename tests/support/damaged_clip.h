// Damaged copies of a good clip, made at test time: where its parts lie (found with the demuxer
// and by the element IDs), and the kinds of damage that more than one test needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvel_test {

using Bytes = std::vector<uint8_t>;

struct Packet {
    size_t data_pos; // where the packet's payload starts in the file
    size_t size;
    bool key;
};

// Where the parts of a WebM clip lie.
struct Layout {
    Bytes file;
    size_t tracks = 0;            // the Tracks element
    std::vector<size_t> clusters; // each Cluster element, in file order
    std::vector<Packet> packets;  // the video packets, in file order
};

// Every position at which pattern occurs in file.
std::vector<size_t> find_all(const Bytes &file, const Bytes &pattern);

// Reads the clip at path and finds its parts; throws (failing the test) when it has no Tracks.
Layout read_layout(const std::string &path);

// The first length bytes of the clip.
Bytes cut(const Layout &layout, size_t length);

// Flips one bit in every step-th byte of each chosen packet's payload.
Bytes flip_bits(const Layout &layout, bool keyframes_only, size_t step);

// Overwrites the payload of every step-th packet (every one with 1) from byte `from` on with bytes
// that are no VP8 picture. With from 0 every such send fails; with 10, the frame header stays.
Bytes garble_packets(const Layout &layout, size_t step = 1, size_t from = 0);

// An IVF of `frames` frames of 100 bytes each that are no VP8 picture, 25 a second on a time base
// of 1/time_base_den, behind a header that declares a 64x48 VP8 clip: a clip that never decodes,
// whose every frame FFmpeg's VP8 parser and libvpx both complain about.
Bytes garbage_ivf(int frames, int time_base_den = 25);

} // namespace morvel_test
