// Reading a clip's facts with libavformat: streams, codec, rate, alpha, index, frame times.
#include "clip_facts.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

namespace {

struct FormatCloser {
    void operator()(AVFormatContext *f) const { avformat_close_input(&f); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// Past this length only the last seconds are read to find the last frame.
constexpr int64_t kTailReadFrom = int64_t{30} * AV_TIME_BASE;
constexpr int64_t kTailLength = int64_t{10} * AV_TIME_BASE;

bool usable(AVRational rate) { return rate.num > 0 && rate.den > 0; }

// Common video rates: a counted rate within 0.5 % of one is taken to be that one.
constexpr AVRational kCommonRates[] = {{24000, 1001}, {24, 1},  {25, 1},        {30000, 1001},
                                       {30, 1},       {48, 1},  {50, 1},        {60000, 1001},
                                       {60, 1},       {100, 1}, {120000, 1001}, {120, 1}};

// The rate of `packets` frames whose times run from first to last (microseconds): a common rate
// when one is near, else in thousandths of a frame a second.
AVRational counted_rate(int64_t packets, int64_t first, int64_t last) {
    if (packets < 2 || last <= first)
        return {0, 0};
    const double fps =
        static_cast<double>(packets - 1) * AV_TIME_BASE / static_cast<double>(last - first);
    for (const AVRational common : kCommonRates) {
        if (std::fabs(fps / av_q2d(common) - 1) <= 0.005)
            return common;
    }
    AVRational rate;
    av_reduce(&rate.num, &rate.den, std::llround(fps * 1000), 1000, INT32_MAX);
    return rate;
}

// Why FFmpeg could not open the file, judged by its bytes alone, not by its name: empty, a
// format FFmpeg knows but cannot read, text, or other data.
std::string unopened(const std::string &path, int error) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    std::vector<unsigned char> head(2048 + AVPROBE_PADDING_SIZE, 0);
    in.read(reinterpret_cast<char *>(head.data()), 2048);
    const auto n = static_cast<int>(in.gcount());
    if (n == 0)
        return "not a media file FFmpeg recognises: it is empty";
    AVProbeData probe{"", head.data(), n, nullptr};
    int score = 0;
    const AVInputFormat *format = av_probe_input_format3(&probe, 1, &score);
    if (format && score >= AVPROBE_SCORE_RETRY) {
        char reason[AV_ERROR_MAX_STRING_SIZE];
        av_strerror(error, reason, sizeof reason);
        return std::string("FFmpeg takes it for ") +
               (format->long_name ? format->long_name : format->name) + " but cannot read it (" +
               reason + ")";
    }
    const bool text = std::all_of(head.begin(), head.begin() + n, [](unsigned char c) {
        return c >= 0x80 || std::isprint(c) || std::isspace(c);
    });
    return text ? "not a media file FFmpeg recognises: it is text"
                : "not a media file FFmpeg recognises";
}

std::string codec_words(AVCodecID id) {
    switch (id) {
    case AV_CODEC_ID_H264:
        return "H.264";
    case AV_CODEC_ID_HEVC:
        return "H.265 (HEVC)";
    case AV_CODEC_ID_MPEG4:
        return "MPEG-4 part 2";
    case AV_CODEC_ID_MPEG2VIDEO:
        return "MPEG-2";
    case AV_CODEC_ID_THEORA:
        return "Theora";
    default:
        break;
    }
    std::string name = avcodec_get_name(id);
    for (char &c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

std::string list_streams(const AVFormatContext *format) {
    std::string list;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters *par = format->streams[i]->codecpar;
        const char *type = av_get_media_type_string(par->codec_type);
        list += std::string(list.empty() ? "" : ", ") + (type ? type : "data") + " " +
                (par->codec_id == AV_CODEC_ID_NONE ? std::string("of a codec FFmpeg does not know")
                                                   : avcodec_get_name(par->codec_id));
    }
    return list.empty() ? "no streams" : list;
}

bool has_alpha(const AVStream *stream) {
    const AVDictionaryEntry *mode = av_dict_get(stream->metadata, "alpha_mode", nullptr, 0);
    if (mode && std::strcmp(mode->value, "0") != 0)
        return true;
    const AVPixFmtDescriptor *pix =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(stream->codecpar->format));
    return pix && (pix->flags & AV_PIX_FMT_FLAG_ALPHA);
}

std::vector<int64_t> index_keyframes(AVStream *stream) {
    std::vector<int64_t> times;
    const int count = avformat_index_get_entries_count(stream);
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry *entry = avformat_index_get_entry(stream, i);
        if (entry && (entry->flags & AVINDEX_KEYFRAME))
            times.push_back(av_rescale_q(entry->timestamp, stream->time_base, AV_TIME_BASE_Q));
    }
    return times;
}

// Reads the video packets from where the demuxer stands to the end: their first and last times,
// and the keyframes' times.
void read_times(AVFormatContext *format, const AVStream *video, int64_t &first, int64_t &last,
                std::vector<int64_t> &keyframes, int64_t &packets) {
    AVPacket *packet = av_packet_alloc();
    packets = 0;
    while (packet && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == video->index && packet->pts != AV_NOPTS_VALUE) {
            ++packets;
            const int64_t t = av_rescale_q(packet->pts, video->time_base, AV_TIME_BASE_Q);
            first = first == INT64_MIN ? t : std::min(first, t);
            last = last == INT64_MIN ? t : std::max(last, t);
            if (packet->flags & AV_PKT_FLAG_KEY)
                keyframes.push_back(t);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
}

// The first and last video frames' times, and the rate counted from the packets read. A long clip
// is read from near its stated end only; a clip cut short, whose seek finds nothing there, is read
// from its start.
void frame_times(AVFormatContext *format, AVStream *video, ClipFacts &facts, AVRational &counted) {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i] != video)
            format->streams[i]->discard = AVDISCARD_ALL;
    }
    if (video->start_time != AV_NOPTS_VALUE)
        facts.first_frame = av_rescale_q(video->start_time, video->time_base, AV_TIME_BASE_Q);
    int64_t first = INT64_MIN, last = INT64_MIN, packets = 0;
    std::vector<int64_t> keyframes;
    if (facts.duration > kTailReadFrom && facts.first_frame != INT64_MIN) {
        const int64_t from = facts.duration - kTailLength;
        if (avformat_seek_file(format, -1, INT64_MIN, from, from, 0) >= 0)
            read_times(format, video, first, last, keyframes, packets);
    }
    if (last == INT64_MIN) {
        first = INT64_MIN;
        keyframes.clear();
        avformat_seek_file(format, -1, INT64_MIN, INT64_MIN, INT64_MIN, 0);
        read_times(format, video, first, last, keyframes, packets);
        if (first != INT64_MIN)
            facts.first_frame = first;
        // Every packet was read: the keyframes are all known, not only the ones indexed.
        if (!keyframes.empty()) {
            facts.keyframes = keyframes;
            facts.keyframes_from_packets = true;
        }
    }
    facts.last_frame = last;
    counted = counted_rate(packets, first, last);
}

// The rate the frames come at, and where it comes from.
void choose_rate(const AVStream *video, AVRational counted, ClipFacts &facts) {
    const bool stated = usable(video->avg_frame_rate);
    const AVRational given = stated ? video->avg_frame_rate : video->r_frame_rate;
    if (usable(given) && plausible_rate(given)) {
        facts.rate = given;
        facts.rate_source = stated ? RateSource::kStated : RateSource::kBase;
    } else if (plausible_rate(counted)) {
        facts.rate = counted;
        facts.rate_source = RateSource::kCounted;
    } else if (stated && usable(video->r_frame_rate) && plausible_rate(video->r_frame_rate)) {
        facts.rate = video->r_frame_rate;
        facts.rate_source = RateSource::kReal;
    } else {
        facts.rate = AVRational{25, 1};
        facts.rate_source = RateSource::kFallback;
    }
}

} // namespace

std::string read_clip_facts(const std::string &path, ClipFacts &facts) {
    facts = ClipFacts{};
    // Through std::filesystem, which takes the UTF-8 name on Windows too.
    std::error_code error;
    const std::filesystem::file_status status =
        std::filesystem::status(std::filesystem::u8path(path), error);
    if (status.type() == std::filesystem::file_type::not_found)
        return "no such file";
    if (error)
        return error.message();
    if (status.type() == std::filesystem::file_type::directory)
        return "it is a folder";
    AVFormatContext *raw = nullptr;
    const int opened = open_clip_file(path, &raw);
    if (opened < 0)
        return opened == AVERROR(EACCES) ? std::strerror(EACCES) : unopened(path, opened);
    FormatPtr format(raw);
    facts.container = std::string(format->iformat->name) + " (" +
                      (format->iformat->long_name ? format->iformat->long_name : "") + ")";
    // The tty demuxer takes many a text file for a video of text art.
    if (std::strcmp(format->iformat->name, "tty") == 0)
        return "not a media file FFmpeg recognises: it is text, which FFmpeg reads as text art";
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        return "FFmpeg finds no streams it can read in it";
    facts.streams = list_streams(format.get());
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        facts.duration = format->duration;
    AVStream *video = nullptr;
    for (unsigned i = 0; i < format->nb_streams && !video; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            video = format->streams[i];
    }
    if (!video)
        return "no video stream (it holds " + facts.streams + ")";
    facts.has_video = true;
    facts.codec = codec_words(video->codecpar->codec_id);
    facts.still = (video->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    facts.width = video->codecpar->width;
    facts.height = video->codecpar->height;
    facts.alpha = has_alpha(video);
    facts.stated_rate = video->avg_frame_rate;
    if (format->start_time != AV_NOPTS_VALUE)
        facts.start = format->start_time;
    // Matroska reads its index at the first seek.
    avformat_seek_file(format.get(), -1, INT64_MIN, INT64_MIN, INT64_MIN, 0);
    facts.keyframes = index_keyframes(video);
    facts.vp8 = video->codecpar->codec_id == AV_CODEC_ID_VP8;
    const AVRational given =
        usable(video->avg_frame_rate) ? video->avg_frame_rate : video->r_frame_rate;
    // Other codecs' packets are read too where they are few, or where the rate must be counted:
    // an index (MP4's) may give decoding times, which are not the frames' own.
    AVRational counted{0, 0};
    if (facts.vp8 || (facts.duration != INT64_MIN && facts.duration <= kTailReadFrom) ||
        !plausible_rate(given))
        frame_times(format.get(), video, facts, counted);
    choose_rate(video, counted, facts);
    if (!facts.vp8)
        return "the video is " + facts.codec +
               (facts.still ? " (a picture attached to the file)" : "") + ", and only VP8 plays";
    return "";
}

int open_clip_file(const std::string &path, AVFormatContext **format) {
    // "file:" keeps a colon in the name from reading as a protocol, as the library opens names.
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(format, ("file:" + path).c_str(), nullptr, &opts);
    av_dict_free(&opts);
    return opened;
}

int64_t frame_offset(int64_t index, AVRational rate) {
    // Rounded up, so that frame_index_at gives the index back.
    return av_rescale_rnd(index, int64_t{rate.den} * AV_TIME_BASE, rate.num, AV_ROUND_UP);
}

int64_t frame_index_at(int64_t offset, AVRational rate) {
    // Rounding down is towards minus infinity here, for negative offsets too.
    return av_rescale_rnd(offset, rate.num, int64_t{rate.den} * AV_TIME_BASE, AV_ROUND_DOWN);
}

int64_t frame_index_near(int64_t offset, AVRational rate) {
    return av_rescale(offset, rate.num, int64_t{rate.den} * AV_TIME_BASE);
}

bool plausible_rate(AVRational rate) {
    return usable(rate) && av_q2d(rate) >= 0.1 && av_q2d(rate) <= 240;
}

std::string rate_decimals(AVRational rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", av_q2d(rate));
    std::string s(text);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}
