// A parser that is FFmpeg's own but for the log offset it gives its context.
#include "decoder/quiet_parser.h"

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

// FFmpeg 5 kept the probe's options (the offset) on the stream's internal context, under which
// the parser logs; FFmpeg 7 swaps that context for a fresh one at the end of
// avformat_find_stream_info. The context is not reachable otherwise: a parse is the one place
// that is handed it.
struct QuietParser {
    AVCodecParser parser; // first: the parser context's pointer to it is one to the whole
    const AVCodecParser *original;
};

int quiet_parse(AVCodecParserContext *s, AVCodecContext *avctx, const uint8_t **out, int *out_size,
                const uint8_t *buf, int buf_size) {
    const auto *quiet = reinterpret_cast<const QuietParser *>(s->parser);
    if (avctx && avctx->log_level_offset < kQuietParserLogOffset)
        avctx->log_level_offset = kQuietParserLogOffset;
    return quiet->original->parser_parse(s, avctx, out, out_size, buf, buf_size);
}

// One copy per FFmpeg parser, made at its first use and kept for the process's life: parser
// contexts of clips on other threads may point to it at any time.
const AVCodecParser *quiet_parser_for(const AVCodecParser *original) {
    constexpr int kParsers = 8; // a clip plays one video codec; a few spare
    static std::mutex lock;
    static QuietParser parsers[kParsers];
    static int count = 0;
    std::lock_guard<std::mutex> hold(lock);
    for (int i = 0; i < count; ++i)
        if (parsers[i].original == original)
            return &parsers[i].parser;
    if (count == kParsers || !original->parser_parse)
        return original;
    QuietParser &quiet = parsers[count++];
    quiet.parser = *original;
    quiet.parser.parser_parse = quiet_parse;
    quiet.original = original;
    return &quiet.parser;
}

} // namespace

void quiet_stream_parser(const AVStream *stream) {
    AVCodecParserContext *parser = av_stream_get_parser(stream);
    if (parser && parser->parser && parser->parser->parser_parse != quiet_parse)
        parser->parser = quiet_parser_for(parser->parser);
}

void quiet_fresh_stream_context(AVFormatContext *format_ctx, const AVStream *stream,
                                int max_packets) {
    AVCodecParserContext *parser = av_stream_get_parser(stream);
    if (!parser)
        return; // nothing parses this stream's packets, so nothing logs under its context
    quiet_stream_parser(stream);
    AVPacket *pkt = av_packet_alloc();
    if (!pkt)
        return;
    // The packets the probe kept come out first, parsed already; the parser's offset in the
    // input moves on at the first packet it parses.
    const int64_t parsed_to = parser->cur_offset;
    for (int i = 0; i < max_packets && av_stream_get_parser(stream) == parser &&
                    parser->cur_offset == parsed_to;
         ++i) {
        if (av_read_frame(format_ctx, pkt) < 0)
            break; // the end flushes the parser: that was its parse
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
}
