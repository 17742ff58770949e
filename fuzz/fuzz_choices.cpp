// The buffer geometries that the fuzz targets ask the library to fill.
#include "fuzz_choices.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "row_band.h"

namespace morvel_fuzz {

namespace {

constexpr int64_t kMaxPixels = 256 * 1024;

int32_t pick_side(Choices &choices, int32_t max_side, int32_t large) {
    const int64_t kind = choices.in(0, 99);
    if (kind < 3)
        return static_cast<int32_t>(-choices.in(0, 2)); // refused: 0 or negative
    if (kind < 28)
        return static_cast<int32_t>(16 * choices.in(1, max_side / 16 > 0 ? max_side / 16 : 1));
    if (kind < 33)
        return static_cast<int32_t>(choices.in(1, large));
    return static_cast<int32_t>(choices.in(1, max_side));
}

// Strides far beyond the row: the sizes where a row offset of stride x height passes 2 GiB, and
// anything up to the largest a 32-bit stride can say.
int64_t far_stride(Choices &choices, int32_t row_bytes) {
    switch (choices.in(0, 5)) {
    case 0:
        return int64_t{1} << choices.in(16, 24);
    case 1:
        return INT32_MAX - 63;
    case 2:
        return INT32_MAX - choices.in(0, 4095);
    default:
        return choices.in(row_bytes, INT32_MAX);
    }
}

} // namespace

Geometry pick_geometry(Choices &choices, int32_t max_side) {
    Geometry g{};
    g.width = pick_side(choices, max_side, 4096);
    g.height = pick_side(choices, max_side, 2400);
    // Large pictures stay rare and bounded, so that a conversion costs well under a millisecond
    // on average.
    if (int64_t{g.width} * g.height > kMaxPixels)
        g.height = static_cast<int32_t>(kMaxPixels / g.width);
    const int32_t row_bytes = g.width > 0 ? 4 * g.width : 0;
    int64_t stride = row_bytes;
    const int64_t kind = choices.in(0, 99);
    if (kind < 70)
        stride += 4 * choices.in(0, 4);
    else if (kind < 85)
        stride += choices.in(1, 63); // not a whole number of pixels
    else if (kind < 88 && row_bytes > 0)
        stride -= choices.in(1, row_bytes); // narrower than a row: refused
    else
        stride = far_stride(choices, row_bytes);
    // Rows that do not fit in the reserved mapping are cut to those that do.
    if (g.height > 1 && stride > 0) {
        const int64_t fit = static_cast<int64_t>((RowBand::kReserveBytes / 2) / stride) + 1;
        if (g.height > fit)
            g.height = static_cast<int32_t>(fit);
    }
    // A bottom-up picture, as a host's bitmap may be; -2^31 included.
    const bool negative = choices.one_in(4);
    g.stride = static_cast<int32_t>(negative ? -stride : stride);
    if (negative && stride == INT32_MAX && choices.one_in(2))
        g.stride = INT32_MIN;
    g.place = choices.next();
    return g;
}

bool skipped(const char *word) {
    const char *list = std::getenv("MORVEL_FUZZ_SKIP");
    const size_t len = std::strlen(word);
    for (const char *p = list; p && *p;) {
        const char *end = std::strchr(p, ',');
        const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n == len && std::strncmp(p, word, len) == 0)
            return true;
        p = end ? end + 1 : nullptr;
    }
    return false;
}

} // namespace morvel_fuzz
