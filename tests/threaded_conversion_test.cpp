// Conversions on swscale's slice threads: the rows that reach the host are byte for byte those of
// a plain one-thread sws_scale, at every size, stride and row layout, alpha included; the threads
// come with the converter and go with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "decoder/decoder_threads.h"
#include "decoder/picture_converter.h"
#include "sparse_rows.h"
#include "test_support.h"

namespace {

struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// The first picture of a fixture clip, decoded as the library decodes it ("libvpx", one thread).
Frame first_picture(const std::string &name) {
    AVFormatContext *format = nullptr;
    Frame picture(av_frame_alloc());
    if (avformat_open_input(&format, morvel_test::fixture(name).c_str(), nullptr, nullptr) < 0)
        return nullptr;
    const AVCodec *codec = avcodec_find_decoder_by_name("libvpx");
    AVCodecContext *decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket *packet = av_packet_alloc();
    bool got = false;
    if (decoder && packet && avformat_find_stream_info(format, nullptr) >= 0 &&
        avcodec_parameters_to_context(decoder, format->streams[0]->codecpar) >= 0 &&
        avcodec_open2(decoder, codec, nullptr) >= 0)
        while (!got && av_read_frame(format, packet) >= 0) {
            if (avcodec_send_packet(decoder, packet) >= 0)
                got = avcodec_receive_frame(decoder, picture.get()) >= 0;
            av_packet_unref(packet);
        }
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return got ? std::move(picture) : nullptr;
}

// A picture of the given size and format whose every sample differs from its neighbours (a
// gradient with a pseudo-random ripple), so that each slice's rows tell from the others.
Frame pattern_picture(int width, int height, AVPixelFormat format) {
    Frame picture(av_frame_alloc());
    picture->width = width;
    picture->height = height;
    picture->format = format;
    if (av_frame_get_buffer(picture.get(), 0) < 0)
        return nullptr;
    uint32_t state = 12345;
    for (int p = 0; p < 4 && picture->data[p]; ++p) {
        const bool chroma = p == 1 || p == 2;
        const int w = chroma ? (width + 1) / 2 : width, h = chroma ? (height + 1) / 2 : height;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                state = state * 1103515245u + 12345u;
                picture->data[p][y * picture->linesize[p] + x] =
                    static_cast<uint8_t>((x * 3 + y * 5 + p * 60) + (state >> 28));
            }
    }
    return picture;
}

// The baseline: a plain sws_scale on the calling thread, into rows that start on 64-byte
// boundaries with room after each (as swscale's vector stores want, armhf's above all), packed
// 4 * width apart afterwards.
std::vector<uint8_t> one_thread_conversion(const AVFrame *frame, int width, int height) {
    SwsContext *scaler =
        sws_getCachedContext(nullptr, frame->width, frame->height,
                             static_cast<AVPixelFormat>(frame->format), width, height,
                             AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    const size_t row_bytes = static_cast<size_t>(4) * width;
    const int stride = FFALIGN(4 * width + 64, 64);
    uint8_t *aligned = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(stride) * height));
    std::vector<uint8_t> rows(row_bytes * height);
    uint8_t *const planes[4] = {aligned, nullptr, nullptr, nullptr};
    const int strides[4] = {stride, 0, 0, 0};
    if (scaler && aligned) {
        sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
        for (int y = 0; y < height; ++y)
            std::memcpy(rows.data() + y * row_bytes, aligned + static_cast<size_t>(y) * stride,
                        row_bytes);
    }
    av_free(aligned);
    sws_freeContext(scaler);
    return rows;
}

// A converter on `threads` slice threads, as a clip holds it, freed however the test ends.
struct ThreadedConverter {
    // threads 0: as the conversion's size and the process's cores ask.
    explicit ThreadedConverter(int threads) : seam(std::in_place, with_threads(threads)) {}
    ~ThreadedConverter() {
        release_converter(converter);
        release_scratch(scratch);
    }
    Conversion convert(const AVFrame *frame, uint8_t *first_row, int width, int height,
                       int stride) {
        return convert_frame(converter, scratch, frame, first_row, width, height, stride);
    }
    static ThreadSeam with_threads(int threads) {
        ThreadSeam seam = thread_seam(); // the cores a case set stay
        seam.conversion_threads = threads;
        return seam;
    }
    std::optional<ScopedThreadSeam> seam; // the count for the converters it makes
    Converter converter{};
    ScratchPicture scratch{};
};

// The first row that differs between a host picture (row r at first_row + r * stride) and the
// baseline, or -1.
int first_differing_row(const uint8_t *first_row, int stride, const std::vector<uint8_t> &want,
                        int width, int height) {
    const size_t row_bytes = static_cast<size_t>(4) * width;
    for (int y = 0; y < height; ++y)
        if (std::memcmp(first_row + static_cast<ptrdiff_t>(y) * stride,
                        want.data() + static_cast<size_t>(y) * row_bytes, row_bytes) != 0)
            return y;
    return -1;
}

struct Case {
    int src_w, src_h;
    AVPixelFormat format;
    int dst_w, dst_h;
    int padding; // bytes after each row; the stride is negative (bottom-up) when `bottom_up`
    bool bottom_up;
    int misalign = 0; // bytes the first row lies past a 16-byte boundary (ARM's aligned stores)
};

// Sizes that swscale slices differently: scaled down and up, same size, odd widths and heights,
// rows that are no whole group of pixels, slices of a few rows, alpha.
const Case kCases[] = {
    {1920, 1080, AV_PIX_FMT_YUV420P, 960, 540, 0, false},
    {1920, 1080, AV_PIX_FMT_YUV420P, 1920, 1080, 0, false},
    {1920, 1080, AV_PIX_FMT_YUVA420P, 960, 540, 0, false},
    {1920, 1080, AV_PIX_FMT_YUVA420P, 1920, 1080, 64, false},
    {1920, 1080, AV_PIX_FMT_YUV420P, 1001, 563, 0, false},
    {1920, 1080, AV_PIX_FMT_YUV420P, 1280, 720, 36, true},
    {1921, 1081, AV_PIX_FMT_YUV420P, 2560, 1441, 0, false},
    {1280, 720, AV_PIX_FMT_YUVA420P, 1917, 1079, 12, true},
    {1280, 720, AV_PIX_FMT_YUV420P, 640, 360, 0, true},
    {3840, 2160, AV_PIX_FMT_YUV420P, 1920, 1080, 0, false},
    {3840, 2160, AV_PIX_FMT_YUVA420P, 2560, 1440, 0, false},
    {640, 480, AV_PIX_FMT_YUV420P, 1920, 9, 0, false}, // fewer rows than threads would want
    {99, 77, AV_PIX_FMT_YUVA420P, 1999, 1333, 4, false},
    // Rows that start off a 16-byte boundary, by their start or their stride.
    {1920, 1080, AV_PIX_FMT_YUV420P, 960, 540, 0, false, 4},
    {1920, 1080, AV_PIX_FMT_YUVA420P, 1280, 720, 4, false, 0},
    {1920, 1080, AV_PIX_FMT_YUV420P, 1280, 720, 8, true, 12},
};

std::string name_of(const Case &c, int threads) {
    return std::to_string(c.src_w) + "x" + std::to_string(c.src_h) +
           (c.format == AV_PIX_FMT_YUVA420P ? " alpha" : "") + " to " + std::to_string(c.dst_w) +
           "x" + std::to_string(c.dst_h) + " padding " + std::to_string(c.padding) +
           (c.bottom_up ? " bottom-up" : "") + " misaligned by " + std::to_string(c.misalign) +
           ", " + std::to_string(threads) + " threads";
}

TEST(ThreadedConversion, RowsMatchOneThreadAtEverySizeStrideAndAlpha) {
    for (const Case &c : kCases) {
        const Frame frame = pattern_picture(c.src_w, c.src_h, c.format);
        ASSERT_NE(frame, nullptr);
        const std::vector<uint8_t> want = one_thread_conversion(frame.get(), c.dst_w, c.dst_h);
        for (int threads : {2, 3, 4, 7}) {
            SCOPED_TRACE(name_of(c, threads));
            const int row_bytes = 4 * c.dst_w, stride = row_bytes + c.padding;
            // Guard bytes in every row's padding and after the picture.
            std::vector<uint8_t> bytes(static_cast<size_t>(stride) * c.dst_h + 256 + 16, 0xA5);
            // The picture's memory begins c.misalign bytes past a 16-byte boundary.
            const size_t to_boundary = (16 - reinterpret_cast<uintptr_t>(bytes.data()) % 16) % 16;
            uint8_t *const start = bytes.data() + to_boundary + c.misalign;
            const size_t picture_bytes = static_cast<size_t>(stride) * c.dst_h + 200;
            uint8_t *first_row =
                c.bottom_up ? start + static_cast<size_t>(stride) * (c.dst_h - 1) : start;
            const int signed_stride = c.bottom_up ? -stride : stride;
            ThreadedConverter conv(threads);
            // The first fill checks the converter's writes into the scratch picture, the second
            // may go straight into the host's rows.
            for (int call = 0; call < 2; ++call) {
                SCOPED_TRACE(call);
                ASSERT_EQ(conv.convert(frame.get(), first_row, c.dst_w, c.dst_h, signed_stride),
                          Conversion::written);
                EXPECT_EQ(first_differing_row(first_row, signed_stride, want, c.dst_w, c.dst_h),
                          -1);
                // Rows lie in memory top to bottom here whichever way the stride points.
                for (size_t i = 0; i < picture_bytes; ++i) {
                    const size_t row = i / stride, col = i % stride;
                    const bool inside =
                        row < static_cast<size_t>(c.dst_h) && col < static_cast<size_t>(row_bytes);
                    if (!inside) {
                        ASSERT_EQ(start[i], 0xA5) << "byte " << i << " outside the picture";
                    }
                }
            }
            EXPECT_EQ(conv.converter.threads, threads);
        }
    }
}

// Real pictures, decoded from the fixtures: a small clip shown large, and alpha.
TEST(ThreadedConversion, DecodedPicturesMatchOneThread) {
    struct Real {
        const char *clip;
        int dst_w, dst_h;
    };
    const Real cases[] = {{"motion_30fps.webm", 1920, 1080},
                          {"motion_30fps.webm", 1366, 768},
                          {"alpha.webm", 1280, 960},
                          {"width_322.webm", 2001, 1501}};
    for (const Real &r : cases) {
        SCOPED_TRACE(std::string(r.clip) + " to " + std::to_string(r.dst_w) + "x" +
                     std::to_string(r.dst_h));
        const Frame frame = first_picture(r.clip);
        ASSERT_NE(frame, nullptr);
        const std::vector<uint8_t> want = one_thread_conversion(frame.get(), r.dst_w, r.dst_h);
        std::vector<uint8_t> host(want.size());
        ThreadedConverter conv(4);
        for (int call = 0; call < 2; ++call) {
            ASSERT_EQ(conv.convert(frame.get(), host.data(), r.dst_w, r.dst_h, 4 * r.dst_w),
                      Conversion::written);
            EXPECT_EQ(host, want) << "call " << call;
        }
    }
}

// Rows far apart (|stride| x height beyond 2 GiB) go through the scratch picture, converted on
// the slice threads and copied row by row: each row lands where it lies, and nothing else in the
// range is written.
TEST(ThreadedConversion, RowsFarApartGetTheOneThreadRows) {
    if (sizeof(void *) < 8)
        GTEST_SKIP() << "rows 2 GiB apart do not fit in a 32-bit address space";
    struct Far {
        int dst_w, dst_h, stride;
    };
    const Far cases[] = {{1280, 2100, 1 << 20}, {1296, 2100, -(1 << 20)}, {1024, 600, 4 << 20}};
    const Frame frame = pattern_picture(1920, 1080, AV_PIX_FMT_YUVA420P);
    ASSERT_NE(frame, nullptr);
    for (const Far &f : cases) {
        SCOPED_TRACE(std::to_string(f.dst_w) + "x" + std::to_string(f.dst_h) + " stride " +
                     std::to_string(f.stride));
        const std::vector<uint8_t> want = one_thread_conversion(frame.get(), f.dst_w, f.dst_h);
        morvel_test::SparseRows rows(f.dst_w, f.dst_h, f.stride);
        ASSERT_TRUE(rows.ok());
        ThreadedConverter conv(4);
        for (int call = 0; call < 2; ++call) {
            ASSERT_EQ(conv.convert(frame.get(), rows.first_row(), f.dst_w, f.dst_h, f.stride),
                      Conversion::written);
            EXPECT_EQ(first_differing_row(rows.first_row(), f.stride, want, f.dst_w, f.dst_h), -1);
            EXPECT_EQ(rows.rows_with_written_margins(), std::vector<int32_t>{});
        }
    }
}

// Sizes swscale refuses are refused on threads as on one, and the next size works.
TEST(ThreadedConversion, RefusedSizesStayRefused) {
    const Frame frame = pattern_picture(1920, 1080, AV_PIX_FMT_YUV420P);
    ASSERT_NE(frame, nullptr);
    std::vector<uint8_t> host(4 * 960 * 540);
    ThreadedConverter conv(4);
    EXPECT_EQ(conv.convert(frame.get(), host.data(), 0, 0, 0), Conversion::size_refused);
    EXPECT_EQ(conv.converter.scaler, nullptr);
    EXPECT_EQ(conv.convert(frame.get(), host.data(), 100000, 100000, 400000),
              Conversion::size_refused);
    EXPECT_EQ(conv.convert(frame.get(), host.data(), 960, 540, 4 * 960), Conversion::written);
    EXPECT_EQ(host, one_thread_conversion(frame.get(), 960, 540));
}

using morvel_test::threads_of_process;

// The slice threads are started with the converter (the calling thread is one of them), stay
// while it is kept, and end when it is freed or replaced by one for a size too small to thread.
TEST(ThreadedConversion, ThreadsComeAndGoWithTheConverter) {
    const Frame frame = pattern_picture(1920, 1080, AV_PIX_FMT_YUV420P);
    ASSERT_NE(frame, nullptr);
    std::vector<uint8_t> host(4 * 960 * 540);
    int with_warm_up = 0;
    {
        // A sanitizer's own helper thread starts with the process's first new thread.
        ThreadedConverter warm_up(2);
        warm_up.convert(frame.get(), host.data(), 960, 540, 4 * 960);
        with_warm_up = threads_of_process();
    }
    // A thread that has ended may stay listed for a moment (under qemu-user, for a while).
    ASSERT_TRUE(morvel_test::eventually([&] { return threads_of_process() < with_warm_up; }));
    const int before = threads_of_process();
    {
        ThreadedConverter conv(4);
        ASSERT_EQ(conv.convert(frame.get(), host.data(), 960, 540, 4 * 960), Conversion::written);
        EXPECT_EQ(threads_of_process(), before + 3);
        ASSERT_EQ(conv.convert(frame.get(), host.data(), 960, 540, 4 * 960), Conversion::written);
        EXPECT_EQ(threads_of_process(), before + 3);
        conv.seam.reset(); // as a clip's converter: the size decides
        ASSERT_EQ(conv.convert(frame.get(), host.data(), 64, 36, 4 * 64), Conversion::written);
        EXPECT_EQ(conv.converter.threads, 1);
        EXPECT_TRUE(morvel_test::eventually([&] { return threads_of_process() == before; }))
            << threads_of_process() << " threads, " << before << " before";
    }
    EXPECT_TRUE(morvel_test::eventually([&] { return threads_of_process() == before; }))
        << threads_of_process() << " threads, " << before << " before";
}

// The count a clip's converter gets: one thread for small conversions and same-size ones up to
// 1080p, never more than four, than the cores beside the worker and the process's extra decoder
// threads, or than the work and the rows allow.
TEST(ThreadedConversion, ThreadCountFollowsTheWork) {
    struct Count {
        int cores, extra_decoder_threads;
        int32_t src_w, src_h, dst_w, dst_h;
        int threads;
    };
    const Count cases[] = {
        {15, 0, 640, 360, 320, 180, 1},
        {15, 0, 1280, 720, 640, 360, 1},
        {15, 0, 1920, 1080, 1920, 1080, 1},
        {15, 0, 0, 0, 960, 540, 1},
        {15, 0, 1920, 1080, 960, 540, 4},
        {15, 0, 2560, 1440, 2560, 1440, 3}, // same size: half the work a pixel
        {15, 0, 1280, 720, 1280, 960, 3},
        {15, 0, 3840, 2160, 3840, 2160, 4},
        {15, 0, 3840, 2160, 1920, 1080, 4},
        {15, 0, 3840, 2160, 1920, 100, 1}, // 100 rows: one slice
        {15, 0, 3840, 2160, 1920, 130, 2},
        {8, 4, 1920, 1080, 960, 540, 3},
        {4, 0, 1920, 1080, 960, 540, 3},
        {4, 3, 3840, 2160, 3840, 2160, 1}, // beside a 2160p60 clip's decoder
        {2, 0, 3840, 2160, 3840, 2160, 1},
        {1, 0, 3840, 2160, 3840, 2160, 1},
    };
    for (const Count &c : cases)
        EXPECT_EQ(conversion_threads(c.src_w, c.src_h, c.dst_w, c.dst_h, c.cores,
                                     c.extra_decoder_threads),
                  c.threads)
            << c.src_w << "x" << c.src_h << " to " << c.dst_w << "x" << c.dst_h << " on " << c.cores
            << " cores, " << c.extra_decoder_threads << " extra decoder threads";
    // A clip's converter gets that count from the process's cores.
    const Frame frame = pattern_picture(1920, 1080, AV_PIX_FMT_YUV420P);
    ASSERT_NE(frame, nullptr);
    std::vector<uint8_t> host(4 * 960 * 540);
    for (const Count &c : {Count{4, 0, 0, 0, 0, 0, 3}, Count{2, 0, 0, 0, 0, 0, 1}}) {
        const ScopedThreadSeam seam(ThreadSeam{c.cores});
        ThreadedConverter conv(0);
        ASSERT_EQ(conv.convert(frame.get(), host.data(), 960, 540, 4 * 960), Conversion::written);
        EXPECT_EQ(conv.converter.threads, c.threads) << c.cores << " cores";
    }
}

} // namespace
