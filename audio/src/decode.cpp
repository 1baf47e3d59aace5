// Audio-file decoding on libavformat, libavcodec and libswresample: demux the
// best audio stream, decode it, and convert every frame to 48 kHz interleaved
// stereo f32, appended straight into the result.

#include "orvelle_audio/decode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

#include "orvelle_support/libav_log.hpp"
#include "orvelle_support/saturate.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle_audio::decode {

namespace {

// The demuxers a music or microphone file may be read with (names as the
// library gives them; "mov" covers MP4 and M4A). Playlists, concatenation
// lists and every network or device format are left out.
constexpr const char* audio_formats = "wav,mp3,flac,ogg,mov,mp4,m4a,aac,aiff,caf";

constexpr int out_rate = 48000;

// Frees a library object through its "free(&pointer)" function.
template <auto free_fn>
struct FreeWith {
    template <typename T>
    void operator()(T* object) const {
        free_fn(&object);
    }
};

using Input = std::unique_ptr<AVFormatContext, FreeWith<avformat_close_input>>;
using Unexpected = std::unexpected<std::string>;

Unexpected cannot_read(int code) {
    return Unexpected(fmt::format("This audio format cannot be read ({})", code));
}
Unexpected cannot_set_up(int code) {
    return Unexpected(fmt::format("Could not set up the audio decoder ({})", code));
}
Unexpected decoding_failed(int code) {
    return Unexpected(fmt::format("Audio decoding failed ({})", code));
}

// Converts decoded frames to the output form. The converter is set up from
// the first frame and again whenever the stream's rate, sample format or
// channel layout changes (chained Ogg streams, for one).
class Converter {
  public:
    Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() { av_channel_layout_uninit(&layout_); }

    // Appends the frame's samples to `out`; a negative library code on failure.
    int convert(const AVFrame& frame, std::vector<float>& out) {
        if (!swr_ || frame.format != format_ || frame.sample_rate != rate_ ||
            av_channel_layout_compare(&frame.ch_layout, &layout_) != 0) {
            if (swr_) {
                if (const int rc = flush(out); rc < 0) {
                    return rc;
                }
            }
            if (const int rc = configure(frame); rc < 0) {
                return rc;
            }
        }
        return append(frame.extended_data, frame.nb_samples, out);
    }

    // Appends what the resampler still holds.
    int flush(std::vector<float>& out) {
        if (!swr_) {
            return 0;
        }
        for (;;) {
            const int rc = append(nullptr, 0, out);
            if (rc <= 0) {
                return rc;
            }
        }
    }

  private:
    int configure(const AVFrame& frame) {
        swr_.reset();
        av_channel_layout_uninit(&layout_);
        if (const int rc = av_channel_layout_copy(&layout_, &frame.ch_layout); rc < 0) {
            return rc;
        }
        format_ = frame.format;
        rate_ = frame.sample_rate;
        // A layout without channel positions is taken as the usual one for
        // its channel count.
        AVChannelLayout in{};
        if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_default(&in, frame.ch_layout.nb_channels);
        } else if (const int rc = av_channel_layout_copy(&in, &frame.ch_layout); rc < 0) {
            return rc;
        }
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        SwrContext* made = nullptr;
        int rc = swr_alloc_set_opts2(&made, &stereo, AV_SAMPLE_FMT_FLT, out_rate, &in,
                                     static_cast<AVSampleFormat>(frame.format), frame.sample_rate,
                                     0, nullptr);
        swr_.reset(made);
        const int in_channels = in.nb_channels;
        av_channel_layout_uninit(&in);
        if (rc < 0) {
            return rc;
        }
        if (in_channels == 1) {
            // Mono goes to both sides at full level; the library's own
            // matrix would lower it by 3 dB.
            const double both[2] = {1.0, 1.0};
            if (rc = swr_set_matrix(swr_.get(), both, 1); rc < 0) {
                return rc;
            }
        }
        return swr_init(swr_.get());
    }

    int append(const std::uint8_t* const* in, int in_frames, std::vector<float>& out) {
        const int room = swr_get_out_samples(swr_.get(), in_frames);
        if (room <= 0) {
            return room;
        }
        const std::size_t used = out.size();
        out.resize(used + 2 * static_cast<std::size_t>(room));
        auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + used);
        const int made =
            swr_convert(swr_.get(), &dst, room, const_cast<const std::uint8_t**>(in), in_frames);
        out.resize(used + 2 * static_cast<std::size_t>(std::max(made, 0)));
        return made;
    }

    std::unique_ptr<SwrContext, FreeWith<swr_free>> swr_;
    AVChannelLayout layout_{};
    int format_ = -1;
    int rate_ = 0;
};

// Receives every frame the decoder has ready and converts it.
int drain(AVCodecContext& decoder, AVFrame& frame, Converter& converter, std::vector<float>& out) {
    for (;;) {
        int rc = avcodec_receive_frame(&decoder, &frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return 0;
        }
        if (rc < 0) {
            return rc;
        }
        rc = converter.convert(frame, out);
        av_frame_unref(&frame);
        if (rc < 0) {
            return rc;
        }
    }
}

// Room for the whole output as the file's header gives its length, so the
// result is not copied as it grows. The header may be wrong: the room is
// capped at an hour, and a reservation the system refuses is skipped.
void reserve_for(const AVFormatContext& input, const AVStream& stream, std::vector<float>& out) {
    double seconds = 0;
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
        seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
    } else if (input.duration != AV_NOPTS_VALUE && input.duration > 0) {
        seconds = static_cast<double>(input.duration) / AV_TIME_BASE;
    }
    if (!(seconds > 0)) {
        return;
    }
    constexpr double most_seconds = 3600;
    // A second more for the resampler's tail and rounding.
    const double frames = (std::min(seconds, most_seconds) + 1) * out_rate;
    try {
        out.reserve(2 * orvelle_support::saturate_cast<std::size_t>(frames));
    } catch (const std::bad_alloc&) {
        return;
    }
    // The result is written once from start to end: large pages spare most
    // of the page faults of first touching a few hundred megabytes.
    const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
    const auto end = begin + out.capacity() * sizeof(float);
    const std::uintptr_t page = 4096;
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    if (end > first) {
        madvise(reinterpret_cast<void*>(first), (end - first) & ~(page - 1), MADV_HUGEPAGE);
    }
}

std::expected<std::vector<float>, std::string> decode_input(AVFormatContext& input) {
    if (const int rc = avformat_find_stream_info(&input, nullptr); rc < 0) {
        return cannot_read(rc);
    }
    const int index = av_find_best_stream(&input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        return cannot_read(index);
    }
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        input.streams[i]->discard =
            static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    const AVStream& stream = *input.streams[index];

    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!codec) {
        return cannot_set_up(AVERROR_DECODER_NOT_FOUND);
    }
    std::unique_ptr<AVCodecContext, FreeWith<avcodec_free_context>> decoder(
        avcodec_alloc_context3(codec));
    if (!decoder) {
        return cannot_set_up(AVERROR(ENOMEM));
    }
    if (const int rc = avcodec_parameters_to_context(decoder.get(), stream.codecpar); rc < 0) {
        return cannot_set_up(rc);
    }
    decoder->pkt_timebase = stream.time_base;
    if (const int rc = avcodec_open2(decoder.get(), codec, nullptr); rc < 0) {
        return cannot_set_up(rc);
    }
    std::unique_ptr<AVPacket, FreeWith<av_packet_free>> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FreeWith<av_frame_free>> frame(av_frame_alloc());
    if (!packet || !frame) {
        return cannot_set_up(AVERROR(ENOMEM));
    }

    std::vector<float> out;
    reserve_for(input, stream, out);
    Converter converter;
    for (;;) {
        int rc = av_read_frame(&input, packet.get());
        if (rc == AVERROR_EOF) {
            break;
        }
        if (rc < 0) {
            return decoding_failed(rc);
        }
        if (packet->stream_index != index) {
            av_packet_unref(packet.get());
            continue;
        }
        rc = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        if (rc < 0) {
            return decoding_failed(rc);
        }
        if (rc = drain(*decoder, *frame, converter, out); rc < 0) {
            return decoding_failed(rc);
        }
    }
    // The decoder's and the resampler's delayed samples.
    if (const int rc = avcodec_send_packet(decoder.get(), nullptr); rc < 0) {
        return decoding_failed(rc);
    }
    if (const int rc = drain(*decoder, *frame, converter, out); rc < 0) {
        return decoding_failed(rc);
    }
    if (const int rc = converter.flush(out); rc < 0) {
        return decoding_failed(rc);
    }
    return out;
}

}  // namespace

std::expected<std::vector<float>, std::string> decode_file(const std::filesystem::path& path) {
    const std::string& name = path.native();
    if (name.empty() || name.find('\0') != std::string::npos ||
        !orvelle_support::utf8::is_valid(name)) {
        return Unexpected("bad path");
    }
    orvelle_support::install_libav_log();
    // Only the file protocol and the audio demuxers: the "file:" prefix
    // keeps a name like "http:x" or "concat:a|b" a local file name.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", audio_formats, 0);
    AVFormatContext* opened = nullptr;
    const std::string url = "file:" + name;
    const int rc = avformat_open_input(&opened, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
        return cannot_read(rc);
    }
    Input input(opened);
    try {
        return decode_input(*input);
    } catch (const std::bad_alloc&) {
        return decoding_failed(AVERROR(ENOMEM));
    } catch (const std::length_error&) {
        return decoding_failed(AVERROR(ENOMEM));
    }
}

}  // namespace orvelle_audio::decode
