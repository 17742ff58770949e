/* libMorvelDiagnosis's header from plain C11, and its C interface as a C host calls it:
 * reasons, the first frame's time, the size rules, and texts cut to the caller's buffer; then
 * the rows of the bindings' failure table (tests/bindings/failure_cases.tsv), with the words the
 * player and the bindings give, the clip's size asked of libMorvel as a host does.
 *   diagnosis_c_test FIXTURE_DIR [FAILURE_CASES TMP_DIR]
 * Portable C: the same program runs against the Windows DLLs. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L /* chmod and geteuid, for the unreadable file */
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "morvel.h"
#include "morvel_diagnosis.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                        \
        }                                                                      \
    } while (0)

/* The UTF-16 form of an ASCII path (fixture and build paths are ASCII). */
static const char16_t *wide_path(const char *path, char16_t *out, size_t size) {
    size_t i;
    for (i = 0; path[i] && i + 1 < size; ++i)
        out[i] = (char16_t)(unsigned char)path[i];
    out[i] = 0;
    return out;
}

/* DIR/NAME in UTF-16. */
static const char16_t *wide(const char *dir, const char *name, char16_t *out, size_t size) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return wide_path(path, out, size);
}

/* PATH with its leading @FIX or @TMP replaced by the folder it stands for. */
static void expand(const char *target, const char *fixtures, const char *tmp, char *out,
                   size_t size) {
    if (strncmp(target, "@FIX", 4) == 0)
        snprintf(out, size, "%s%s", fixtures, target + 4);
    else if (strncmp(target, "@TMP", 4) == 0)
        snprintf(out, size, "%s%s", tmp, target + 4);
    else
        snprintf(out, size, "%s", target);
}

/* The files the table's @TMP rows name: empty.webm, unreadable.webm (mode 0, where the platform
 * has modes) and cut_3k.webm, the first 3072 bytes of a clip. Returns whether unreadable.webm
 * is unreadable here (not for root, nor under Windows' own rules). */
static int make_table_files(const char *fixtures, const char *tmp) {
    char path[4096], from[4096];
    static char head[3072];
    size_t got = 0;
    FILE *in, *out;
    int unreadable = 0;
    snprintf(path, sizeof path, "%s/empty.webm", tmp);
    out = fopen(path, "wb");
    CHECK(out != NULL);
    if (out)
        fclose(out);
    snprintf(from, sizeof from, "%s/motion_30fps.webm", fixtures);
    in = fopen(from, "rb");
    CHECK(in != NULL);
    if (in) {
        got = fread(head, 1, sizeof head, in);
        fclose(in);
    }
    CHECK(got == sizeof head);
    snprintf(path, sizeof path, "%s/cut_3k.webm", tmp);
    out = fopen(path, "wb");
    CHECK(out != NULL);
    if (out) {
        CHECK(fwrite(head, 1, got, out) == got);
        fclose(out);
    }
#if !defined(_WIN32)
    snprintf(path, sizeof path, "%s/unreadable.webm", tmp);
    out = fopen(path, "wb");
    if (out) {
        fputs("a clip no one may read", out);
        fclose(out);
    }
    unreadable = chmod(path, 0) == 0 && geteuid() != 0;
#endif
    return unreadable;
}

/* The clip's width and height as libMorvel states them; 0 and 0 when it does not open. */
static void clip_size(const char16_t *path, int32_t *width, int32_t *height) {
    DecoderContext *ctx = create_context(path, 0);
    ClipInfo info;
    *width = *height = 0;
    if (ctx && query_info(ctx, &info) == 0) {
        *width = info.width;
        *height = info.height;
    }
    free_context(&ctx);
}

/* The rows whose words differ where the DLLs carry their own reduced FFmpeg (Windows): it has no
 * reader of text art, so a text file is plain text there. NULL for the table's own words. */
static const char *windows_words(const char *row) {
#if defined(_WIN32)
    if (strcmp(row, "text_art") == 0)
        return "not a media file FFmpeg recognises: it is text";
#else
    (void)row;
#endif
    return NULL;
}

/* Each row of the failure table that the diagnosis answers: a clip row's reason ("" for one
 * that plays, the row's text for one that gives no picture, the player's words for the
 * platform's errors on a path), a picture row's size rule, then its clip's reason. A log row is
 * the library's, not the diagnosis's. Returns the rows checked. */
static int table_rows(const char *table, const char *fixtures, const char *tmp) {
    char line[4096], target[4096], message[512];
    char16_t name[4096];
    int rows = 0;
    const int unreadable = make_table_files(fixtures, tmp);
    FILE *in = fopen(table, "r");
    CHECK(in != NULL);
    if (!in)
        return 0;
    while (fgets(line, sizeof line, in)) {
        char *field[5] = {line, NULL, NULL, NULL, NULL};
        const char *category, *text, *verdict;
        int count = 1, i;
        int32_t length, width, height, src_width = 0, src_height = 0;
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0' || line[0] == '#')
            continue;
        for (i = 0; line[i] && count < 5; ++i)
            if (line[i] == '\t') {
                line[i] = '\0';
                field[count++] = line + i + 1;
            }
        if (count != 5) {
            fprintf(stderr, "failure table: a row of %d columns: %s\n", count, line);
            ++failures;
            continue;
        }
        category = field[3];
        text = field[4];
        if (strcmp(field[1], "log") == 0)
            continue;
        if (strcmp(category, "unreadable") == 0 && !unreadable) {
            printf("note: %s not checked: every file is readable here (root, or Windows)\n",
                   field[0]);
            continue;
        }
        ++rows;
        if (strcmp(field[1], "frame") == 0) {
            char *space = strchr(field[2], ' ');
            CHECK(space != NULL);
            if (!space)
                continue;
            *space = '\0';
            CHECK(sscanf(space + 1, "%dx%d", &width, &height) == 2);
            expand(field[2], fixtures, tmp, target, sizeof target);
            clip_size(wide_path(target, name, 4096), &src_width, &src_height);
            length = morvel_diagnosis_size_refused(src_width, src_height, width, height, message,
                                                   sizeof message);
            if (strcmp(category, "size") == 0) {
                if (length <= 0 || strstr(message, text) == NULL) {
                    fprintf(stderr, "%s: the size %dx%d of a %dx%d clip: \"%s\", not \"%s\"\n",
                            field[0], width, height, src_width, src_height, message, text);
                    ++failures;
                }
                continue;
            }
            if (length != 0) {
                fprintf(stderr, "%s: the size %dx%d refused: %s\n", field[0], width, height,
                        message);
                ++failures;
            }
        } else {
            expand(field[2], fixtures, tmp, target, sizeof target);
        }
        length = morvel_diagnosis_reason(wide_path(target, name, 4096), message, sizeof message);
        verdict = windows_words(field[0])               ? windows_words(field[0])
                  : strcmp(category, "ok") == 0         ? ""
                  : strcmp(category, "clip") == 0       ? text
                  : strcmp(category, "missing") == 0    ? "no such file"
                  : strcmp(category, "folder") == 0     ? "it is a folder"
                  : strcmp(category, "unreadable") == 0 ? "Permission denied"
                                                        : NULL;
        if (verdict == NULL) {
            fprintf(stderr, "%s: a category the diagnosis does not know: %s\n", field[0], category);
            ++failures;
        } else if ((verdict[0] == '\0') != (length == 0) || strstr(message, verdict) == NULL ||
                   (windows_words(field[0]) && strcmp(message, verdict) != 0)) {
            fprintf(stderr, "%s: %s: \"%s\", not \"%s\"\n", field[0], target, message, verdict);
            ++failures;
        }
    }
    fclose(in);
    return rows;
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

    if (argc > 3) {
        const int rows = table_rows(argv[2], fixtures, argv[3]);
        printf("failure table: %d rows checked\n", rows);
        CHECK(rows >= 10);
    }

    if (failures == 0)
        printf("diagnosis C test passed\n");
    return failures == 0 ? 0 : 1;
}
