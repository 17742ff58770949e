/* A complete small host of the portable libMorvel.so.0: opens a clip, plays two seconds of it as
 * a 25 fps display would ask for its frames, seeks back to 1 s and shows that frame, then stops
 * and frees the clip. The library's log lines (and FFmpeg's warnings) go to a log file.
 *   host [CLIP (default sample.webm)] [LOG FILE (default morvel.log)]
 * Exit status 0 when every frame asked for came. */
/* open with O_CLOEXEC under -std=c11 */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "morvel.h"

/* Names are UTF-16; this host's are ASCII, copied over one unit each. */
static char16_t *utf16_of(const char *name) {
    const size_t n = strlen(name);
    char16_t *out = malloc((n + 1) * sizeof *out);
    for (size_t i = 0; out && i <= n; i++)
        out[i] = (char16_t)(unsigned char)name[i];
    return out;
}

int main(int argc, char **argv) {
    const char *clip_name = argc > 1 ? argv[1] : "sample.webm";
    const char *log_name = argc > 2 ? argv[2] : "morvel.log";

    /* The log file: a descriptor opened for appending, so that each line lands whole at its end. */
    const int log = open(log_name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        fprintf(stderr, "host: cannot open the log file %s\n", log_name);
        return 1;
    }
    char16_t *name = utf16_of(clip_name);
    DecoderContext *ctx = name ? create_context(name, log) : NULL;
    free(name);
    if (!ctx) {
        fprintf(stderr, "host: cannot play %s; %s says why\n", clip_name, log_name);
        set_hd_file_log(0);
        close(log);
        return 1;
    }
    ClipInfo info;
    query_info(ctx, &info);
    printf("clip: %s, %dx%d, %.3f s\n", clip_name, (int)info.width, (int)info.height,
           info.duration == INT64_MIN ? -1.0 : info.duration / 1e6);

    /* The host owns the pixels: BGRA, 4 bytes a pixel, here without padding between rows. */
    const int32_t width = info.width, height = info.height, stride = width * 4;
    uint8_t *pixels = malloc((size_t)stride * height);
    int status = pixels && start_decode(ctx) == 0 ? 0 : 1;

    /* A display at 25 frames a second asks for the picture of each of its frame times; the
     * call waits for the decoding thread when it is behind. The clip loops at its end. */
    int shown = 0, asked = 0;
    for (int64_t t = 0; status == 0 && t < 2000000; t += 40000) {
        int64_t pts;
        asked++;
        if (fill_pixel_buffer_at_time(ctx, t, pixels, width, height, stride, &pts) == 0)
            shown++; /* pixels now hold the frame at pts; draw them here */
    }
    printf("played: %d of %d frames\n", shown, asked);

    int64_t pts = -1;
    seek_to_position(ctx, 1000000);
    if (status == 0 &&
        fill_pixel_buffer_at_time(ctx, 1000000, pixels, width, height, stride, &pts) == 0) {
        const uint8_t *centre = pixels + (size_t)(height / 2) * stride + (width / 2) * 4;
        printf("seek: frame at %.3f s, centre pixel BGRA %d %d %d %d\n", pts / 1e6, centre[0],
               centre[1], centre[2], centre[3]);
    } else {
        status = 1;
    }
    if (shown != asked)
        status = 1;

    stop_decode(ctx);
    free_context(&ctx); /* sets ctx to NULL */
    free(pixels);
    set_hd_file_log(0); /* no line goes to the file after this: it may be closed */
    close(log);
    return status;
}
