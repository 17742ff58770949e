/* The public header from plain C11: layout of ClipInfo, the diagnostics, null-context calls. */
#include "morvel.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                        \
        }                                                                      \
    } while (0)

_Static_assert(sizeof(char16_t) == 2, "char16_t is UTF-16");

/* The version macros are plain numbers, usable in #if, and name the build's version. */
#if MORVEL_VERSION_MAJOR != EXPECTED_VERSION_MAJOR || \
    MORVEL_VERSION_MINOR != EXPECTED_VERSION_MINOR || \
    MORVEL_VERSION_PATCH != EXPECTED_VERSION_PATCH
#error "the header's version differs from the build's"
#endif

int main(void) {
    CHECK(offsetof(ClipInfo, duration) == 0);
    CHECK(offsetof(ClipInfo, width) == 8);
    CHECK(offsetof(ClipInfo, height) == 12);
    CHECK(offsetof(ClipInfo, frame_rate_num) == 16);
    CHECK(sizeof(ClipInfo) == 24);

    CHECK(hd_file_log == 0);
    CHECK(g_filename[0] == 0);
    CHECK(sizeof g_filename == 1024);
    CHECK(set_hd_file_log(0) == 0);
    CHECK(hd_file_log == 0);
    CHECK(set_hd_file_log(-3) == -1);
    CHECK(hd_file_log == -3);
    CHECK(set_hd_file_log(0) == 0);
    CHECK(set_filename(u"clip.webm") == 10);
    CHECK(strcmp(g_filename, "clip.webm") == 0);
    CHECK(set_filename(NULL) == 0);

    int64_t start = 0;
    CHECK(start_time_measure(&start) != 0);
    stop_time_measure(start, "c header");

    ClipInfo info = {1, 2, 3, 4};
    CHECK(query_info(NULL, &info) == 0);
    CHECK(info.duration == 1 && info.width == 2 && info.height == 3 && info.frame_rate_num == 4);
    CHECK(start_decode(NULL) == 0);
    uint8_t pixel[4] = {9, 9, 9, 9};
    int64_t pts = 77;
    CHECK(fill_pixel_buffer_at_time(NULL, 0, pixel, 1, 1, 4, &pts) == 0);
    CHECK(pixel[0] == 9 && pts == 77);
    CHECK(seek_to_position(NULL, 0) == 0);
    CHECK(stop_decode(NULL) == 0);
    DecoderContext *ctx = NULL;
    free_context(&ctx);
    free_context(NULL);
    CHECK(ctx == NULL);

    return failures == 0 ? 0 : 1;
}
