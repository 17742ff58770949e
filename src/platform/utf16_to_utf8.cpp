// UTF-16 to UTF-8 conversion for wide paths and names.
#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <climits>
#endif

namespace morvel::platform {

#if defined(_WIN32)

int utf16_to_utf8(const char16_t *src, int src_len, char *dst, int dst_size) {
    // Refused here as on every platform, not left to what one version of the call accepts.
    if (!src || src_len == 0 || src_len < -1 || dst_size < 0 || (dst_size > 0 && !dst))
        return 0;
    const wchar_t *wide = reinterpret_cast<const wchar_t *>(src);
    // Measured first: a call into a short buffer would leave a cut text behind.
    const int needed = WideCharToMultiByte(CP_UTF8, 0, wide, src_len, nullptr, 0, nullptr, nullptr);
    if (dst_size == 0 || needed == 0 || needed > dst_size)
        return dst_size == 0 ? needed : 0;
    return WideCharToMultiByte(CP_UTF8, 0, wide, src_len, dst, dst_size, nullptr, nullptr);
}

#else

namespace {

// Next code point of src[i..len), advancing i; an unpaired surrogate yields U+FFFD.
char32_t next_code_point(const char16_t *src, int len, int &i) {
    char32_t unit = src[i++];
    if (unit < 0xD800 || unit > 0xDFFF)
        return unit;
    if (unit <= 0xDBFF && i < len && src[i] >= 0xDC00 && src[i] <= 0xDFFF)
        return 0x10000 + ((unit - 0xD800) << 10) + (src[i++] - 0xDC00);
    return 0xFFFD;
}

int utf8_length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

char *put_utf8(char32_t cp, char *out) {
    switch (utf8_length(cp)) {
    case 1:
        *out++ = static_cast<char>(cp);
        break;
    case 2:
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        break;
    case 3:
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        break;
    default:
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        break;
    }
    return out;
}

} // namespace

// Hand-written: iconv refuses unpaired surrogates instead of replacing them, std::codecvt is
// deprecated.
int utf16_to_utf8(const char16_t *src, int src_len, char *dst, int dst_size) {
    if (!src || src_len == 0 || src_len < -1 || dst_size < 0 || (dst_size > 0 && !dst))
        return 0;
    int len = src_len;
    if (len == -1) {
        len = 0;
        while (src[len] != 0)
            ++len;
        ++len; // the terminating zero is converted too
    }

    // Measured first, so that a result that does not fit leaves dst untouched.
    long long needed = 0;
    for (int i = 0; i < len;)
        needed += utf8_length(next_code_point(src, len, i));
    if (needed > INT_MAX)
        return 0;
    if (dst_size == 0)
        return static_cast<int>(needed);
    if (needed > dst_size)
        return 0;

    char *out = dst;
    for (int i = 0; i < len;)
        out = put_utf8(next_code_point(src, len, i), out);
    return static_cast<int>(out - dst);
}

#endif

} // namespace morvel::platform
