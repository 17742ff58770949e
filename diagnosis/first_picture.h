// Whether FFmpeg decodes a picture of a clip's video: a conversion command is worth giving only
// for a source whose pictures come out, and a VP8 clip whose first picture libvpx does not
// decode gives libMorvel no picture.
#pragma once

#include <string>

struct ClipFacts;

// Decodes the first video stream of the file at path from its start, with the decoder a
// conversion would read it with (libvpx for VP8 and VP9 with alpha, else FFmpeg's own), until the
// first picture, the end, or some 10 s of video. Returns an empty string when a picture came,
// else why none did, in words ("FFmpeg decodes no picture of it: Invalid data found ...").
std::string first_picture_error(const std::string &path, const ClipFacts &facts);

// Why libMorvel gives no picture of the file at path (UTF-8), in words: read_clip_facts's reason,
// else, for its VP8 video, why libvpx decodes no picture of it ("its VP8 video gives no
// picture: libvpx decodes none of its frames (...)"). Empty when a picture comes. Fills facts.
std::string no_picture_reason(const std::string &path, ClipFacts &facts);

// The decoder a conversion reads the video with; empty for FFmpeg's own choice.
std::string source_decoder(const ClipFacts &facts);
