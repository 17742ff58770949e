// Drawing on BGRA pictures: solid rectangles and alpha over a checkerboard.
#include "picture.h"

#include <algorithm>

namespace {
// Draws into a Picture that the caller owns and works out the size at which a picture fits a box.
// Both drawing functions clip to the destination, so positions may be negative or run past its
// edges, and both leave the pixels they touch opaque. The three functions share no state and can
// be called in any order.
constexpr int32_t kCheckerSquare = 8;
constexpr int kCheckerLight = 204;
constexpr int kCheckerDark = 140;
} // namespace

void fill_rect(Picture &dst, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t b, uint8_t g,
               uint8_t r) {
    // A rectangle wholly outside leaves an empty range, and the loops do nothing. With x -3 and w
    // 10, columns 0 to 6 are filled.
    const int32_t x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int32_t x1 = std::min(x + w, dst.width), y1 = std::min(y + h, dst.height);
    for (int32_t py = y0; py < y1; ++py) {
        for (int32_t px = x0; px < x1; ++px) {
            uint8_t *p = dst.pixel(px, py);
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 255;
        }
    }
}

void draw_over_checkerboard(Picture &dst, const Picture &src, int32_t x, int32_t y) {
    for (int32_t sy = 0; sy < src.height; ++sy) {
        const int32_t dy = y + sy;
        if (dy < 0 || dy >= dst.height)
            continue;
        for (int32_t sx = 0; sx < src.width; ++sx) {
            const int32_t dx = x + sx;
            if (dx < 0 || dx >= dst.width)
                continue;
            const uint8_t *s = src.pixel(sx, sy);
            uint8_t *d = dst.pixel(dx, dy);
            // The squares follow the picture, not the destination, so they do not crawl on resize.
            const bool light = ((sx / kCheckerSquare) + (sy / kCheckerSquare)) % 2 == 0;
            const int back = light ? kCheckerLight : kCheckerDark;
            // Alpha is straight, not premultiplied, and adding 127 rounds to nearest. For colour
            // 200, alpha 128 and back 204 the sum is 51508, giving 202 where plain division would
            // give 201.
            const int a = s[3];
            for (int c = 0; c < 3; ++c)
                d[c] = static_cast<uint8_t>((s[c] * a + back * (255 - a) + 127) / 255);
            d[3] = 255;
        }
    }
}

void fit_size(int32_t src_w, int32_t src_h, int32_t box_w, int32_t box_h, int32_t &w, int32_t &h) {
    if (src_w <= 0 || src_h <= 0 || box_w <= 0 || box_h <= 0) {
        w = h = 1;
        return;
    }
    // Compare box_w / box_h with src_w / src_h in 64 bits, without rounding.
    if (static_cast<int64_t>(box_w) * src_h <= static_cast<int64_t>(box_h) * src_w) {
        // Width is the tighter side here: 1920x1080 in 800x600 compares 864000 with 1152000 and
        // gives 800x450.
        w = box_w;
        h = static_cast<int32_t>(static_cast<int64_t>(box_w) * src_h / src_w);
    } else {
        h = box_h;
        w = static_cast<int32_t>(static_cast<int64_t>(box_h) * src_w / src_h);
    }
    // Division can round a thin side to 0: 1000x1 in 100x100 gives height 0, raised to 1.
    w = std::max(w, 1);
    h = std::max(h, 1);
}
