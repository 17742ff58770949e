// A tiny built-in bitmap font, enough to label pictures with times ("12.04 s").
#pragma once

#include <cstdint>
#include <string>

#include "picture.h"

// Pixel size of one glyph cell at scale 1, spacing included.
constexpr int32_t kGlyphWidth = 6;
constexpr int32_t kGlyphHeight = 7;

// Draws text (digits, '.', ':', '-', 's' and space; other characters draw as blanks) with its top
// left corner at (x, y), each font pixel a scale x scale square of the given colour.
void draw_text(Picture &dst, int32_t x, int32_t y, const std::string &text, int32_t scale,
               uint8_t b, uint8_t g, uint8_t r);

// Width in pixels that draw_text takes for text at scale.
int32_t text_width(const std::string &text, int32_t scale);
