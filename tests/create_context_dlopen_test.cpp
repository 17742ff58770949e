// A host that loads the library by name at run time opens, describes and frees every fixture clip.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "morvel.h"
#include "test_support.h"

using morvel_test::fixture;
using morvel_test::LogCapture;
using morvel_test::utf16;

namespace {

// The three entry points, looked up by their plain names as a C# or C host does.
struct MorvelLibrary {
    void *handle = nullptr;
    decltype(&create_context) create = nullptr;
    decltype(&query_info) query = nullptr;
    decltype(&free_context) release = nullptr;

    MorvelLibrary() {
        // NODELETE: some libraries FFmpeg depends on (libgomp, libgcrypt, libpixman) allocate in
        // their load-time initialisers and never free; once dlclose unmapped them, LeakSanitizer
        // would count those blocks as leaks.
        handle = dlopen(MORVEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle)
            return;
        create = reinterpret_cast<decltype(create)>(dlsym(handle, "create_context"));
        query = reinterpret_cast<decltype(query)>(dlsym(handle, "query_info"));
        release = reinterpret_cast<decltype(release)>(dlsym(handle, "free_context"));
    }
    ~MorvelLibrary() {
        if (handle)
            dlclose(handle);
    }
};

struct Clip {
    const char *name;
    bool opens;
    const char *line; // the error line of a refused clip; "%s" stands for its path
    ClipInfo info;
};

TEST(DlopenHost, OpensDescribesAndFreesEveryFixture) {
    MorvelLibrary lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_NE(lib.create, nullptr);
    ASSERT_NE(lib.query, nullptr);
    ASSERT_NE(lib.release, nullptr);

    const Clip clips[] = {
        {"quad_25fps.webm", true, nullptr, {2000000, 64, 48, 25}},
        {"motion_30fps.webm", true, nullptr, {2000000, 320, 240, 30}},
        {"ntsc.webm", true, nullptr, {1001000, 160, 120, 30000}},
        {"alpha.webm", true, nullptr, {1000000, 64, 48, 25}},
        {"multi_stream.mkv", true, nullptr, {1000000, 64, 48, 25}},
        {"no_duration.webm", true, nullptr, {INT64_MIN, 64, 48, 25}},
        {"no_avg_rate.ivf", true, nullptr, {1000000, 64, 48, 0}},
        {"vp9.webm", false, "Could not open codec\n", {}},
        {"h264.mp4", false, "Could not open codec\n", {}},
        {"audio_only.mka", false, "Failed to find video stream\n", {}},
        {"not_media.webm", false, "Failed to open %s\n", {}},
        {"missing.webm", false, "Failed to open %s\n", {}},
    };
    for (const Clip &c : clips) {
        SCOPED_TRACE(c.name);
        const std::string path = fixture(c.name);
        LogCapture log;
        DecoderContext *ctx = lib.create(utf16(path).c_str(), 0);
        std::vector<std::string> errors = log.texts(AV_LOG_ERROR);
        if (c.opens) {
            ASSERT_NE(ctx, nullptr);
            EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
            ClipInfo info{};
            EXPECT_EQ(lib.query(ctx, &info), 0);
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
        lib.release(&ctx);
        EXPECT_EQ(ctx, nullptr);
    }
}

} // namespace
