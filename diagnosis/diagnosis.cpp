// libMorvelDiagnosis's C interface: the reason a clip gives no picture, its first frame's time,
// and the sizes libMorvel's converter refuses, each written once here for every host and binding.
#include "morvel_diagnosis.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

extern "C" {
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "clip_facts.h"
#include "decoder/scratch_size.h"
#include "first_picture.h"
#include "platform/platform.h"

namespace {

// A DLL's FFmpeg is its own, and its lines would reach no log but the host's stderr: quiet.
void quiet_own_ffmpeg() {
#if defined(MORVEL_DIAGNOSIS_FFMPEG_EMBEDDED)
    static std::once_flag quieted;
    std::call_once(quieted, [] { av_log_set_level(AV_LOG_QUIET); });
#endif
}

std::optional<std::string> utf8_name(const char16_t *path) {
    quiet_own_ffmpeg();
    if (!path)
        return std::nullopt;
    const int needed = morvel::platform::utf16_to_utf8(path, -1, nullptr, 0);
    if (needed <= 0)
        return std::nullopt;
    std::string name(static_cast<size_t>(needed), '\0');
    if (morvel::platform::utf16_to_utf8(path, -1, name.data(), needed) != needed)
        return std::nullopt;
    name.pop_back(); // the terminating zero
    return name;
}

// Copies text into out as the header says: cut at a character's end, always terminated.
int32_t give(const std::string &text, char *out, int32_t size) {
    if (out && size > 0) {
        size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
        // Back over continuation bytes, so that no character is cut in two.
        if (n < text.size())
            while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
                --n;
        text.copy(out, n);
        out[n] = '\0';
    }
    return static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
}

std::string size_text(int32_t width, int32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// As libMorvel's converter: 4:2:0 pictures from the decoder (swscale's verdict on a size is the
// same with alpha) to BGRA, bilinear.
bool scaler_refuses(int32_t src_width, int32_t src_height, int32_t width, int32_t height) {
    SwsContext *scaler = sws_getContext(src_width, src_height, AV_PIX_FMT_YUV420P, width, height,
                                        AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    sws_freeContext(scaler);
    return scaler == nullptr;
}

std::string size_refusal(int32_t src_width, int32_t src_height, int32_t width, int32_t height) {
    const std::string size = "the size " + size_text(width, height);
    if (width <= 0 || height <= 0)
        return size + " is not positive";
    if (int64_t{4} * width > INT32_MAX)
        return size + " is beyond the library's 32-bit rows";
    if (!morvel::scratch_fits(width, height))
        return size + " is beyond the library's 2 GiB picture";
    if (src_width > 0 && src_height > 0 && scaler_refuses(src_width, src_height, width, height))
        return size + " is one FFmpeg's scaler refuses for this " +
               size_text(src_width, src_height) + " clip";
    return "";
}

} // namespace

extern "C" {

MORVEL_DIAGNOSIS_API int32_t MORVEL_DIAGNOSIS_CALL morvel_diagnosis_reason(const char16_t *path,
                                                                           char *out,
                                                                           int32_t size) {
    const std::optional<std::string> name = utf8_name(path);
    if (!name)
        return give("no such file", out, size);
    // A pipe's or a device's bytes would be taken from the library, and reading them may wait
    // for a writer: of those the diagnosis says nothing.
    std::error_code error;
    const auto type = std::filesystem::status(std::filesystem::u8path(*name), error).type();
    if (type != std::filesystem::file_type::regular &&
        type != std::filesystem::file_type::directory &&
        type != std::filesystem::file_type::not_found)
        return give(error ? error.message() : "", out, size);
    ClipFacts facts;
    return give(no_picture_reason(*name, facts), out, size);
}

MORVEL_DIAGNOSIS_API int64_t MORVEL_DIAGNOSIS_CALL
morvel_diagnosis_start_time(const char16_t *path) {
    const std::optional<std::string> name = utf8_name(path);
    if (!name)
        return MORVEL_DIAGNOSIS_NO_TIME;
    std::error_code error;
    if (std::filesystem::status(std::filesystem::u8path(*name), error).type() !=
        std::filesystem::file_type::regular)
        return MORVEL_DIAGNOSIS_NO_TIME;
    ClipFacts facts;
    read_clip_facts(*name, facts);
    return facts.has_video && facts.first_frame != INT64_MIN ? facts.first_frame
                                                             : MORVEL_DIAGNOSIS_NO_TIME;
}

MORVEL_DIAGNOSIS_API int32_t MORVEL_DIAGNOSIS_CALL morvel_diagnosis_size_refused(
    int32_t src_width, int32_t src_height, int32_t width, int32_t height, char *out, int32_t size) {
    quiet_own_ffmpeg();
    return give(size_refusal(src_width, src_height, width, height), out, size);
}

} // extern "C"
