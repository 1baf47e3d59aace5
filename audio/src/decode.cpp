// Audio-file decoding on libavformat, libavcodec and libswresample: demux the
// best audio stream, decode it, and convert every frame to 48 kHz interleaved
// stereo f32, appended straight into the result up to a bound on its length.
// The file is opened here and handed to the library as a descriptor it reads
// through callbacks, so the library itself opens nothing.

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

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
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
Unexpected rate_too_low(int rate) {
    return Unexpected(
        fmt::format("This audio file's sample rate ({} Hz) is below {} Hz", rate, min_rate));
}
Unexpected too_long() {
    return Unexpected(
        fmt::format("This audio file is longer than {} minutes, the most that is decoded",
                    static_cast<int>(max_seconds / 60)));
}

// What the converter returns for a frame below `min_rate`.
constexpr int low_rate_code = AVERROR(ERANGE);

// The open file the library reads: a regular file's descriptor, read with
// pread at the library's position.
class FileReader {
  public:
    explicit FileReader(int fd) noexcept : fd_(fd) {}
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader() { ::close(fd_); }

    static int read(void* opaque, std::uint8_t* buffer, int size) {
        auto* self = static_cast<FileReader*>(opaque);
        for (;;) {
            const ssize_t n = ::pread(self->fd_, buffer, static_cast<std::size_t>(size),
                                      static_cast<off_t>(self->position_));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return AVERROR(errno);
            if (n == 0)
                return AVERROR_EOF;
            self->position_ += n;
            return static_cast<int>(n);
        }
    }
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<FileReader*>(opaque);
        struct stat st {};
        switch (whence & ~AVSEEK_FORCE) {
            case AVSEEK_SIZE:
                return ::fstat(self->fd_, &st) == 0 ? st.st_size : AVERROR(errno);
            case SEEK_SET:
                break;
            case SEEK_CUR:
                offset += self->position_;
                break;
            case SEEK_END:
                if (::fstat(self->fd_, &st) != 0)
                    return AVERROR(errno);
                offset += st.st_size;
                break;
            default:
                return AVERROR(EINVAL);
        }
        if (offset < 0)
            return AVERROR(EINVAL);
        self->position_ = offset;
        return offset;
    }

  private:
    int fd_;
    std::int64_t position_ = 0;
};

// The library may open further files for some formats (references in a
// movie file): none is opened.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

struct FreeIo {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

// Converts decoded frames to the output form. The converter is set up from
// the first frame and again whenever the stream's rate, sample format or
// channel layout changes (chained Ogg streams, for one).
class Converter {
  public:
    Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() { av_channel_layout_uninit(&layout_); }

    // Appends the frame's samples to `out`, which grows to at most `most`
    // frames (the resampler keeps the rest); a negative library code on
    // failure, `low_rate_code` for a rate below `min_rate`.
    int convert(const AVFrame& frame, std::vector<float>& out, std::size_t most) {
        if (!swr_ || frame.format != format_ || frame.sample_rate != rate_ ||
            av_channel_layout_compare(&frame.ch_layout, &layout_) != 0) {
            if (frame.sample_rate < min_rate) {
                low_rate_ = frame.sample_rate;
                return low_rate_code;
            }
            if (swr_) {
                if (const int rc = flush(out, most); rc < 0) {
                    return rc;
                }
            }
            if (const int rc = configure(frame); rc < 0) {
                return rc;
            }
        }
        return append(frame.extended_data, frame.nb_samples, out, most);
    }

    // Appends what the resampler still holds, `out` growing to at most
    // `most` frames.
    int flush(std::vector<float>& out, std::size_t most) {
        if (!swr_) {
            return 0;
        }
        for (;;) {
            const int rc = append(nullptr, 0, out, most);
            if (rc <= 0) {
                return rc;
            }
        }
    }

    // The rate of a frame refused for being below `min_rate`.
    int low_rate() const { return low_rate_; }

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

    int append(const std::uint8_t* const* in, int in_frames, std::vector<float>& out,
               std::size_t most) {
        const std::size_t have = out.size() / 2;
        const std::size_t left = most > have ? most - have : 0;
        const int room = static_cast<int>(
            std::min<std::size_t>(std::max(swr_get_out_samples(swr_.get(), in_frames), 0), left));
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
    int low_rate_ = 0;
};

// Receives every frame the decoder has ready and converts it, `out` growing
// to at most `most` frames.
int drain(AVCodecContext& decoder, AVFrame& frame, Converter& converter, std::vector<float>& out,
          std::size_t most) {
    for (;;) {
        int rc = avcodec_receive_frame(&decoder, &frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return 0;
        }
        if (rc < 0) {
            return rc;
        }
        rc = converter.convert(frame, out, most);
        av_frame_unref(&frame);
        if (rc < 0) {
            return rc;
        }
    }
}

// The file's length in seconds as its header gives it; 0 when unknown.
double header_seconds(const AVFormatContext& input, const AVStream& stream) {
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
        return static_cast<double>(stream.duration) * av_q2d(stream.time_base);
    }
    if (input.duration != AV_NOPTS_VALUE && input.duration > 0) {
        return static_cast<double>(input.duration) / AV_TIME_BASE;
    }
    return 0;
}

// Room for the output as the file's header gives its length (at most
// `most` frames), so the result is not copied as it grows. The header may be
// wrong; a reservation the system refuses is skipped.
void reserve_for(double seconds, std::size_t most, std::vector<float>& out) {
    if (!(seconds > 0)) {
        return;
    }
    // A second more for the resampler's tail and rounding.
    const double frames = std::min((seconds + 1) * out_rate, static_cast<double>(most));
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

// Decodes into at most `most` frames; with `whole`, a file with more than
// `most` frames is refused instead of cut.
std::expected<std::vector<float>, std::string> decode_input(AVFormatContext& input,
                                                            std::size_t most, bool whole) {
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
    if (stream.codecpar->sample_rate > 0 && stream.codecpar->sample_rate < min_rate) {
        return rate_too_low(stream.codecpar->sample_rate);
    }
    const double seconds = header_seconds(input, stream);
    // A file whose header already says it is too long is refused before any
    // decoding; one whose header understates it, once the output passes.
    if (whole && seconds > max_seconds + 1) {
        return too_long();
    }
    // One frame past the bound shows a file that goes on.
    const std::size_t keep = whole ? most + 1 : most;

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
    reserve_for(seconds, keep, out);
    Converter converter;
    const auto failed = [&](int rc) {
        return rc == low_rate_code && converter.low_rate() > 0 ? rate_too_low(converter.low_rate())
                                                               : decoding_failed(rc);
    };
    while (out.size() / 2 < keep) {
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
        if (rc = drain(*decoder, *frame, converter, out, keep); rc < 0) {
            return failed(rc);
        }
    }
    // The decoder's and the resampler's delayed samples.
    if (const int rc = avcodec_send_packet(decoder.get(), nullptr); rc < 0) {
        return decoding_failed(rc);
    }
    if (const int rc = drain(*decoder, *frame, converter, out, keep); rc < 0) {
        return failed(rc);
    }
    if (const int rc = converter.flush(out, keep); rc < 0) {
        return failed(rc);
    }
    if (whole && out.size() / 2 > most) {
        return too_long();
    }
    return out;
}

}  // namespace

std::expected<std::vector<float>, std::string> decode_file(const std::filesystem::path& path,
                                                           double until_seconds) {
    const std::string& name = path.native();
    if (name.empty() || name.find('\0') != std::string::npos ||
        !orvelle_support::utf8::is_valid(name)) {
        return Unexpected("bad path");
    }
    // A cut at `until_seconds` when that is within the bound; otherwise the
    // whole file, which must fit in the bound.
    const bool whole = !(until_seconds <= max_seconds);
    const double seconds = whole ? max_seconds : std::max(until_seconds, 0.0);
    const auto most = orvelle_support::saturate_cast<std::size_t>(std::ceil(seconds * out_rate));

    // Opened without waiting, so that a named pipe is refused at once rather
    // than blocking until a writer comes; only a regular file goes on.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return cannot_read(AVERROR(errno));
    }
    auto reader = std::make_unique<FileReader>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return cannot_read(AVERROR(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return Unexpected("not a regular file");
    }

    orvelle_support::install_libav_log();
    constexpr int buffer_size = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_size));
    if (!buffer) {
        return cannot_read(AVERROR(ENOMEM));
    }
    std::unique_ptr<AVIOContext, FreeIo> io(avio_alloc_context(
        buffer, buffer_size, 0, reader.get(), FileReader::read, nullptr, FileReader::seek));
    if (!io) {
        av_free(buffer);
        return cannot_read(AVERROR(ENOMEM));
    }
    AVFormatContext* opened = avformat_alloc_context();
    if (!opened) {
        return cannot_read(AVERROR(ENOMEM));
    }
    opened->pb = io.get();
    opened->flags |= AVFMT_FLAG_CUSTOM_IO;
    opened->io_open = refuse_open;
    // Only the audio demuxers; no protocol is needed, as the library opens
    // nothing itself.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", audio_formats, 0);
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    const int rc = avformat_open_input(&opened, nullptr, nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
        return cannot_read(rc);  // the library has freed the context
    }
    Input input(opened);
    try {
        return decode_input(*input, most, whole);
    } catch (const std::bad_alloc&) {
        return decoding_failed(AVERROR(ENOMEM));
    } catch (const std::length_error&) {
        return decoding_failed(AVERROR(ENOMEM));
    }
}

}  // namespace orvelle_audio::decode
