// The H.264 decoder on libavcodec. The parameter sets become an AVC decoder
// configuration record (the decoder's extradata), so samples go in exactly as
// the MP4 file holds them. Low-delay decoding on one thread: each sample's
// picture comes out of the same call that sent the sample. The whole-file
// mode lets libavcodec reorder and run frame threads, and carries each
// sample's presentation time through the packet to its picture.

#include "orvelle_encode/vt_decode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "orvelle_encode/h264.hpp"
#include "orvelle_support/libav_log.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle_encode::vt_decode {

using error::Error;
using types::Bytes;
using types::I420;

namespace {

struct ContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct PoolFree {
    void operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The pixel format without the full-range "J" aliases, and whether the
// picture is in full range.
std::pair<AVPixelFormat, bool> plain_format(const AVFrame& frame) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    const bool full = frame.color_range == AVCOL_RANGE_JPEG;
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
            return {AV_PIX_FMT_YUV420P, true};
        case AV_PIX_FMT_YUVJ422P:
            return {AV_PIX_FMT_YUV422P, true};
        case AV_PIX_FMT_YUVJ444P:
            return {AV_PIX_FMT_YUV444P, true};
        default:
            return {format, full};
    }
}

// One conversion to 8-bit limited-range 4:2:0 of the same size.
struct SwsKey {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
    bool full_range = false;
    friend bool operator==(const SwsKey&, const SwsKey&) = default;
};

// The ranges are set before the context is initialised: only then does the
// converter take the range into account for a 4:2:0 source (an initialised
// same-format context copies the planes as they are). The matrix is the same
// on both sides, so only range, depth and chroma layout change.
SwsContext* make_sws(const SwsKey& key) {
    SwsContext* context = sws_alloc_context();
    if (!context) {
        return nullptr;
    }
    const bool ok = av_opt_set_int(context, "srcw", key.width, 0) >= 0 &&
                    av_opt_set_int(context, "srch", key.height, 0) >= 0 &&
                    av_opt_set_int(context, "src_format", key.format, 0) >= 0 &&
                    av_opt_set_int(context, "dstw", key.width, 0) >= 0 &&
                    av_opt_set_int(context, "dsth", key.height, 0) >= 0 &&
                    av_opt_set_int(context, "dst_format", AV_PIX_FMT_YUV420P, 0) >= 0 &&
                    av_opt_set_int(context, "src_range", key.full_range ? 1 : 0, 0) >= 0 &&
                    av_opt_set_int(context, "dst_range", 0, 0) >= 0 &&
                    av_opt_set_int(context, "sws_flags", SWS_BILINEAR | SWS_ACCURATE_RND, 0) >= 0 &&
                    sws_init_context(context, nullptr, nullptr) >= 0;
    if (!ok) {
        sws_freeContext(context);
        return nullptr;
    }
    return context;
}

void copy_plane(Bytes& dst, const std::uint8_t* src, int src_stride, std::uint32_t width,
                std::uint32_t height) {
    for (std::uint32_t row = 0; row < height; ++row) {
        std::memcpy(dst.data() + std::size_t{row} * width,
                    src + static_cast<std::ptrdiff_t>(row) * src_stride, width);
    }
}

}  // namespace

struct VtH264Decoder::State {
    std::unique_ptr<AVCodecContext, ContextFree> context;
    std::unique_ptr<AVFrame, FrameFree> frame;
    std::unique_ptr<AVPacket, PacketFree> packet;
    std::unique_ptr<SwsContext, SwsFree> sws;  // made for the first picture that needs it
    SwsKey sws_key;                            // what `sws` converts
    // Reference-counted packet buffers, each as large as the largest sample
    // so far: each sample is copied once, into one of them with the zeroed
    // padding the decoder reads past its end, and libavcodec keeps a
    // reference instead of a copy of its own. Buffers go back to the pool
    // when the decoder lets go of them (a pool replaced by a larger one lives
    // until its last buffer is back).
    std::unique_ptr<AVBufferPool, PoolFree> packets;
    std::size_t packet_size = 0;  // bytes of each buffer of `packets`
    I420 timed_picture;           // the whole-file mode's picture, reused

    // Sends one sample (or the end of the stream when `sample` is empty and
    // `end` is set) with its time.
    error::Result<void> send(std::span<const std::uint8_t> sample, std::int64_t pts_us, bool end) {
        if (end) {
            const int sent = avcodec_send_packet(context.get(), nullptr);
            if (sent < 0 && sent != AVERROR_EOF) {
                return std::unexpected(Error::codec(
                    fmt::format("libavcodec decode failed ({})", av_error_text(sent))));
            }
            return {};
        }
        if (sample.size() > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
            return std::unexpected(Error::codec("libavcodec decode failed (sample too large)"));
        }
        AVPacket& p = *packet;
        p.buf = packet_buffer(sample);
        if (!p.buf) {
            return std::unexpected(Error::codec("libavcodec decode failed (out of memory)"));
        }
        p.data = p.buf->data;
        p.size = static_cast<int>(sample.size());
        p.pts = pts_us;
        p.dts = AV_NOPTS_VALUE;
        const int sent = avcodec_send_packet(context.get(), &p);
        av_packet_unref(&p);
        if (sent < 0) {
            return std::unexpected(
                Error::codec(fmt::format("libavcodec decode failed ({})", av_error_text(sent))));
        }
        return {};
    }

    // Takes every picture that is ready: each is converted into `picture`
    // and handed to `on_picture` with its time. Returns how many came out.
    template <typename OnPicture>
    error::Result<std::size_t> receive(I420& picture, OnPicture&& on_picture) {
        std::size_t count = 0;
        for (;;) {
            const int got = avcodec_receive_frame(context.get(), frame.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
                return count;
            }
            if (got < 0) {
                return std::unexpected(Error::codec(
                    fmt::format("libavcodec could not decode a frame ({})", av_error_text(got))));
            }
            const std::int64_t pts =
                frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
            auto converted = to_i420(*frame, picture);
            av_frame_unref(frame.get());
            if (!converted) {
                return std::unexpected(converted.error());
            }
            ++count;
            if (auto taken = on_picture(picture, pts); !taken) {
                return std::unexpected(taken.error());
            }
        }
    }

    // A buffer holding `sample` and its padding, or null when out of memory.
    AVBufferRef* packet_buffer(std::span<const std::uint8_t> sample) {
        const std::size_t wanted = sample.size() + AV_INPUT_BUFFER_PADDING_SIZE;
        if (!packets || packet_size < wanted) {
            // Half again as large, so slowly growing samples do not make a
            // new pool each.
            packet_size = wanted + wanted / 2;
            packets.reset(av_buffer_pool_init(packet_size, nullptr));
            if (!packets) {
                return nullptr;
            }
        }
        AVBufferRef* buffer = av_buffer_pool_get(packets.get());
        if (buffer) {
            std::memcpy(buffer->data, sample.data(), sample.size());
            std::memset(buffer->data + sample.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
        }
        return buffer;
    }

    // Writes the decoded frame into `picture`, cut to its even size.
    error::Result<void> to_i420(const AVFrame& in, I420& picture) {
        const auto [width, height] = types::even_size(static_cast<std::uint32_t>(in.width),
                                                      static_cast<std::uint32_t>(in.height));
        picture.reshape(width, height);
        if (width == 0 || height == 0) {
            return {};
        }
        const auto [format, full_range] = plain_format(in);
        if (format == AV_PIX_FMT_YUV420P && !full_range) {
            copy_plane(picture.y, in.data[0], in.linesize[0], width, height);
            copy_plane(picture.u, in.data[1], in.linesize[1], width / 2, height / 2);
            copy_plane(picture.v, in.data[2], in.linesize[2], width / 2, height / 2);
            return {};
        }
        const int w = static_cast<int>(width);
        const int h = static_cast<int>(height);
        const SwsKey key{format, w, h, full_range};
        if (!sws || !(key == sws_key)) {
            sws.reset(make_sws(key));
            sws_key = key;
        }
        if (!sws) {
            return std::unexpected(Error::codec(fmt::format(
                "libavcodec could not decode a frame (no conversion from {})",
                av_get_pix_fmt_name(format) ? av_get_pix_fmt_name(format) : "unknown format")));
        }
        std::uint8_t* dst[4] = {picture.y.data(), picture.u.data(), picture.v.data(), nullptr};
        const int dst_stride[4] = {w, w / 2, w / 2, 0};
        sws_scale(sws.get(), in.data, in.linesize, 0, h, dst, dst_stride);
        return {};
    }
};

VtH264Decoder::VtH264Decoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
VtH264Decoder::VtH264Decoder(VtH264Decoder&&) noexcept = default;
VtH264Decoder& VtH264Decoder::operator=(VtH264Decoder&&) noexcept = default;
// What libav said about this decoder's samples and was left out is counted
// in one line now.
VtH264Decoder::~VtH264Decoder() {
    if (state_)
        orvelle_support::flush_log_repeats();
}

error::Result<VtH264Decoder> VtH264Decoder::new_(std::span<const Bytes> parameter_sets,
                                                 std::uint8_t nal_length_size) {
    return new_(parameter_sets, nal_length_size, DecoderOptions{});
}

error::Result<VtH264Decoder> VtH264Decoder::new_(std::span<const Bytes> parameter_sets,
                                                 std::uint8_t nal_length_size,
                                                 const DecoderOptions& options) {
    if (parameter_sets.size() < 2) {
        return std::unexpected(Error::codec("the video has no H.264 parameter sets"));
    }
    auto record = h264::build_avcc(parameter_sets, nal_length_size);
    if (!record) {
        return std::unexpected(Error::codec(
            fmt::format("libavcodec rejected the H.264 headers ({})", record.error())));
    }
    orvelle_support::install_libav_log();

    auto state = std::make_unique<State>();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec) {
        state->context.reset(avcodec_alloc_context3(codec));
    }
    state->frame.reset(av_frame_alloc());
    state->packet.reset(av_packet_alloc());
    if (!codec || !state->context || !state->frame || !state->packet) {
        return std::unexpected(
            Error::codec("libavcodec decoder failed to start (no H.264 decoder)"));
    }
    AVCodecContext& context = *state->context;
    context.extradata =
        static_cast<std::uint8_t*>(av_mallocz(record->size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context.extradata) {
        return std::unexpected(Error::codec("libavcodec decoder failed to start (out of memory)"));
    }
    std::memcpy(context.extradata, record->data(), record->size());
    context.extradata_size = static_cast<int>(record->size());
    context.max_pixels = std::max<std::int64_t>(options.max_pixels, 1);
    context.pkt_timebase = AVRational{1, 1'000'000};
    if (options.mode == DecodeMode::LowDelay) {
        context.flags |= AV_CODEC_FLAG_LOW_DELAY;
        context.thread_count = 1;
    } else {
        // Frame threads (libavcodec's own) for a pass over a whole file:
        // each adds one picture of delay, which `drain` gives back.
        context.thread_type = FF_THREAD_FRAME;
        context.thread_count =
            static_cast<int>(std::clamp<std::size_t>(orvelle_support::usable_cpus(), 1, 16));
    }
    // Headers that do not parse fail the start; damaged samples later are
    // concealed as far as the decoder can.
    const int recognition = context.err_recognition;
    context.err_recognition |= AV_EF_EXPLODE;
    const int status = avcodec_open2(&context, codec, nullptr);
    if (status == AVERROR_INVALIDDATA) {
        return std::unexpected(Error::codec(
            fmt::format("libavcodec rejected the H.264 headers ({})", av_error_text(status))));
    }
    if (status < 0) {
        return std::unexpected(Error::codec(
            fmt::format("libavcodec decoder failed to start ({})", av_error_text(status))));
    }
    context.err_recognition = recognition;
    return VtH264Decoder(std::move(state));
}

error::Result<bool> VtH264Decoder::decode(std::span<const std::uint8_t> sample, I420& picture) {
    State& s = *state_;
    // An empty packet would end the stream; an empty sample has no picture.
    if (sample.empty()) {
        return false;
    }
    if (auto sent = s.send(sample, AV_NOPTS_VALUE, false); !sent) {
        return std::unexpected(sent.error());
    }
    // A later picture replaces one not yet taken.
    auto count =
        s.receive(picture, [](const I420&, std::int64_t) -> error::Result<void> { return {}; });
    if (!count) {
        return std::unexpected(count.error());
    }
    return *count > 0;
}

error::Result<void> VtH264Decoder::decode_timed(std::span<const std::uint8_t> sample,
                                                std::int64_t pts_us, const TimedPictureSink& sink) {
    State& s = *state_;
    if (sample.empty()) {
        return {};
    }
    if (auto sent = s.send(sample, pts_us, false); !sent) {
        return sent;
    }
    auto count = s.receive(s.timed_picture, sink);
    if (!count) {
        return std::unexpected(count.error());
    }
    return {};
}

error::Result<void> VtH264Decoder::drain(const TimedPictureSink& sink) {
    State& s = *state_;
    if (auto sent = s.send({}, 0, true); !sent) {
        return sent;
    }
    auto count = s.receive(s.timed_picture, sink);
    if (!count) {
        return std::unexpected(count.error());
    }
    return {};
}

error::Result<std::optional<I420>> VtH264Decoder::decode(std::span<const std::uint8_t> sample) {
    I420 picture;
    auto written = decode(sample, picture);
    if (!written) {
        return std::unexpected(written.error());
    }
    return *written ? std::optional<I420>(std::move(picture)) : std::nullopt;
}

}  // namespace orvelle_encode::vt_decode
