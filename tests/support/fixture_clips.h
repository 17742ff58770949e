// Every fixture clip with what opening it gives, and the check that a host which looked the entry
// points up at run time (dlopen, LoadLibrary) makes with them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "morvel.h"
#include "test_support.h"

namespace morvel_test {

struct FixtureClip {
    const char *name;
    bool opens;
    const char *line; // the error line of a refused clip; "%s" stands for its path
    ClipInfo info;
};

inline const FixtureClip kFixtureClips[] = {
    {"quad_25fps.webm", true, nullptr, {2000000, 64, 48, 25}},
    {"motion_30fps.webm", true, nullptr, {2000000, 320, 240, 30}},
    {"ntsc.webm", true, nullptr, {1001000, 160, 120, 30000}},
    {"alpha.webm", true, nullptr, {1000000, 64, 48, 25}},
    {"multi_stream.mkv", true, nullptr, {1000000, 64, 48, 25}},
    {"no_duration.webm", true, nullptr, {INT64_MIN, 64, 48, 25}},
    {"no_avg_rate.ivf", true, nullptr, {1000000, 64, 48, 0}},
    {"starts_at_4300s.webm", true, nullptr, {4301000000, 64, 48, 25}},
    {"vp9.webm", false, "Could not open codec\n", {}},
    {"h264.mp4", false, "Could not open codec\n", {}},
    {"audio_only.mka", false, "Failed to find video stream\n", {}},
    {"not_media.webm", false, "Failed to open %s\n", {}},
    {"missing.webm", false, "Failed to open %s\n", {}},
};

// Opens, describes and frees every fixture clip through the three entry points given, and checks
// each against its row; log_args go to each LogCapture (on Windows the loaded DLL's
// set_hd_file_log, whose lines the capture reads).
template <class... LogArgs>
void open_describe_and_free_every_fixture(decltype(&create_context) create,
                                          decltype(&query_info) query,
                                          decltype(&free_context) release, LogArgs... log_args) {
    for (const FixtureClip &c : kFixtureClips) {
        SCOPED_TRACE(c.name);
        const std::string path = fixture(c.name);
        LogCapture log(log_args...);
        DecoderContext *ctx = create(utf16(path).c_str(), 0);
        std::vector<std::string> errors = log.texts(AV_LOG_ERROR);
        if (c.opens) {
            ASSERT_NE(ctx, nullptr);
            EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
            ClipInfo info{};
            EXPECT_EQ(query(ctx, &info), 0);
            EXPECT_EQ(info.duration, c.info.duration);
            EXPECT_EQ(info.width, c.info.width);
            EXPECT_EQ(info.height, c.info.height);
            EXPECT_EQ(info.frame_rate_num, c.info.frame_rate_num);
        } else {
            EXPECT_EQ(ctx, nullptr);
            std::string line = c.line;
            if (size_t at = line.find("%s"); at != std::string::npos)
                line.replace(at, 2, path);
            EXPECT_EQ(std::count(errors.begin(), errors.end(), line), 1)
                << ::testing::PrintToString(errors);
        }
        release(&ctx);
        EXPECT_EQ(ctx, nullptr);
    }
}

} // namespace morvel_test
