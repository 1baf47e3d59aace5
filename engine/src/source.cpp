// Source media readers: picture lookup by time, forward decoding in the
// file's order with pictures in presentation order and a queue of recent
// ones, the package's screen and camera readers, and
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

namespace orvelle_engine::source {

using orvelle_encode::error::Error;
using orvelle_encode::mp4read::Mp4File;
using orvelle_encode::mp4read::Track;
using orvelle_encode::mp4read::TrackKind;
using orvelle_encode::types::I420;
using orvelle_support::saturate_cast;

namespace {

const char* const no_picture = "could not decode a frame";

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

Failure open_failure(const std::filesystem::path& path, const Error& error) {
    if (error.kind() == Error::Kind::Io) {
        return Failure::of(error,
                           fmt::format("cannot open {}: {}", path.string(), error.message()));
    }
    return Failure::of(error, fmt::format("cannot read {}: {}", path.string(), error.to_string()));
}

// [SECTION] Video

namespace {

// The samples of a track in the order their pictures are shown, with those
// times: by presentation time, samples of equal times in the file's order.
// A stream without B-frames is in that order already.
struct ShowOrder {
    std::vector<std::size_t> samples;    // the sample of each picture
    std::vector<std::int64_t> times_us;  // each picture's time, ascending
};

ShowOrder show_order(const Track& track) {
    const std::size_t n = track.samples.size();
    std::vector<std::int64_t> pts;
    pts.reserve(n);
    for (const auto& sample : track.samples) {
        pts.push_back(sample.pts_us);
    }
    ShowOrder out;
    out.samples.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.samples[i] = i;
    }
    if (!std::is_sorted(pts.begin(), pts.end())) {
        std::stable_sort(out.samples.begin(), out.samples.end(),
                         [&](std::size_t a, std::size_t b) { return pts[a] < pts[b]; });
    }
    out.times_us.reserve(n);
    for (const std::size_t sample : out.samples) {
        out.times_us.push_back(pts[sample]);
    }
    return out;
}

}  // namespace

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
    const ShowOrder order = show_order(track);
    table.times.reserve(order.times_us.size());
    for (const std::int64_t t : order.times_us) {
        table.times.push_back(static_cast<double>(t) / 1000.0);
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
        return std::unexpected(Failure::of(config.error()));
    }
    auto decoder = orvelle_encode::vt_decode::VtH264Decoder::new_(config->parameter_sets,
                                                                  config->nal_length_size);
    if (!decoder) {
        return std::unexpected(Failure::of(decoder.error()));
    }
    VideoSource source;
    source.file_ = std::move(file);
    source.track_ = *video;
    source.decoder_.emplace(std::move(*decoder));
    ShowOrder order = show_order(track);
    source.order_ = std::move(order.samples);
    source.times_us_ = std::move(order.times_us);
    source.sample_times_us_.resize(source.order_.size());
    for (std::size_t i = 0; i < source.order_.size(); ++i) {
        source.sample_times_us_[source.order_[i]] = source.times_us_[i];
    }
    std::size_t index = 0;
    for (const auto& sample : track.samples) {
        if (sample.key) {
            source.key_samples_.push_back(index);
        }
        ++index;
    }
    return source;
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

// The sample to start decoding at for picture `index`: the last key frame at
// or before its sample that is not shown after it (a key frame whose leading
// pictures reach back into the frames before it cannot give them), else the
// first sample.
std::size_t VideoSource::start_for(std::size_t index) const {
    const std::size_t sample = order_[index];
    const std::int64_t shown = times_us_[index];
    auto key = std::upper_bound(key_samples_.begin(), key_samples_.end(), sample);
    while (key != key_samples_.begin()) {
        --key;
        if (sample_times_us_[*key] <= shown) {
            return *key;
        }
    }
    return 0;
}

// Whether decoding may go on from where it stands to picture `index`: the
// picture is still to come, its sample at most 90 samples ahead of the next
// one to send, and no key frame it could start from lies past that next
// sample (a key frame that is the next sample is simply sent next).
bool VideoSource::continues_to(std::size_t index) const {
    if (!live_ || (last_shown_ && index <= *last_shown_)) {
        return false;
    }
    const std::size_t sample = order_[index];
    if (sample >= next_sample_ && sample - next_sample_ >= max_forward) {
        return false;
    }
    const std::size_t start = start_for(index);
    return start >= run_start_ && start <= next_sample_;
}

Result<void> VideoSource::restart_at(std::size_t sample) {
    if (fed_) {
        decoder_->reset();
    }
    fed_ = false;
    drained_ = false;
    live_ = true;
    run_start_ = sample;
    next_sample_ = sample;
    last_shown_.reset();
    ++stats_.starts;
    return {};
}

Result<void> VideoSource::send_next() {
    const auto sample = file_->tracks()[track_].samples[next_sample_];
    // The buffer only grows (each new byte is read over), so a run of
    // samples costs no fill and, once it holds the largest, no allocation.
    if (buffer_.size() < sample.size) {
        buffer_.resize(sample.size);
    }
    const std::span<std::uint8_t> bytes(buffer_.data(), sample.size);
    if (auto read = file_->source().read_at(sample.offset, bytes); !read) {
        return std::unexpected(Failure::of(read.error()));
    }
    ++stats_.samples_decoded;
    ++next_sample_;
    fed_ = true;
    if (auto sent = decoder_->send(bytes, sample.pts_us); !sent) {
        return std::unexpected(Failure::of(sent.error()));
    }
    return {};
}

// The picture with presentation time `pts_us`: the first one of that time
// after the last picture given, else the last one shown before that time.
std::size_t VideoSource::index_of(std::int64_t pts_us) const {
    const std::size_t from = last_shown_ ? *last_shown_ + 1 : 0;
    auto at = std::lower_bound(times_us_.begin(), times_us_.end(), pts_us);
    const auto after_last =
        times_us_.begin() + static_cast<std::ptrdiff_t>(std::min(from, times_us_.size()));
    if (at != times_us_.end() && *at == pts_us) {
        if (at < after_last && after_last != times_us_.end() && *after_last == pts_us) {
            at = after_last;
        }
        return static_cast<std::size_t>(at - times_us_.begin());
    }
    return at == times_us_.begin() ? 0 : static_cast<std::size_t>(at - times_us_.begin()) - 1;
}

void VideoSource::remember(std::size_t index, SharedI420 picture) {
    if (recent_.size() >= recent_capacity) {
        // Back to the decoder once its other holders let go of it.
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
    if (!continues_to(index)) {
        if (auto started = restart_at(start_for(index)); !started) {
            return std::unexpected(started.error());
        }
    }
    // The picture asked for, or the newest one before it that came out.
    SharedI420 best;
    std::size_t best_index = 0;
    for (;;) {
        bool reached = false;
        for (;;) {
            auto got = decoder_->receive();
            if (!got) {
                return std::unexpected(Failure::of(got.error()));
            }
            if (!*got) {
                break;
            }
            const std::size_t shown = index_of((*got)->pts_us);
            last_shown_ = shown;
            if (shown <= index && (!best || shown >= best_index)) {
                best = (*got)->picture;
                best_index = shown;
            }
            reached = reached || shown >= index;
            remember(shown, std::move((*got)->picture));
        }
        if (reached) {
            break;
        }
        if (next_sample_ < count) {
            if (auto sent = send_next(); !sent) {
                return std::unexpected(sent.error());
            }
        } else if (!drained_ && fed_) {
            // The end of the track: the pictures still held come out, and
            // the next request starts again.
            if (auto drained = decoder_->drain(); !drained) {
                return std::unexpected(Failure::of(drained.error()));
            }
            drained_ = true;
            live_ = false;
        } else {
            break;
        }
    }
    if (best) {
        return best;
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
        return std::unexpected(Failure::of(decoder.error()));
    }
    const std::uint32_t skip = opus_pre_skip(track);
    return AudioSource(std::move(file), *found, channels, skip, std::move(*decoder));
}

Result<void> AudioSource::decode_packet(std::size_t packet, std::vector<float>& out) {
    const auto bytes = file_->read_sample(file_->tracks()[track_].samples[packet]);
    if (!bytes) {
        return std::unexpected(Failure::of(bytes.error()));
    }
    auto decoded = decoder_.decode(*bytes);
    if (!decoded) {
        return std::unexpected(Failure::of(decoded.error()));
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
                    return std::unexpected(Failure::of(decoder.error()));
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
