// Measuring a clip's length from its frames' times, for containers that state no duration.
// The library reports no length for such a clip and gives no sign when its decoding wraps, so the
// player reads the frames' times from the file itself; only the packets are read, none decoded.
#include "clip_length.h"

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
}

bool measure_clip_length(const std::string &path, int64_t frame_period_us, int64_t &length_us,
                         std::string &error) {
    // "file:" keeps a colon in the name from reading as a protocol, as the library opens names.
    AVFormatContext *format = nullptr;
    if (avformat_open_input(&format, ("file:" + path).c_str(), nullptr, nullptr) < 0) {
        error = "cannot read " + path + " to measure its length";
        return false;
    }
    int video = -1;
    if (avformat_find_stream_info(format, nullptr) >= 0) {
        for (unsigned i = 0; i < format->nb_streams && video < 0; ++i) {
            if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                video = static_cast<int>(i);
        }
    }
    int64_t last = AV_NOPTS_VALUE;
    AVPacket *packet = video >= 0 ? av_packet_alloc() : nullptr;
    while (packet && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == video && packet->pts != AV_NOPTS_VALUE) {
            const int64_t pts =
                av_rescale_q(packet->pts, format->streams[video]->time_base, AV_TIME_BASE_Q);
            last = last == AV_NOPTS_VALUE ? pts : std::max(last, pts);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    if (last == AV_NOPTS_VALUE || last < 0) {
        error = "cannot play " + path + ": it gives no duration and its frames carry no times";
        return false;
    }
    length_us = last + frame_period_us;
    return true;
}
