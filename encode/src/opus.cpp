/*
 * Wraps libopus encoder and decoder states for 48 kHz mono or stereo float audio, and turns
 * library status codes into the project's codec errors. Each type owns its library state through a
 * unique_ptr whose Release functor destroys it. The encoder is created with a bitrate taken from
 * the configured kbps, and it records the library's look-ahead as the pre-skip the container
 * needs. encode turns one frame of interleaved samples into one packet, and decode turns one
 * packet back into interleaved samples.
 */
#include "orvelle_encode/opus.hpp"

#include <opus.h>

#include <algorithm>
#include <climits>
#include <string_view>

#include "opus_detail.hpp"

namespace orvelle_encode::opus {

namespace {

constexpr opus_int32 sample_rate = 48000;
// The largest packet the encoder may produce.
constexpr std::size_t max_packet_bytes = 4000;
// Samples per channel of the longest Opus frame (120 ms).
constexpr std::size_t max_frame_samples = 5760;
// The look-ahead of libopus at 48 kHz, for when the library does not say.
constexpr std::uint16_t default_pre_skip = 312;

// Prefixes the stage name, giving for example "Opus encode: Passed buffer was too small".
error::Error codec_error(std::string_view what, int code) {
    return error::Error::codec(fmt::format("{}: {}", what, detail::describe(code)));
}

bool supported_channels(std::uint8_t channels) {
    return channels == 1 || channels == 2;
}

}  // namespace

namespace detail {

std::string describe(int code) {
    switch (code) {
        case OPUS_BAD_ARG:
            return "Passed argument violated Opus' specified requirements";
        case OPUS_BUFFER_TOO_SMALL:
            return "Passed buffer was too small";
        case OPUS_INTERNAL_ERROR:
            return "Internal error inside Opus occured";
        case OPUS_INVALID_PACKET:
            return "Opus received a packet violating requirements";
        case OPUS_UNIMPLEMENTED:
            return "Unimplemented code branch was attempted to be executed";
        case OPUS_INVALID_STATE:
            return "Opus-type instance is in an invalid state";
        case OPUS_ALLOC_FAIL:
            return "Opus was unable to allocate memory";
        default:
            return fmt::format("Opus returned an unexpected error code ({})", code);
    }
}

// Falls back when the query failed or the look-ahead lies outside 0..65535: status OK with 120
// gives 120, while -1 or 70000 give 312.
std::uint16_t pre_skip_from(int query_result, std::int32_t lookahead) noexcept {
    if (query_result != OPUS_OK || lookahead < 0 || lookahead > UINT16_MAX) {
        return default_pre_skip;
    }
    return static_cast<std::uint16_t>(lookahead);
}

}  // namespace detail

void OpusEncoder::Release::operator()(::OpusEncoder* state) const noexcept {
    opus_encoder_destroy(state);
}

error::Result<OpusEncoder> OpusEncoder::new_(const types::AudioConfig& config) {
    // Both checks come before any library call.
    if (config.sample_rate != 48000) {
        return std::unexpected(
            error::Error::invalid_settings("audio must be 48 kHz before encoding"));
    }
    if (!supported_channels(config.channels)) {
        return std::unexpected(error::Error::invalid_settings("Opus supports mono or stereo here"));
    }
    int status = OPUS_OK;
    ::OpusEncoder* raw =
        opus_encoder_create(sample_rate, config.channels, OPUS_APPLICATION_AUDIO, &status);
    // A null state whose status still reads OK is reported as an allocation failure, so the error
    // never reads as success.
    if (raw == nullptr) {
        return std::unexpected(
            codec_error("Opus init", status == OPUS_OK ? OPUS_ALLOC_FAIL : status));
    }
    // From here the state is destroyed on every early return; release hands ownership to the
    // OpusEncoder only on success.
    std::unique_ptr<::OpusEncoder, Release> state(raw);
    // kbps x 1000 may not fit the library's 32-bit rate; the library caps the
    // rate far below the largest value anyway.
    const auto bits_per_second = static_cast<opus_int32>(
        std::min<std::int64_t>(std::int64_t{config.kbps} * 1000, INT32_MAX));
    // With kbps at 3,000,000 the product 3,000,000,000 is clamped to 2,147,483,647 before the
    // call.
    status = opus_encoder_ctl(state.get(), OPUS_SET_BITRATE(bits_per_second));
    if (status < 0) {
        return std::unexpected(codec_error("Opus bitrate", status));
    }
    opus_int32 lookahead = 0;
    // A failed look-ahead query is not an error; pre_skip_from then supplies the default.
    status = opus_encoder_ctl(state.get(), OPUS_GET_LOOKAHEAD(&lookahead));
    return OpusEncoder(state.release(), config.channels, detail::pre_skip_from(status, lookahead));
}

error::Result<types::Bytes> OpusEncoder::encode(std::span<const float> samples) {
    // frame counts samples per channel: 1920 interleaved stereo floats give 960, and the division
    // leaves out a trailing odd float in stereo.
    const std::size_t frame = samples.size() / channels_;
    if (frame > INT_MAX) {
        return std::unexpected(codec_error("Opus encode", OPUS_BAD_ARG));
    }
    // The packet starts at the largest size the encoder may fill and is cut down to the byte count
    // it reports.
    types::Bytes packet(max_packet_bytes);
    const opus_int32 bytes =
        opus_encode_float(state_.get(), samples.data(), static_cast<int>(frame), packet.data(),
                          static_cast<opus_int32>(packet.size()));
    if (bytes < 0) {
        return std::unexpected(codec_error("Opus encode", bytes));
    }
    packet.resize(static_cast<std::size_t>(bytes));
    return packet;
}

void OpusDecoder::Release::operator()(::OpusDecoder* state) const noexcept {
    opus_decoder_destroy(state);
}

error::Result<OpusDecoder> OpusDecoder::new_(std::uint8_t channels) {
    if (!supported_channels(channels)) {
        return std::unexpected(error::Error::invalid_settings("Opus supports mono or stereo here"));
    }
    int status = OPUS_OK;
    ::OpusDecoder* raw = opus_decoder_create(sample_rate, channels, &status);
    if (raw == nullptr) {
        return std::unexpected(
            codec_error("Opus decoder", status == OPUS_OK ? OPUS_ALLOC_FAIL : status));
    }
    return OpusDecoder(raw, channels);
}

error::Result<std::vector<float>> OpusDecoder::decode(std::span<const std::uint8_t> packet) {
    if (packet.empty()) {
        return std::unexpected(
            error::Error::codec("Opus packet: Passed packet contained no elements"));
    }
    if (packet.size() > INT32_MAX) {
        return std::unexpected(
            error::Error::codec("Opus packet: Passed packet is longer than 2147483647 bytes"));
    }
    // Leaves room for the longest frame in every channel, since the packet's length in samples is
    // not known before decoding.
    std::vector<float> samples(max_frame_samples * channels_);
    const int decoded =
        opus_decode_float(state_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                          samples.data(), static_cast<int>(max_frame_samples), 0);
    if (decoded < 0) {
        return std::unexpected(codec_error("Opus decode", decoded));
    }
    // decoded counts samples per channel, so a 960-sample stereo packet keeps 1920 floats.
    samples.resize(static_cast<std::size_t>(decoded) * channels_);
    return samples;
}

}  // namespace orvelle_encode::opus
