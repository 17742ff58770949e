// A BGRA picture in host memory, and the drawing the player does on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> bgra; // rows of 4 * width bytes, no padding

    Picture() = default;
    Picture(int32_t w, int32_t h) : width(w), height(h), bgra(static_cast<size_t>(w) * h * 4) {}
    int32_t stride() const { return width * 4; }
    uint8_t *pixel(int32_t x, int32_t y) {
        return bgra.data() + (static_cast<size_t>(y) * width + x) * 4;
    }
    const uint8_t *pixel(int32_t x, int32_t y) const {
        return bgra.data() + (static_cast<size_t>(y) * width + x) * 4;
    }
};

// Fills the rectangle with one opaque colour.
void fill_rect(Picture &dst, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t b, uint8_t g,
               uint8_t r);

// Draws src at (x, y) of dst, blending it by its alpha over a grey checkerboard, so that
// transparent areas of the clip show as such. The result is opaque.
void draw_over_checkerboard(Picture &dst, const Picture &src, int32_t x, int32_t y);

// Size of src_w x src_h scaled to fit inside box_w x box_h, keeping its shape (at least 1x1).
void fit_size(int32_t src_w, int32_t src_h, int32_t box_w, int32_t box_h, int32_t &w, int32_t &h);
