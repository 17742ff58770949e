// The player's clip: create, start, fill by time, seek, stop, free, with a watchdog on each wait.
#include "clip.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>

#include <sys/stat.h>

#include "clip_length.h"
#include "host_support/utf16.h"
#include "library_log.h"

namespace {

// Frame period in microseconds for a frame-rate numerator. ClipInfo carries no denominator;
// numerators of 1000 and more are the 1001-denominator rates (30000 for 29.97 fps).
int64_t period_for_rate(int32_t rate_num) {
    if (rate_num <= 0)
        return 40000; // no rate: the library falls back to 25 fps too
    if (rate_num >= 1000)
        return (1001LL * 1000000 + rate_num / 2) / rate_num;
    return (1000000LL + rate_num / 2) / rate_num;
}

} // namespace

std::unique_ptr<Clip> Clip::open(const std::string &path, std::chrono::milliseconds timeout,
                                 std::string &error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "cannot open " + path + ": it is a folder";
        return nullptr;
    }
    const std::optional<std::u16string> name = morvel_host::utf16_from_utf8(path);
    if (!name) {
        error = "cannot open " + path + ": the name is not valid UTF-8";
        return nullptr;
    }
    DecoderContext *ctx = create_context(name->c_str(), 0);
    if (!ctx) {
        const std::string reason = last_library_line();
        error =
            "cannot open " + path + " as a VP8 clip" + (reason.empty() ? "" : " (" + reason + ")");
        return nullptr;
    }
    std::unique_ptr<Clip> clip(new Clip(ctx, timeout));
    if (clip->info_.width <= 0 || clip->info_.height <= 0) {
        error = "cannot open " + path + ": the clip has no picture size";
        return nullptr;
    }
    if (clip->info_.duration <= 0) {
        // Without a length the player cannot tell where the loop ends, so it measures one.
        int64_t length = 0;
        if (!measure_clip_length(path, clip->frame_period_, length, error))
            return nullptr;
        clip->set_length(length);
        clip->length_measured_ = true;
    }
    if (start_decode(ctx) != 0) {
        const std::string reason = last_library_line();
        error = "cannot start decoding " + path + (reason.empty() ? "" : " (" + reason + ")");
        return nullptr;
    }
    return clip;
}

Clip::Clip(DecoderContext *ctx, std::chrono::milliseconds timeout)
    : context_(ctx), timeout_(timeout), watchdog_(ctx) {
    query_info(ctx, &info_);
    frame_period_ = period_for_rate(info_.frame_rate_num);
    if (info_.duration > 0)
        set_length(info_.duration);
}

void Clip::set_length(int64_t length_us) {
    length_ = length_us;
    frames_per_loop_ = std::max<int64_t>(1, (length_us + frame_period_ / 2) / frame_period_);
}

int64_t Clip::frame_time(int64_t index) const {
    index %= frames_per_loop_;
    if (index < 0)
        index += frames_per_loop_;
    return index * frame_period_;
}

int64_t Clip::frame_time_at(int64_t position) const {
    // Floor division, so that negative positions wrap too.
    int64_t index = position / frame_period_;
    if (position % frame_period_ < 0)
        --index;
    return frame_time(index);
}

std::string Clip::description() const {
    char text[128];
    const int64_t rate_x100 = 100000000 / frame_period_;
    if (rate_x100 % 100 == 0)
        std::snprintf(text, sizeof text, "%dx%d, %" PRId64 " fps, %.3f s", info_.width,
                      info_.height, rate_x100 / 100, length_ / 1e6);
    else
        std::snprintf(text, sizeof text, "%dx%d, %.2f fps, %.3f s", info_.width, info_.height,
                      rate_x100 / 100.0, length_ / 1e6);
    return std::string(text) + (length_measured_ ? " measured" : "");
}

bool Clip::fill(int64_t time_us, Picture &pic, int64_t *pts, std::string &error) {
    char when[64];
    std::snprintf(when, sizeof when, "%.3f s", time_us / 1e6);
    if (dead_) {
        error = std::string("no frame for ") + when + ": decoding was stopped";
        return false;
    }
    watchdog_.arm(timeout_);
    const int32_t ret = fill_pixel_buffer_at_time(context_.ctx, time_us, pic.bgra.data(), pic.width,
                                                  pic.height, pic.stride(), pts);
    watchdog_.disarm(); // also waits for a stop in progress, so no later call overlaps it
    const bool fired = watchdog_.fired();
    if (fired) {
        dead_ = true;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", timeout_.count() / 1000.0);
        error = std::string("no frame for ") + when + " arrived within " + seconds + " s";
        return false;
    }
    if (ret != 0) {
        error = std::string("no frame for ") + when + ": the clip has no frame there or the size " +
                std::to_string(pic.width) + "x" + std::to_string(pic.height) + " was refused";
        return false;
    }
    return true;
}

void Clip::seek(int64_t time_us) {
    if (!dead_)
        seek_to_position(context_.ctx, time_us);
}
