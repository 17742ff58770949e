// Frames at chosen times and the contact sheet, through seek and fill like any host.
#include "stills.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "digit_font.h"
#include "png_file.h"

namespace {

constexpr int32_t kThumbWidth = 160;
constexpr int32_t kGap = 6;
constexpr int32_t kLabelScale = 2;
constexpr int32_t kLabelHeight = kGlyphHeight * kLabelScale + 8;

// The frame on show at time_us: seek there (decoding resumes at the keyframe before it) and take
// it. The request goes in just after the midpoint before the frame, so that its window holds that
// frame alone: a frame of the old position, one period later, that the decoder still hands over
// after the seek would otherwise be taken as well.
bool picture_at(Clip &clip, int64_t time_us, Picture &pic, int64_t &pts, std::string &error) {
    const int64_t frame_time = clip.frame_time_at(time_us);
    clip.seek(frame_time);
    return clip.fill(frame_time - clip.frame_period() / 2 + 1, pic, &pts, error);
}

std::string seconds_text(int64_t time_us, const char *format) {
    char text[32];
    std::snprintf(text, sizeof text, format, time_us / 1e6);
    return text;
}

} // namespace

bool check_frame_times(const Clip &clip, const Options &opts, std::string &error) {
    // The last frame stays on show until the loop's end.
    for (int64_t t : opts.at_times) {
        if (t >= clip.loop_length()) {
            error = "time " + seconds_text(t, "%.3f") +
                    " s is past the clip's end: its last frame is at " +
                    seconds_text(clip.last_frame_time(), "%.3f") + " s, on show until " +
                    seconds_text(clip.loop_length(), "%.3f") + " s";
            return false;
        }
    }
    return true;
}

bool prepare_output_folder(const std::string &folder, std::string &error) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec && !std::filesystem::is_directory(folder)) {
        error = "cannot write to folder " + folder + ": " + ec.message();
        return false;
    }
    // Permission bits do not bind root, so try a file for real.
    const std::string probe = folder + "/.morvel-play-probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        error = "cannot write to folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

bool write_frames(Clip &clip, const Options &opts, std::string &error) {
    Picture pic(opts.width > 0 ? opts.width : clip.info().width,
                opts.height > 0 ? opts.height : clip.info().height);
    for (int64_t t : opts.at_times) {
        int64_t pts = 0;
        if (!picture_at(clip, t, pic, pts, error))
            return false;
        // Named by the frame's own time: --at 0.5 on a 25 fps clip gives frame_0.480s.png.
        const std::string path = opts.frames_dir + "/frame_" + seconds_text(pts, "%.3f") + "s.png";
        if (!write_png(path, pic, false, error))
            return false;
        std::printf("%s: frame at %.3f s\n", path.c_str(), pts / 1e6);
    }
    return true;
}

bool write_sheet(Clip &clip, const Options &opts, std::string &error) {
    int32_t thumb_w, thumb_h;
    fit_size(clip.info().width, clip.info().height, opts.width > 0 ? opts.width : kThumbWidth,
             opts.height > 0 ? opts.height : 1 << 14, thumb_w, thumb_h);
    const int32_t count = opts.sheet_count;
    const int32_t columns = std::min(count, 4);
    const int32_t rows = (count + columns - 1) / columns;
    Picture sheet(kGap + columns * (thumb_w + kGap), kGap + rows * (thumb_h + kLabelHeight + kGap));
    fill_rect(sheet, 0, 0, sheet.width, sheet.height, 0x30, 0x2a, 0x26);

    Picture thumb(thumb_w, thumb_h);
    for (int32_t i = 0; i < count; ++i) {
        // Evenly spread over one pass, the first frame at 0.
        const int64_t t = clip.loop_length() * i / count;
        int64_t pts = 0;
        if (!picture_at(clip, t, thumb, pts, error))
            return false;
        const int32_t x = kGap + (i % columns) * (thumb_w + kGap);
        const int32_t y = kGap + (i / columns) * (thumb_h + kLabelHeight + kGap);
        draw_over_checkerboard(sheet, thumb, x, y);
        const std::string label = seconds_text(pts, "%.2f") + " s";
        draw_text(sheet, x + (thumb_w - text_width(label, kLabelScale)) / 2, y + thumb_h + 5, label,
                  kLabelScale, 0xf0, 0xf0, 0xf0);
    }
    if (!write_png(opts.sheet_file, sheet, true, error))
        return false;
    std::printf("%s: %d frames, %dx%d pixels\n", opts.sheet_file.c_str(), count, sheet.width,
                sheet.height);
    return true;
}
