/*
 * Wraps libvpx's VP9 encoder: create() fills a configuration from the video settings, starts a
 * Context, applies speed, threading, screen-content and colour controls, then hands the context to
 * a Vp9Encoder. Each encode() describes the caller's I420 planes in place, passes one frame with
 * microsecond timestamps and returns whatever compressed frames are ready; flush() signals the end
 * of the stream and returns the rest. The encoder also carries a vpcC record whose level follows
 * from the picture area.
 */
#include "orvelle_encode/vp9.hpp"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <limits>

namespace orvelle_encode::vp9 {

namespace {

using error::Error;
using types::Bytes;
using types::Packet;

Error vpx_error(std::string_view step, vpx_codec_err_t code) {
    return Error::codec(fmt::format("libvpx {}: error {}", step, static_cast<int>(code)));
}

// Owns one initialised libvpx encoder context.
class Context {
  public:
    Context() = default;
    // Destroys only a context that init() set up; copying is deleted because two owners would
    // destroy it twice.
    ~Context() {
        if (initialised_)
            vpx_codec_destroy(&ctx_);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    error::Result<void> init(const vpx_codec_enc_cfg_t& config) {
        const vpx_codec_err_t code = vpx_codec_enc_init(&ctx_, vpx_codec_vp9_cx(), &config, 0);
        if (code != VPX_CODEC_OK)
            return std::unexpected(vpx_error("init", code));
        initialised_ = true;
        return {};
    }

    vpx_codec_ctx_t* get() noexcept { return &ctx_; }

  private:
    vpx_codec_ctx_t ctx_{};
    bool initialised_ = false;
};

class Vp9Encoder final : public codec::VideoEncoder {
  public:
    Vp9Encoder(std::unique_ptr<Context> context, std::uint32_t width, std::uint32_t height,
               std::uint64_t frame_duration)
        : context_(std::move(context)),
          record_(vpcc_record(width, height)),
          frame_duration_(frame_duration),
          width_(width),
          height_(height) {}

    std::string_view name() const override { return vp9::name; }
    Bytes extradata() const override { return record_; }

    error::Result<std::vector<Packet>> encode(const types::SharedI420& picture,
                                              std::int64_t pts_us) override {
        // The size is checked first because the strides below assume packed planes exactly width_
        // wide.
        if (auto ok = codec::check_picture_size(*picture, width_, height_); !ok)
            return std::unexpected(ok.error());
        vpx_image_t image;
        // libvpx only reads the planes; they are described in place, not copied.
        auto* y = const_cast<std::uint8_t*>(picture->y.data());
        // vpx_img_wrap lays U and V out right after Y in one buffer; the plane pointers and
        // strides are then replaced, since the three planes are separate allocations.
        vpx_img_wrap(&image, VPX_IMG_FMT_I420, width_, height_, 1, y);
        image.planes[VPX_PLANE_Y] = y;
        image.planes[VPX_PLANE_U] = const_cast<std::uint8_t*>(picture->u.data());
        image.planes[VPX_PLANE_V] = const_cast<std::uint8_t*>(picture->v.data());
        image.stride[VPX_PLANE_Y] = static_cast<int>(width_);
        image.stride[VPX_PLANE_U] = static_cast<int>(width_ / 2);
        image.stride[VPX_PLANE_V] = static_cast<int>(width_ / 2);
        // The timestamp and duration are in microseconds, matching the timebase set in create().
        const vpx_codec_err_t code = vpx_codec_encode(context_->get(), &image, pts_us,
                                                      frame_duration_, 0, VPX_DL_GOOD_QUALITY);
        if (code != VPX_CODEC_OK)
            return std::unexpected(vpx_error("encode", code));
        return drain();
    }

    error::Result<std::vector<Packet>> flush() override {
        // A null image tells libvpx the stream has ended, so it emits what it still holds.
        const vpx_codec_err_t code =
            vpx_codec_encode(context_->get(), nullptr, -1, 1, 0, VPX_DL_GOOD_QUALITY);
        if (code != VPX_CODEC_OK)
            return std::unexpected(vpx_error("flush", code));
        return drain();
    }

  private:
    std::vector<Packet> drain() {
        std::vector<Packet> packets;
        vpx_codec_iter_t iter = nullptr;
        // iter starts null for a new walk over the packets ready now; each frame's bytes are
        // copied because libvpx owns its buffer only until the next call on the context. Other
        // packet kinds are skipped.
        while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(context_->get(), &iter)) {
            if (pkt->kind != VPX_CODEC_CX_FRAME_PKT)
                continue;
            const auto* bytes = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
            packets.push_back(Packet{
                .data = Bytes(bytes, bytes + pkt->data.frame.sz),
                .pts_us = pkt->data.frame.pts,
                .keyframe = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0,
            });
        }
        return packets;
    }

    std::unique_ptr<Context> context_;
    Bytes record_;
    std::uint64_t frame_duration_;
    std::uint32_t width_;
    std::uint32_t height_;
};

}  // namespace

// 1920×1080 (2,073,600) gives 41, 3840×2160 (8,294,400) gives 51, anything larger 62.
std::uint8_t level_for(std::uint32_t width, std::uint32_t height) noexcept {
    const std::uint64_t area = std::uint64_t{width} * height;
    if (area <= 2'088'960)
        return 41;
    if (area <= 8'912'896)
        return 51;
    return 62;
}

Bytes vpcc_record(std::uint32_t width, std::uint32_t height) {
    return Bytes{
        1,
        0,
        0,
        0,  // version 1, flags
        0,  // profile
        level_for(width, height),
        0x82,  // 8 bits, 4:2:0 co-located with luma, limited range
        1,
        1,
        1,  // BT.709 primaries, transfer, matrix
        0,
        0,  // no initialisation data
    };
}

// Higher effort lowers cpu-used: effort 0 gives 8, 1 gives 5, 2 gives 2.
int cpu_used(std::uint8_t effort) noexcept {
    return 8 - 3 * int{effort};
}

std::uint64_t frame_duration_us(std::uint32_t fps_num, std::uint32_t fps_den) noexcept {
    // A zero numerator counts as 1 and the result is at least 1 µs: 30000/1001 fps gives 1001 ×
    // 1,000,000 / 30000 = 33,366 after truncation.
    const std::uint64_t duration = std::uint64_t{fps_den} * 1'000'000 / std::max(fps_num, 1u);
    return std::max<std::uint64_t>(duration, 1);
}

error::Result<std::unique_ptr<codec::VideoEncoder>> create(const types::VideoConfig& config) {
    vpx_codec_enc_cfg_t cfg;
    if (const vpx_codec_err_t code = vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0);
        code != VPX_CODEC_OK)
        return std::unexpected(vpx_error("config", code));
    // Thread counts beyond what unsigned holds are clamped before narrowing.
    cfg.g_threads = static_cast<unsigned>(
        std::min<std::size_t>(config.resolved_threads(), std::numeric_limits<unsigned>::max()));
    cfg.g_w = config.width;
    cfg.g_h = config.height;
    cfg.g_timebase = {1, 1'000'000};  // time stamps in microseconds
    cfg.g_error_resilient = 0;
    // No lag frames, so libvpx holds no pictures back for lookahead.
    cfg.g_lag_in_frames = 0;
    cfg.rc_end_usage = VPX_VBR;
    cfg.rc_target_bitrate = config.kbps;
    cfg.kf_mode = VPX_KF_AUTO;
    // kf_min_dist 0 lets libvpx place a keyframe anywhere; one comes at the latest after the
    // resolved keyframe interval.
    cfg.kf_min_dist = 0;
    cfg.kf_max_dist = config.resolved_keyframe_interval();

    // The context is initialised before the controls, which act on a running encoder.
    auto context = std::make_unique<Context>();
    if (auto ok = context->init(cfg); !ok)
        return std::unexpected(ok.error());
    vpx_codec_ctx_t* ctx = context->get();
    vpx_codec_control(ctx, VP8E_SET_CPUUSED, cpu_used(config.effort));
    vpx_codec_control(ctx, VP9E_SET_ROW_MT, 1u);
    vpx_codec_control(ctx, VP9E_SET_TILE_COLUMNS, 2);
    vpx_codec_control(ctx, VP9E_SET_AQ_MODE, 3u);
    vpx_codec_control(ctx, VP9E_SET_TUNE_CONTENT, static_cast<int>(VP9E_CONTENT_SCREEN));
    // The pictures are BT.709 limited range; say so in the bitstream, or
    // players show them with the wrong colours.
    vpx_codec_control(ctx, VP9E_SET_COLOR_SPACE, static_cast<int>(VPX_CS_BT_709));
    vpx_codec_control(ctx, VP9E_SET_COLOR_RANGE, static_cast<int>(VPX_CR_STUDIO_RANGE));
    return std::make_unique<Vp9Encoder>(std::move(context), config.width, config.height,
                                        frame_duration_us(config.fps_num, config.fps_den));
}

}  // namespace orvelle_encode::vp9
