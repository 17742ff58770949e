// Whether FFmpeg decodes a picture of a clip's video: a conversion command is worth giving only
// for a source whose pictures come out.
#pragma once

#include <string>

struct ClipFacts;

// Decodes the first video stream of the file at path from its start, with the decoder a
// conversion would read it with (libvpx for VP8 and VP9 with alpha, else FFmpeg's own), until the
// first picture, the end, or some 10 s of video. Returns an empty string when a picture came,
// else why none did, in words ("FFmpeg decodes no picture of it: Invalid data found ...").
std::string first_picture_error(const std::string &path, const ClipFacts &facts);

// The decoder a conversion reads the video with; empty for FFmpeg's own choice.
std::string source_decoder(const ClipFacts &facts);
