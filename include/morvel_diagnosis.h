/*
 * libMorvelDiagnosis: what a host or a binding tells its user about a clip that libMorvel gives
 * no picture of, in words, and the rules libMorvel applies to a picture's size. A companion of
 * libMorvel, built on the same FFmpeg; libMorvel itself does not use it.
 *
 * Texts are UTF-8 and zero-terminated. Each function writes at most size bytes to out, the text
 * cut at a character's end to fit, and returns the whole text's length in bytes, its zero not
 * counted: a caller whose buffer was too small asks again with a larger one. 0 means there is
 * nothing to say (the clip gives a picture, the size is converted); out then holds "". Every
 * function may be called from any thread, with no libMorvel context open.
 *
 * Windows: the C calling convention, __cdecl (MORVEL_DIAGNOSIS_CALL), as libMorvel's.
 *
 * The header compiles as C11 or later and as C++11 or later (it needs char16_t).
 */
#ifndef MORVEL_DIAGNOSIS_H
#define MORVEL_DIAGNOSIS_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h> /* char16_t for C; built into C++ */
#endif

#if defined(_WIN32)
#if defined(MORVEL_DIAGNOSIS_BUILDING)
#define MORVEL_DIAGNOSIS_API __declspec(dllexport)
#else
#define MORVEL_DIAGNOSIS_API __declspec(dllimport)
#endif
#define MORVEL_DIAGNOSIS_CALL __cdecl
#else
#define MORVEL_DIAGNOSIS_API __attribute__((visibility("default")))
#define MORVEL_DIAGNOSIS_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* MORVEL_DIAGNOSIS_NO_TIME: a clip whose first video frame has no time that reading finds. */
#define MORVEL_DIAGNOSIS_NO_TIME INT64_MIN

/*
 * Why the clip at path (zero-terminated UTF-16, as create_context takes it) gives no picture:
 * "no such file", "it is a folder", "not a media file FFmpeg recognises: it is empty", "no video
 * stream (it holds audio flac)", "the video is VP9, and only VP8 plays", "its VP8 video gives no
 * picture: ...". The file is read, and its first VP8 picture decoded with libvpx, as libMorvel
 * does; 0 when a picture comes. A pipe or a device is not read (its bytes would be taken from
 * libMorvel, and reading may wait for a writer): 0 for it. A null path gives "no such file".
 */
MORVEL_DIAGNOSIS_API int32_t MORVEL_DIAGNOSIS_CALL morvel_diagnosis_reason(const char16_t *path,
                                                                           char *out, int32_t size);

/*
 * The time of the clip's first video frame, in microseconds on libMorvel's time line (the
 * stream's own times, which may start well after 0): the earliest time a fill gives a picture
 * for, and where a loop begins again. MORVEL_DIAGNOSIS_NO_TIME when the clip has no video frame
 * with a time, is no media file, or is not a regular file.
 */
MORVEL_DIAGNOSIS_API int64_t MORVEL_DIAGNOSIS_CALL
morvel_diagnosis_start_time(const char16_t *path);

/*
 * Why libMorvel gives no picture of a src_width x src_height clip at width x height: a size that
 * is not positive, rows past 32 bits, a scratch picture past 2 GiB, or a scaling FFmpeg's scaler
 * refuses (as for 1x100000 of a 320x240 clip). 0 when the size is converted. A source size that
 * is not positive is judged by the rules on the asked size alone.
 */
MORVEL_DIAGNOSIS_API int32_t MORVEL_DIAGNOSIS_CALL morvel_diagnosis_size_refused(
    int32_t src_width, int32_t src_height, int32_t width, int32_t height, char *out, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* MORVEL_DIAGNOSIS_H */
