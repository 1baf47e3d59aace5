/*
 * Wraps libx264 as an H.264 VideoEncoder. create fills an x264_param_t from the config and
 * settings and opens the encoder: it sets the preset, threads, a microsecond timebase, no
 * B-frames, rate control, BT.709 colour, length-prefixed output and any extra options. Handle owns
 * the encoder and closes it when the X264Encoder is destroyed. encode hands an I420 picture's
 * planes to step. flush calls step with no picture until no delayed frames remain. step turns each
 * output's NAL units into one Packet. Since headers repeat on key frames, the first key frame's
 * SPS and PPS become the configuration record that extradata returns, and they are removed from
 * every packet.
 */
#include "orvelle_encode/x264.hpp"

#include <x264.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <string>

#include "orvelle_encode/h264.hpp"
#include "orvelle_support/log.hpp"

namespace orvelle_encode::x264 {

namespace {

using error::Error;
using types::Bytes;
using types::Packet;

// Owns one libx264 encoder handle.
class Handle {
  public:
    // Takes ownership; a null handle is allowed and is never closed.
    explicit Handle(x264_t* handle) noexcept : handle_(handle) {}
    ~Handle() {
        if (handle_ != nullptr)
            x264_encoder_close(handle_);
    }
    // The moved-from Handle becomes null, so only one owner closes the encoder.
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&&) = delete;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    x264_t* get() const noexcept { return handle_; }

  private:
    x264_t* handle_;
};

// libx264's warnings and errors go to our log at their level, repeats
// counted by the format string; its progress chatter is off.
void log_from_library(void*, int level, const char* format, va_list args) {
    // Levels above warning, such as info and debug, are dropped.
    if (level > X264_LOG_WARNING)
        return;
    const auto at = level <= X264_LOG_ERROR ? orvelle_support::LogLevel::Error
                                            : orvelle_support::LogLevel::Warning;
    // Messages longer than 511 characters are cut by vsnprintf.
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::string text = std::string("x264: ") + line;
    // Trailing newlines from libx264 are stripped before logging.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    orvelle_support::log_line_at(at, text, format);
}

// H.264 NAL unit types of the sequence and picture parameter sets.
constexpr int nal_sps = 7;
constexpr int nal_pps = 8;
// Bytes of the big-endian length before each NAL unit, since b_annexb is 0.
constexpr std::size_t length_prefix = 4;

class X264Encoder final : public codec::VideoEncoder {
  public:
    // Width and height fix the size every picture passed to encode must have.
    X264Encoder(Handle handle, std::uint32_t width, std::uint32_t height)
        : handle_(std::move(handle)), width_(width), height_(height) {}

    std::string_view name() const override { return x264::name; }
    // Empty until a key frame with a usable SPS and PPS has come out.
    Bytes extradata() const override { return avcc_; }

    error::Result<std::vector<Packet>> encode(const types::SharedI420& picture,
                                              std::int64_t pts_us) override {
        if (auto ok = codec::check_picture_size(*picture, width_, height_); !ok)
            return std::unexpected(ok.error());
        x264_picture_t in;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        // libx264 copies the planes and never writes to them.
        in.img.plane[0] = const_cast<std::uint8_t*>(picture->y.data());
        in.img.plane[1] = const_cast<std::uint8_t*>(picture->u.data());
        in.img.plane[2] = const_cast<std::uint8_t*>(picture->v.data());
        // The strides assume rows packed with no padding: width_ luma bytes and width_ / 2 chroma
        // bytes per row.
        in.img.i_stride[0] = static_cast<int>(width_);
        in.img.i_stride[1] = static_cast<int>(width_ / 2);
        in.img.i_stride[2] = static_cast<int>(width_ / 2);
        // Microseconds match the 1/1,000,000 timebase set in create, so out.i_pts comes back in
        // the same unit.
        in.i_pts = pts_us;
        std::vector<Packet> packets;
        if (auto ok = step(&in, packets); !ok)
            return std::unexpected(ok.error());
        return packets;
    }

    error::Result<std::vector<Packet>> flush() override {
        std::vector<Packet> packets;
        // Each step with no picture drains delayed frames; the loop ends when the library reports
        // none left.
        while (x264_encoder_delayed_frames(handle_.get()) > 0) {
            if (auto ok = step(nullptr, packets); !ok)
                return std::unexpected(ok.error());
        }
        return packets;
    }

  private:
    // Feeds one picture (or nothing, to drain) and appends the packet that
    // comes out, if any.
    error::Result<void> step(x264_picture_t* in, std::vector<Packet>& packets) {
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        const int size = x264_encoder_encode(handle_.get(), &nals, &count, in, &out);
        // A negative size is an error; zero means the picture was buffered and nothing came out
        // yet.
        if (size < 0)
            return std::unexpected(Error::codec(fmt::format("x264 encode failed ({})", size)));
        if (size == 0 || count <= 0)
            return {};
        const std::span<const x264_nal_t> units(nals, static_cast<std::size_t>(count));
        const bool key = out.b_keyframe != 0;
        // Tried only while avcc_ is empty, so the first usable key frame sets the record and later
        // ones leave it.
        if (key && avcc_.empty())
            take_parameter_sets(units);
        // Parameter sets live in the configuration record, not in the samples.
        Packet packet{.data = {}, .pts_us = out.i_pts, .keyframe = key};
        packet.data.reserve(static_cast<std::size_t>(size));
        // Each NAL unit keeps its 4-byte length prefix, so the packet is length-prefixed H.264,
        // timed by the output picture's pts.
        for (const x264_nal_t& nal : units) {
            if (nal.i_type == nal_sps || nal.i_type == nal_pps)
                continue;
            packet.data.insert(packet.data.end(), nal.p_payload, nal.p_payload + nal.i_payload);
        }
        packets.push_back(std::move(packet));
        return {};
    }

    // Builds the configuration record from the first SPS and PPS of a key
    // frame (each NAL unit carries its 4-byte length prefix).
    void take_parameter_sets(std::span<const x264_nal_t> units) {
        std::span<const std::uint8_t> sps, pps;
        for (const x264_nal_t& nal : units) {
            // A unit no longer than its prefix has no body and is skipped.
            if (nal.i_payload <= static_cast<int>(length_prefix))
                continue;
            const std::span<const std::uint8_t> body(
                nal.p_payload + length_prefix,
                static_cast<std::size_t>(nal.i_payload) - length_prefix);
            // Only the first SPS and the first PPS are kept.
            if (nal.i_type == nal_sps && sps.empty())
                sps = body;
            if (nal.i_type == nal_pps && pps.empty())
                pps = body;
        }
        // The record is built only from an SPS longer than 3 bytes together with a PPS; otherwise
        // avcc_ stays empty and the next key frame tries again.
        if (sps.size() > 3 && !pps.empty())
            avcc_ = h264::build_avcc(sps, pps);
    }

    Handle handle_;
    std::uint32_t width_;
    std::uint32_t height_;
    Bytes avcc_;  // empty until the first key frame
};

}  // namespace

std::size_t live_threads(const types::VideoConfig& config) {
    // Pixels per second of the stream, with a frame rate denominator of 0 treated as 1.
    const double per_second = static_cast<double>(config.width) * config.height *
                              static_cast<double>(config.fps_num) /
                              std::max<double>(config.fps_den, 1);
    const double measured = 2560.0 * 1440.0 * 30.0;
    // Two threads per 2560 × 1440 at 30 fps (110,592,000 pixels per second), rounded up and kept
    // between 2 and 64: 1920 × 1080 at 60 fps gives ceil(2.25) = 3. The result never exceeds
    // resolved_threads.
    const auto wanted =
        static_cast<std::size_t>(std::clamp(std::ceil(2 * per_second / measured), 2.0, 64.0));
    return std::min(wanted, config.resolved_threads());
}

error::Result<std::unique_ptr<codec::VideoEncoder>> create(const types::VideoConfig& config) {
    // Live configs use live_settings, all others file_settings.
    return create(config, config.live ? live_settings : file_settings);
}

error::Result<std::unique_ptr<codec::VideoEncoder>> create(const types::VideoConfig& config,
                                                           const Settings& settings) {
    if (config.hardware == 2)
        return std::unexpected(Error::codec("no hardware H.264 encoder is available"));
    x264_param_t param;
    // The preset and tune set every default; the fields below override them.
    if (x264_param_default_preset(&param, settings.preset, settings.tune) < 0)
        return std::unexpected(Error::codec("x264 init: unknown preset"));
    param.pf_log = log_from_library;
    param.i_log_level = X264_LOG_WARNING;
    // At most 64 threads, live or not.
    param.i_threads = static_cast<int>(
        std::min<std::size_t>(config.live ? live_threads(config) : config.resolved_threads(), 64));
    param.i_width = static_cast<int>(config.width);
    param.i_height = static_cast<int>(config.height);
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = config.fps_num;
    param.i_fps_den = config.fps_den;
    // Times in microseconds; rate control follows the nominal frame rate.
    param.i_timebase_num = 1;
    param.i_timebase_den = 1'000'000;
    param.b_vfr_input = 0;
    // The interval is clamped to int's maximum to fit the field.
    param.i_keyint_max = static_cast<int>(std::min<std::uint32_t>(
        config.resolved_keyframe_interval(), std::numeric_limits<int>::max()));
    param.i_bframe = 0;  // output order = input order
    // Kilobits per second, capped where bits per second would leave 32 bits.
    const int kbps = static_cast<int>(std::min<std::uint32_t>(config.kbps, 2'147'483));
    if (settings.crf) {
        // The rate factor, held under the bit rate over a second of pictures.
        param.rc.i_rc_method = X264_RC_CRF;
        param.rc.f_rf_constant = *settings.crf;
        param.rc.i_vbv_max_bitrate = kbps;
        param.rc.i_vbv_buffer_size = kbps;
    } else {
        // Without a rate factor, the average bit rate targets kbps.
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = kbps;
    }
    // The same BT.709 limited-range colour the WebM track declares.
    param.vui.i_colorprim = 1;  // BT.709
    param.vui.i_transfer = 1;
    param.vui.i_colmatrix = 1;
    param.vui.b_fullrange = 0;
    param.b_annexb = 0;  // 4-byte big-endian length before each NAL unit
    // SPS and PPS go before every key frame; step strips them from packets and take_parameter_sets
    // reads them.
    param.b_repeat_headers = 1;
    if (settings.options) {
        // Each "name=value", as libx264's own command line takes them, over
        // every setting above.
        std::string options(settings.options);
        // Options are split on ':', and a name without '=' gets the value "1": "ref=3:no-cabac"
        // sets ref to 3 and no-cabac to 1. The first option the library rejects fails the whole
        // create.
        for (std::size_t at = 0; at < options.size();) {
            const std::size_t end = std::min(options.find(':', at), options.size());
            const std::string option = options.substr(at, end - at);
            const std::size_t eq = option.find('=');
            const std::string key = option.substr(0, eq);
            const std::string value = eq == std::string::npos ? "1" : option.substr(eq + 1);
            if (x264_param_parse(&param, key.c_str(), value.c_str()) != 0)
                return std::unexpected(Error::codec("x264 init: unknown option " + option));
            at = end + 1;
        }
    }
    // The High profile is applied after the options, so it is checked against them last.
    if (x264_param_apply_profile(&param, "high") < 0)
        return std::unexpected(Error::codec("x264 init: the High profile was refused"));
    // Owned by Handle from here, so the encoder is closed along with the X264Encoder.
    Handle handle(x264_encoder_open(&param));
    if (handle.get() == nullptr)
        return std::unexpected(Error::codec("x264 init: the encoder could not be opened"));
    return std::make_unique<X264Encoder>(std::move(handle), config.width, config.height);
}

}  // namespace orvelle_encode::x264
