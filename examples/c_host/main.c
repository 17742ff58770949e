/*
 * The smallest host: open a clip, start decoding, take the picture for one time, print its
 * time and one pixel, stop, free. Usage: c_host CLIP [SECONDS]
 * It needs the library's header only, not FFmpeg's.
 */
#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>

#include <morvel.h>

/* The library takes the name as zero-terminated UTF-16; mbrtoc16 converts from UTF-8. */
static char16_t *utf16_from_utf8(const char *text) {
    size_t len = strlen(text);
    char16_t *out = calloc(len + 1, sizeof *out); /* never more units than input bytes */
    mbstate_t state = {0};
    size_t n = 0;
    if (!out)
        return NULL;
    while (*text) {
        size_t used = mbrtoc16(&out[n], text, len, &state);
        if (used == (size_t)-1 || used == (size_t)-2 || used == 0) {
            free(out);
            return NULL;
        }
        n++;
        if (used != (size_t)-3) { /* -3: second half of a surrogate pair, no input used */
            text += used;
            len -= used;
        }
    }
    if (mbrtoc16(&out[n], "", 1, &state) == (size_t)-3) /* a pending second half */
        n++;
    out[n] = 0;
    return out;
}

/* FFmpeg writes its own chatter to stderr ("[libvpx @ 0x...] v1.12.0" at every open); at error
 * level only failures remain there, the library's own lines among them. av_log_set_level is
 * taken by name through the library, from the libavutil it loaded (whichever release's that is),
 * so no FFmpeg header and no FFmpeg soname is needed. */
static void keep_only_ffmpeg_errors(void) {
#ifndef _WIN32
    void *morvel = dlopen("libMorvel.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!morvel)
        return;
    void (*set_level)(int) = (void (*)(int))dlsym(morvel, "av_log_set_level");
    if (set_level)
        set_level(16); /* AV_LOG_ERROR */
    dlclose(morvel);
#endif
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: c_host CLIP [SECONDS]\n");
        return 2;
    }
    setlocale(LC_CTYPE, "C.UTF-8");
    keep_only_ffmpeg_errors();
    const int64_t time_us = argc > 2 ? (int64_t)(atof(argv[2]) * 1e6) : 0;

    char16_t *name = utf16_from_utf8(argv[1]);
    DecoderContext *ctx = name ? create_context(name, 0) : NULL;
    free(name); /* the context keeps no copy */
    if (!ctx) {
        fprintf(stderr, "c_host: cannot open %s as a VP8 clip\n", argv[1]);
        return 1;
    }
    ClipInfo info;
    query_info(ctx, &info);

    const int32_t stride = info.width * 4;
    uint8_t *pixels = malloc((size_t)stride * info.height);
    int64_t pts = 0;
    int status = 1;
    if (pixels && start_decode(ctx) == 0 &&
        fill_pixel_buffer_at_time(ctx, time_us, pixels, info.width, info.height, stride, &pts) ==
            0) {
        const uint8_t *p = pixels + (size_t)(info.height / 2) * stride + (info.width / 2) * 4;
        printf("clip %dx%d, frame at %.3f s, centre pixel BGRA %u %u %u %u\n", info.width,
               info.height, pts / 1e6, p[0], p[1], p[2], p[3]);
        status = 0;
    } else {
        fprintf(stderr, "c_host: no picture for %.3f s\n", time_us / 1e6);
    }
    stop_decode(ctx);   /* joins the decoding thread */
    free_context(&ctx); /* and sets ctx to NULL */
    free(pixels);
    return status;
}
