// Compression: the plan (size, rate, bit rate), the scaler, and the one pass
// that decodes every video sample, takes the pictures in presentation order
// and sends the kept ones, scaled, and the audio up to each one's time to
// the pipeline. Pictures go from the decoder to the scaler (or, at the same
// size, to the encoder) by reference.

#include "orvelle_engine/compress.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "orvelle_encode/mp4read.hpp"
#include "orvelle_encode/opus.hpp"
#include "orvelle_encode/picture_pool.hpp"
#include "orvelle_encode/pipeline.hpp"
#include "orvelle_encode/sink.hpp"
#include "orvelle_encode/vt_decode.hpp"
#include "orvelle_engine/export.hpp"
#include "orvelle_engine/output.hpp"
#include "orvelle_engine/source.hpp"
#include "orvelle_support/saturate.hpp"

namespace orvelle_engine::compress {

using orvelle_encode::error::Error;
using orvelle_encode::mp4read::Mp4File;
using orvelle_encode::mp4read::Track;
using orvelle_encode::mp4read::TrackKind;
using orvelle_encode::types::I420;
using orvelle_support::saturate_cast;

namespace {

// [SECTION] Scaling

struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// Resamples pictures of one size to another with libswscale's area filter:
// each output sample is the mean over the source area it covers (the
// filter `ffmpeg -vf scale=W:H:flags=area` uses), on SIMD rows. The context
// is made for the first picture and kept while the sizes stay.
class Scaler {
  public:
    // Writes `in` resampled to `width` x `height` into `out`; false when
    // libswscale takes no such sizes.
    bool scale(const I420& in, std::uint32_t width, std::uint32_t height, I420& out) {
        const Key key{in.width, in.height, width, height};
        if (!context_ || !(key == key_)) {
            context_.reset(sws_getContext(static_cast<int>(in.width), static_cast<int>(in.height),
                                          AV_PIX_FMT_YUV420P, static_cast<int>(width),
                                          static_cast<int>(height), AV_PIX_FMT_YUV420P, SWS_AREA,
                                          nullptr, nullptr, nullptr));
            key_ = key;
        }
        if (!context_) {
            return false;
        }
        out.reshape(width, height);
        const std::uint8_t* const src[4] = {in.y.data(), in.u.data(), in.v.data(), nullptr};
        const int src_stride[4] = {static_cast<int>(in.width), static_cast<int>(in.width / 2),
                                   static_cast<int>(in.width / 2), 0};
        std::uint8_t* const dst[4] = {out.y.data(), out.u.data(), out.v.data(), nullptr};
        const int dst_stride[4] = {static_cast<int>(width), static_cast<int>(width / 2),
                                   static_cast<int>(width / 2), 0};
        sws_scale(context_.get(), src, src_stride, 0, static_cast<int>(in.height), dst, dst_stride);
        return true;
    }

  private:
    struct Key {
        std::uint32_t sw = 0, sh = 0, dw = 0, dh = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    std::unique_ptr<SwsContext, SwsFree> context_;
    Key key_;
};

// [SECTION] The audio that goes along

// The first Opus track's packets, decoded to stereo without the pre-skip and
// sent to the pipeline's track 0 up to a time. The track keeps its start
// relative to the first picture: a track that starts later (an edit list
// that delays it) is preceded by silence, one that starts earlier loses what
// comes before the picture.
class AudioCarrier {
  public:
    // `lead_us`: the track's first packet's time less the first picture's.
    static Result<AudioCarrier> start(const Mp4File& file, std::size_t track,
                                      std::int64_t lead_us) {
        const Track& t = file.tracks()[track];
        const std::uint8_t channels = t.channels >= 2 ? 2 : 1;
        auto decoder = orvelle_encode::opus::OpusDecoder::new_(channels);
        if (!decoder) {
            return std::unexpected(Failure::of(decoder.error()));
        }
        const std::int64_t lead = saturate_cast<std::int64_t>(
            std::round(static_cast<double>(lead_us) * 48'000.0 / 1'000'000.0));
        return AudioCarrier(file, t, std::move(*decoder), source::opus_pre_skip(t), lead);
    }

    // Sends every packet that starts before `until_us` on the output time
    // line (all of them when none is given).
    Result<void> send_until(orvelle_encode::pipeline::ThreadedExporter& out,
                            std::optional<std::int64_t> until_us) {
        const auto before_end = [&](std::int64_t frame) {
            return !until_us || frame * 1'000'000 / 48'000 < *until_us;
        };
        // The silence of a late start, a block at a time.
        constexpr std::int64_t silence_block = 4800;
        while (silence_sent_ < lead_ && before_end(silence_sent_)) {
            const std::int64_t frames = std::min(silence_block, lead_ - silence_sent_);
            std::vector<float> silence(static_cast<std::size_t>(frames) * 2, 0.0f);
            if (auto sent = out.send(orvelle_encode::pipeline::Msg::Audio{0, std::move(silence)});
                !sent) {
                return std::unexpected(Failure::of(sent.error()));
            }
            silence_sent_ += frames;
        }
        if (silence_sent_ < lead_) {
            return {};
        }
        const std::size_t count = track_->samples.size();
        while (next_ < count) {
            const std::int64_t start_frame =
                lead_ + static_cast<std::int64_t>(next_) * 960 - static_cast<std::int64_t>(skip_);
            if (!before_end(start_frame)) {
                break;
            }
            const auto bytes = file_->read_sample(track_->samples[next_]);
            if (!bytes) {
                return std::unexpected(Failure::of(bytes.error()));
            }
            auto decoded = decoder_.decode(*bytes);
            if (!decoded) {
                return std::unexpected(Failure::of(decoded.error()));
            }
            ++next_;
            std::vector<float> stereo;
            if (decoder_.channels() == 1) {
                stereo.resize(decoded->size() * 2);
                for (std::size_t i = 0; i < decoded->size(); ++i) {
                    stereo[2 * i] = stereo[2 * i + 1] = (*decoded)[i];
                }
            } else {
                stereo = std::move(*decoded);
            }
            const std::size_t frames = stereo.size() / 2;
            const std::size_t dropped =
                static_cast<std::size_t>(std::min<std::uint64_t>(to_skip_, frames));
            to_skip_ -= dropped;
            stereo.erase(stereo.begin(), stereo.begin() + static_cast<std::ptrdiff_t>(dropped * 2));
            if (stereo.empty()) {
                continue;
            }
            if (auto sent = out.send(orvelle_encode::pipeline::Msg::Audio{0, std::move(stereo)});
                !sent) {
                return std::unexpected(Failure::of(sent.error()));
            }
        }
        return {};
    }

  private:
    AudioCarrier(const Mp4File& file, const Track& track, orvelle_encode::opus::OpusDecoder decoder,
                 std::uint32_t skip, std::int64_t lead)
        : file_(&file),
          track_(&track),
          decoder_(std::move(decoder)),
          skip_(skip),
          // An early start is more to skip; the frames before the first
          // picture have no place in the output.
          to_skip_(std::uint64_t{skip} +
                   (lead < 0 ? static_cast<std::uint64_t>(-(lead + 1)) + 1 : 0)),
          lead_(lead) {}

    const Mp4File* file_;
    const Track* track_;
    orvelle_encode::opus::OpusDecoder decoder_;
    std::uint32_t skip_;
    std::uint64_t to_skip_;
    std::int64_t lead_;              // 48 kHz frames of silence before the first packet
    std::int64_t silence_sent_ = 0;  // of them
    std::size_t next_ = 0;
};

std::optional<std::size_t> first_track(const Mp4File& file, TrackKind kind, const char* codec) {
    const auto& tracks = file.tracks();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (tracks[i].kind == kind && (!codec || tracks[i].codec == codec)) {
            return i;
        }
    }
    return std::nullopt;
}

// The frame rate of a track from its first and last presentation times.
double source_rate(const Track& video) {
    const std::size_t n = video.samples.size();
    if (n < 2) {
        return 30.0;
    }
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (const auto& sample : video.samples) {
        first = std::min(first, sample.pts_us);
        last = std::max(last, sample.pts_us);
    }
    const double span = std::max(static_cast<double>(last) - static_cast<double>(first), 1.0);
    return static_cast<double>(n - 1) * 1'000'000.0 / span;
}

// [SECTION] The pass and what it starts from

// The first video track, when it holds H.264.
Result<std::size_t> h264_track(const Mp4File& file) {
    const auto video_index = first_track(file, TrackKind::Video, nullptr);
    if (!video_index) {
        return std::unexpected("the file has no video");
    }
    const Track& video = file.tracks()[*video_index];
    if (video.codec != "avc1") {
        return std::unexpected(
            fmt::format("this build compresses H.264 videos ('{}' is not supported yet)",
                        source::codec_text(video.codec)));
    }
    return *video_index;
}

Result<orvelle_encode::vt_decode::VtH264Decoder> h264_decoder(const Track& video) {
    auto config = orvelle_encode::mp4read::parse_avcc(video.config);
    if (!config) {
        return std::unexpected(Failure::of(config.error()));
    }
    auto decoder = orvelle_encode::vt_decode::VtH264Decoder::new_(
        config->parameter_sets, config->nal_length_size, {.threads = 0});
    if (!decoder) {
        return std::unexpected(Failure::of(decoder.error()));
    }
    return std::move(*decoder);
}

// The planned video, and the stereo Opus track when the audio is kept.
orvelle_encode::pipeline::ExportConfig export_config(const CompressOptions& options,
                                                     const Plan& planned, bool with_audio) {
    orvelle_encode::pipeline::ExportConfig config;
    if (with_audio) {
        config.audio.push_back({48'000, options.audio_kbps, 2});
    }
    config.video = {.threads = 0,
                    .width = planned.width,
                    .height = planned.height,
                    .fps_num = planned.encoder_fps,
                    .fps_den = 1,
                    .kbps = planned.video_kbps,
                    .keyframe_interval = 0,
                    .codec = orvelle_encode::types::VideoCodec::H264,
                    .effort = 1,
                    .hardware = 0};
    return config;
}

// The audio track's own start against the first picture's (`origin_us`);
// silence before it never runs past the pictures (`last_us`).
std::int64_t audio_lead_us(const Track& audio, const Track& video, std::int64_t origin_us,
                           std::int64_t last_us) {
    const auto& packets = audio.samples;
    std::int64_t lead_us = 0;
    if (!packets.empty() && !video.samples.empty() &&
        __builtin_sub_overflow(packets.front().pts_us, origin_us, &lead_us)) {
        lead_us = packets.front().pts_us < 0 ? std::numeric_limits<std::int64_t>::min()
                                             : std::numeric_limits<std::int64_t>::max();
    }
    if (!video.samples.empty()) {
        lead_us = std::min(lead_us, std::max<std::int64_t>(last_us - origin_us, 0));
    }
    return lead_us;
}

// The one pass: every video sample decoded, the pictures taken in
// presentation order and the kept ones sent, scaled, with the audio up to
// each one's time, then the rest of the audio.
class PicturePass {
  public:
    PicturePass(const Mp4File& file, const Track& video,
                orvelle_encode::vt_decode::VtH264Decoder& decoder, const Plan& planned,
                std::int64_t origin_us, orvelle_encode::pipeline::ThreadedExporter& exporter,
                std::optional<AudioCarrier>& audio)
        : file_(file),
          video_(video),
          decoder_(decoder),
          planned_(planned),
          origin_us_(origin_us),
          exporter_(exporter),
          audio_(audio) {}

    // On a failure the exporter is finished (its own error goes first); a
    // failed read and a cancel leave it running.
    Result<void> run(const CompressOptions& options, const Progress& progress) {
        const std::size_t count = video_.samples.size();
        orvelle_encode::types::Bytes bytes;
        for (std::size_t k = 0; k < count; ++k) {
            const auto sample = video_.samples[k];
            // The buffer only grows: every byte of a sample is read over.
            if (bytes.size() < sample.size) {
                bytes.resize(sample.size);
            }
            const std::span<std::uint8_t> read_into(bytes.data(), sample.size);
            if (auto read = file_.source().read_at(sample.offset, read_into); !read) {
                return std::unexpected(Failure::of(read.error()));
            }
            if (auto sent = decoder_.send(read_into, sample.pts_us); !sent) {
                return fail(options, sent.error());
            }
            if (auto done = take_pictures(); !done) {
                return fail(options, done.error());
            }
            if (k % 8 == 0 && progress &&
                !progress(static_cast<float>(static_cast<double>(k) / static_cast<double>(count) *
                                             0.9))) {
                return std::unexpected(Failure::cancelled());
            }
        }
        if (auto drained = decoder_.drain(); !drained) {
            return fail(options, drained.error());
        }
        if (auto done = take_pictures(); !done) {
            return fail(options, done.error());
        }
        if (audio_) {
            if (auto sent = audio_->send_until(exporter_, std::nullopt); !sent) {
                failure_ = sent.error();
                return fail(options, Error::pipeline(failure_->text));
            }
        }
        return {};
    }

  private:
    // Sends the picture when it is kept, and the audio up to its time first.
    orvelle_encode::error::Result<void> keep(const orvelle_encode::types::SharedI420& picture,
                                             std::int64_t pts_us) {
        // Times come from the file: a difference that overflows drops the
        // picture instead of wrapping.
        std::int64_t since_kept = 0;
        std::int64_t time_us = 0;
        if (__builtin_sub_overflow(pts_us, last_kept_us_, &since_kept) ||
            __builtin_sub_overflow(pts_us, origin_us_, &time_us)) {
            return {};
        }
        if (planned_.min_gap_us && since_kept < *planned_.min_gap_us) {
            return {};
        }
        // The writer takes only times that go forward.
        if (last_sent_us_ && time_us <= *last_sent_us_) {
            return {};
        }
        if (audio_) {
            if (auto sent = audio_->send_until(exporter_, time_us); !sent) {
                failure_ = sent.error();
                return std::unexpected(Error::pipeline(failure_->text));
            }
        }
        orvelle_encode::types::SharedI420 scaled = picture;
        if (picture->width != planned_.width || picture->height != planned_.height) {
            auto out = scaled_pictures_.take();
            if (!scaler_.scale(*picture, planned_.width, planned_.height, *out)) {
                failure_ = fmt::format("cannot scale {} x {} pictures to {} x {}", picture->width,
                                       picture->height, planned_.width, planned_.height);
                return std::unexpected(Error::pipeline(failure_->text));
            }
            scaled = scaled_pictures_.share(std::move(out));
        }
        if (auto sent =
                exporter_.send(orvelle_encode::pipeline::Msg::Video{std::move(scaled), time_us});
            !sent) {
            return sent;
        }
        last_kept_us_ = pts_us;
        last_sent_us_ = time_us;
        return {};
    }

    // Every picture the decoder has ready, in presentation order.
    orvelle_encode::error::Result<void> take_pictures() {
        for (;;) {
            auto got = decoder_.receive();
            if (!got) {
                return std::unexpected(got.error());
            }
            if (!*got) {
                return {};
            }
            if (auto kept = keep((*got)->picture, (*got)->pts_us); !kept) {
                return kept;
            }
        }
    }

    // A refused send only says that the encoder thread stopped: its own
    // error (a full disk above all) is what the user needs.
    Result<void> fail(const CompressOptions& options, const Error& error) {
        if (auto ended = std::move(exporter_).finish(); !ended) {
            return std::unexpected(output::write_failure(options.output, ended.error()));
        }
        return std::unexpected(failure_ ? *failure_ : Failure::of(error));
    }

    const Mp4File& file_;
    const Track& video_;
    orvelle_encode::vt_decode::VtH264Decoder& decoder_;
    const Plan& planned_;
    const std::int64_t origin_us_;
    orvelle_encode::pipeline::ThreadedExporter& exporter_;
    std::optional<AudioCarrier>& audio_;
    std::int64_t last_kept_us_ = std::int64_t{-1} << 62;
    std::optional<std::int64_t> last_sent_us_;
    std::optional<Failure> failure_;  // a failure inside the picture callback
    Scaler scaler_;
    // Scaled pictures: those in the pipeline's queue, the encoder's and the
    // one being written.
    orvelle_encode::types::PicturePool scaled_pictures_{orvelle_encode::pipeline::queue_capacity +
                                                        2};
};

}  // namespace

I420 scale(const I420& picture, std::uint32_t width, std::uint32_t height) {
    if (picture.width == width && picture.height == height) {
        return picture;
    }
    I420 out;
    Scaler scaler;
    if (!scaler.scale(picture, width, height, out)) {
        return I420::new_(width, height);
    }
    return out;
}

double planned_kbps(std::uint32_t encoder_fps, std::uint32_t width, std::uint32_t height,
                    double quality) {
    return std::pow(quality / 60.0, 1.6) *
           static_cast<double>(export_::export_kbps(encoder_fps, width, height));
}

std::uint32_t video_kbps(std::uint32_t encoder_fps, std::uint32_t width, std::uint32_t height,
                         float quality) {
    // NaN or a negative quality gives NaN here, which the cast turns into 0.
    const double kbps = planned_kbps(encoder_fps, width, height, static_cast<double>(quality));
    return std::max(saturate_cast<std::uint32_t>(kbps), std::uint32_t{150});
}

Plan plan(std::uint32_t width, std::uint32_t height, double source_fps,
          const CompressOptions& options) {
    Plan out;
    // A NaN cap is no cap: fmin takes the other value.
    const double cap =
        options.fps ? static_cast<double>(*options.fps) : std::numeric_limits<double>::quiet_NaN();
    out.fps = std::max(std::fmin(source_fps, cap), 1.0);
    out.encoder_fps = std::max(saturate_cast<std::uint32_t>(std::round(out.fps)), std::uint32_t{1});
    double factor = 1.0;
    if (options.height && *options.height < height) {
        factor = static_cast<double>(*options.height) / static_cast<double>(height);
    }
    const auto side = [factor](std::uint32_t source) {
        return std::max(saturate_cast<std::uint32_t>(factor * source) & ~1u, std::uint32_t{16});
    };
    out.width = side(width);
    out.height = side(height);
    out.video_kbps = video_kbps(out.encoder_fps, out.width, out.height, options.quality);
    // Dropping pictures only where a cap asks for fewer: a variable-rate
    // source would otherwise lose pictures that come a little early.
    if (cap < source_fps) {
        out.min_gap_us = saturate_cast<std::int64_t>(std::trunc(1'000'000.0 / out.fps)) - 2000;
    }
    return out;
}

Result<std::uint64_t> compress_video(const CompressOptions& options, const Progress& progress) {
    if (auto checked = output::check_chosen(options.output); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto opened = Mp4File::open(options.input);
    if (!opened) {
        return std::unexpected(source::open_failure(options.input, opened.error()));
    }
    const Mp4File& file = *opened;
    auto video_index = h264_track(file);
    if (!video_index) {
        return std::unexpected(std::move(video_index.error()));
    }
    const Track& video = file.tracks()[*video_index];
    auto decoder = h264_decoder(video);
    if (!decoder) {
        return std::unexpected(std::move(decoder.error()));
    }

    const Plan planned = plan(video.width, video.height, source_rate(video), options);
    std::optional<std::size_t> audio_index;
    if (options.keep_audio) {
        audio_index = first_track(file, TrackKind::Audio, "Opus");
    }

    auto pending = output::PendingFile::create(options.output);
    if (!pending) {
        return std::unexpected(pending.error());
    }
    auto exporter = orvelle_encode::pipeline::ThreadedExporter::spawn(
        export_config(options, planned, audio_index.has_value()),
        std::make_unique<orvelle_encode::sink::FileSink>(pending->take_fd()));
    if (!exporter) {
        return std::unexpected(Failure::of(exporter.error()));
    }
    // Video times count from the first picture shown.
    std::int64_t origin_us = std::numeric_limits<std::int64_t>::max();
    std::int64_t last_us = std::numeric_limits<std::int64_t>::min();
    for (const auto& sample : video.samples) {
        origin_us = std::min(origin_us, sample.pts_us);
        last_us = std::max(last_us, sample.pts_us);
    }
    std::optional<AudioCarrier> audio;
    if (audio_index) {
        const Track& packets = file.tracks()[*audio_index];
        auto started = AudioCarrier::start(file, *audio_index,
                                           audio_lead_us(packets, video, origin_us, last_us));
        if (!started) {
            return std::unexpected(started.error());
        }
        audio.emplace(std::move(*started));
    }

    PicturePass pass(file, video, *decoder, planned, origin_us, *exporter, audio);
    if (auto passed = pass.run(options, progress); !passed) {
        return std::unexpected(std::move(passed.error()));
    }
    auto finished = std::move(*exporter).finish();
    if (!finished) {
        return std::unexpected(output::write_failure(options.output, finished.error()));
    }
    // A cancel while the encoder drained still leaves the output as it was.
    if (progress && !progress(1.0f)) {
        return std::unexpected(Failure::cancelled());
    }
    if (auto committed = pending->commit(); !committed) {
        return std::unexpected(committed.error());
    }
    std::error_code ignored;
    const auto size = std::filesystem::file_size(options.output, ignored);
    return ignored ? 0 : size;
}

}  // namespace orvelle_engine::compress
