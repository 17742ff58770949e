/*
 * libMorvel: plays a looping VP8 clip as BGRA pixels for a host application.
 *
 * Calling order for one clip, all on the host's thread unless noted:
 *   create_context -> start_decode -> fill_pixel_buffer_at_time / seek_to_position (any number)
 *   -> stop_decode -> free_context
 * query_info may be called at any time while the context lives. stop_decode may also come from a
 * second host thread while fill_pixel_buffer_at_time runs; a fill that waits then returns 1, and
 * once stop_decode has returned no fill of that clip writes the host's buffer any more.
 * Per context, only one fill_pixel_buffer_at_time or seek_to_position call may run at a time.
 * Separate contexts are independent and may be used from separate threads.
 *
 * Failures are never returned as text: each one writes a single line through FFmpeg's logging
 * (av_log with a null context; install av_log_set_callback to receive them) and, when set, to the
 * log file given to set_hd_file_log (a descriptor; on Windows a file HANDLE). The Windows DLL
 * carries its own FFmpeg: there the log file is the one channel, and it also receives FFmpeg's
 * own warnings and errors, as lines that begin "FFmpeg <component>: ".
 *
 * Windows: the functions use the C calling convention, __cdecl (MORVEL_CALL). A C# host declares
 * them with CallingConvention = CallingConvention.Cdecl, which a 32-bit process needs: DllImport's
 * default there is StdCall.
 *
 * The header compiles as C11 or later and as C++11 or later (it needs char16_t).
 */
#ifndef MORVEL_H
#define MORVEL_H

/* The library's version; the build takes its version from these lines. A 0.x release keeps its
 * interface within the major number, like the SONAME libMorvel.so.0. */
#define MORVEL_VERSION_MAJOR 0
#define MORVEL_VERSION_MINOR 1
#define MORVEL_VERSION_PATCH 0

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h> /* char16_t for C; built into C++ */
#endif

/* MORVEL_STATIC: linked from a static archive rather than the DLL (Windows). */
#if defined(_WIN32)
#if defined(MORVEL_BUILDING)
#define MORVEL_API __declspec(dllexport)
#elif defined(MORVEL_STATIC)
#define MORVEL_API
#else
#define MORVEL_API __declspec(dllimport)
#endif
#define MORVEL_CALL __cdecl
#else
#define MORVEL_API __attribute__((visibility("default")))
#define MORVEL_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One open clip. Opaque: create it with create_context, release it with free_context. */
typedef struct DecoderContext DecoderContext;

/* Description of a clip, filled by query_info. Owned by the host. */
typedef struct ClipInfo {
    int64_t duration;       /* microseconds; INT64_MIN when the container gives none */
    int32_t width;          /* picture width in pixels */
    int32_t height;         /* picture height in pixels */
    int32_t frame_rate_num; /* numerator of the average frame rate (30000 for 30000/1001) */
} ClipInfo;

/* Opens the clip file named by path, a zero-terminated UTF-16 string (what .NET passes for a
 * Unicode string), and returns its context, or NULL on failure (the reason goes to the log).
 * The name always names a local file; a FIFO without a writer yet is given 3 s for its writer's
 * first bytes (POSIX), and the opening of a FIFO or pipe (a named pipe on Windows) ends within 4 s
 * in all. A file on a share that does not answer is given up within 3 s (see stop_decode). When
 * log_file is not 0
 * it is first passed to set_hd_file_log, even if the open then fails. The context keeps no
 * copy of path. */
MORVEL_API DecoderContext *MORVEL_CALL create_context(const char16_t *path, int32_t log_file);

/* Fills *info with the clip's description. Always returns 0; with a NULL ctx or a NULL info,
 * nothing is written. May be called while decoding runs. */
MORVEL_API int32_t MORVEL_CALL query_info(DecoderContext *ctx, ClipInfo *info);

/* Releases *pctx and sets *pctx to NULL. pctx and *pctx may be NULL. Call it after stop_decode,
 * or when decoding was never started; a stop_decode still running on another thread (a
 * watchdog's) is waited for. No call on the context may begin once this one has.
 * In a child forked after create_context, the child has no decoding thread of the context:
 * free_context and stop_decode return at once, close the child's descriptor of the clip and
 * touch nothing of the parent's threads or locks; the rest of the copy goes with the child. */
MORVEL_API void MORVEL_CALL free_context(DecoderContext **pctx);

/* Starts the context's decoding thread, which fills a three-frame buffer and loops the clip
 * without end, each pass from the clip's first frame (which need not be at time 0). Returns 0
 * when started (and for a NULL ctx), 1 when no thread was started: while a decoding thread
 * already runs, or after stop_decode (a stopped context never decodes again; open the clip
 * anew). A clip that yields no picture, or cannot go back to its start,
 * costs little: the thread pauses between tries, and after a few fruitless tries it rests until
 * seek_to_position (which reads the file afresh, so a clip mended meanwhile plays) or
 * stop_decode; repeats of a line are folded into "Repeated N times: <line>" at most once a
 * second. From the end of the clip's first pass on, the decoder's own complaints about damaged
 * packets are logged at AV_LOG_VERBOSE instead of AV_LOG_ERROR. */
MORVEL_API int32_t MORVEL_CALL start_decode(DecoderContext *ctx);

/* Ends the decoding thread and waits for it, also while it waits on a read that does not come
 * (a FIFO whose writer stalls). Safe to call from a second host thread while
 * fill_pixel_buffer_at_time runs, from several threads at once, without a start_decode, or
 * twice; each call returns once the thread has ended. Always returns 0.
 * The buffer and out_pts of a fill on another thread are the library's until stop_decode
 * returns, and never after: a fill that was already converting into the buffer when the stop
 * came completes first (and may return 0), one that had not begun returns 1 and writes nothing.
 * The host may free the buffer as soon as stop_decode has returned.
 * A clip file on a share that hangs (NFS, SMB): the file's reads are made by a thread of the
 * clip's own, which a read the kernel does not end can keep; stop_decode and free_context do not
 * wait for it. The decoding thread is still joined; the file's thread, in this case alone, is
 * left detached to end on its own when its call returns, with only the descriptor (HANDLE) and a
 * buffer of its own, touching nothing of the host's and logging nothing, and the library then
 * stays loaded after dlclose (FreeLibrary) until the process ends. The close in free_context is
 * given 100 ms the same way.
 * While the decoding thread sits in such a read (or a FIFO's writer stalls), a fill that waits
 * for it returns 1 after 100 ms, and later ones at once, until the read returns. */
MORVEL_API int32_t MORVEL_CALL stop_decode(DecoderContext *ctx);

/* Writes the picture that belongs to time_us (microseconds on the clip's time line) into buffer
 * as BGRA (bytes blue, green, red, alpha), scaled to dst_width x dst_height; row r starts at
 * buffer + r * stride (a negative stride gives a bottom-up picture). Nothing outside those rows'
 * 4 * dst_width bytes is written.
 * A frame is chosen when its time P satisfies time_us - H <= P <= time_us + 2H, H being half a
 * frame period (of the stated rate; where that lies above 240 or below 0.1 fps, of the frames' own
 * spacing once two have come); older and newer frames are dropped. The call waits until such a
 * frame is decoded, and gives up by itself, returning 1, when none can come: before start_decode
 * or after the decoding thread ended, after stop_decode, at the decoder's end of stream, when
 * decoding pauses or rests after passes that stored no picture, when time_us lies more than H
 * after the clip's last frame or more than 2H before its first, when no frame lies in its window
 * (known from a whole pass of the clip, or from the frames on either side of the window; the
 * frames held stay), or once a whole pass of the clip went by without a match.
 * Rows may lie any distance apart (|stride| x dst_height beyond 2 GiB too: a band of a large
 * surface). It also returns 1 when the size cannot be served (a width or height <= 0, or a picture
 * beyond what the converter can hold, such as 100000 x 100000) or |stride| < 4 * dst_width; each
 * kind is logged once per clip.
 * One fill_pixel_buffer_at_time or seek_to_position runs at a time per clip: a call that overlaps
 * another on the same clip returns at once (1 here, 0 from seek_to_position) and touches nothing,
 * and the clip logs "A fill or seek overlapped another on the same clip and returned at once"
 * once.
 * On success stores P in *out_pts (when not NULL) and returns 0; on 1 nothing is written.
 * A NULL ctx returns 0 and writes nothing. The host owns buffer and out_pts. */
MORVEL_API int32_t MORVEL_CALL fill_pixel_buffer_at_time(DecoderContext *ctx, int64_t time_us,
                                                         uint8_t *buffer, int32_t dst_width,
                                                         int32_t dst_height, int32_t stride,
                                                         int64_t *out_pts);

/* Moves decoding to time_us (microseconds; it lands on the latest keyframe at or before it) and
 * empties the frame buffer. Does not wait. A frame decoded before the decoding thread took the
 * seek is never shown after it, so the next fill for time_us shows the frame at time_us when the
 * clip has one there. INT64_MIN only empties the buffer. Always returns 0.
 * A call that overlaps another fill or seek on the same clip stores nothing (see above). */
MORVEL_API int32_t MORVEL_CALL seek_to_position(DecoderContext *ctx, int64_t time_us);

/* Sets the log-file value: a file open for writing that receives every log line as well (one
 * write call per line, so lines from several threads never mix), or 0 to turn it off.
 * Stores value in hd_file_log whatever happens, then returns 0 when the value was accepted and
 * -1 when it names no file open for writing (no file is written then). Once it returns, no line
 * goes to the previous file, which the host may then close. Any thread.
 * The value is a file descriptor, except on Windows, where it is a Win32 file HANDLE (a file, pipe
 * or console opened for synchronous writing, such as .NET's FileStream.SafeFileHandle), passed as
 * its low 32 bits (handle values fit in them) and written with WriteFile. Lines go to the file's
 * current position; a handle opened for appending only (FILE_APPEND_DATA) puts each one at the
 * end, also when the host writes the same file itself. */
MORVEL_API int32_t MORVEL_CALL set_hd_file_log(int32_t value);

/* Stores the UTF-8 form of the zero-terminated UTF-16 name in g_filename (an unpaired surrogate
 * becomes U+FFFD). Returns the bytes written, terminating zero included, or 0 when name is NULL or
 * the UTF-8 form with its zero needs more than 1024 bytes; g_filename is then left as it was.
 * Takes no lock; any thread. */
MORVEL_API int32_t MORVEL_CALL set_filename(const char16_t *name);

/* Stores the current value of a monotonic counter in *start: QueryPerformanceCounter on Windows,
 * at the rate QueryPerformanceFrequency reports; 10 MHz elsewhere. Returns nonzero when the
 * counter was read, 0 (and stores nothing) otherwise, also for a NULL start. Any thread. */
MORVEL_API int32_t MORVEL_CALL start_time_measure(int64_t *start);

/* Logs "label:millis.microsms" (e.g. "decode:12.345ms") at information level for the time since
 * start, a value from start_time_measure. A NULL label prints as an empty one. A start in the
 * future gives negative parts (7 us ahead reads "label:0.-07ms"); millis are the low 32 bits of
 * the count, so readings beyond 24 days wrap. Any thread. */
MORVEL_API void MORVEL_CALL stop_time_measure(int64_t start, const char *label);

/* The value most recently passed to set_hd_file_log; 0 when the library is loaded. */
MORVEL_API extern int32_t hd_file_log;

/* The name most recently stored by set_filename, UTF-8, zero-terminated; empty at load. */
MORVEL_API extern char g_filename[1024];

#ifdef __cplusplus
}
#endif

#endif /* MORVEL_H */
