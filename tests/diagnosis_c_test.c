/* libMorvelDiagnosis's header from plain C11, and its C interface as a C host calls it:
 * reasons, the first frame's time, the size rules, and texts cut to the caller's buffer.
 *   diagnosis_c_test FIXTURE_DIR
 * Portable C: the same program runs against the Windows DLL. */
#include "morvel_diagnosis.h"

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

/* The UTF-16 form of an ASCII path (fixture paths are ASCII). */
static const char16_t *wide(const char *dir, const char *name, char16_t *out, size_t size) {
    char path[4096];
    size_t i;
    snprintf(path, sizeof path, "%s/%s", dir, name);
    for (i = 0; path[i] && i + 1 < size; ++i)
        out[i] = (char16_t)(unsigned char)path[i];
    out[i] = 0;
    return out;
}

int main(int argc, char **argv) {
    const char *fixtures = argc > 1 ? argv[1] : ".";
    char16_t name[4096];
    char text[256];
    int32_t length;

    /* A clip that plays: nothing to say, and "" in out. */
    strcpy(text, "x");
    CHECK(morvel_diagnosis_reason(wide(fixtures, "quad_25fps.webm", name, 4096), text,
                                  sizeof text) == 0);
    CHECK(text[0] == '\0');
    CHECK(morvel_diagnosis_start_time(name) == 0);
    CHECK(morvel_diagnosis_start_time(wide(fixtures, "starts_at_10s.webm", name, 4096)) ==
          10000000);

    length = morvel_diagnosis_reason(wide(fixtures, "vp9.webm", name, 4096), text, sizeof text);
    CHECK(length == (int32_t)strlen("the video is VP9, and only VP8 plays"));
    CHECK(strcmp(text, "the video is VP9, and only VP8 plays") == 0);
    CHECK(morvel_diagnosis_start_time(wide(fixtures, "audio_only.mka", name, 4096)) ==
          MORVEL_DIAGNOSIS_NO_TIME);

    /* The whole length comes back whatever the buffer; the text is cut to fit and terminated. */
    CHECK(morvel_diagnosis_reason(NULL, NULL, 0) == (int32_t)strlen("no such file"));
    CHECK(morvel_diagnosis_reason(NULL, text, 5) == (int32_t)strlen("no such file"));
    CHECK(strcmp(text, "no s") == 0);
    CHECK(morvel_diagnosis_start_time(NULL) == MORVEL_DIAGNOSIS_NO_TIME);
    CHECK(morvel_diagnosis_reason(wide(fixtures, "no_such_clip.webm", name, 4096), text,
                                  sizeof text) > 0);
    CHECK(strcmp(text, "no such file") == 0);

    /* The size rules, with the same words as every binding. */
    CHECK(morvel_diagnosis_size_refused(320, 240, 320, 240, text, sizeof text) == 0);
    CHECK(morvel_diagnosis_size_refused(320, 240, 8192, 8192, text, sizeof text) == 0);
    CHECK(morvel_diagnosis_size_refused(0, 0, 64, 48, text, sizeof text) == 0);
    CHECK(morvel_diagnosis_size_refused(320, 240, 0, 48, text, sizeof text) > 0);
    CHECK(strcmp(text, "the size 0x48 is not positive") == 0);
    CHECK(morvel_diagnosis_size_refused(64, 48, 100000, 100000, text, sizeof text) > 0);
    CHECK(strcmp(text, "the size 100000x100000 is beyond the library's 2 GiB picture") == 0);
    CHECK(morvel_diagnosis_size_refused(64, 48, INT32_MAX, 1, text, sizeof text) > 0);
    CHECK(strstr(text, "32-bit rows") != NULL);
    CHECK(morvel_diagnosis_size_refused(320, 240, 1, 100000, text, sizeof text) > 0);
    CHECK(strcmp(text, "the size 1x100000 is one FFmpeg's scaler refuses for this 320x240 clip") ==
          0);

    if (failures == 0)
        printf("diagnosis C test passed\n");
    return failures == 0 ? 0 : 1;
}
