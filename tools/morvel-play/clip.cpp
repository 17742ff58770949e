// The player's clip: create, start, fill by time, seek, stop, free, with a watchdog on each wait.
#include "clip.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include <sys/stat.h>

#include "first_picture.h"
#include "host_support/utf16.h"
#include "library_log.h"
#include "morvel_diagnosis.h"

namespace {

std::string seconds_text(int64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", us / 1e6);
    return text;
}

} // namespace

std::unique_ptr<Clip> Clip::open(const std::string &path, std::chrono::milliseconds timeout,
                                 std::string &error, bool *refused) {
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
        // The library's line is fixed ("Could not open codec"); the file itself tells why.
        const std::string reason = last_library_line();
        ClipFacts facts;
        const std::string why = no_picture_reason(path, facts);
        error = "cannot open " + path + " as a VP8 clip" +
                (reason.empty() ? "" : " (" + reason + ")") + (why.empty() ? "" : ": " + why);
        if (refused)
            *refused = true;
        return nullptr;
    }
    std::unique_ptr<Clip> clip(new Clip(ctx, timeout));
    if (clip->info_.width <= 0 || clip->info_.height <= 0) {
        error = "cannot open " + path + ": the clip has no picture size";
        return nullptr;
    }
    clip->path_ = path;
    if (!clip->set_loop(path, error))
        return nullptr;
    if (start_decode(ctx) != 0) {
        const std::string reason = last_library_line();
        error = "cannot start decoding " + path + (reason.empty() ? "" : " (" + reason + ")");
        return nullptr;
    }
    return clip;
}

// info_ is filled here because open checks its size next and set_loop may fall back on its
// duration.
Clip::Clip(DecoderContext *ctx, std::chrono::milliseconds timeout)
    : context_(ctx), timeout_(timeout), watchdog_(ctx) {
    query_info(ctx, &info_);
}

bool Clip::set_loop(const std::string &path, std::string &error) {
    // The library loops where the video's frames end, which may be well before the container's
    // length (audio that runs on, a file cut short), so the loop is taken from the frames' times.
    read_clip_facts(path, facts_);
    const AVRational rate = facts_.rate;
    // The container's duration wins; the library's own figure stands in when the container states
    // none.
    const int64_t stated = facts_.duration != INT64_MIN ? facts_.duration : info_.duration;
    if (facts_.last_frame == INT64_MIN) {
        if (stated <= 0) {
            error = "cannot play " + path + ": it gives no duration and its frames carry no times";
            return false;
        }
        // Without frame times the stated length alone sets the loop: 2 s at 25 fps gives 50
        // frames.
        frames_per_loop_ = std::max<int64_t>(1, frame_index_near(stated, rate));
        return true;
    }
    length_measured_ = stated <= 0;
    // The nearest slot of the frame grid to the last frame's time, and the slots before it.
    frames_per_loop_ = std::max<int64_t>(1, frame_index_near(facts_.last_frame, rate) + 1);
    // Lengths are compared in whole frames, so rounding raises no note. With a last frame at 0.96
    // s and 25 fps the loop is 25 frames: a stated 1 s is slot 25 and passes, while 2 s is slot 50
    // and gets the note.
    if (stated > 0 && frame_index_near(stated, rate) > frames_per_loop_)
        ends_early_ = "the video ends with its frame at " + seconds_text(facts_.last_frame) +
                      ", before the container's length of " + seconds_text(stated) +
                      "; the loop is the " + std::to_string(frames_per_loop_) +
                      " frames there are (" + seconds_text(loop_length()) + ")";
    return true;
}

int64_t Clip::frames_in(double seconds) const {
    // 2.5 s at 30000/1001 is 74.9, rounded to 75 frames; 0 s still gives 1.
    return std::max<int64_t>(1, std::llround(seconds * facts_.rate.num /
                                             static_cast<double>(facts_.rate.den)));
}

int64_t Clip::frame_time(int64_t index) const {
    // In C++ the remainder keeps the sign of the index, hence the correction below: in a loop of
    // 25, index 26 becomes 1 and -1 becomes 24. set_loop keeps the divisor at 1 or more.
    index %= frames_per_loop_;
    if (index < 0)
        index += frames_per_loop_;
    return frame_offset(index, facts_.rate);
}

int64_t Clip::frame_time_at(int64_t position) const {
    return frame_time(frame_index_at(position, facts_.rate));
}

std::string Clip::description() const {
    char text[128];
    std::snprintf(text, sizeof text, "%dx%d, %s fps, %.3f s", info_.width, info_.height,
                  rate_decimals(facts_.rate).c_str(), loop_length() / 1e6);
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
        char refusal[256];
        const bool refused = morvel_diagnosis_size_refused(info_.width, info_.height, pic.width,
                                                           pic.height, refusal, sizeof refusal) > 0;
        std::string why = refused ? std::string(refusal) : std::string();
        const std::optional<std::u16string> name = morvel_host::utf16_from_utf8(path_);
        char reason[512];
        if (why.empty() && !pictured_ && name &&
            morvel_diagnosis_reason(name->c_str(), reason, sizeof reason) > 0)
            why = reason;
        error = std::string("no frame for ") + when + ": " +
                (why.empty() ? std::string("the clip has no frame there") : why);
        return false;
    }
    pictured_ = true;
    return true;
}

void Clip::seek(int64_t time_us) {
    if (!dead_)
        seek_to_position(context_.ctx, time_us);
}
