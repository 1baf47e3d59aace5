// The H.264 decoder on libavcodec. The parameter sets become an AVC decoder
// configuration record (the decoder's extradata), so samples go in exactly as
// the MP4 file holds them. Each sample's presentation time travels with its
// packet to its picture; libavcodec puts the pictures in presentation order
// (the stream's reorder depth, from its parameter sets) and, when asked for
// several threads, decodes on frame threads of its own.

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
#include "orvelle_encode/picture_pool.hpp"
#include "orvelle_support/libav_log.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle_encode::vt_decode {

using error::Error;
using types::Bytes;
using types::I420;
using types::Plane;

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

void copy_plane(Plane& dst, const std::uint8_t* src, int src_stride, std::uint32_t width,
                std::uint32_t height) {
    for (std::uint32_t row = 0; row < height; ++row) {
        std::memcpy(dst.data() + std::size_t{row} * width,
                    src + static_cast<std::ptrdiff_t>(row) * src_stride, width);
    }
}

// Whether a decoded frame already is a picture of ours: 8-bit limited-range
// 4:2:0 with rows as long as the (even) picture is wide.
bool lendable(const AVFrame& frame, std::uint32_t width) {
    const auto [format, full_range] = plain_format(frame);
    return format == AV_PIX_FMT_YUV420P && !full_range &&
           frame.linesize[0] == static_cast<int>(width) &&
           frame.linesize[1] == static_cast<int>(width / 2) &&
           frame.linesize[2] == static_cast<int>(width / 2);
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
    // Pictures for frames that cannot be lent (converted or copied).
    types::PicturePool copies{4};
    bool drained = false;  // the end of the stream was sent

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

    // The decoded frame in `frame` as a shared picture: lent when it can be,
    // else converted into a pooled picture. `frame` is left empty.
    error::Result<types::SharedI420> take_picture() {
        const auto [width, height] = types::even_size(static_cast<std::uint32_t>(frame->width),
                                                      static_cast<std::uint32_t>(frame->height));
        if (width != 0 && height != 0 && lendable(*frame, width)) {
            std::shared_ptr<const AVFrame> held(av_frame_alloc(), FrameFree{});
            if (!held) {
                av_frame_unref(frame.get());
                return std::unexpected(
                    Error::codec("libavcodec could not decode a frame (out of memory)"));
            }
            auto* keep = const_cast<AVFrame*>(held.get());
            av_frame_move_ref(keep, frame.get());
            const std::size_t luma = std::size_t{width} * height;
            auto picture = std::make_shared<I420>();
            picture->y = Plane::lend(keep->data[0], luma, held);
            picture->u = Plane::lend(keep->data[1], luma / 4, held);
            picture->v = Plane::lend(keep->data[2], luma / 4, std::move(held));
            picture->width = width;
            picture->height = height;
            return picture;
        }
        auto picture = copies.take();
        auto converted = to_i420(*frame, width, height, *picture);
        av_frame_unref(frame.get());
        if (!converted) {
            return std::unexpected(converted.error());
        }
        return copies.share(std::move(picture));
    }

    // Writes the decoded frame into `picture`, cut to its even size.
    error::Result<void> to_i420(const AVFrame& in, std::uint32_t width, std::uint32_t height,
                                I420& picture) {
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
    if (options.threads == 1) {
        context.thread_count = 1;
    } else {
        context.thread_type = FF_THREAD_FRAME;
        context.thread_count = static_cast<int>(std::clamp<std::size_t>(
            options.threads == 0 ? orvelle_support::usable_cpus() : options.threads, 1, 16));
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

error::Result<void> VtH264Decoder::send(std::span<const std::uint8_t> sample, std::int64_t pts_us) {
    State& s = *state_;
    // An empty packet would end the stream; an empty sample has no picture.
    if (sample.empty()) {
        return {};
    }
    if (s.drained) {
        return std::unexpected(Error::pipeline("the decoder's stream has ended"));
    }
    if (sample.size() > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
        return std::unexpected(Error::codec("libavcodec decode failed (sample too large)"));
    }
    AVPacket& p = *s.packet;
    p.buf = s.packet_buffer(sample);
    if (!p.buf) {
        return std::unexpected(Error::codec("libavcodec decode failed (out of memory)"));
    }
    p.data = p.buf->data;
    p.size = static_cast<int>(sample.size());
    p.pts = pts_us;
    p.dts = AV_NOPTS_VALUE;
    // The decoder takes a packet whenever it has no picture waiting; one
    // picture output per sample keeps that so for every reader here, and a
    // refusal still leaves the sample unsent rather than lost.
    int sent = avcodec_send_packet(s.context.get(), &p);
    av_packet_unref(&p);
    if (sent == AVERROR(EAGAIN)) {
        return std::unexpected(
            Error::pipeline("libavcodec decode failed (a picture waits to be received)"));
    }
    if (sent < 0) {
        return std::unexpected(
            Error::codec(fmt::format("libavcodec decode failed ({})", av_error_text(sent))));
    }
    return {};
}

error::Result<std::optional<DecodedPicture>> VtH264Decoder::receive() {
    State& s = *state_;
    const int got = avcodec_receive_frame(s.context.get(), s.frame.get());
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
        return std::nullopt;
    }
    if (got < 0) {
        return std::unexpected(Error::codec(
            fmt::format("libavcodec could not decode a frame ({})", av_error_text(got))));
    }
    const std::int64_t pts =
        s.frame->pts != AV_NOPTS_VALUE ? s.frame->pts : s.frame->best_effort_timestamp;
    auto picture = s.take_picture();
    if (!picture) {
        return std::unexpected(picture.error());
    }
    return DecodedPicture{std::move(*picture), pts};
}

error::Result<void> VtH264Decoder::drain() {
    State& s = *state_;
    if (s.drained) {
        return {};
    }
    const int sent = avcodec_send_packet(s.context.get(), nullptr);
    if (sent < 0 && sent != AVERROR_EOF) {
        return std::unexpected(
            Error::codec(fmt::format("libavcodec decode failed ({})", av_error_text(sent))));
    }
    s.drained = true;
    return {};
}

void VtH264Decoder::reset() {
    State& s = *state_;
    avcodec_flush_buffers(s.context.get());
    s.drained = false;
}

}  // namespace orvelle_encode::vt_decode
