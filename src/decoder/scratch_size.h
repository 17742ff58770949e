// The scratch picture's size rule, which the converter keeps and the diagnosis library states.
#pragma once

#include <climits>
#include <cstdint>

namespace morvel {

// Room after each scratch row for swscale's group stores; far more than any seen.
constexpr int32_t kScratchSlack = 256;

// The scratch row for width pixels: 4 * width bytes and the slack, to a multiple of 64 bytes;
// 0 when it passes INT32_MAX.
constexpr int32_t scratch_stride(int32_t width) {
    return width <= 0 || int64_t{4} * width + kScratchSlack + 64 > INT32_MAX
               ? 0
               : static_cast<int32_t>((int64_t{4} * width + kScratchSlack + 63) / 64 * 64);
}

// Whether a scratch picture of width x height fits: swscale reaches it at int offsets, so it is
// never larger than INT_MAX bytes.
constexpr bool scratch_fits(int32_t width, int32_t height) {
    return height > 0 && scratch_stride(width) > 0 &&
           int64_t{scratch_stride(width)} * height <= INT_MAX;
}

} // namespace morvel
