// What FFmpeg finds in a clip file, read with libavformat the way the library reads it: its first
// video stream. The library's ClipInfo carries only the frame rate's numerator and the container's
// length, so the player takes the real rate and the video's own length from here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

enum class RateSource {
    kStated,   // the stream's average rate
    kBase,     // r_frame_rate: the stream states no average
    kReal,     // r_frame_rate: the average stated is implausible
    kCounted,  // from the packets read: what the stream states is implausible
    kFallback, // 25 fps: nothing stated is usable
};

struct ClipFacts {
    std::string container; // FFmpeg's demuxer and its long name: "matroska,webm (Matroska / WebM)"
    std::string streams;   // every stream, in order: "video vp8, audio vorbis"
    bool has_video = false;
    bool vp8 = false;
    std::string codec;             // the video codec in words: "VP8", "VP9", "H.264"
    int32_t width = 0, height = 0; // 0 x 0: the stream states no size
    bool alpha = false;            // WebM's alpha_mode, or a pixel format with alpha
    bool still = false;            // the video is a picture attached to the file (cover art)
    AVRational stated_rate{0, 0};  // the stream's average frame rate as it states it
    // The rate the frames come at: the stated average, else r_frame_rate; where that is
    // implausible, counted from the packets read, else r_frame_rate if plausible; else 25.
    AVRational rate{25, 1};
    RateSource rate_source = RateSource::kStated;
    int64_t start = INT64_MIN;    // the container's start time, in microseconds
    int64_t duration = INT64_MIN; // the container's, in microseconds; INT64_MIN: it states none
    int64_t first_frame = INT64_MIN, last_frame = INT64_MIN; // video frames' times, when read
    std::vector<int64_t> keyframes;      // microseconds, from the container's index or the packets
    bool keyframes_from_packets = false; // all packets were read; else from the index, if any
};

// Fills facts for the file at path (UTF-8). Returns an empty string when it holds a VP8 video
// stream, else why the library cannot play it, in words: "no such file", "it is a folder", "not
// a media file FFmpeg recognises ...", "no video stream ...", "the video is VP9, and only VP8
// plays". The video packets are read (none decoded), for VP8 always and for other codecs in a
// clip of up to 30 s or one whose stated rate is implausible, to find the last frame's time, to
// count the rate where need be and, in a clip of up to 30 s, every keyframe.
std::string read_clip_facts(const std::string &path, ClipFacts &facts);

struct AVFormatContext;
// avformat_open_input for the file at path, a name and never a protocol, as the library opens it.
int open_clip_file(const std::string &path, AVFormatContext **format);

// Microseconds from the first frame to frame index at rate (rounded up).
int64_t frame_offset(int64_t index, AVRational rate);
// The index of the frame on show at offset (rounded down; negative offsets too).
int64_t frame_index_at(int64_t offset, AVRational rate);
// The index of the frame slot nearest to offset.
int64_t frame_index_near(int64_t offset, AVRational rate);
// Whether a stream's frame rate can be true: from 0.1 to 240 fps.
bool plausible_rate(AVRational rate);
// The rate in decimals, at most three, without trailing zeros: "25", "12.5", "29.97".
std::string rate_decimals(AVRational rate);
