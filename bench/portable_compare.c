/* The portable library against the build that links the machine's FFmpeg, side by side in one
 * process and one run: for each clip, rounds that alternate which library goes first measure the
 * throughput (one loop of frames asked for as fast as they come, frames per second) and the fill
 * cost (the same frame asked for again, so that only the conversion runs, at the clip's size
 * and at half of it). Prints medians and the ratios portable / machine's build (throughput) and
 * machine's build / portable (fill cost): 1 or more means the portable library is as fast.
 *   morvel_portable_compare PORTABLE_LIBRARY MACHINE_BUILD_LIBRARY ROUNDS CLIP...         */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "morvel.h"

typedef struct Library {
    const char *name;
    DecoderContext *(*create_context)(const char16_t *, int32_t);
    int32_t (*query_info)(DecoderContext *, ClipInfo *);
    void (*free_context)(DecoderContext **);
    int32_t (*start_decode)(DecoderContext *);
    int32_t (*fill)(DecoderContext *, int64_t, uint8_t *, int32_t, int32_t, int32_t, int64_t *);
} Library;

static int load(Library *lib, const char *path, const char *name) {
    /* RTLD_LOCAL: the two builds, with the same names, side by side. */
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 0;
    }
    lib->name = name;
    *(void **)&lib->create_context = dlsym(handle, "create_context");
    *(void **)&lib->query_info = dlsym(handle, "query_info");
    *(void **)&lib->free_context = dlsym(handle, "free_context");
    *(void **)&lib->start_decode = dlsym(handle, "start_decode");
    *(void **)&lib->fill = dlsym(handle, "fill_pixel_buffer_at_time");
    return lib->create_context && lib->query_info && lib->free_context && lib->start_decode &&
           lib->fill;
}

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int by_value(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}
static double median(double *v, int n) {
    qsort(v, (size_t)n, sizeof *v, by_value);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

typedef struct Round {
    double fps, fill_ms, half_fill_ms;
} Round;

/* One round of one library on one clip; 0 when the clip did not play. */
static int measure(const Library *lib, const char16_t *name, Round *out) {
    DecoderContext *ctx = lib->create_context(name, 0);
    if (!ctx)
        return 0;
    ClipInfo info;
    int ok = lib->query_info(ctx, &info) == 0 && info.frame_rate_num > 0 && info.duration > 0 &&
             lib->start_decode(ctx) == 0;
    const int32_t w = info.width, h = info.height;
    uint8_t *pixels = ok ? malloc((size_t)w * h * 4) : NULL;
    ok = ok && pixels;
    if (ok) {
        /* The frame period: whole rates, or NTSC's over 1001 (the bench's clips are 30 and 60 fps).
         */
        const int32_t num = info.frame_rate_num;
        const int64_t period = num <= 1000 ? 1000000 / num : (int64_t)(1001.0 * 1e6 / num);
        const int n = (int)(info.duration / period);
        int64_t pts;
        int shown = 0;
        const double start = now_s();
        for (int i = 0; i < n; i++)
            shown += lib->fill(ctx, i * period, pixels, w, h, w * 4, &pts) == 0;
        out->fps = shown / (now_s() - start);
        /* The same frame again: the ring holds it, so the call converts and nothing else. */
        double t[64];
        for (int half = 0; half < 2; half++) {
            const int32_t fw = half ? w / 2 : w, fh = half ? h / 2 : h;
            for (int i = 0; i < 64; i++) {
                const double s = now_s();
                lib->fill(ctx, (n - 1) * period, pixels, fw, fh, fw * 4, &pts);
                t[i] = (now_s() - s) * 1e3;
            }
            *(half ? &out->half_fill_ms : &out->fill_ms) = median(t, 64);
        }
        /* A clip with gaps (frames missing for a while) answers 1 in them: the frames shown count.
         */
        ok = shown > 0;
    }
    free(pixels);
    lib->free_context(&ctx);
    return ok;
}

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: morvel_portable_compare PORTABLE MACHINE_BUILD ROUNDS CLIP...\n");
        return 2;
    }
    Library libs[2];
    if (!load(&libs[0], argv[1], "portable") || !load(&libs[1], argv[2], "machine's build"))
        return 1;
    const int rounds = atoi(argv[3]) > 0 ? atoi(argv[3]) : 1;
    printf("| clip | fps portable | fps machine's build | fps ratio | fill ms portable | fill ms "
           "machine's build | fill ratio | half-size fill ratio |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    int status = 0;
    for (int c = 4; c < argc; c++) {
        const size_t len = strlen(argv[c]);
        char16_t *name = malloc((len + 1) * sizeof *name);
        for (size_t i = 0; name && i <= len; i++)
            name[i] = (char16_t)(unsigned char)argv[c][i];
        double fps[2][64], fill[2][64], half[2][64];
        int n = 0;
        for (int r = 0; r < rounds && r < 64 && name; r++, n++) {
            for (int k = 0; k < 2; k++) {
                const int which = (r + k) % 2; /* who goes first alternates */
                Round m;
                if (!measure(&libs[which], name, &m)) {
                    fprintf(stderr, "%s: %s did not play it\n", argv[c], libs[which].name);
                    status = 1;
                    m.fps = m.fill_ms = m.half_fill_ms = 0;
                }
                fps[which][n] = m.fps;
                fill[which][n] = m.fill_ms;
                half[which][n] = m.half_fill_ms;
            }
        }
        free(name);
        if (n == 0)
            continue;
        const double fp = median(fps[0], n), fm = median(fps[1], n);
        const double cp = median(fill[0], n), cm = median(fill[1], n);
        const double hp = median(half[0], n), hm = median(half[1], n);
        const char *base = strrchr(argv[c], '/');
        printf("| %s | %.1f | %.1f | %.3f | %.3f | %.3f | %.3f | %.3f |\n",
               base ? base + 1 : argv[c], fp, fm, fm > 0 ? fp / fm : 0, cp, cm,
               cp > 0 ? cm / cp : 0, hp > 0 ? hm / hp : 0);
        fflush(stdout);
    }
    printf("\n%d rounds a clip, medians; ratios of 1 or more: the portable library is as fast.\n",
           rounds);
    return status;
}
