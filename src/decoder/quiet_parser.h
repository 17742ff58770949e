// The demuxer's parser of a clip's video stream logs below error level, as the probe does: its
// complaint about every frame of a clip of garbage would otherwise reach a host at each loop.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

// The log offset that the probe's and the parser's contexts get: verbose rather than error.
constexpr int kQuietParserLogOffset = AV_LOG_VERBOSE - AV_LOG_ERROR;

// Makes the stream's parser, if it has one now, give the context it logs under the offset at its
// next parse. FFmpeg makes a new parser after a seek and at the end of the input, so the worker
// calls this after its reads; once one parse has run, the stream's context keeps the offset for
// the parsers that follow. Cheap when the parser is quiet already.
void quiet_stream_parser(const AVStream *stream);

// A freshly opened demuxer's stream context gets the offset only at the first parse after the
// probe; a seek before that makes a new parser, whose first parse would log at full level. Reads
// until the stream's own quiet parser has run once (or the input ends), for a caller that seeks
// next and so loses nothing by the packets read. At most `max_packets` are read.
void quiet_fresh_stream_context(AVFormatContext *format_ctx, const AVStream *stream,
                                int max_packets);
