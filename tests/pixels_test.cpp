// The pictures the host receives: channel order, orientation, sizes, strides, alpha, and that
// nothing outside the picture is written.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clip.h"
#include "morvel.h"
#include "sparse_rows.h"
#include "test_support.h"

namespace {

constexpr uint8_t kGuard = 0xA5;

struct Bgra {
    int b, g, r, a;
};

using morvel_test::Clip;

// A host picture with guard bytes in each row's padding and after the last row.
struct Picture {
    Picture(int w, int h, int row_stride)
        : width(w), height(h), stride(row_stride),
          bytes(static_cast<size_t>(row_stride) * h + 256, kGuard) {}

    Bgra at(int x, int y) const {
        const uint8_t *p = bytes.data() + static_cast<size_t>(y) * stride + 4 * x;
        return {p[0], p[1], p[2], p[3]};
    }
    // The first byte outside the picture that was written, or -1.
    long first_written_guard() const {
        for (size_t i = 0; i < bytes.size(); ++i) {
            const size_t row = i / stride, col = i % stride;
            const bool inside = row < static_cast<size_t>(height) && col < 4u * width;
            if (!inside && bytes[i] != kGuard)
                return static_cast<long>(i);
        }
        return -1;
    }
    int fill(DecoderContext *ctx, int64_t time_us) {
        return fill_pixel_buffer_at_time(ctx, time_us, bytes.data(), width, height, stride,
                                         nullptr);
    }

    int width, height, stride;
    std::vector<uint8_t> bytes;
};

void expect_colour(const Bgra &got, const Bgra &want, const std::string &where) {
    // VP8 is lossy and its chroma is subsampled: flat areas come back close, not exact.
    constexpr int kTolerance = 40;
    EXPECT_NEAR(got.b, want.b, kTolerance) << where << " blue";
    EXPECT_NEAR(got.g, want.g, kTolerance) << where << " green";
    EXPECT_NEAR(got.r, want.r, kTolerance) << where << " red";
    EXPECT_NEAR(got.a, want.a, kTolerance) << where << " alpha";
}

// Red top-left, green top-right, blue bottom-left, white bottom-right; rows from the top.
TEST(Pixels, QuadrantsComeOutInOrderAndOrientationAtEverySize) {
    struct Size {
        int w, h, stride;
    };
    const Size sizes[] = {{64, 48, 256}, {17, 9, 68},     {200, 150, 800},
                          {32, 24, 128}, {64, 48, 300},   {17, 9, 100},
                          {16, 12, 64},  {128, 96, 1024}, {66, 50, 264}};
    const Bgra red{0, 0, 255, 255}, green{0, 255, 0, 255}, blue{255, 0, 0, 255},
        white{255, 255, 255, 255};
    Clip clip("quad_25fps.webm");
    ASSERT_TRUE(clip.start());
    for (const Size &s : sizes) {
        const std::string name =
            std::to_string(s.w) + "x" + std::to_string(s.h) + " stride " + std::to_string(s.stride);
        SCOPED_TRACE(name);
        Picture pic(s.w, s.h, s.stride);
        ASSERT_EQ(pic.fill(clip.ctx, 0), 0);
        const int left = s.w / 4, right = s.w - 1 - s.w / 4;
        const int top = s.h / 4, bottom = s.h - 1 - s.h / 4;
        expect_colour(pic.at(left, top), red, "top-left");
        expect_colour(pic.at(right, top), green, "top-right");
        expect_colour(pic.at(left, bottom), blue, "bottom-left");
        expect_colour(pic.at(right, bottom), white, "bottom-right");
        EXPECT_EQ(pic.first_written_guard(), -1);
    }
}

TEST(Pixels, OpaqueClipGivesAlpha255Everywhere) {
    struct Case {
        const char *clip;
        int w, h;
    };
    const Case cases[] = {
        {"quad_25fps.webm", 1, 1},       // one pixel, scaled down from 64x48
        {"motion_30fps.webm", 320, 240}, // its own size
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        Clip clip(c.clip);
        ASSERT_TRUE(clip.start());
        Picture pic(c.w, c.h, 4 * c.w);
        ASSERT_EQ(pic.fill(clip.ctx, 0), 0);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                ASSERT_EQ(pic.at(x, y).a, 255) << x << "," << y;
        EXPECT_EQ(pic.first_written_guard(), -1);
    }
}

TEST(Pixels, AlphaClipCarriesItsAlpha) {
    Clip clip("alpha.webm");
    ASSERT_TRUE(clip.start());
    for (int w : {64, 32, 50}) { // its own size, scaled down, and a width that needs a copy
        SCOPED_TRACE(w);
        const int h = w * 3 / 4;
        Picture pic(w, h, 4 * w + 20);
        ASSERT_EQ(pic.fill(clip.ctx, 0), 0);
        for (int y = 0; y < h; ++y) {
            const Bgra left = pic.at(w / 8, y), right = pic.at(w - 1 - w / 8, y);
            EXPECT_GE(left.a, 245) << "row " << y;
            EXPECT_GE(left.r, 200) << "row " << y;
            EXPECT_LE(right.a, 10) << "row " << y;
        }
        EXPECT_EQ(pic.first_written_guard(), -1);
    }
}

// swscale's vector code stores whole groups of pixels; none of it may land in a row's padding
// (a neighbour's pixels in an atlas) or after the last row.
TEST(Pixels, NothingIsWrittenOutsideThePicture) {
    struct Case {
        const char *clip;
        int w, h;
    };
    const Case cases[] = {
        {"width_322.webm", 322, 242},                                 // own size, 322 % 16 == 2
        {"width_322.webm", 320, 240},    {"quad_25fps.webm", 64, 48}, // own size, whole groups
        {"alpha.webm", 64, 48},          {"alpha.webm", 30, 20},
        {"quad_25fps.webm", 1, 1},       {"quad_25fps.webm", 2, 3},
        {"quad_25fps.webm", 6, 5},       {"quad_25fps.webm", 10, 7},
        {"quad_25fps.webm", 17, 9},      {"quad_25fps.webm", 30, 30},
        {"quad_25fps.webm", 62, 47},     {"quad_25fps.webm", 63, 48},
        {"quad_25fps.webm", 66, 48},     {"quad_25fps.webm", 100, 75},
        {"quad_25fps.webm", 250, 9},     {"motion_30fps.webm", 318, 240},
        {"motion_30fps.webm", 640, 480}, {"ntsc.webm", 168, 120},
    };
    for (const Case &c : cases) {
        Clip clip(c.clip);
        ASSERT_TRUE(clip.start()) << c.clip;
        for (int padding : {0, 4, 60, 256}) {
            SCOPED_TRACE(std::string(c.clip) + " " + std::to_string(c.w) + "x" +
                         std::to_string(c.h) + " padding " + std::to_string(padding));
            Picture pic(c.w, c.h, 4 * c.w + padding);
            ASSERT_EQ(pic.fill(clip.ctx, 0), 0);
            EXPECT_EQ(pic.first_written_guard(), -1);
            // Again with the converter cached.
            ASSERT_EQ(pic.fill(clip.ctx, 0), 0);
            EXPECT_EQ(pic.first_written_guard(), -1);
        }
    }
}

// Rows far apart, as in a band of a large texture atlas or mapped surface: |stride| x height
// beyond 2 GiB, where row offsets no longer fit in an int. Each row must get the picture's row,
// wherever it lies, and nothing else in the range is written (the rest of it faults). A 32-bit
// process has 2 to 4 GiB of address space in all: there two rows 1 GiB apart cross the mark, where
// a free range that large can be had.
TEST(Pixels, RowsFarApartAreFilledWhereverTheyLie) {
    struct Case {
        int w, h, stride;
    };
    const std::vector<Case> cases =
        sizeof(void *) == 4
            ? std::vector<Case>{{16, 2, 1 << 30},          {16, 2, -(1 << 30)},
                                {50, 2, 1 << 30},          {4096, 2, -(1 << 30)},
                                {64, 2, (1 << 30) + 4096}, {64, 2, -(1 << 30) - 4096},
                                {32, 4000, 1 << 18}} // many rows
            : std::vector<Case>{
                  {16, 2100, 1 << 20},  {16, 2100, -(1 << 20)}, {4096, 600, 4 << 20},
                  {64, 48, 2147483584}, {64, 48, -2147483584},  {64, 48, INT32_MIN},
                  {64, 48, INT32_MAX},  {50, 2100, 1 << 20},    {4096, 600, -(4 << 20)},
                  {32, 12000, 1 << 18}, // many rows
              };
    Clip clip("quad_25fps.webm");
    ASSERT_TRUE(clip.start());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " stride " +
                     std::to_string(c.stride));
        Picture want(c.w, c.h, 4 * c.w);
        ASSERT_EQ(want.fill(clip.ctx, 0), 0);
        morvel_test::SparseRows rows(c.w, c.h, c.stride);
        if (sizeof(void *) == 4 && !rows.ok())
            GTEST_SKIP() << "no free range of " << (rows.span() >> 20)
                         << " MiB in this 32-bit process's address space";
        ASSERT_TRUE(rows.ok());
        // The first fill checks the converter's writes, later ones may convert in place.
        for (int call = 0; call < 2; ++call) {
            SCOPED_TRACE(call);
            int64_t pts = -7;
            ASSERT_EQ(fill_pixel_buffer_at_time(clip.ctx, 0, rows.first_row(), c.w, c.h, c.stride,
                                                &pts),
                      0);
            EXPECT_EQ(pts, 0);
            int wrong_rows = 0, first_wrong = -1;
            for (int r = 0; r < c.h; ++r)
                if (std::memcmp(rows.row(r), want.bytes.data() + static_cast<size_t>(r) * 4 * c.w,
                                4 * static_cast<size_t>(c.w)) != 0) {
                    if (first_wrong < 0)
                        first_wrong = r;
                    ++wrong_rows;
                }
            EXPECT_EQ(wrong_rows, 0) << "first at row " << first_wrong;
            EXPECT_EQ(rows.rows_with_written_margins(), std::vector<int32_t>{});
        }
    }
}

// Rows may start at any address: a C# array, a NumPy view or a mapped surface is aligned to no
// particular multiple. swscale's 32-bit ARM code stores pixels with a hint that the address is
// 16-byte aligned (elsewhere the store dies with SIGBUS), so every start and stride here gets the
// same picture as a tight, aligned buffer, and nothing outside it is written. The sizes are the
// clips' own, where swscale converts without scaling, by that ARM code on armhf.
TEST(Pixels, RowsStartingAtAnyAddressGetTheSamePicture) {
    struct Case {
        const char *clip;
        int w, h;
    };
    const Case cases[] = {{"quad_25fps.webm", 64, 48},
                          {"motion_30fps.webm", 320, 240},
                          {"quad_25fps.webm", 32, 24}};
    constexpr size_t kAlign = 64;
    for (const Case &c : cases) {
        Clip clip(c.clip);
        ASSERT_TRUE(clip.start()) << c.clip;
        const size_t row_bytes = 4 * static_cast<size_t>(c.w);
        std::vector<uint8_t> want;
        for (int start : {0, 4, 8, 12, 1, 2}) {
            for (int padding : {0, 4, 8, 16, 3}) {
                SCOPED_TRACE(std::string(c.clip) + " " + std::to_string(c.w) + "x" +
                             std::to_string(c.h) + ", rows at 64k+" + std::to_string(start) +
                             ", stride " + std::to_string(row_bytes + padding));
                const int stride = static_cast<int>(row_bytes) + padding;
                std::vector<uint8_t> bytes(kAlign + start + static_cast<size_t>(stride) * c.h + 64,
                                           kGuard);
                const uintptr_t base = reinterpret_cast<uintptr_t>(bytes.data());
                const size_t first = (kAlign - base % kAlign) % kAlign + start;
                uint8_t *rows = bytes.data() + first;
                // The first fill checks the converter's writes, later ones may convert in place.
                for (int call = 0; call < 2; ++call) {
                    ASSERT_EQ(fill_pixel_buffer_at_time(clip.ctx, 0, rows, c.w, c.h, stride,
                                                        nullptr),
                              0)
                        << "call " << call;
                }
                if (want.empty()) { // the first shape: aligned rows side by side
                    for (int r = 0; r < c.h; ++r)
                        want.insert(want.end(), rows + static_cast<size_t>(r) * stride,
                                    rows + static_cast<size_t>(r) * stride + row_bytes);
                }
                int wrong_rows = 0;
                for (int r = 0; r < c.h; ++r)
                    wrong_rows += std::memcmp(rows + static_cast<size_t>(r) * stride,
                                              want.data() + static_cast<size_t>(r) * row_bytes,
                                              row_bytes) != 0;
                EXPECT_EQ(wrong_rows, 0);
                long written_outside = -1;
                for (size_t i = 0; i < bytes.size() && written_outside < 0; ++i) {
                    const bool inside = i >= first && (i - first) / stride < size_t(c.h) &&
                                        (i - first) % stride < row_bytes;
                    if (!inside && bytes[i] != kGuard)
                        written_outside = static_cast<long>(i);
                }
                EXPECT_EQ(written_outside, -1);
            }
        }
    }
}

// A host buffer that ends right after the picture's last byte, followed by a page that faults.
TEST(Pixels, BufferEndingAtTheLastByteIsNotOverrun) {
    struct Case {
        const char *clip;
        int w, h;
        uint8_t last_alpha;
    };
    const Case cases[] = {{"width_322.webm", 322, 242, 255}, {"quad_25fps.webm", 2, 2, 255},
                          {"quad_25fps.webm", 14, 9, 255},   {"quad_25fps.webm", 64, 48, 255},
                          {"quad_25fps.webm", 7, 3, 255},    {"alpha.webm", 24, 18, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        Clip clip(c.clip);
        ASSERT_TRUE(clip.start());
        const size_t size = static_cast<size_t>(4) * c.w * c.h;
        morvel_test::GuardedBuffer guarded(size);
        uint8_t *buffer = guarded.data();
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(fill_pixel_buffer_at_time(clip.ctx, 0, buffer, c.w, c.h, 4 * c.w, nullptr), 0);
        EXPECT_EQ(buffer[size - 1], c.last_alpha); // the last pixel was written
    }
}

} // namespace
