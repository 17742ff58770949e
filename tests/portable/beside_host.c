/* A host that uses the system's FFmpeg itself (its own av_log callback, its own decoding) and
 * loads the portable libMorvel.so.0 beside it: the library plays, the host's FFmpeg keeps
 * working, and neither sees the other's log lines. Given the system build's library too, both
 * libraries play the clip in the same process and every picture must be the same bytes.
 *   beside_host PORTABLE_LIBRARY CLIP LOG_FILE [SYSTEM_LIBRARY]
 * Exit status 0 when every check holds; each failed check prints a line. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>

#include "morvel.h"

static int failures;
static void check(int ok, const char *what) {
    if (!ok) {
        printf("FAIL: %s\n", what);
        failures++;
    }
}

/* The host's own av_log callback: counts its lines, and those that read as the library's. */
static int host_lines, library_lines_seen;
static void host_log(void *avcl, int level, const char *fmt, va_list args) {
    (void)avcl;
    (void)level;
    char line[1024];
    vsnprintf(line, sizeof line, fmt, args);
    host_lines++;
    if (strstr(line, "Failed to open") || strstr(line, "morvel-beside"))
        library_lines_seen++;
}

/* The host decodes the clip's first picture with its own FFmpeg. */
static int host_decodes(const char *clip) {
    AVFormatContext *format = NULL;
    if (avformat_open_input(&format, clip, NULL, NULL) < 0)
        return 0;
    int ok = 0;
    const AVCodec *codec = NULL;
    const int stream = avformat_find_stream_info(format, NULL) >= 0
                           ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0)
                           : -1;
    AVCodecContext *decoder = stream >= 0 ? avcodec_alloc_context3(codec) : NULL;
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    if (decoder && packet && frame &&
        avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar) >= 0 &&
        avcodec_open2(decoder, codec, NULL) >= 0) {
        while (!ok && av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == stream && avcodec_send_packet(decoder, packet) >= 0)
                ok = avcodec_receive_frame(decoder, frame) >= 0 && frame->width > 0;
            av_packet_unref(packet);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return ok;
}

typedef struct Library {
    void *handle;
    DecoderContext *(*create_context)(const char16_t *, int32_t);
    int32_t (*query_info)(DecoderContext *, ClipInfo *);
    void (*free_context)(DecoderContext **);
    int32_t (*start_decode)(DecoderContext *);
    int32_t (*stop_decode)(DecoderContext *);
    int32_t (*fill)(DecoderContext *, int64_t, uint8_t *, int32_t, int32_t, int32_t, int64_t *);
    int32_t (*set_log)(int32_t);
    void (*stop_time_measure)(int64_t, const char *);
} Library;

static int load(Library *lib, const char *path) {
    /* RTLD_LOCAL: two builds of the library, with the same names, side by side. */
    lib->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib->handle) {
        printf("cannot load %s: %s\n", path, dlerror());
        return 0;
    }
    *(void **)&lib->create_context = dlsym(lib->handle, "create_context");
    *(void **)&lib->query_info = dlsym(lib->handle, "query_info");
    *(void **)&lib->free_context = dlsym(lib->handle, "free_context");
    *(void **)&lib->start_decode = dlsym(lib->handle, "start_decode");
    *(void **)&lib->stop_decode = dlsym(lib->handle, "stop_decode");
    *(void **)&lib->fill = dlsym(lib->handle, "fill_pixel_buffer_at_time");
    *(void **)&lib->set_log = dlsym(lib->handle, "set_hd_file_log");
    *(void **)&lib->stop_time_measure = dlsym(lib->handle, "stop_time_measure");
    return lib->create_context && lib->query_info && lib->free_context && lib->start_decode &&
           lib->stop_decode && lib->fill && lib->set_log && lib->stop_time_measure;
}

static char16_t *utf16_of(const char *name) {
    const size_t n = strlen(name);
    char16_t *out = malloc((n + 1) * sizeof *out);
    for (size_t i = 0; out && i <= n; i++)
        out[i] = (char16_t)(unsigned char)name[i];
    return out;
}

enum { kPictures = 25 }; /* spread over the clip's first pass */

/* Plays the clip through lib: at each of kPictures times spread over its first pass, status[i]
 * is the fill's answer (1 where no frame lies in the time's window) and pictures[i] the BGRA it
 * wrote, at pts[i]. Returns the bytes of one picture, 0 when the clip gave none at all. */
static size_t play(const Library *lib, const char *clip, uint8_t **pictures, int64_t *pts,
                   int32_t *status) {
    char16_t *name = utf16_of(clip);
    DecoderContext *ctx = name ? lib->create_context(name, 0) : NULL;
    free(name);
    if (!ctx)
        return 0;
    ClipInfo info;
    size_t bytes = 0;
    int shown = 0;
    if (lib->query_info(ctx, &info) == 0 && lib->start_decode(ctx) == 0) {
        bytes = (size_t)info.width * info.height * 4;
        const int64_t step = info.duration > 0 ? info.duration / kPictures : 80000;
        for (int i = 0; i < kPictures; i++) {
            pictures[i] = calloc(1, bytes);
            pts[i] = -1;
            status[i] = pictures[i] ? lib->fill(ctx, i * step, pictures[i], info.width, info.height,
                                                info.width * 4, &pts[i])
                                    : -1;
            shown += status[i] == 0;
        }
        lib->stop_decode(ctx);
    }
    lib->free_context(&ctx);
    return shown > 0 ? bytes : 0;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: beside_host PORTABLE_LIBRARY CLIP LOG_FILE [SYSTEM_LIBRARY]\n");
        return 2;
    }
    const char *clip = argv[2];
    av_log_set_callback(host_log);
    check(host_decodes(clip), "the host decodes with its own FFmpeg before the library loads");

    Library portable;
    if (!load(&portable, argv[1]))
        return 1;
    const int log = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(log >= 0 && portable.set_log(log) == 0, "the log file is taken");
    char16_t *missing = utf16_of("/nonexistent/morvel-beside.webm");
    check(portable.create_context(missing, 0) == NULL, "a missing clip is refused");
    free(missing);
    portable.stop_time_measure(0, "morvel-beside");

    uint8_t *mine[kPictures] = {0};
    int64_t mine_pts[kPictures];
    int32_t mine_status[kPictures];
    const size_t bytes = play(&portable, clip, mine, mine_pts, mine_status);
    check(bytes > 0, "the portable library plays the clip");
    portable.set_log(0);
    if (log >= 0)
        close(log);

    /* The library's lines went to its log file, none to the host's callback. */
    char text[4096] = {0};
    FILE *in = fopen(argv[3], "r");
    const size_t got = in ? fread(text, 1, sizeof text - 1, in) : 0;
    if (in)
        fclose(in);
    text[got] = '\0';
    check(strstr(text, "Failed to open /nonexistent/morvel-beside.webm") != NULL,
          "the library's failure line is in its log file");
    check(strstr(text, "morvel-beside:") != NULL, "the stopwatch line is in the log file");
    check(library_lines_seen == 0, "the host's av_log callback saw none of the library's lines");

    /* The host's FFmpeg still works, and its callback is still the host's. */
    const int before = host_lines;
    av_log(NULL, AV_LOG_ERROR, "the host's own line\n");
    check(host_lines == before + 1, "the host's av_log callback is still in place");
    check(host_decodes(clip), "the host decodes with its own FFmpeg after the library played");

    int same = -1;
    if (argc > 4 && bytes > 0) {
        Library system;
        if (!load(&system, argv[4]))
            return 1;
        uint8_t *theirs[kPictures] = {0};
        int64_t theirs_pts[kPictures];
        int32_t theirs_status[kPictures];
        check(play(&system, clip, theirs, theirs_pts, theirs_status) == bytes,
              "the system build plays the clip");
        same = 0;
        for (int i = 0; i < kPictures; i++) {
            if (theirs[i] && mine[i] && mine_status[i] == theirs_status[i] &&
                mine_pts[i] == theirs_pts[i] && memcmp(mine[i], theirs[i], bytes) == 0)
                same++;
            else
                printf("picture %d: status %d at %lld here, %d at %lld in the system build\n", i,
                       (int)mine_status[i], (long long)mine_pts[i], (int)theirs_status[i],
                       (long long)theirs_pts[i]);
            free(theirs[i]);
        }
        check(same == kPictures, "every picture is the system build's, byte for byte");
    }
    for (int i = 0; i < kPictures; i++)
        free(mine[i]);
    printf("beside the host's FFmpeg %s: %s, %d host lines", av_version_info(),
           failures ? "FAILED" : "played", host_lines);
    if (same >= 0)
        printf(", %d of %d pictures the system build's", same, kPictures);
    printf("\n");
    return failures ? 1 : 0;
}
