// Source media readers: sample lookup by time, forward decoding with a
// queue of recent pictures, the package's screen and camera readers, and
// Opus tracks as 48 kHz stereo.

#include "orvelle_engine/source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <system_error>
#include <utility>

#include "orvelle_engine/package.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/saturate.hpp"
#include "orvelle_support/utf8.hpp"
#include "picture_pool.hpp"

namespace orvelle_engine::source {

using orvelle_encode::error::Error;
using orvelle_encode::mp4read::Mp4File;
using orvelle_encode::mp4read::Track;
using orvelle_encode::mp4read::TrackKind;
using orvelle_encode::types::I420;
using orvelle_support::saturate_cast;

namespace {

const char* const no_picture = "could not decode a frame";

std::string text(const Error& error) {
    return error.to_string();
}

Result<SharedFile> open_file(const std::filesystem::path& path) {
    auto file = Mp4File::open(path);
    if (!file) {
        return std::unexpected(open_failure(path, file.error()));
    }
    return std::make_shared<const Mp4File>(std::move(*file));
}

// The first video track's index.
std::optional<std::size_t> first_video(const Mp4File& file) {
    const auto& tracks = file.tracks();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (tracks[i].kind == TrackKind::Video) {
            return i;
        }
    }
    return std::nullopt;
}

// Microseconds of a time in ms, truncated toward zero.
std::int64_t target_us(double ms) {
    return saturate_cast<std::int64_t>(ms * 1000.0);
}

}  // namespace

std::string codec_text(const std::string& codec) {
    return orvelle_support::utf8::to_valid(codec);
}

std::string open_failure(const std::filesystem::path& path, const Error& error) {
    if (error.kind() == Error::Kind::Io) {
        return fmt::format("cannot open {}: {}", path.string(), error.message());
    }
    return fmt::format("cannot read {}: {}", path.string(), error.to_string());
}

// [SECTION] Video

Result<FrameTable> FrameTable::open(const std::filesystem::path& path) {
    auto file = Mp4File::open(path);
    if (!file) {
        return std::unexpected(open_failure(path, file.error()));
    }
    const auto video = first_video(*file);
    if (!video) {
        return std::unexpected("the file has no video track");
    }
    const Track& track = file->tracks()[*video];
    FrameTable table;
    table.width = track.width;
    table.height = track.height;
    table.times.reserve(track.samples.size());
    for (const auto& sample : track.samples) {
        table.times.push_back(static_cast<double>(sample.pts_us) / 1000.0);
    }
    return table;
}

Result<VideoSource> VideoSource::open(const std::filesystem::path& path) {
    auto file = open_file(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    return from_file(std::move(*file));
}

Result<VideoSource> VideoSource::from_file(SharedFile file) {
    const auto video = first_video(*file);
    if (!video) {
        return std::unexpected("the file has no video track");
    }
    const Track& track = file->tracks()[*video];
    if (track.codec != "avc1") {
        return std::unexpected(
            fmt::format("unsupported video codec '{}' (Orvelle edits H.264 recordings)",
                        codec_text(track.codec)));
    }
    auto config = orvelle_encode::mp4read::parse_avcc(track.config);
    if (!config) {
        return std::unexpected(text(config.error()));
    }
    VideoSource source;
    source.file_ = std::move(file);
    source.track_ = *video;
    source.parameter_sets_ = std::move(config->parameter_sets);
    source.nal_length_size_ = config->nal_length_size;
    if (auto made = source.restart_decoder(); !made) {
        return std::unexpected(made.error());
    }
    source.times_us_.reserve(track.samples.size());
    std::size_t index = 0;
    for (const auto& sample : track.samples) {
        source.times_us_.push_back(sample.pts_us);
        if (sample.key) {
            source.key_samples_.push_back(index);
        }
        ++index;
    }
    return source;
}

// A new decoder from the kept parameter sets; the old one stays when that
// fails.
Result<void> VideoSource::restart_decoder() {
    auto decoder =
        orvelle_encode::vt_decode::VtH264Decoder::new_(parameter_sets_, nal_length_size_);
    if (!decoder) {
        return std::unexpected(text(decoder.error()));
    }
    decoder_.emplace(std::move(*decoder));
    ++stats_.decoders_made;
    return {};
}

std::size_t VideoSource::sample_at(double ms) const {
    if (times_us_.empty()) {
        return 0;
    }
    const std::int64_t target = target_us(ms);
    const auto after = std::upper_bound(times_us_.begin(), times_us_.end(), target);
    if (after == times_us_.begin()) {
        return 0;
    }
    return static_cast<std::size_t>(after - times_us_.begin()) - 1;
}

// Whether decoding may go on from `last_` to `index`: 1 to 90 samples ahead
// and no key frame from last + 2 to the index (a key frame right after the
// last sample is simply the next sample).
bool VideoSource::continues_to(std::size_t index) const {
    if (!last_ || index <= *last_ || index - *last_ > max_forward) {
        return false;
    }
    const auto key = std::lower_bound(key_samples_.begin(), key_samples_.end(), *last_ + 2);
    return key == key_samples_.end() || *key > index;
}

void VideoSource::remember(std::size_t index, SharedI420 picture) {
    if (recent_.size() >= recent_capacity) {
        // Back to the pool once its other holders let go of it.
        recent_.pop_front();
    }
    recent_.push_back({index, std::move(picture)});
}

Result<SharedI420> VideoSource::frame(std::size_t index) {
    const std::size_t count = times_us_.size();
    if (count == 0) {
        return std::unexpected(no_picture);
    }
    index = std::min(index, count - 1);
    for (const Recent& entry : recent_) {
        if (entry.index == index) {
            return SharedI420(entry.picture);
        }
    }
    std::size_t start = 0;
    if (continues_to(index)) {
        start = *last_ + 1;
    } else {
        const auto key = std::upper_bound(key_samples_.begin(), key_samples_.end(), index);
        start = key == key_samples_.begin() ? 0 : *(key - 1);
        // A decoder that has seen no sample yet serves as it is.
        if (fed_) {
            if (auto made = restart_decoder(); !made) {
                return std::unexpected(made.error());
            }
            fed_ = false;
        }
    }
    const Track& track = file_->tracks()[track_];
    SharedI420 result;
    for (std::size_t i = start; i <= index; ++i) {
        const auto sample = track.samples[i];
        // The buffer only grows (each new byte is read over), so a run of
        // samples costs no fill and, once it holds the largest, no allocation.
        if (buffer_.size() < sample.size) {
            buffer_.resize(sample.size);
        }
        const std::span<std::uint8_t> bytes(buffer_.data(), sample.size);
        if (auto read = file_->source().read_at(sample.offset, bytes); !read) {
            return std::unexpected(text(read.error()));
        }
        if (!pool_) {
            // The recent pictures, those the caller still holds, one target.
            pool_ = std::make_shared<detail::PicturePool>(2 * recent_capacity);
        }
        if (!spare_) {
            spare_ = pool_->take();
        }
        ++stats_.samples_decoded;
        fed_ = true;
        auto written = decoder_->decode(bytes, *spare_);
        if (!written) {
            return std::unexpected(text(written.error()));
        }
        last_ = i;
        if (*written) {
            SharedI420 picture = pool_->share(std::move(spare_));
            if (i == index) {
                result = picture;
            }
            remember(i, std::move(picture));
        }
    }
    if (result) {
        return result;
    }
    for (auto entry = recent_.rbegin(); entry != recent_.rend(); ++entry) {
        if (entry->index <= index) {
            return SharedI420(entry->picture);
        }
    }
    return std::unexpected(no_picture);
}

Result<MultiSource> MultiSource::open(const std::filesystem::path& folder,
                                      const orvelle_core::project::Project& project) {
    const auto& media = project.media;
    // A name the package cannot hold reads as a missing file.
    const auto screen_path = package::file_inside(folder, media.screen);
    if (!screen_path) {
        return std::unexpected(open_failure(folder / media.screen, Error::io_errno(ENOENT)));
    }
    auto screen = VideoSource::open(*screen_path);
    if (!screen) {
        return std::unexpected(screen.error());
    }
    MultiSource source(std::move(*screen));
    source.screen_path_ = *screen_path;
    source.camera_offset_ms_ = media.camera_offset_ms;
    if (media.camera) {
        const auto camera_path = package::file_inside(folder, *media.camera);
        std::error_code ignored;
        if (camera_path && std::filesystem::exists(*camera_path, ignored)) {
            source.camera_path_ = *camera_path;
            auto camera = VideoSource::open(*camera_path);
            if (camera) {
                source.camera_.emplace(std::move(*camera));
            } else {
                orvelle_support::log("camera not shown: {}", camera.error());
            }
        }
    }
    return source;
}

Result<Frames> MultiSource::fetch(bool with_second, double main_ms, double second_ms) {
    Frames frames;
    auto screen = screen_.frame(screen_.sample_at(main_ms));
    if (!screen) {
        return std::unexpected(screen.error());
    }
    frames.slots[Frames::screen] = std::move(*screen);
    const auto picture_at = [](VideoSource& video, double ms) -> SharedI420 {
        auto picture = video.frame(video.sample_at(ms));
        return picture ? std::move(*picture) : SharedI420();
    };
    if (camera_) {
        frames.slots[Frames::camera] = picture_at(*camera_, main_ms + camera_offset_ms_);
    }
    if (!with_second) {
        return frames;
    }
    if (!screen_second_) {
        if (auto opened = VideoSource::open(screen_path_)) {
            screen_second_.emplace(std::move(*opened));
        }
    }
    if (screen_second_) {
        frames.slots[Frames::screen_second] = picture_at(*screen_second_, second_ms);
    }
    if (camera_) {
        if (!camera_second_ && camera_path_) {
            if (auto opened = VideoSource::open(*camera_path_)) {
                camera_second_.emplace(std::move(*opened));
            }
        }
        if (camera_second_) {
            frames.slots[Frames::camera_second] =
                picture_at(*camera_second_, second_ms + camera_offset_ms_);
        }
    }
    return frames;
}

// [SECTION] Audio

std::uint32_t opus_pre_skip(const Track& track) {
    if (track.config.size() < 4) {
        return AudioSource::default_skip;
    }
    return (std::uint32_t{track.config[2]} << 8) | track.config[3];
}

AudioSource::AudioSource(SharedFile file, std::size_t track, std::uint8_t channels,
                         std::uint32_t skip, orvelle_encode::opus::OpusDecoder decoder)
    : file_(std::move(file)),
      track_(track),
      skip_(skip),
      channels_(channels),
      duration_ms_(static_cast<double>(file_->tracks()[track].samples.size()) * 20.0),
      decoder_(std::move(decoder)) {
    stats_.decoders_made = 1;
}

Result<AudioSource> AudioSource::open(SharedFile file, std::size_t n) {
    const auto& tracks = file->tracks();
    std::optional<std::size_t> found;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < tracks.size() && !found; ++i) {
        if (tracks[i].kind == TrackKind::Audio && seen++ == n) {
            found = i;
        }
    }
    if (!found) {
        return std::unexpected("no such audio track");
    }
    const Track& track = tracks[*found];
    if (track.codec != "Opus") {
        return std::unexpected(
            fmt::format("unsupported audio codec '{}'", codec_text(track.codec)));
    }
    const std::uint8_t channels = track.channels >= 2 ? 2 : 1;
    auto decoder = orvelle_encode::opus::OpusDecoder::new_(channels);
    if (!decoder) {
        return std::unexpected(text(decoder.error()));
    }
    const std::uint32_t skip = opus_pre_skip(track);
    return AudioSource(std::move(file), *found, channels, skip, std::move(*decoder));
}

Result<void> AudioSource::decode_packet(std::size_t packet, std::vector<float>& out) {
    const auto bytes = file_->read_sample(file_->tracks()[track_].samples[packet]);
    if (!bytes) {
        return std::unexpected(text(bytes.error()));
    }
    auto decoded = decoder_.decode(*bytes);
    if (!decoded) {
        return std::unexpected(text(decoded.error()));
    }
    ++stats_.packets_decoded;
    out = std::move(*decoded);
    next_packet_ = packet + 1;
    return {};
}

Result<std::vector<float>> AudioSource::try_read(double start_ms, std::size_t frames) {
    std::vector<float> out(frames * 2, 0.0f);
    if (!(start_ms > 0.0)) {
        start_ms = 0.0;
    }
    // A start meant to fall on a frame stays on it despite the rounding of
    // its time in ms (800 frames are 16.666... ms).
    // Positions far beyond any track are held where the sums cannot overflow.
    constexpr std::int64_t far = std::int64_t{1} << 60;
    const std::int64_t position =
        std::min(saturate_cast<std::int64_t>(start_ms * 48.0 + 1e-6), far) + std::int64_t{skip_};
    const std::int64_t end =
        position + std::min(saturate_cast<std::int64_t>(static_cast<double>(frames)), far);
    const std::size_t count = file_->tracks()[track_].samples.size();
    for (auto packet = static_cast<std::size_t>(position / packet_frames);
         packet < count && static_cast<std::int64_t>(packet) * packet_frames < end; ++packet) {
        if (!held_packet_ || *held_packet_ != packet) {
            if (packet != next_packet_) {
                // A jump: a fresh decoder, with one packet of pre-roll.
                auto decoder = orvelle_encode::opus::OpusDecoder::new_(channels_);
                if (!decoder) {
                    return std::unexpected(text(decoder.error()));
                }
                decoder_ = std::move(*decoder);
                ++stats_.decoders_made;
                held_packet_.reset();
                if (packet > 0) {
                    if (auto rolled = decode_packet(packet - 1, preroll_); !rolled) {
                        return std::unexpected(rolled.error());
                    }
                }
                next_packet_ = packet;
            }
            held_packet_.reset();
            if (auto decoded = decode_packet(packet, held_); !decoded) {
                return std::unexpected(decoded.error());
            }
            held_packet_ = packet;
        }
        const std::size_t held_frames = held_.size() / channels_;
        const std::int64_t first = static_cast<std::int64_t>(packet) * packet_frames;
        for (std::size_t f = 0; f < held_frames; ++f) {
            const std::int64_t at = first + static_cast<std::int64_t>(f);
            if (at < position) {
                continue;
            }
            if (at >= end) {
                break;
            }
            const auto o = static_cast<std::size_t>(at - position) * 2;
            const float left = held_[f * channels_];
            out[o] = left;
            out[o + 1] = channels_ == 2 ? held_[f * 2 + 1] : left;
        }
    }
    return out;
}

std::vector<float> AudioSource::read(double source_ms, std::size_t frames) {
    auto samples = try_read(source_ms, frames);
    if (!samples) {
        return std::vector<float>(frames * 2, 0.0f);
    }
    return std::move(*samples);
}

}  // namespace orvelle_engine::source
