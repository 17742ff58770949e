// Decoding a clip's first picture with FFmpeg: as a conversion of it would, and as libMorvel does.
#include "first_picture.h"

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "clip_facts.h"

namespace {

// Past this much video without a picture (a stream with no keyframe early on may take a while)
// the source is taken not to decode.
constexpr int64_t kLookFor_us = int64_t{10} * AV_TIME_BASE;
constexpr int kMaxPackets = 1000;
constexpr int kQuietLogOffset = AV_LOG_VERBOSE - AV_LOG_ERROR;

struct Closer {
    void operator()(AVFormatContext *f) const { avformat_close_input(&f); }
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
    void operator()(AVPacket *p) const { av_packet_free(&p); }
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
template <typename T> using Owned = std::unique_ptr<T, Closer>;

std::string error_text(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(error, text, sizeof text);
    return text;
}

} // namespace

std::string source_decoder(const ClipFacts &facts) {
    // FFmpeg's own VP8 and VP9 decoders drop the alpha that WebM keeps beside the picture.
    if (facts.alpha && facts.codec == "VP9")
        return "libvpx-vp9";
    if (facts.alpha && facts.codec == "VP8")
        return "libvpx";
    return "";
}

namespace {

// Decodes with the decoder named (FFmpeg's own for the codec when empty) until a picture comes.
// Returns an empty string for a picture; else why none came, or with *none_decoded set, the
// error the decoder last gave (empty when it gave none).
std::string decode_first_picture(const std::string &path, const ClipFacts &facts,
                                 const std::string &name, bool *none_decoded) {
    *none_decoded = false;
    AVFormatContext *raw = nullptr;
    const int opened = open_clip_file(path, &raw);
    if (opened < 0)
        return "FFmpeg cannot open it again: " + error_text(opened);
    Owned<AVFormatContext> format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        return "FFmpeg finds no streams it can read in it";
    const AVStream *video = nullptr;
    for (unsigned i = 0; i < format->nb_streams && !video; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            video = format->streams[i];
    }
    if (!video)
        return "no video stream";
    const AVCodec *codec = name.empty() ? avcodec_find_decoder(video->codecpar->codec_id)
                                        : avcodec_find_decoder_by_name(name.c_str());
    if (!codec)
        return "this FFmpeg has no decoder for " + facts.codec;
    Owned<AVCodecContext> decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), video->codecpar) < 0)
        return "FFmpeg cannot set up its decoder";
    // As libMorvel's decoder on its later passes: the decoder's banner and its complaints about
    // each frame of a damaged clip stay below FFmpeg's default level.
    decoder->log_level_offset = kQuietLogOffset;
    const int ready = avcodec_open2(decoder.get(), codec, nullptr);
    if (ready < 0)
        return "FFmpeg's decoder refuses it: " + error_text(ready);
    Owned<AVPacket> packet(av_packet_alloc());
    Owned<AVFrame> frame(av_frame_alloc());
    if (!packet || !frame)
        return "out of memory";
    int last_error = 0;
    int64_t first = INT64_MIN;
    bool more = true;
    for (int packets = 0; more && packets < kMaxPackets;) {
        more = av_read_frame(format.get(), packet.get()) >= 0;
        if (more && packet->stream_index != video->index) {
            av_packet_unref(packet.get());
            continue;
        }
        if (more) {
            ++packets;
            if (packet->pts != AV_NOPTS_VALUE) {
                const int64_t t = av_rescale_q(packet->pts, video->time_base, AV_TIME_BASE_Q);
                if (first == INT64_MIN)
                    first = t;
                else if (t - first > kLookFor_us)
                    more = false;
            }
        }
        // At the end, an empty packet drains the pictures the decoder still holds.
        const int sent = avcodec_send_packet(decoder.get(), more ? packet.get() : nullptr);
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF)
            last_error = sent;
        int got;
        while ((got = avcodec_receive_frame(decoder.get(), frame.get())) >= 0) {
            if (frame->width > 0 && frame->height > 0)
                return "";
            av_frame_unref(frame.get());
        }
        if (got != AVERROR(EAGAIN) && got != AVERROR_EOF)
            last_error = got;
    }
    *none_decoded = true;
    return last_error < 0 ? error_text(last_error) : std::string();
}

} // namespace

std::string first_picture_error(const std::string &path, const ClipFacts &facts) {
    bool none_decoded;
    std::string error = decode_first_picture(path, facts, source_decoder(facts), &none_decoded);
    if (!none_decoded)
        return error;
    return "FFmpeg decodes no picture of it" + (error.empty() ? "" : " (" + error + ")");
}

std::string no_picture_reason(const std::string &path, ClipFacts &facts) {
    std::string why = read_clip_facts(path, facts);
    if (!why.empty())
        return why;
    bool none_decoded;
    const std::string error = decode_first_picture(path, facts, "libvpx", &none_decoded);
    if (!none_decoded)
        return error.empty() ? "" : "its VP8 video cannot be decoded: " + error;
    return "its VP8 video gives no picture: libvpx decodes none of its frames" +
           (error.empty() ? "" : " (" + error + ")");
}
