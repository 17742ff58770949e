// A strict decoder: a file name with broken UTF-8 is refused rather than opened as some other name.
#include "host_support/utf16.h"

#include <cstddef>

namespace morvel_host {

std::optional<std::u16string> utf16_from_utf8(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // The sequence's length, the value bits of its lead byte, and the smallest value of that
        // length (below it the form is overlong).
        size_t length = 4;
        char32_t cp = lead & 0x07;
        char32_t lowest = 0x10000;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
            lowest = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1F;
            lowest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0F;
            lowest = 0x800;
        } else if ((lead & 0xF8) != 0xF0) {
            return std::nullopt; // a continuation byte, or no lead byte of UTF-8
        }
        if (utf8.size() - i < length)
            return std::nullopt;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

} // namespace morvel_host
