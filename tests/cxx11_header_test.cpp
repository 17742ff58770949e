// The public header from C++11: it compiles, links, and the calls a C++ host makes first work.
#include "morvel.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

// Fixes 16 bytes before frame_rate_num and 8 from it onward.
static_assert(sizeof(ClipInfo) == 24 && offsetof(ClipInfo, frame_rate_num) == 16,
              "ClipInfo as in C");
static_assert(MORVEL_VERSION_MAJOR >= 0 && MORVEL_VERSION_MINOR >= 0 && MORVEL_VERSION_PATCH >= 0,
              "the version macros are integer constants");

int main() {
    int failures = 0;
    // The count is UTF-8 bytes with the closing zero: three letters, two bytes for the é, one zero
    // make 6.
    if (set_filename(u"caf\u00e9") != 6 || std::strcmp(g_filename, "caf\xc3\xa9") != 0) {
        std::fprintf(stderr, "set_filename from a C++11 u\"\" literal gave '%s'\n", g_filename);
        ++failures;
    }
    ClipInfo info = {1, 2, 3, 4};
    DecoderContext *ctx = nullptr;
    // Width still holding its initial 2 shows that query_info returned 0 without writing to info.
    if (query_info(ctx, &info) != 0 || info.width != 2 || start_decode(ctx) != 0 ||
        stop_decode(ctx) != 0) {
        std::fprintf(stderr, "a null context was not passed over\n");
        ++failures;
    }
    // Has no result to check; a crash here fails the test.
    free_context(&ctx);
    return failures == 0 ? 0 : 1;
}
