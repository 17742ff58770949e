// Glyphs of the built-in 5x7 font and the text drawing that uses them.
#include "digit_font.h"

namespace {

struct Glyph {
    char ch;
    // Rows run from top to bottom. Row 0x11 is 10001 in binary, so it lights the two outer columns
    // and leaves the three between them blank.
    uint8_t rows[kGlyphHeight]; // five bits a row, the highest is the leftmost pixel
};

// find_glyph compares characters one by one, so the entries may stand in any order, and a new
// character needs only an entry here.
constexpr Glyph kGlyphs[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'s', {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}},
};

// Returns null for a character without an entry, space included; draw_text then draws nothing in
// that cell.
const Glyph *find_glyph(char ch) {
    for (const Glyph &g : kGlyphs) {
        if (g.ch == ch)
            return &g;
    }
    return nullptr;
}

} // namespace

void draw_text(Picture &dst, int32_t x, int32_t y, const std::string &text, int32_t scale,
               uint8_t b, uint8_t g, uint8_t r) {
    for (char ch : text) {
        if (const Glyph *glyph = find_glyph(ch)) {
            for (int32_t row = 0; row < kGlyphHeight; ++row) {
                for (int32_t col = 0; col < 5; ++col) {
                    if (glyph->rows[row] & (0x10 >> col))
                        fill_rect(dst, x + col * scale, y + row * scale, scale, scale, b, g, r);
                }
            }
        }
        // The position moves on even when no glyph was found, so blanks keep their cell and the
        // drawing agrees with text_width, which counts every char.
        x += kGlyphWidth * scale;
    }
}

// "12.04 s" has 7 characters, so at scale 2 it takes (7 * 6 - 1) * 2 = 82 pixels.
int32_t text_width(const std::string &text, int32_t scale) {
    // The last glyph's spacing column is left out of the width.
    return text.empty() ? 0 : (static_cast<int32_t>(text.size()) * kGlyphWidth - 1) * scale;
}
