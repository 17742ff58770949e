// The peers, run as whole processes on the same clips and sizes: the ffmpeg tool (libvpx
// decoder, bilinear scale to BGRA, null output) and a GStreamer pipeline (vp8dec, videoconvert,
// videoscale to BGRA, fakesink without sync).
#pragma once

#include <string>

namespace bench {

enum class Peer { ffmpeg, gstreamer };
const char *peer_name(Peer peer);

// Whether the peer's programs are there.
bool peer_available(Peer peer);

// Frames per second of one whole run with start-up subtracted: a run that stops after the first
// frame is timed too, and fps = (frames - 1) / (full - first). Also the CPU time of both runs'
// difference per frame. fps is 0 when a run failed.
struct PeerRun {
    double fps = 0;
    double cpu_ms_per_frame = 0;
};
PeerRun run_peer(Peer peer, const std::string &clip, int w, int h, int frames);

// Writes the first frame as BGRA through the peer and tells whether any pixel is less than
// fully opaque: -1 when the run failed, 0 when all alpha is 255, 1 otherwise.
int peer_shows_alpha(Peer peer, const std::string &clip, int w, int h);

} // namespace bench
