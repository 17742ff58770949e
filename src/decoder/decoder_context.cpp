// Opening, describing and releasing a clip: create_context, query_info, free_context.
#include "decoder/decoder_context.h"

#include <climits>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include "decoder/quiet_parser.h"
#include "diagnostics/ffmpeg_log_forward.h"
#include "diagnostics/log_sink.h"
#include "platform/platform.h"

namespace {

constexpr int kNameSize = 1024;
// Every name is opened through FFmpeg's file protocol, which strips this prefix again: a name that
// looks like a URL or contains a colon is then just a local file name.
constexpr char kFilePrefix[] = "file:";
constexpr int kFilePrefixLength = sizeof kFilePrefix - 1;
// Used when a stream states neither an average nor a real base frame rate.
constexpr int64_t kDefaultHalfFrame = 20000; // half of 40 ms, i.e. 25 fps

// Releases everything the context holds, in this order, then the record. Every member may still
// be null or not set up.
void release_context(DecoderContext *ctx) {
    release_clip(ctx->worker);
    ring_release(ctx->ring);
    release_converter(ctx->host.converter);
    release_scratch(ctx->host.scratch);
    delete ctx;
}

DecoderContext *fail(DecoderContext *ctx) {
    release_context(ctx);
    return nullptr;
}

// Logs the open failure for a name too long for the name buffer, with the name as the host gave
// it; an empty name when even the message buffer cannot be had.
void log_open_failure_long_name(const char16_t *path) {
    using morvel::platform::utf16_to_utf8;
    const int needed = utf16_to_utf8(path, -1, nullptr, 0);
    char *name = needed > 0 ? static_cast<char *>(av_mallocz(needed)) : nullptr;
    if (name && utf16_to_utf8(path, -1, name, needed) == 0)
        name[0] = '\0';
    av_logf(nullptr, AV_LOG_ERROR, "Failed to open %s\n", name ? name : "");
    av_free(name);
}

// The internal decoder contexts that FFmpeg's probe and parsers log under get the same offset as
// the worker's decoder on its later passes (see decode_worker.cpp): a parser's complaint about
// every frame of a clip of garbage ("Invalid start code", "Unknown profile") would otherwise reach
// a host's stderr thousands of times, at each loop. avformat_find_stream_info hands these options
// to the stream's internal context when it opens it, and the parser logs under that context
// (which newer FFmpeg replaces at the end: see quiet_parser.h).
constexpr char kProbeLogOffset[] = "24"; // AV_LOG_VERBOSE - AV_LOG_ERROR

int find_stream_info_quietly(AVFormatContext *format_ctx) {
    const unsigned streams = format_ctx->nb_streams;
    AVDictionary **options =
        streams ? static_cast<AVDictionary **>(av_calloc(streams, sizeof(AVDictionary *)))
                : nullptr;
    for (unsigned i = 0; options && i < streams; ++i)
        av_dict_set(&options[i], "log_level_offset", kProbeLogOffset, 0);
    const int ret = avformat_find_stream_info(format_ctx, options);
    for (unsigned i = 0; options && i < streams; ++i)
        av_dict_free(&options[i]);
    av_free(options);
    for (unsigned i = 0; i < format_ctx->nb_streams; ++i)
        quiet_stream_parser(format_ctx->streams[i]);
    return ret;
}

bool usable_rate(AVRational rate) { return rate.num > 0 && rate.den > 0; }

} // namespace

bool open_clip(ClipInput *input, const char *url, const char *name,
               const std::atomic<int32_t> *stop, WorkerPart &clip) {
    clip = WorkerPart{nullptr, nullptr, input, nullptr, DecoderThreads()};
    // Whatever the container refers to (playlist entries, concat lists) may only be local files.
    clip.format_ctx = input ? avformat_alloc_context() : nullptr;
    int ret = AVERROR(ENOMEM);
    if (clip.format_ctx) {
        clip.format_ctx->pb = clip_input_io(input);
        clip.format_ctx->interrupt_callback = {clip_input_interrupt,
                                               const_cast<std::atomic<int32_t> *>(stop)};
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "protocol_whitelist", "file", 0);
        // On failure this frees the format context and leaves the pointer null.
        ret = avformat_open_input(&clip.format_ctx, url, nullptr, &opts);
        av_dict_free(&opts);
    }
    if (ret < 0) {
        av_logf(nullptr, AV_LOG_ERROR, "Failed to open %s\n", name);
        release_clip(clip);
        return false;
    }
    // A clip whose demuxer reads on and on without a packet with data (a file of zeros after its
    // header) is given up by its input: that is no clip either.
    if (find_stream_info_quietly(clip.format_ctx) < 0 || clip_input_gave_up(input)) {
        av_logf(nullptr, AV_LOG_ERROR, "Failed to find stream info\n");
        release_clip(clip);
        return false;
    }
    clip.video = select_video_stream(clip.format_ctx);
    if (!clip.video) {
        av_logf(nullptr, AV_LOG_ERROR, "Failed to find video stream\n");
        release_clip(clip);
        return false;
    }
    clip.codec_ctx = open_video_decoder(clip.video);
    if (!clip.codec_ctx) {
        release_clip(clip);
        return false;
    }
    return true;
}

void release_clip(WorkerPart &clip) {
    avcodec_free_context(&clip.codec_ctx);
    clip.decoder_threads.release();
    avformat_close_input(&clip.format_ctx);
    clip_input_close(&clip.input); // the demuxer that read from it is closed
    clip.video = nullptr;
}

Reopened reopen_clip(DecoderContext *ctx) {
    ClipInput *input = clip_input_reopen(ctx->worker.input);
    if (!input)
        return Reopened::kUnchanged;
    const char *name = clip_input_full_name(input);
    char *url = av_asprintf("%s%s", kFilePrefix, name);
    WorkerPart fresh{};
    const bool opened = url && open_clip(input, url, name, &ctx->ring.stop_requested, fresh);
    av_free(url);
    if (!url)
        clip_input_close(&input);
    if (!opened)
        return Reopened::kUnchanged;
    const AVCodecParameters *par = fresh.video->codecpar;
    if (par->codec_id != ctx->video_stream->codecpar->codec_id || par->width != ctx->info.width ||
        par->height != ctx->info.height) {
        release_clip(fresh);
        return Reopened::kOtherStream;
    }
    clip_input_opened(fresh.input);
    // The clip's decoder complaints were shown once already (decode_worker.cpp).
    fresh.codec_ctx->log_level_offset = ctx->worker.codec_ctx->log_level_offset;
    release_clip(ctx->worker);
    // The fresh decoder runs on one thread; the clip's thread decision goes on with it, from a
    // first key frame again.
    fresh.decoder_threads = ctx->worker.decoder_threads;
    ctx->worker = fresh;
    ctx->video_stream = fresh.video;
    return Reopened::kFresh;
}

int64_t compute_half_frame(AVRational avg_frame_rate, AVRational r_frame_rate) {
    // A rate without a positive numerator and denominator would make av_rescale return INT64_MIN
    // or 0, and the retrieval window built from it would overflow or match almost nothing.
    if (usable_rate(avg_frame_rate))
        return av_rescale(500000, avg_frame_rate.den, avg_frame_rate.num);
    if (usable_rate(r_frame_rate))
        return av_rescale(500000, r_frame_rate.den, r_frame_rate.num);
    return kDefaultHalfFrame;
}

// Keeps the first video stream and discards every other one at the demuxer.
AVStream *select_video_stream(AVFormatContext *format_ctx) {
    AVStream *video = nullptr;
    for (unsigned i = 0; i < format_ctx->nb_streams; ++i) {
        AVStream *stream = format_ctx->streams[i];
        if (!video && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            video = stream;
        else
            stream->discard = AVDISCARD_ALL;
    }
    return video;
}

AVCodecContext *open_video_decoder(const AVStream *video, int threads) {
    const AVCodec *codec = avcodec_find_decoder_by_name("libvpx");
    if (!codec) {
        av_logf(nullptr, AV_LOG_ERROR, "libvpx codec not found\n");
        return nullptr;
    }
    AVCodecContext *codec_ctx = avcodec_alloc_context3(codec);
    if (!codec_ctx) {
        av_logf(nullptr, AV_LOG_ERROR, "Could not allocate video codec context\n");
        return nullptr;
    }
    if (avcodec_parameters_to_context(codec_ctx, video->codecpar) < 0) {
        av_logf(nullptr, AV_LOG_ERROR, "Failed to copy codec parameter\n");
        avcodec_free_context(&codec_ctx);
        return nullptr;
    }
    // FFmpeg 5 always returns reference-counted frames and ignores "refcounted_frames"; older
    // builds need it, and it costs nothing.
    // One decoder thread unless the clip's decoder threads find it needs more
    // (decoder_threads.h): libvpx threads only streams
    // with several token partitions, and there its threads spin while they wait for each other,
    // so clips played side by side starve one another of cores (see docs/PERFORMANCE.md). The
    // worker already gives each clip its thread.
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "refcounted_frames", "1", 0);
    av_dict_set_int(&opts, "threads", threads, 0);
    const int ret = avcodec_open2(codec_ctx, codec, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        av_logf(nullptr, AV_LOG_ERROR, "Could not open codec\n");
        avcodec_free_context(&codec_ctx);
        return nullptr;
    }
    return codec_ctx;
}

DecoderContext *create_context(const char16_t *path, int32_t log_file) {
    ffmpeg_log_forward_install();
    if (log_file != 0)
        set_hd_file_log(log_file);

    DecoderContext *ctx = new (std::nothrow) DecoderContext{};
    if (!ctx)
        return nullptr;
    ctx->owner_process = morvel::platform::process_id();

    // The UTF-8 name goes straight behind the prefix, into a zero-filled buffer of kNameSize bytes.
    // The prefixed form is what the demuxer sees: it names the format by the file's extension and
    // resolves what the container refers to against it.
    char url[kFilePrefixLength + kNameSize] = {};
    std::memcpy(url, kFilePrefix, kFilePrefixLength);
    char *name = url + kFilePrefixLength;
    if (morvel::platform::utf16_to_utf8(path, -1, name, kNameSize) == 0 && path) {
        // Opening a cut name could open some other file.
        log_open_failure_long_name(path);
        return fail(ctx);
    }

    if (!open_clip(clip_input_open(name, &ctx->ring.stop_requested, &ctx->ring.reading_since_us),
                   url, name, &ctx->ring.stop_requested, ctx->worker))
        return fail(ctx);
    ctx->video_stream = ctx->worker.video;

    if (!ring_setup(ctx->ring))
        return fail(ctx);
    // From here on a stop ends a read that waits.
    clip_input_opened(ctx->worker.input);
    ctx->half_frame =
        compute_half_frame(ctx->video_stream->avg_frame_rate, ctx->video_stream->r_frame_rate);
    ctx->info =
        ClipInfo{ctx->worker.format_ctx->duration, ctx->video_stream->codecpar->width,
                 ctx->video_stream->codecpar->height, ctx->video_stream->avg_frame_rate.num};
    ctx->worker.decoder_threads =
        DecoderThreads(ctx->info.width, ctx->info.height, 2 * ctx->half_frame);
    return ctx;
}

int32_t query_info(DecoderContext *ctx, ClipInfo *info) {
    if (!ctx || !info)
        return 0;
    // Not read from the demuxer: the decoding thread may have replaced it (reopen_clip).
    *info = ctx->info;
    return 0;
}

bool in_forked_child(const DecoderContext *ctx) {
    // 0: a record not made by create_context (the white-box tests build their own).
    return ctx->owner_process != 0 && ctx->owner_process != morvel::platform::process_id();
}

void free_context(DecoderContext **pctx) {
    if (!pctx || !*pctx)
        return;
    // A forked child's copy: its mutex may have been held by a thread that the child does not
    // have, its condition variable waited on by one, and FFmpeg's objects wait for their threads
    // when freed. Only the child's own descriptor of the clip is released; the rest of the copy
    // goes with the child's memory.
    if (in_forked_child(*pctx)) {
        clip_input_close_descriptor((*pctx)->worker.input);
        *pctx = nullptr;
        return;
    }
    // No thread may outlive the record it works on.
    worker_thread_stop_and_join((*pctx)->thread, (*pctx)->ring);
    worker_thread_wait_for_stoppers((*pctx)->thread, (*pctx)->ring);
    release_context(*pctx);
    *pctx = nullptr;
}
