// The token partitions of a VP8 key frame, read as RFC 6386 lays out its frame header (sections
// 9.2-9.6 and 19.2): the count sits in the boolean-coded first partition, behind the
// segmentation and loop-filter fields, so these are read and passed over.
#include "decoder/token_partitions.h"

namespace {

// The boolean decoder of RFC 6386 section 7.3, reading zeros past the end of the data.
class BoolReader {
public:
    BoolReader(const uint8_t *data, int size) : data_(data), end_(data + size) {
        value_ = (next_byte() << 8) | next_byte();
    }

    bool read(int probability) {
        const unsigned split = 1 + (((range_ - 1) * unsigned(probability)) >> 8);
        const unsigned big_split = split << 8;
        bool bit;
        if (value_ >= big_split) {
            bit = true;
            range_ -= split;
            value_ -= big_split;
        } else {
            bit = false;
            range_ = split;
        }
        while (range_ < 128) {
            value_ <<= 1;
            range_ <<= 1;
            if (++bit_count_ == 8) {
                bit_count_ = 0;
                value_ |= next_byte();
            }
        }
        return bit;
    }
    // An unsigned field of n bits, the most significant first, each at even odds.
    unsigned literal(int n) {
        unsigned v = 0;
        while (n-- > 0)
            v = (v << 1) | (read(128) ? 1u : 0u);
        return v;
    }
    // A flag and, when it is set, a field of n bits (with its sign when `signed_field`).
    void skip_flagged(int n, bool signed_field) {
        if (read(128))
            literal(n + (signed_field ? 1 : 0));
    }

private:
    unsigned next_byte() { return data_ < end_ ? *data_++ : 0u; }

    const uint8_t *data_, *end_;
    unsigned value_ = 0, range_ = 255;
    int bit_count_ = 0;
};

constexpr int kKeyFrameHeaderBytes = 10; // frame tag 3, start code 3, width 2, height 2
constexpr int kSegments = 4;
constexpr int kSegmentProbabilities = 3;
constexpr int kRefFrameDeltas = 4;
constexpr int kModeDeltas = 4;

} // namespace

int vp8_token_partitions(const uint8_t *data, int size) {
    if (!data || size < kKeyFrameHeaderBytes)
        return 0;
    const bool key_frame = (data[0] & 1) == 0;
    if (!key_frame || data[3] != 0x9d || data[4] != 0x01 || data[5] != 0x2a)
        return 0;
    BoolReader bits(data + kKeyFrameHeaderBytes, size - kKeyFrameHeaderBytes);
    bits.literal(2);      // colour space, clamping type
    if (bits.read(128)) { // segmentation enabled
        const bool update_map = bits.read(128);
        if (bits.read(128)) { // segment feature data follow
            bits.literal(1);  // their mode: deltas or absolute values
            for (int i = 0; i < kSegments; ++i)
                bits.skip_flagged(7, true); // quantizer
            for (int i = 0; i < kSegments; ++i)
                bits.skip_flagged(6, true); // loop filter level
        }
        if (update_map)
            for (int i = 0; i < kSegmentProbabilities; ++i)
                bits.skip_flagged(8, false);
    }
    bits.literal(1 + 6 + 3);                // filter type, loop filter level, sharpness
    if (bits.read(128) && bits.read(128)) { // loop filter deltas enabled, and updated
        for (int i = 0; i < kRefFrameDeltas; ++i)
            bits.skip_flagged(6, true);
        for (int i = 0; i < kModeDeltas; ++i)
            bits.skip_flagged(6, true);
    }
    return 1 << bits.literal(2);
}
