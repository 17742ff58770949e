// Deterministic choices drawn from a hash of the fuzz input, so that a saved input replays the
// same way, and the geometry of a host's pixel buffer drawn from them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvel_fuzz {

class Choices {
public:
    Choices(const uint8_t *data, size_t size) {
        uint64_t h = 1469598103934665603ull;
        for (size_t i = 0; i < size; ++i)
            h = (h ^ data[i]) * 1099511628211ull;
        state_ = h | 1;
    }
    uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // A value in [lo, hi].
    int64_t in(int64_t lo, int64_t hi) {
        return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
    }
    // True once in `one_in` draws.
    bool one_in(int64_t n) { return in(1, n) == 1; }

private:
    uint64_t state_;
};

// A host's request: picture size, row stride (negative for a bottom-up picture) and where the
// rows lie in the reserved mapping (see RowBand).
struct Geometry {
    int32_t width;
    int32_t height;
    int32_t stride;
    uint64_t place; // RowBand::Place
};

// Mostly small pictures with padded strides; now and then a width that is a whole group of 16
// pixels, an empty or refused size, a large picture, or a stride of up to 2 GiB that puts the rows
// far apart (a sub-rectangle of a texture atlas).
Geometry pick_geometry(Choices &choices, int32_t max_side);

// Whether MORVEL_FUZZ_SKIP (words separated by commas) names this known failure, so that fuzzing
// can go on past it until it is mended: "far_rows" (rows spanning 2 GiB or more), "overlap" (a
// second thread's fills and seeks), "stall" (a log reader that stops reading).
bool skipped(const char *word);

} // namespace morvel_fuzz
