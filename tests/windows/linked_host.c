/* The smallest host a Windows user builds from the package: linked against an import library
 * (not LoadLibrary), it plays one frame of a clip and prints what it saw.
 *   linked_host <clip>      exit status 0 when a frame came */
#include <stdio.h>
#include <wchar.h>

#include "morvel.h"

int wmain(int argc, wchar_t **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: linked_host <clip>\n");
        return 2;
    }
    DecoderContext *ctx = create_context((const char16_t *)argv[1], 0);
    if (!ctx) {
        fprintf(stderr, "linked_host: create_context failed\n");
        return 1;
    }
    ClipInfo info;
    query_info(ctx, &info);
    static uint8_t pixels[64 * 48 * 4];
    int64_t pts = -1;
    const int ok = start_decode(ctx) == 0 &&
                   fill_pixel_buffer_at_time(ctx, 0, pixels, 64, 48, 64 * 4, &pts) == 0;
    stop_decode(ctx);
    free_context(&ctx);
    printf("linked_host: %dx%d, frame at %lld: %s, hd_file_log %d\n", (int)info.width,
           (int)info.height, (long long)pts, ok ? "played" : "none", (int)hd_file_log);
    return ok ? 0 : 1;
}
