/* A complete small host of libMorvel.dll: opens a clip, plays two seconds of it as a 25 fps
 * display would ask for its frames, seeks back to 1 s and shows that frame, then stops and
 * frees the clip. The library's log lines (and FFmpeg's warnings) go to a log file.
 *   host [CLIP (default sample.webm)] [LOG FILE (default morvel.log)]
 * Exit status 0 when every frame asked for came. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "morvel.h"

int wmain(int argc, wchar_t **argv) {
    const wchar_t *clip_name = argc > 1 ? argv[1] : L"sample.webm";
    const wchar_t *log_name = argc > 2 ? argv[2] : L"morvel.log";

    /* The log file: a HANDLE for synchronous writes, opened for appending so that each line
     * lands whole at the end. The library takes its low 32 bits, where handle values fit. */
    HANDLE log = CreateFileW(log_name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (log == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "host: cannot open the log file %ls\n", log_name);
        return 1;
    }

    /* Names are UTF-16, which is what wchar_t holds on Windows. */
    DecoderContext *ctx = create_context((const char16_t *)clip_name, (int32_t)(intptr_t)log);
    if (!ctx) {
        fprintf(stderr, "host: cannot play %ls; %ls says why\n", clip_name, log_name);
        set_hd_file_log(0);
        CloseHandle(log);
        return 1;
    }
    ClipInfo info;
    query_info(ctx, &info);
    printf("clip: %ls, %dx%d, %.3f s\n", clip_name, (int)info.width, (int)info.height,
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
    CloseHandle(log);
    return status;
}
