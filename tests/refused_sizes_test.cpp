// Sizes the converter cannot serve: refused with 1, nothing written, one line for the clip's whole
// life, and the next size that can be served is, on a ring filled by hand and on a real clip.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "clip.h"
#include "decoder/decoder_context.h"
#include "hand_ring.h"
#include "lone_fill.h"
#include "morvel.h"
#include "test_support.h"

namespace {

using morvel_test::Clip;
using morvel_test::fill_alone;
using morvel_test::HandRingTest;
using morvel_test::kUntouched;
using morvel_test::LogCapture;

TEST_F(HandRingTest, RefusedSizeLeavesNoScalerAndNextSizeWorks) {
    push(0);
    LogCapture log;
    int64_t out_pts = -7;
    EXPECT_EQ(fill_pixel_buffer_at_time(&ctx, 0, pixels.data(), 0, 0, 0, &out_pts), 1);
    EXPECT_EQ(ctx.host.converter.scaler, nullptr);
    EXPECT_EQ(out_pts, -7);
    EXPECT_TRUE(log.contains("Cannot initialize the conversion context\n"));
    EXPECT_EQ(fill(0, &out_pts), 0);
    EXPECT_EQ(out_pts, 0);
    EXPECT_NE(ctx.host.converter.scaler, nullptr);
    EXPECT_EQ(ring.ready(), 1);
}

// A size that cannot be served, by swscale or for want of a scratch picture, is refused with one
// line for the clip's whole life however often it is asked, alongside the stride's own line, and
// sizes that can be served still are.
TEST(RefusedSize, IsLoggedOncePerClipAndGoodSizesAreServedBetween) {
    struct Size {
        const char *name;
        int w, h;
    };
    const Size refused[] = {{"0x0", 0, 0},
                            {"no width", 0, 48},
                            {"no height", 64, 0},
                            {"negative width", -64, 48},
                            {"negative height", 64, -3},
                            {"100000x100000", 100000, 100000},
                            {"2 GiB of rows", 16384, 33000}};
    const std::string line = "Cannot initialize the conversion context\n";
    for (const Size &first : refused) {
        SCOPED_TRACE(std::string("first ") + first.name);
        Clip clip("quad_25fps.webm");
        ASSERT_NE(clip.ctx, nullptr);
        ASSERT_EQ(start_decode(clip.ctx), 0);
        LogCapture log;
        std::vector<uint8_t> buffer(4096, kUntouched);
        for (int call = 0; call < 100; ++call) {
            const Size &s = call < 50 ? first : refused[call % std::size(refused)];
            SCOPED_TRACE(std::string(s.name) + " call " + std::to_string(call));
            int64_t pts = -7;
            const int stride = s.w > 0 && s.w < INT32_MAX / 4 ? 4 * s.w : 4;
            EXPECT_EQ(fill_pixel_buffer_at_time(clip.ctx, 0, buffer.data(), s.w, s.h, stride, &pts),
                      1);
            EXPECT_EQ(pts, -7);
            if (call % 10 == 9) {
                EXPECT_EQ(fill_alone(clip.ctx, 0).status, 0);
            }
        }
        for (uint8_t b : buffer)
            ASSERT_EQ(b, kUntouched);
        // The stride's refusal is a kind of its own, with its own line.
        EXPECT_EQ(fill_pixel_buffer_at_time(clip.ctx, 0, buffer.data(), 64, 48, 8, nullptr), 1);
        EXPECT_EQ(log.texts(AV_LOG_ERROR),
                  (std::vector<std::string>{line, "Stride 8 is too small for 64 pixels a row\n"}));
    }
}

} // namespace
