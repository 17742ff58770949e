/*
 * Measures decoding and scaling directly on FFmpeg, in this process, to give figures to compare
 * against. A decoder wrapper yields frames one at a time and a converter turns each into BGRA, and
 * the loops differ in which of the two they time and whether they share a thread. Opening the clip
 * stays outside every timed section. The conversion-only, seek and bare-scale loops also convert
 * one frame beforehand, so that building the scaler isn't counted. A clip that can't be opened
 * gives an empty or zero result instead of an error.
 */
#include "reference.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "decoder/av_owners.h"
#include "measure.h"

namespace bench {
namespace {

// Frames and packets have the library's owner types (decoder/av_owners.h); these have none.
struct FormatCloser {
    // The library call wants the address of a pointer so it can null it; here that is only the
    // local copy, and the owner drops its own.
    void operator()(AVFormatContext *p) const { avformat_close_input(&p); }
};
struct CodecFreer {
    void operator()(AVCodecContext *p) const { avcodec_free_context(&p); }
};
struct ScalerFreer {
    void operator()(SwsContext *p) const { sws_freeContext(p); }
};

FramePtr new_frame() { return FramePtr(av_frame_alloc()); }

// The library's decoding set-up, without the library: one decoder thread unless told otherwise.
class Decoder {
public:
    // Must succeed before any other method is used, since they dereference what it sets up. On
    // failure the parts already built stay with their owners and are freed with the object.
    bool open(const std::string &path, const char *threads = "1") {
        AVFormatContext *fmt = nullptr;
        if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
            return false;
        fmt_.reset(fmt);
        if (avformat_find_stream_info(fmt, nullptr) < 0)
            return false;
        stream_ = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream_ < 0)
            return false;
        // Tells the demuxer to drop packets of other streams, so that reading audio, for instance,
        // adds little to the timings.
        for (unsigned i = 0; i < fmt->nb_streams; ++i)
            if (int(i) != stream_)
                fmt->streams[i]->discard = AVDISCARD_ALL;
        const AVCodec *codec = avcodec_find_decoder_by_name("libvpx");
        if (!codec)
            return false;
        codec_.reset(avcodec_alloc_context3(codec));
        if (avcodec_parameters_to_context(codec_.get(), fmt->streams[stream_]->codecpar) < 0)
            return false;
        // avcodec_open2 removes the entries it used and leaves the rest in the dictionary, so it
        // is freed whatever the outcome.
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "refcounted_frames", "1", 0);
        av_dict_set(&opts, "threads", threads, 0);
        const int ret = avcodec_open2(codec_.get(), codec, &opts);
        av_dict_free(&opts);
        if (ret < 0)
            return false;
        packet_.reset(av_packet_alloc());
        return packet_ != nullptr;
    }

    // The next decoded frame of this pass; false at the end of the file.
    bool next(AVFrame *frame) {
        // Asks for a frame first and feeds a packet only when the decoder wants more input,
        // because one packet need not give exactly one frame. After the null packet the decoder
        // hands out what it still holds and then reports the end, which is what makes this return
        // false.
        for (;;) {
            int ret = avcodec_receive_frame(codec_.get(), frame);
            if (ret == 0)
                return true;
            if (ret != AVERROR(EAGAIN))
                return false;
            if (av_read_frame(fmt_.get(), packet_.get()) < 0) {
                avcodec_send_packet(codec_.get(), nullptr); // drain what the decoder holds
                continue;
            }
            if (packet_->stream_index == stream_)
                avcodec_send_packet(codec_.get(), packet_.get());
            // The packet is reused for each read, so its data is released here even when it
            // belonged to another stream.
            av_packet_unref(packet_.get());
        }
    }

    // Stream -1 makes the timestamps microseconds, and the upper bound equal to the target makes
    // the demuxer land at or before it. The flush discards frames from the old position and also
    // ends draining, so decoding works again after a pass reached the end.
    void seek(int64_t target_us) {
        avformat_seek_file(fmt_.get(), -1, INT64_MIN, target_us, target_us, 0);
        avcodec_flush_buffers(codec_.get());
    }

    int64_t pts_us(const AVFrame *f) const {
        // With a time base of 1/1000, a pts of 40 becomes 40000 us.
        return av_rescale_q(f->pts, fmt_->streams[stream_]->time_base, AV_TIME_BASE_Q);
    }
    AVFormatContext *format() const { return fmt_.get(); }
    AVStream *stream() const { return fmt_->streams[stream_]; }

private:
    std::unique_ptr<AVFormatContext, FormatCloser> fmt_;
    std::unique_ptr<AVCodecContext, CodecFreer> codec_;
    PacketPtr packet_;
    int stream_ = -1;
};

// The library's conversion, into a host-owned BGRA picture; on swscale's slice threads when
// `threads` is above 1.
class Converter {
public:
    Converter(int w, int h, int threads = 1)
        : w_(w), h_(h), threads_(threads), pixels_(size_t(w) * h * 4) {}
    void convert(const AVFrame *f) {
        if (threads_ > 1) {
            convert_on_threads(f);
            return;
        }
        SwsContext *s =
            sws_getCachedContext(scaler_.release(), f->width, f->height, AVPixelFormat(f->format),
                                 w_, h_, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        scaler_.reset(s);
        if (!s)
            return;
        uint8_t *dst[4] = {pixels_.data(), nullptr, nullptr, nullptr};
        // Rows are packed with no padding, matching the w * h * 4 bytes allocated: a width of 1920
        // gives a stride of 7680.
        int dst_stride[4] = {w_ * 4, 0, 0, 0};
        sws_scale(s, f->data, f->linesize, 0, f->height, dst, dst_stride);
    }

private:
    void convert_on_threads(const AVFrame *f) {
        // The context is built once from the first frame, so later frames must have the same size
        // and format. The options have to be set before sws_init_context, which reads them. This
        // path writes to target_, not to pixels_.
        if (!scaler_) {
            SwsContext *s = sws_alloc_context();
            av_opt_set_int(s, "srcw", f->width, 0);
            av_opt_set_int(s, "srch", f->height, 0);
            av_opt_set_int(s, "src_format", f->format, 0);
            av_opt_set_int(s, "dstw", w_, 0);
            av_opt_set_int(s, "dsth", h_, 0);
            av_opt_set_int(s, "dst_format", AV_PIX_FMT_BGRA, 0);
            av_opt_set_int(s, "sws_flags", SWS_BILINEAR, 0);
            av_opt_set_int(s, "threads", threads_, 0);
            if (sws_init_context(s, nullptr, nullptr) < 0) {
                sws_freeContext(s);
                return;
            }
            scaler_.reset(s);
            target_.reset(av_frame_alloc());
            target_->width = w_;
            target_->height = h_;
            target_->format = AV_PIX_FMT_BGRA;
            if (av_frame_get_buffer(target_.get(), 0) < 0)
                return;
        }
        sws_scale_frame(scaler_.get(), target_.get(), f);
    }

    int w_, h_, threads_;
    std::vector<uint8_t> pixels_;
    std::unique_ptr<SwsContext, ScalerFreer> scaler_;
    FramePtr target_;
};

class Timer {
public:
    Timer() : wall_(wall_ns()), cpu_(cpu_ns()) {}
    Run stop(int frames) const { return Run{frames, wall_ns() - wall_, cpu_ns() - cpu_}; }

private:
    int64_t wall_, cpu_;
};

} // namespace

ClipFacts probe_clip(const std::string &path) {
    ClipFacts facts;
    Decoder dec;
    if (!dec.open(path))
        return facts;
    const AVStream *st = dec.stream();
    facts.width = st->codecpar->width;
    facts.height = st->codecpar->height;
    // A rate of 25/1 gives 40000 us and 30000/1001 gives 33367 us. An unknown rate has a zero
    // numerator and would divide by zero; the period then stays 0 and ok ends up false.
    if (st->avg_frame_rate.num > 0)
        facts.period_us = av_rescale(AV_TIME_BASE, st->avg_frame_rate.den, st->avg_frame_rate.num);
    facts.duration_us = dec.format()->duration;
    FramePtr frame = new_frame();
    while (dec.next(frame.get())) {
        ++facts.frames;
        av_frame_unref(frame.get());
    }
    facts.ok = facts.frames > 0 && facts.period_us > 0;
    return facts;
}

Run ref_decode_only(const std::string &path, int max_frames, const char *threads) {
    Decoder dec;
    if (!dec.open(path, threads))
        return {};
    FramePtr frame = new_frame();
    int n = 0;
    Timer t;
    // The count is tested first, so no frame beyond max_frames is decoded inside the timing.
    while (n < max_frames && dec.next(frame.get())) {
        ++n;
        av_frame_unref(frame.get());
    }
    return t.stop(n);
}

Run ref_convert_only(const std::string &path, int w, int h, int count, int threads) {
    constexpr int kPool = 16; // enough distinct frames that the source is not all in cache
    Decoder dec;
    if (!dec.open(path))
        return {};
    std::vector<FramePtr> pool;
    // A clip with fewer frames gives a smaller pool, and the timed loop wraps at its actual size.
    // With a full pool, conversion 16 uses frame 0 again.
    for (int i = 0; i < kPool; ++i) {
        FramePtr f = new_frame();
        if (!dec.next(f.get()))
            break;
        pool.push_back(std::move(f));
    }
    if (pool.empty())
        return {};
    Converter conv(w, h, threads);
    conv.convert(pool[0].get()); // builds the converter outside the timing
    Timer t;
    for (int i = 0; i < count; ++i)
        conv.convert(pool[size_t(i) % pool.size()].get());
    return t.stop(count);
}

Run ref_serial(const std::string &path, int w, int h, int max_frames) {
    Decoder dec;
    if (!dec.open(path))
        return {};
    Converter conv(w, h);
    FramePtr frame = new_frame();
    int n = 0;
    Timer t;
    while (n < max_frames && dec.next(frame.get())) {
        conv.convert(frame.get());
        ++n;
        av_frame_unref(frame.get());
    }
    return t.stop(n);
}

Run ref_pipeline(const std::string &path, int w, int h, int max_frames) {
    Decoder dec;
    if (!dec.open(path))
        return {};
    Converter conv(w, h);
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<FramePtr> queue; // at most three; the front one is being converted
    bool done = false;

    Timer t;
    std::thread decoder([&] {
        for (int n = 0; n < max_frames; ++n) {
            FramePtr f = new_frame();
            if (!dec.next(f.get()))
                break;
            std::unique_lock<std::mutex> lock(mutex);
            // The frame is decoded before this wait, so with three queued the decoder thread may
            // hold a fourth that is already finished.
            cond.wait(lock, [&] { return queue.size() < 3; });
            queue.push_back(std::move(f));
            cond.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cond.notify_all();
    });
    int n = 0;
    for (;;) {
        AVFrame *front;
        {
            std::unique_lock<std::mutex> lock(mutex);
            cond.wait(lock, [&] { return !queue.empty() || done; });
            // The wait ends with an empty queue only when done is set, so frames still queued at
            // the end of decoding are converted before the loop stops.
            if (queue.empty())
                break;
            front = queue.front().get();
        }
        // Runs without the lock so that decoding can go on. The pointer stays valid because the
        // other thread only appends, which doesn't move a deque's elements, and only this thread
        // removes them.
        conv.convert(front);
        ++n;
        // Declared outside the locked block so that the frame is freed after the mutex is
        // released.
        FramePtr finished;
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = std::move(queue.front());
            queue.pop_front();
            cond.notify_all();
        }
    }
    Run run = t.stop(n);
    decoder.join();
    return run;
}

std::vector<double> ref_seek(const std::string &path, int w, int h, int64_t half_frame_us,
                             const std::vector<int64_t> &targets_us) {
    std::vector<double> times;
    Decoder dec;
    if (!dec.open(path))
        return times;
    Converter conv(w, h);
    FramePtr frame = new_frame();
    if (dec.next(frame.get()))
        conv.convert(frame.get()); // converter built before timing
    av_frame_unref(frame.get());
    for (int64_t s : targets_us) {
        // The time covers the seek, the decoding of frames before the target and the conversion.
        const int64_t start = wall_ns();
        dec.seek(s);
        while (dec.next(frame.get())) {
            const int64_t p = dec.pts_us(frame.get());
            // At 25 fps half_frame_us is 20000, so a target of 1000000 accepts 980000 to 1040000.
            // If no frame fits, decoding runs to the end of the clip and that time is still
            // recorded, keeping one result per target.
            if (p >= s - half_frame_us && p <= s + 2 * half_frame_us) {
                conv.convert(frame.get());
                break;
            }
            av_frame_unref(frame.get());
        }
        times.push_back(double(wall_ns() - start));
        av_frame_unref(frame.get());
    }
    return times;
}

double ref_bare_scale(const std::string &path, int w, int h, int count) {
    Decoder dec;
    if (!dec.open(path))
        return 0;
    FramePtr frame = new_frame();
    if (!dec.next(frame.get()))
        return 0;
    Converter conv(w, h);
    conv.convert(frame.get());
    const int64_t start = wall_ns();
    // The same source frame is converted each time, so unlike the pooled loop this one favours the
    // cache. The total is divided by count, which must be above zero.
    for (int i = 0; i < count; ++i)
        conv.convert(frame.get());
    return double(wall_ns() - start) / count;
}

} // namespace bench
