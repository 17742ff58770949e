/* A host that keeps libMorvel.dll in a plugin folder: it loads the DLL by absolute path with plain
 * LoadLibraryW, beside a decoy avcodec-59.dll in its own folder, reads the DLL's version resource
 * and plays one frame of a clip.
 *   plugin_host <absolute path of libMorvel.dll> <clip> <expected version, e.g. 0.1.0>
 * Exit status 0 when all of it worked; otherwise a line on stderr tells what failed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "morvel.h"

typedef DecoderContext *(MORVEL_CALL *CreateFn)(const char16_t *, int32_t);
typedef int32_t(MORVEL_CALL *StartFn)(DecoderContext *);
typedef int32_t(MORVEL_CALL *StopFn)(DecoderContext *);
typedef int32_t(MORVEL_CALL *FillFn)(DecoderContext *, int64_t, uint8_t *, int32_t, int32_t,
                                     int32_t, int64_t *);
typedef void(MORVEL_CALL *FreeFn)(DecoderContext **);

static int fail(const char *what) {
    fprintf(stderr, "plugin_host: %s (error %lu)\n", what, (unsigned long)GetLastError());
    return 1;
}

static int check_version(const wchar_t *dll, const char *expected) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(dll, &ignored);
    if (size == 0)
        return fail("no version resource");
    void *info = malloc(size);
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT fixed_size = 0;
    wchar_t *product = NULL;
    UINT product_size = 0;
    int status = 0;
    if (!GetFileVersionInfoW(dll, 0, size, info) ||
        !VerQueryValueW(info, L"\\", (void **)&fixed, &fixed_size) || !fixed ||
        !VerQueryValueW(info, L"\\StringFileInfo\\040904B0\\ProductVersion", (void **)&product,
                        &product_size)) {
        status = fail("version resource unreadable");
    } else {
        char numbers[64], text[64];
        snprintf(numbers, sizeof numbers, "%u.%u.%u", (unsigned)HIWORD(fixed->dwFileVersionMS),
                 (unsigned)LOWORD(fixed->dwFileVersionMS),
                 (unsigned)HIWORD(fixed->dwFileVersionLS));
        WideCharToMultiByte(CP_UTF8, 0, product, -1, text, sizeof text, NULL, NULL);
        if (strcmp(numbers, expected) != 0 || strcmp(text, expected) != 0) {
            fprintf(stderr, "plugin_host: version %s / \"%s\", expected %s\n", numbers, text,
                    expected);
            status = 1;
        }
    }
    free(info);
    return status;
}

int wmain(int argc, wchar_t **argv) {
    if (argc != 4)
        return fail("usage: plugin_host <dll> <clip> <version>");
    char expected[64];
    WideCharToMultiByte(CP_UTF8, 0, argv[3], -1, expected, sizeof expected, NULL, NULL);
    if (check_version(argv[1], expected) != 0)
        return 1;
    HMODULE dll = LoadLibraryW(argv[1]);
    if (!dll)
        return fail("LoadLibraryW");
    CreateFn create = (CreateFn)(void (*)(void))GetProcAddress(dll, "create_context");
    StartFn start = (StartFn)(void (*)(void))GetProcAddress(dll, "start_decode");
    StopFn stop = (StopFn)(void (*)(void))GetProcAddress(dll, "stop_decode");
    FillFn fill = (FillFn)(void (*)(void))GetProcAddress(dll, "fill_pixel_buffer_at_time");
    FreeFn release = (FreeFn)(void (*)(void))GetProcAddress(dll, "free_context");
    if (!create || !start || !stop || !fill || !release)
        return fail("GetProcAddress");
    DecoderContext *ctx = create((const char16_t *)argv[2], 0);
    if (!ctx)
        return fail("create_context");
    static uint8_t pixels[64 * 48 * 4];
    int64_t pts = -1;
    int status = 0;
    if (start(ctx) != 0 || fill(ctx, 0, pixels, 64, 48, 64 * 4, &pts) != 0 || pts != 0)
        status = fail("no frame at time 0");
    else if (pixels[(10 * 64 + 10) * 4 + 2] < 200) /* the clip's top-left quadrant is red */
        status = fail("wrong picture");
    stop(ctx);
    release(&ctx);
    if (status == 0)
        printf("plugin_host: played %ls from %ls\n", argv[2], argv[1]);
    return status;
}
