// Fast fuzz target: the library's decoding and conversion path on one thread. Opens the input
// from memory, takes the stream and decoder as the library does, decodes every packet (up to a
// bound) and converts each picture with the library's converter into buffers whose size, stride
// and place the input chooses, rows laid out in a reserved mapping (see RowBand). Failures: a
// crash, a sanitizer report, a byte written outside the rows, a picture that differs from a
// plain conversion, a conversion refused for a size the converter can serve.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

#include "decoder/av_owners.h"
#include "decoder/decoder_context.h"
#include "decoder/picture_converter.h"
#include "fuzz_choices.h"
#include "row_band.h"

namespace {

using morvel_fuzz::Choices;
using morvel_fuzz::Geometry;
using morvel_fuzz::RowBand;

// Bounds that keep one input to about a millisecond: packets read, pictures a keyframe may
// declare (libvpx allocates for the declared size before anything can refuse it), demuxer probing.
constexpr int kMaxPackets = 32;
constexpr int64_t kMaxDecodePixels = 640 * 480;
constexpr int kProbeBytes = 32 * 1024;
constexpr int kIoBuffer = 4096;
constexpr int32_t kMaxSide = 96;
constexpr int kMaxConversions = 16;

struct MemoryInput {
    const uint8_t *data;
    int64_t size;
    int64_t pos;
};

int read_memory(void *opaque, uint8_t *buf, int size) {
    MemoryInput *in = static_cast<MemoryInput *>(opaque);
    const int64_t left = in->size - in->pos;
    if (left <= 0)
        return AVERROR_EOF;
    const int n = static_cast<int>(left < size ? left : size);
    std::memcpy(buf, in->data + in->pos, n);
    in->pos += n;
    return n;
}

int64_t seek_memory(void *opaque, int64_t offset, int whence) {
    MemoryInput *in = static_cast<MemoryInput *>(opaque);
    if (whence & AVSEEK_SIZE)
        return in->size;
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = in->pos;
        break;
    case SEEK_END:
        base = in->size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (offset > INT64_MAX - base || base + offset < 0)
        return AVERROR(EINVAL);
    in->pos = base + offset;
    return in->pos;
}

// The picture size a VP8 keyframe declares in its header (0 for any other payload).
int64_t vp8_keyframe_pixels(const uint8_t *p, int size) {
    if (size < 10 || (p[0] & 1) != 0 || p[3] != 0x9d || p[4] != 0x01 || p[5] != 0x2a)
        return 0;
    const int64_t width = (p[6] | p[7] << 8) & 0x3fff;
    const int64_t height = (p[8] | p[9] << 8) & 0x3fff;
    return width * height;
}

// Whether libvpx would allocate for more than kMaxDecodePixels on this packet, for the picture
// or for the alpha picture that Matroska carries beside it.
bool too_large(const AVPacket *pkt) {
    if (vp8_keyframe_pixels(pkt->data, pkt->size) > kMaxDecodePixels)
        return true;
    size_t side_size = 0;
    const uint8_t *side =
        av_packet_get_side_data(pkt, AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL, &side_size);
    return side && side_size > 8 &&
           vp8_keyframe_pixels(side + 8, static_cast<int>(side_size - 8)) > kMaxDecodePixels;
}

// The same picture converted plainly into a roomy buffer, to compare the library's rows with.
class Reference {
public:
    ~Reference() {
        sws_freeContext(scaler_);
        av_free(data_);
    }
    // Null when this size cannot be converted (then the library must refuse it too).
    const uint8_t *convert(const AVFrame *frame, int32_t width, int32_t height) {
        scaler_ = sws_getCachedContext(scaler_, frame->width, frame->height,
                                       static_cast<AVPixelFormat>(frame->format), width, height,
                                       AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler_)
            return nullptr;
        stride_ = FFALIGN(4 * width + 256, 64);
        const size_t size = static_cast<size_t>(stride_) * height;
        if (size > capacity_) {
            av_freep(&data_);
            data_ = static_cast<uint8_t *>(av_malloc(size));
            capacity_ = data_ ? size : 0;
            if (!data_)
                return nullptr;
        }
        uint8_t *const planes[4] = {data_, nullptr, nullptr, nullptr};
        const int strides[4] = {stride_, 0, 0, 0};
        sws_scale(scaler_, frame->data, frame->linesize, 0, frame->height, planes, strides);
        return data_;
    }
    int32_t stride() const { return stride_; }

private:
    SwsContext *scaler_ = nullptr;
    uint8_t *data_ = nullptr;
    size_t capacity_ = 0;
    int32_t stride_ = 0;
};

// The library's converter state for one clip, as a context holds it.
struct ClipConverter {
    Converter converter{};
    ScratchPicture scratch{};
    ~ClipConverter() {
        release_converter(converter);
        release_scratch(scratch);
    }
};

// MORVEL_FUZZ_TRACE set: each conversion is named on stderr before it runs.
bool trace() {
    static const bool on = std::getenv("MORVEL_FUZZ_TRACE") != nullptr;
    return on;
}

RowBand &band() {
    static RowBand the_band;
    return the_band;
}

void convert_and_check(ClipConverter &conv, Reference &ref, const AVFrame *frame,
                       const Geometry &g) {
    const int32_t row_bytes = g.width > 0 ? 4 * g.width : 0;
    uint8_t *rows = band().lay_out(row_bytes, g.height, g.stride, g.place);
    if (!rows && g.width > 0 && g.height > 0)
        return; // no reservation (a sanitizer that refuses it), or skipped (MORVEL_FUZZ_SKIP)
    if (trace())
        std::fprintf(stderr, "convert %dx%d to %dx%d at stride %d\n", frame->width, frame->height,
                     g.width, g.height, g.stride);
    const bool written = convert_frame(conv.converter, conv.scratch, frame, rows, g.width, g.height,
                                       g.stride) == Conversion::written;
    if (rows) {
        const uint8_t *expected = ref.convert(frame, g.width, g.height);
        if (!written && expected) {
            std::fprintf(stderr, "%dx%d at stride %d refused, though swscale serves it\n", g.width,
                         g.height, g.stride);
            __builtin_trap();
        }
        for (int32_t y = 0; written && expected && y < g.height; ++y)
            if (std::memcmp(rows + int64_t{y} * g.stride,
                            expected + static_cast<size_t>(y) * ref.stride(), row_bytes) != 0) {
                std::fprintf(stderr, "row %d of %dx%d at stride %d differs from swscale's\n", y,
                             g.width, g.height, g.stride);
                __builtin_trap();
            }
        band().check();
    }
}

struct Demuxer {
    MemoryInput input;
    AVIOContext *io = nullptr;
    AVFormatContext *format = nullptr;
    ~Demuxer() {
        avformat_close_input(&format);
        if (io)
            av_freep(&io->buffer);
        avio_context_free(&io);
    }
    bool open() {
        uint8_t *buffer = static_cast<uint8_t *>(av_malloc(kIoBuffer));
        io = buffer ? avio_alloc_context(buffer, kIoBuffer, 0, &input, read_memory, nullptr,
                                         seek_memory)
                    : nullptr;
        if (!io) {
            av_free(buffer);
            return false;
        }
        format = avformat_alloc_context();
        if (!format)
            return false;
        format->pb = io;
        format->probesize = kProbeBytes;
        format->max_analyze_duration = 500000;
        // Nothing that the container names is opened: a memory input refers to no file.
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "protocol_whitelist", "none", 0);
        const int ret = avformat_open_input(&format, "", nullptr, &opts);
        av_dict_free(&opts);
        return ret >= 0 && avformat_find_stream_info(format, nullptr) >= 0;
    }
};

void silence(void *, int, const char *, va_list) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        av_log_set_callback(silence); // FFmpeg's lines would cost more than the decoding
        return true;
    }();
    (void)quiet;
    Choices choices(data, size);
    Demuxer demuxer{{data, static_cast<int64_t>(size), 0}};
    if (!demuxer.open())
        return 0;
    AVStream *video = select_video_stream(demuxer.format);
    if (!video || int64_t{video->codecpar->width} * video->codecpar->height > kMaxDecodePixels)
        return 0;
    AVCodecContext *decoder = open_video_decoder(video);
    if (!decoder)
        return 0;

    // A few requests that recur, so that a setup is converted once through the scratch picture
    // and from then on in place, as a host that asks for the same size every frame.
    Geometry requests[3];
    const int count = static_cast<int>(choices.in(1, 3));
    for (int i = 0; i < count; ++i)
        requests[i] = morvel_fuzz::pick_geometry(choices, kMaxSide);
    ClipConverter conv;
    Reference ref;
    FramePtr frame(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    // The host keeps its request for a while and now and then changes it: each change rebuilds
    // the converter, which costs more than many conversions.
    int current = 0;
    int conversions_left = kMaxConversions;
    auto receive_all = [&] {
        while (frame && avcodec_receive_frame(decoder, frame.get()) >= 0) {
            if (conversions_left > 0 && !choices.one_in(3)) {
                if (choices.one_in(6))
                    current = static_cast<int>(choices.in(0, count - 1));
                convert_and_check(conv, ref, frame.get(), requests[current]);
                --conversions_left;
            }
            av_frame_unref(frame.get());
        }
    };
    for (int i = 0; pkt && i < kMaxPackets && av_read_frame(demuxer.format, pkt.get()) >= 0; ++i) {
        if (pkt->stream_index == video->index && !too_large(pkt.get()) &&
            avcodec_send_packet(decoder, pkt.get()) >= 0)
            receive_all();
        av_packet_unref(pkt.get());
    }
    if (avcodec_send_packet(decoder, nullptr) >= 0)
        receive_all();
    band().close();
    avcodec_free_context(&decoder);
    return 0;
}
