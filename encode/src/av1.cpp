#include "orvelle_encode/av1.hpp"

#include <svt-av1/EbSvtAv1Enc.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>

namespace orvelle_encode::av1 {

namespace {

using error::Error;
using types::Bytes;
using types::Packet;

constexpr unsigned obu_sequence_header = 1;
constexpr unsigned obu_temporal_delimiter = 2;

// One OBU found in a byte sequence: where it starts and ends, and its payload.
struct Obu {
    unsigned type = 0;
    std::size_t begin = 0;    // first byte of the header
    std::size_t payload = 0;  // first byte after header, extension and size field
    std::size_t end = 0;      // one past the last byte
};

// Walks the OBUs of `bytes`, calling `visit(obu)` for each; stops at the end,
// at an OBU whose size field or body runs past the end, or when `visit`
// returns false.
template <typename Visit>
void walk_obus(std::span<const std::uint8_t> bytes, Visit&& visit) {
    const std::size_t n = bytes.size();
    std::size_t at = 0;
    while (at < n) {
        const std::uint8_t header = bytes[at];
        Obu obu{.type = (header >> 3) & 15u, .begin = at, .payload = 0, .end = n};
        const std::size_t after_header = at + 1 + ((header >> 2) & 1u);
        if (((header >> 1) & 1u) == 0) {  // no size field: runs to the end
            obu.payload = std::min(after_header, n);
            visit(obu);
            return;
        }
        std::uint64_t size = 0;
        std::size_t pos = after_header;
        bool complete = false;
        for (unsigned shift = 0; pos < n && shift < 64; shift += 7) {
            const std::uint8_t byte = bytes[pos++];
            size |= std::uint64_t{byte & 0x7Fu} << shift;
            if ((byte & 0x80) == 0) {
                complete = true;
                break;
            }
        }
        if (!complete || size > n - pos)
            return;
        obu.payload = pos;
        obu.end = pos + static_cast<std::size_t>(size);
        if (!visit(obu))
            return;
        at = obu.end;
    }
}

// Reads bits most significant first; reading past the end sets `overrun`.
class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint32_t bits(unsigned count) {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (pos_ >= bytes_.size() * 8) {
                overrun = true;
                return 0;
            }
            const unsigned bit = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
            value = (value << 1) | bit;
            ++pos_;
        }
        return value;
    }
    bool flag() { return bits(1) != 0; }

    // The variable-length code of the timing info.
    void skip_uvlc() {
        unsigned leading_zeros = 0;
        while (!overrun && !flag())
            ++leading_zeros;
        if (leading_zeros < 32)
            bits(leading_zeros);
    }

    bool overrun = false;

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// The fields of a sequence header that the av1C record repeats.
struct SequenceInfo {
    std::uint32_t profile = 0;
    std::uint32_t level = 0;
    std::uint32_t tier = 0;
    bool high_bitdepth = false;
    bool twelve_bit = false;
    bool monochrome = false;
    std::uint32_t subsampling_x = 1;
    std::uint32_t subsampling_y = 1;
    std::uint32_t chroma_sample_position = 0;
};

std::optional<SequenceInfo> parse_sequence_header(std::span<const std::uint8_t> payload) {
    BitReader r(payload);
    SequenceInfo info;
    info.profile = r.bits(3);
    r.bits(1);  // still_picture
    const bool reduced = r.flag();
    bool decoder_model_info = false;
    std::uint32_t buffer_delay_length = 0;
    if (reduced) {
        info.level = r.bits(5);
    } else {
        if (r.flag()) {    // timing_info_present_flag
            r.bits(32);    // num_units_in_display_tick
            r.bits(32);    // time_scale
            if (r.flag())  // equal_picture_interval
                r.skip_uvlc();
            decoder_model_info = r.flag();
            if (decoder_model_info) {
                buffer_delay_length = r.bits(5) + 1;
                r.bits(32);  // num_units_in_decoding_tick
                r.bits(5);   // buffer_removal_time_length_minus_1
                r.bits(5);   // frame_presentation_time_length_minus_1
            }
        }
        const bool initial_display_delay = r.flag();
        const std::uint32_t points = r.bits(5) + 1;
        for (std::uint32_t i = 0; i < points && !r.overrun; ++i) {
            r.bits(12);  // operating_point_idc
            const std::uint32_t level = r.bits(5);
            const std::uint32_t tier = level > 7 ? r.bits(1) : 0;
            if (i == 0) {
                info.level = level;
                info.tier = tier;
            }
            if (decoder_model_info && r.flag()) {
                r.bits(buffer_delay_length);  // decoder_buffer_delay
                r.bits(buffer_delay_length);  // encoder_buffer_delay
                r.bits(1);                    // low_delay_mode_flag
            }
            if (initial_display_delay && r.flag())
                r.bits(4);
        }
    }
    const unsigned width_bits = r.bits(4) + 1;
    const unsigned height_bits = r.bits(4) + 1;
    r.bits(width_bits);
    r.bits(height_bits);
    if (!reduced && r.flag()) {  // frame_id_numbers_present_flag
        r.bits(4);
        r.bits(3);
    }
    r.bits(3);  // 128x128 superblocks, filter intra, intra edge filter
    if (!reduced) {
        r.bits(4);  // interintra, masked compound, warped motion, dual filter
        const bool order_hint = r.flag();
        if (order_hint)
            r.bits(2);  // jnt_comp, ref_frame_mvs
        std::uint32_t force_screen_content_tools = 2;
        if (!r.flag())  // seq_choose_screen_content_tools
            force_screen_content_tools = r.bits(1);
        if (force_screen_content_tools > 0 && !r.flag())  // seq_choose_integer_mv
            r.bits(1);
        if (order_hint)
            r.bits(3);
    }
    r.bits(3);  // superres, cdef, restoration
    // color_config
    info.high_bitdepth = r.flag();
    if (info.profile == 2 && info.high_bitdepth)
        info.twelve_bit = r.flag();
    info.monochrome = info.profile == 1 ? false : r.flag();
    std::uint32_t primaries = 2, transfer = 2, matrix = 2;
    if (r.flag()) {  // color_description_present_flag
        primaries = r.bits(8);
        transfer = r.bits(8);
        matrix = r.bits(8);
    }
    if (info.monochrome) {
        r.bits(1);  // color_range
        info.subsampling_x = info.subsampling_y = 1;
    } else if (primaries == 1 && transfer == 13 && matrix == 0) {  // sRGB, identity
        info.subsampling_x = info.subsampling_y = 0;
    } else {
        r.bits(1);  // color_range
        if (info.profile == 0) {
            info.subsampling_x = info.subsampling_y = 1;
        } else if (info.profile == 1) {
            info.subsampling_x = info.subsampling_y = 0;
        } else if (info.twelve_bit) {
            info.subsampling_x = r.bits(1);
            info.subsampling_y = info.subsampling_x != 0 ? r.bits(1) : 0;
        } else {
            info.subsampling_x = 1;
            info.subsampling_y = 0;
        }
        if (info.subsampling_x != 0 && info.subsampling_y != 0)
            info.chroma_sample_position = r.bits(2);
    }
    if (r.overrun)
        return std::nullopt;
    return info;
}

std::string describe(EbErrorType code) {
    switch (code) {
        case EB_ErrorInsufficientResources:
            return "insufficient resources";
        case EB_ErrorBadParameter:
            return "invalid setting";
        case EB_ErrorInvalidComponent:
            return "invalid component";
        default:
            return fmt::format("error {:#x}", static_cast<std::uint32_t>(code));
    }
}

Error svt_error(std::string_view step, EbErrorType code) {
    return Error::codec(fmt::format("{}{}{}", name, step, describe(code)));
}

// SVT-AV1 has no log callback: it writes its own lines to standard error
// (some twenty information lines and two warnings about its low-delay mode
// for every encoder) at the level the environment variable SVT_LOG gives,
// read whenever a handle is made. Unless the user chose a level, only its
// errors are written; each failure also comes back to us as a status.
void quiet_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { setenv("SVT_LOG", "1", 0); });
}

// Owns one SVT-AV1 encoder handle; `initialised` once svt_av1_enc_init has
// succeeded. The library shuts down only after it has handed out the
// end-of-stream mark, and it hands that out only for a stream holding at
// least one picture; so dropping the handle ends the stream (sending a black
// picture first into an empty one) and discards whatever is still coming.
class Handle {
  public:
    Handle(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
    ~Handle() {
        if (initialised) {
            if (pictures_sent == 0 && !end_sent)
                (void)send(types::I420::new_(width_, height_), 0);
            if (pictures_sent > 0 && send_end() == EB_ErrorNone) {
                while (!ended) {
                    EbBufferHeaderType* out = nullptr;
                    if (svt_av1_enc_get_packet(component, &out, 1) != EB_ErrorNone ||
                        out == nullptr)
                        break;
                    ended = (out->flags & EB_BUFFERFLAG_EOS) != 0;
                    svt_av1_enc_release_out_buffer(&out);
                }
            }
            svt_av1_enc_deinit(component);
        }
        if (component != nullptr)
            svt_av1_enc_deinit_handle(component);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Sends one picture of the configured size; the library copies the
    // planes and never writes to them.
    EbErrorType send(const types::I420& picture, std::int64_t pts) {
        EbSvtIOFormat planes{};
        planes.luma = const_cast<std::uint8_t*>(picture.y.data());
        planes.cb = const_cast<std::uint8_t*>(picture.u.data());
        planes.cr = const_cast<std::uint8_t*>(picture.v.data());
        planes.y_stride = picture.width;
        planes.cb_stride = picture.width / 2;
        planes.cr_stride = picture.width / 2;
        EbBufferHeaderType input{};
        input.size = sizeof input;
        input.p_buffer = reinterpret_cast<std::uint8_t*>(&planes);
        input.n_filled_len = static_cast<std::uint32_t>(picture.y.size() + 2 * picture.u.size());
        input.n_alloc_len = input.n_filled_len;
        input.pts = pts;
        input.pic_type = EB_AV1_INVALID_PICTURE;  // the library decides
        const EbErrorType code = svt_av1_enc_send_picture(component, &input);
        if (code == EB_ErrorNone)
            ++pictures_sent;
        return code;
    }

    // Signals the end of the stream, once.
    EbErrorType send_end() {
        if (end_sent)
            return EB_ErrorNone;
        end_sent = true;
        EbBufferHeaderType end{};
        end.size = sizeof end;
        end.flags = EB_BUFFERFLAG_EOS;
        end.pic_type = EB_AV1_INVALID_PICTURE;
        return svt_av1_enc_send_picture(component, &end);
    }

    EbComponentType* component = nullptr;
    bool initialised = false;
    std::uint64_t pictures_sent = 0;
    bool end_sent = false;  // the end of the stream has been signalled
    bool ended = false;     // the library has handed out its end-of-stream mark

  private:
    std::uint32_t width_;
    std::uint32_t height_;
};

// Gives an output buffer back to the library when it goes out of scope.
struct OutputBuffer {
    EbBufferHeaderType* buffer = nullptr;
    ~OutputBuffer() {
        if (buffer != nullptr)
            svt_av1_enc_release_out_buffer(&buffer);
    }
};

class Av1Encoder final : public codec::VideoEncoder {
  public:
    Av1Encoder(std::unique_ptr<Handle> handle, Bytes av1c, std::uint32_t width,
               std::uint32_t height)
        : handle_(std::move(handle)), av1c_(std::move(av1c)), width_(width), height_(height) {}

    std::string_view name() const override { return av1::name; }
    Bytes extradata() const override { return av1c_; }

    error::Result<std::vector<Packet>> encode(const types::SharedI420& picture,
                                              std::int64_t pts_us) override {
        if (auto ok = codec::check_picture_size(*picture, width_, height_); !ok)
            return std::unexpected(ok.error());
        if (flushed_)
            return std::unexpected(
                Error::codec(fmt::format("{} send: the stream has ended", name())));
        pending_.push_back(pts_us);
        if (const EbErrorType code = handle_->send(*picture, pts_us); code != EB_ErrorNone)
            return std::unexpected(svt_error(" send: ", code));
        return drain(false);
    }

    error::Result<std::vector<Packet>> flush() override {
        flushed_ = true;
        // An empty stream has nothing to hand out; the handle ends it.
        if (handle_->pictures_sent == 0)
            return std::vector<Packet>{};
        if (const EbErrorType code = handle_->send_end(); code != EB_ErrorNone)
            return std::unexpected(svt_error(" send: ", code));
        return drain(true);
    }

  private:
    // Takes every packet that is ready; at the end of the stream, waits for
    // the library to hand out the rest, up to its end-of-stream mark.
    error::Result<std::vector<Packet>> drain(bool to_end) {
        std::vector<Packet> packets;
        while (!handle_->ended) {
            OutputBuffer out;
            const EbErrorType code =
                svt_av1_enc_get_packet(handle_->component, &out.buffer, to_end ? 1 : 0);
            if (code == EB_NoErrorEmptyQueue)
                break;
            if (code != EB_ErrorNone || out.buffer == nullptr)
                return std::unexpected(svt_error(": ", code));
            if (out.buffer->n_filled_len > 0) {
                const std::int64_t time = pending_.empty() ? 0 : pending_.front();
                if (!pending_.empty())
                    pending_.pop_front();
                packets.push_back(Packet{
                    .data =
                        strip_temporal_delimiters({out.buffer->p_buffer, out.buffer->n_filled_len}),
                    .pts_us = time,
                    .keyframe = out.buffer->pic_type == EB_AV1_KEY_PICTURE,
                });
            }
            if ((out.buffer->flags & EB_BUFFERFLAG_EOS) != 0)
                handle_->ended = true;
        }
        return packets;
    }

    std::unique_ptr<Handle> handle_;
    Bytes av1c_;
    std::deque<std::int64_t> pending_;  // times of pictures sent and not yet out
    bool flushed_ = false;
    std::uint32_t width_;
    std::uint32_t height_;
};

}  // namespace

int speed_preset(std::uint8_t effort) noexcept {
    return 10 - 2 * int{effort};
}

std::uint32_t target_bits_per_second(std::uint32_t kbps) noexcept {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::uint64_t{kbps} * 1000, std::numeric_limits<std::int32_t>::max()));
}

Bytes strip_temporal_delimiters(std::span<const std::uint8_t> packet) {
    Bytes out;
    out.reserve(packet.size());
    walk_obus(packet, [&](const Obu& obu) {
        if (obu.type != obu_temporal_delimiter)
            out.insert(out.end(), packet.begin() + static_cast<std::ptrdiff_t>(obu.begin),
                       packet.begin() + static_cast<std::ptrdiff_t>(obu.end));
        return true;
    });
    return out;
}

std::optional<Bytes> build_av1c(std::span<const std::uint8_t> obus) {
    std::optional<Bytes> record;
    walk_obus(obus, [&](const Obu& obu) {
        if (obu.type != obu_sequence_header)
            return true;
        const auto info = parse_sequence_header(obus.subspan(obu.payload, obu.end - obu.payload));
        if (!info)
            return false;
        Bytes out{
            0x81,  // marker, version 1
            static_cast<std::uint8_t>(info->profile << 5 | info->level),
            static_cast<std::uint8_t>(info->tier << 7 | unsigned{info->high_bitdepth} << 6 |
                                      unsigned{info->twelve_bit} << 5 |
                                      unsigned{info->monochrome} << 4 | info->subsampling_x << 3 |
                                      info->subsampling_y << 2 | info->chroma_sample_position),
            0,  // no initial presentation delay
        };
        out.insert(out.end(), obus.begin() + static_cast<std::ptrdiff_t>(obu.begin),
                   obus.begin() + static_cast<std::ptrdiff_t>(obu.end));
        record = std::move(out);
        return false;
    });
    return record;
}

error::Result<std::unique_ptr<codec::VideoEncoder>> create(const types::VideoConfig& config) {
    if (config.width < min_side || config.height < min_side)
        return std::unexpected(Error::codec(fmt::format(
            "{} init: pictures smaller than {}x{} are not supported", name, min_side, min_side)));
    quiet_library_log();
    auto handle = std::make_unique<Handle>(config.width, config.height);
    EbSvtAv1EncConfiguration cfg;
    if (const EbErrorType code = svt_av1_enc_init_handle(&handle->component, nullptr, &cfg);
        code != EB_ErrorNone)
        return std::unexpected(svt_error(" init: ", code));
    cfg.enc_mode = static_cast<std::int8_t>(std::max(speed_preset(config.effort), 0));
    cfg.source_width = config.width;
    cfg.source_height = config.height;
    cfg.frame_rate_numerator = config.fps_num;
    cfg.frame_rate_denominator = config.fps_den;
    cfg.encoder_bit_depth = 8;
    cfg.encoder_color_format = EB_YUV420;
    cfg.color_range = EB_CR_STUDIO_RANGE;
    cfg.color_description_present_flag = 1;
    cfg.color_primaries = EB_CICP_CP_BT_709;
    cfg.transfer_characteristics = EB_CICP_TC_BT_709;
    cfg.matrix_coefficients = EB_CICP_MC_BT_709;
    // Low delay: no frame reordering, a key frame (closed) at most every
    // interval frames, one frame of look-ahead. The library's low-delay rate
    // control is constant bit rate.
    cfg.pred_structure = SVT_AV1_PRED_LOW_DELAY_B;
    cfg.intra_refresh_type = SVT_AV1_KF_REFRESH;
    cfg.intra_period_length = static_cast<std::int32_t>(std::min<std::uint32_t>(
        config.resolved_keyframe_interval() - 1, std::numeric_limits<std::int32_t>::max()));
    cfg.look_ahead_distance = 1;
    cfg.rate_control_mode = SVT_AV1_RC_MODE_CBR;
    cfg.target_bit_rate = target_bits_per_second(config.kbps);
    cfg.logical_processors = static_cast<std::uint32_t>(std::min<std::size_t>(
        config.resolved_threads(), std::numeric_limits<std::uint32_t>::max()));
    if (const EbErrorType code = svt_av1_enc_set_parameter(handle->component, &cfg);
        code != EB_ErrorNone)
        return std::unexpected(svt_error(" init: ", code));
    if (const EbErrorType code = svt_av1_enc_init(handle->component); code != EB_ErrorNone)
        return std::unexpected(svt_error(" init: ", code));
    handle->initialised = true;

    EbBufferHeaderType* header = nullptr;
    if (const EbErrorType code = svt_av1_enc_stream_header(handle->component, &header);
        code != EB_ErrorNone || header == nullptr)
        return std::unexpected(svt_error(" init: ", code));
    auto av1c = build_av1c({header->p_buffer, header->n_filled_len});
    svt_av1_enc_stream_header_release(header);
    if (!av1c)
        return std::unexpected(
            Error::codec(fmt::format("{} init: no readable sequence header", name)));
    return std::make_unique<Av1Encoder>(std::move(handle), std::move(*av1c), config.width,
                                        config.height);
}

}  // namespace orvelle_encode::av1
