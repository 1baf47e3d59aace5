/*
 * Builds the audio of an export from a recording package: the recorded system and microphone
 * tracks, music clips and click and key sound effects, gathered into one audio_mix::Soundtrack.
 * Decoded music files and microphone analyses live in process-wide caches, each keyed with a
 * version (the file's change second for decodes, the recording's size for analyses).
 * prepare_soundtrack fills those caches, soundtrack_ready reports whether they hold everything,
 * and build_soundtrack does the mixing setup. WholeFiles works out the same list of files for the
 * first two. The package overloads at the end pass open_recording, which reads the screen
 * recording as MP4 with Opus tracks.
 */
#include "orvelle_engine/soundtrack.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

#include "caches.hpp"
#include "orvelle_audio/decode.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/sfx.hpp"
#include "orvelle_engine/source.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/saturate.hpp"

namespace orvelle_engine::export_ {

namespace fs = std::filesystem;
using audio_mix::Ranges;
using orvelle_core::project::Project;

namespace detail {

MusicCache& music_cache() {
    // Allocated once and never freed, so no destructor runs for it at process exit; the byte
    // budget goes to its constructor.
    static auto* cache = new MusicCache(music_cache_budget);
    return *cache;
}

MicCache& mic_cache() {
    static auto* cache = new MicCache(mic_cache_budget);
    return *cache;
}

}  // namespace detail

namespace {

// Whole seconds since the epoch of the file's last change; 0 when unknown.
std::uint64_t modified_second(const fs::path& path) {
    struct stat info {};
    // A failed stat and a change time before the epoch both give the stamp 0.
    if (::stat(path.c_str(), &info) != 0 || info.st_mtime < 0)
        return 0;
    return static_cast<std::uint64_t>(info.st_mtime);
}

}  // namespace

// Worked example: a 60000 ms recording with a 500 ms offset needs 61500 ms; a negative offset
// counts as 0. The negated test also sends a NaN duration to infinity.
double mic_file_needs_ms(const orvelle_core::project::Media& media) {
    // Read at recording time plus the offset, up to the recording's end; a
    // second more for rounding. A recording of unknown length takes it all.
    if (!(media.duration_ms > 0))
        return std::numeric_limits<double>::infinity();
    return media.duration_ms + std::max(media.mic_offset_ms, 0.0) + 1000.0;
}

// Negative values count as 0: a clip with in_ms 2000 and dur_ms 5000 needs 7001 ms.
double clip_end_ms(const orvelle_core::project::MusicClip& clip) {
    // Read from `in_ms` for `dur_ms`; a frame more for the interpolation.
    return std::max(clip.in_ms, 0.0) + std::max(clip.dur_ms, 0.0) + 1.0;
}

// Logs only the file name and turns a failure into null, so callers can just skip the file.
SharedPcm decode_music(const fs::path& path, double until_ms) {
    auto decoded = decode_music_or_reason(path, until_ms);
    if (!decoded) {
        orvelle_support::log("audio file \"{}\" not decoded: {}", path.filename().string(),
                             decoded.error());
        return nullptr;
    }
    return std::move(*decoded);
}

namespace {

// How far a decode up to `until_ms` reads: a cut decode holds exactly `need`
// frames unless the file ended first, when it is whole.
struct Reach {
    double until_s = 0.0;
    bool cut = false;
    std::size_t need = 0;

    // A reach past the decoder's max_seconds, infinity included, asks for the whole file.
    // Otherwise `need` is ceil(seconds × 48000): 7001 ms gives 336048 frames; a negative time
    // gives 0.
    explicit Reach(double until_ms)
        : until_s(until_ms / 1000.0), cut(until_s <= orvelle_audio::decode::max_seconds) {
        if (cut)
            need = orvelle_support::saturate_cast<std::size_t>(
                std::ceil(std::max(until_s, 0.0) * 48000));
    }
};

// The cached decode of the version `stamp` of `path` that reaches as far as
// `reach`; null when there is none.
SharedPcm cached_decode(const fs::path& path, std::uint64_t stamp, const Reach& reach) {
    // The PCM is interleaved stereo, so frames are size / 2. A request for the whole file is
    // served only by a whole decode; a cut one also by any cut decode holding at least `need`
    // frames.
    const auto covers = [&](const detail::DecodedFile& file) {
        return file.whole || (reach.cut && file.pcm->size() / 2 >= reach.need);
    };
    return detail::music_cache().find(path.native(), stamp, covers).pcm;
}

}  // namespace

Result<SharedPcm> decode_music_or_reason(const fs::path& path, double until_ms) {
    const std::uint64_t stamp = modified_second(path);
    auto& cache = detail::music_cache();
    const Reach reach(until_ms);
    if (SharedPcm found = cached_decode(path, stamp, reach))
        return found;
    // Read before decoding starts, so the count handed to insert is the cache's as it stood when
    // this decode began.
    const std::uint64_t erasures = cache.erasures();
    auto decoded = orvelle_audio::decode::decode_file(
        path, reach.cut ? reach.until_s : std::numeric_limits<double>::infinity());
    if (!decoded)
        return std::unexpected(std::move(decoded.error()));
    // A cut decode shorter than `need` means the file ended first, so it holds the whole file and
    // can serve any later request: need 336048 but only 200000 frames decoded marks it whole.
    const bool whole = !reach.cut || decoded->size() / 2 < reach.need;
    // The cache's size accounting counts float bytes: four per sample, eight per stereo frame.
    const std::size_t bytes = decoded->size() * sizeof(float);
    SharedPcm samples = std::make_shared<const std::vector<float>>(std::move(*decoded));
    cache.insert(path.native(), stamp, {samples, whole}, bytes, erasures);
    return samples;
}

void forget_package_sound(const fs::path& package_folder) {
    // Normalising and dropping a trailing separator lets folder and file paths be compared part by
    // part.
    fs::path folder = package_folder.lexically_normal();
    if (!folder.has_filename())  // "/a/b/" names the folder "/a/b"
        folder = folder.parent_path();
    // An empty folder would match every cached path, since mismatch would exhaust it at once.
    if (folder.empty())
        return;
    // A file inside: the folder's parts start the file's, which go further.
    const auto inside = [&](const std::string& path) {
        const fs::path file = fs::path(path).lexically_normal();
        const auto [in_folder, in_file] =
            std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
        // With folder /a/b, the file /a/b/m.wav is inside; /a/bc/m.wav differs at "bc" and /a/b
        // itself has no part left over, so neither is.
        return in_folder == folder.end() && in_file != file.end();
    };
    detail::music_cache().erase_if([&](const std::string& path) { return inside(path); });
    // Microphone entries are keyed by path and track; only the path decides.
    detail::mic_cache().erase_if(
        [&](const std::pair<std::string, std::uint32_t>& key) { return inside(key.first); });
}

std::size_t decoded_sound_bytes() {
    // Counts the music cache alone, not the microphone analyses.
    return detail::music_cache().bytes();
}

Ranges speech_output_ranges(const Ranges& ranges,
                            const std::vector<orvelle_core::project::Slice>& slices,
                            double mic_offset_ms) {
    Ranges out;
    // The output time at which the current slice starts; frozen slices still advance it.
    double o = 0.0;
    for (const auto& slice : slices) {
        if (!slice.freeze) {
            // Clamped so a zero or negative scale cannot divide by zero or flip a range.
            const double speed = std::max(0.001, slice.time_scale);
            for (const auto& [a, b] : ranges) {
                // Speech times are shifted by the mic offset into source time, then clipped to the
                // slice. Example: speech [5000, 8000], offset 1000, slice 3000–6000 at speed 2
                // starting at output 10000 gives [10500, 11500].
                const double lo = std::max(a - mic_offset_ms, slice.source_start_ms);
                const double hi = std::min(b - mic_offset_ms, slice.source_end_ms);
                if (lo < hi)
                    out.emplace_back(o + (lo - slice.source_start_ms) / speed,
                                     o + (hi - slice.source_start_ms) / speed);
            }
        }
        o += orvelle_core::project::output_length(slice);
    }
    // Slices can play source time out of order, so ranges are sorted by start before merging.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    Ranges merged;
    for (const auto& range : out) {
        // Gaps under 120 ms are bridged: [0, 1000] and [1100, 2000] become [0, 2000].
        if (!merged.empty() && range.first < merged.back().second + 120.0)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    return merged;
}

namespace {

// The key of the analysis of microphone track `track` of the recording
// `screen`, in its version on disk.
MicKey mic_key(const fs::path& screen, std::uint32_t track) {
    std::error_code ec;
    // The non-throwing overload: an unreadable size becomes version 0 instead of an exception.
    const std::uint64_t length = fs::file_size(screen, ec);
    return {screen, track, ec ? 0 : length};
}

// Each music file the project plays, by its name in the project, with how far
// into it its furthest clip plays: each is decoded once, that far.
std::map<std::string, double> music_plays_to(const Project& project) {
    std::map<std::string, double> plays_to_ms;
    for (const auto& clip : project.scene.music_clips) {
        // operator[] starts a new name at 0.0; two clips of one file ending at 7001 and 12001 ms
        // leave 12001.
        double& to = plays_to_ms[clip.file];
        to = std::max(to, clip_end_ms(clip));
    }
    return plays_to_ms;
}

bool has_recorded_sound(const orvelle_core::project::Media& media) {
    return media.has_system_audio || media.has_microphone || media.mic.has_value();
}

// What a soundtrack of `project` works out from whole files: the analysis of
// a microphone track and the files it decodes, each as far as it plays. With
// `muted_too`, the microphone's also while it is muted.
struct WholeFiles {
    std::optional<MicKey> mic;
    std::vector<std::pair<fs::path, double>> decodes;  // file, until ms

    WholeFiles(const fs::path& package_folder, const Project& project, bool muted_too) {
        const auto& media = project.media;
        // With muted_too the microphone is prepared even while muted; soundtrack_ready passes
        // false, matching build_soundtrack, which skips a muted microphone.
        const bool mic_plays = muted_too || !project.config.audio.mute_microphone;
        if (has_recorded_sound(media) && mic_plays) {
            // A microphone track inside the screen recording wins over a separate microphone file,
            // as in build_soundtrack.
            if (media.mic_track) {
                if (const auto screen = package::file_inside(package_folder, media.screen))
                    mic = mic_key(*screen, *media.mic_track);
            } else if (media.mic) {
                if (const auto file = package::file_inside(package_folder, *media.mic))
                    decodes.emplace_back(*file, mic_file_needs_ms(media));
            }
        }
        for (const auto& [name, until_ms] : music_plays_to(project))
            if (const auto file = package::file_inside(package_folder, name))
                decodes.emplace_back(*file, until_ms);
    }
};

}  // namespace

bool soundtrack_ready(const fs::path& package_folder, const Project& project) {
    const WholeFiles files(package_folder, project, false);
    if (files.mic && !detail::mic_cache().find({files.mic->screen.native(), files.mic->track},
                                               files.mic->length))
        return false;
    // Each file is checked with the same Reach the build will ask for; with no files and no
    // analysis the soundtrack counts as ready.
    return std::ranges::all_of(files.decodes, [](const auto& decode) {
        return cached_decode(decode.first, modified_second(decode.first), Reach(decode.second)) !=
               nullptr;
    });
}

void prepare_soundtrack(const fs::path& package_folder, const Project& project,
                        const OpenRecording& open, std::stop_token stop) {
    const WholeFiles files(package_folder, project, true);
    // The stop token is checked before each step; the analysis also receives it.
    if (files.mic && !stop.stop_requested()) {
        // A recording that will not open leaves the analysis undone without a report.
        if (auto recording = open(files.mic->screen))
            analyse_mic(
                *files.mic, [&] { return (*recording)->open_voice(files.mic->track); }, stop);
    }
    for (const auto& [file, until_ms] : files.decodes) {
        if (stop.stop_requested())
            return;
        // A file that cannot be decoded is the build's to report.
        (void)decode_music_or_reason(file, until_ms);
    }
}

namespace {

// The hits of one kind of event with the gains scaled by the volume.
std::vector<sfx::Hit> hits_for(std::string_view kind, std::string_view style,
                               const std::vector<sfx::Event>& events, float volume) {
    // place gives gains in [0.82, 1.0]; the volume scales them afterwards.
    auto hits = sfx::place(sfx::load_set(kind, style), events);
    for (auto& hit : hits)
        hit.gain *= volume;
    return hits;
}

}  // namespace

Result<std::optional<audio_mix::Soundtrack>> build_soundtrack(
    const fs::path& package_folder, const Project& project,
    const orvelle_core::track::RenderTrack& track, const OpenRecording& open) {
    const auto& audio = project.config.audio;
    const auto& media = project.media;
    // Doubled, so a volume of 0.5 is unit gain; a negative volume silences everything.
    const auto master = static_cast<float>(2.0 * std::max(audio.volume, 0.0));
    const auto scaled = [&](double v) { return master * static_cast<float>(v); };

    const bool has_media = has_recorded_sound(media);
    // With nothing that could sound, returns before any file is opened.
    if (!has_media && !audio.click_sounds && !audio.key_sounds && project.scene.music_clips.empty())
        return std::nullopt;

    std::vector<audio_mix::Lane> lanes;
    SharedMicInfo analysis;
    if (has_media) {
        const auto screen = package::file_inside(package_folder, media.screen);
        // Missing (or leading out of the package): named as the video side names it.
        if (!screen)
            return std::unexpected(source::open_failure(
                package_folder / media.screen, orvelle_encode::error::Error::io_errno(ENOENT)));
        auto recording = open(*screen);
        if (!recording)
            return std::unexpected(recording.error());

        // A track that fails to open is dropped from the mix without an error.
        if (media.system_track && !audio.mute_system_audio)
            if (auto lane = (*recording)->open_lane(*media.system_track))
                lanes.push_back({std::move(*lane), scaled(audio.device_volume)});
        if (media.mic_track && !audio.mute_microphone) {
            if (auto lane = (*recording)->open_lane(*media.mic_track)) {
                // The analysis gain, or 1 without one, multiplies the microphone volume; the lane
                // is folded to mono by MonoAvg.
                analysis = analyse_mic(mic_key(*screen, *media.mic_track),
                                       [&] { return (*recording)->open_voice(*media.mic_track); });
                const float g = analysis ? analysis->gain : 1.0f;
                lanes.push_back(
                    {std::make_unique<MonoAvg>(std::move(*lane)), g * scaled(audio.mic_volume)});
            }
        }
        // Only used when the recording has no microphone track; the file is mixed four times
        // louder than the track lane.
        if (media.mic && !audio.mute_microphone && !media.mic_track)
            if (const auto file = package::file_inside(package_folder, *media.mic))
                if (SharedPcm pcm = decode_music(*file, mic_file_needs_ms(media)))
                    lanes.push_back({std::make_unique<PcmFile>(pcm, media.mic_offset_ms),
                                     scaled(audio.mic_volume) * 4.0f});
    }

    audio_mix::Extras extras;
    extras.music_gain = scaled(audio.music_volume);
    extras.duck_level = static_cast<float>(audio.duck_level);
    const std::map<std::string, double> plays_to_ms = music_plays_to(project);
    for (const auto& clip : project.scene.music_clips) {
        // A name that leaves the package plays nothing, like a missing file.
        const auto file = package::file_inside(package_folder, clip.file);
        // at() finds every name, since plays_to_ms was built from these same clips.
        SharedPcm pcm = file ? decode_music(*file, plays_to_ms.at(clip.file)) : nullptr;
        if (!pcm)
            continue;
        extras.music.push_back({.pcm = std::move(pcm),
                                .at_ms = clip.offset_ms,
                                .in_ms = clip.in_ms,
                                .dur_ms = clip.dur_ms,
                                .fade_in_ms = clip.fade_in_ms,
                                .fade_out_ms = clip.fade_out_ms});
    }
    // Ducking needs an analysis, which only a microphone track gives; a separate microphone file
    // ducks nothing.
    if (audio.duck_music && analysis)
        extras.speech =
            speech_output_ranges(analysis->ranges, project.scene.slices, media.mic_offset_ms);

    if (audio.click_sounds) {
        std::vector<sfx::Event> events;
        for (const auto& mark : track.click_marks)
            events.emplace_back(mark.t, 0);
        extras.hits = hits_for("click", audio.click_style.empty() ? "soft" : audio.click_style,
                               events, scaled(audio.click_volume));
    }
    if (audio.key_sounds) {
        std::vector<sfx::Event> events;
        for (const auto& mark : track.key_marks)
            events.emplace_back(mark.t, mark.kind);
        auto keys = hits_for("key", audio.key_style.empty() ? "mechanical" : audio.key_style,
                             events, scaled(audio.key_volume));
        extras.hits.insert(extras.hits.end(), keys.begin(), keys.end());
    }
    // Stable, so at equal starts click hits stay ahead of key hits.
    std::stable_sort(extras.hits.begin(), extras.hits.end(),
                     [](const sfx::Hit& a, const sfx::Hit& b) { return a.start < b.start; });

    // Files that failed to decode or open can leave nothing to mix even when sound was asked for.
    if (lanes.empty() && extras.music.empty() && extras.hits.empty())
        return std::nullopt;
    return audio_mix::Soundtrack::new_(project, std::move(lanes)).with_extras(std::move(extras));
}

}  // namespace orvelle_engine::export_

namespace orvelle_engine::export_ {

namespace {

// A track of the recording read for an analysis: the Opus reader with its
// failures kept.
class AudioVoice final : public VoiceTrack {
  public:
    explicit AudioVoice(source::AudioSource source) : source_(std::move(source)) {}
    double duration_ms() const override { return source_.duration_ms(); }
    Result<std::vector<float>> read(double source_ms, std::size_t frames) override {
        // try_read, unlike read, reports failures instead of returning silence.
        return source_.try_read(source_ms, frames);
    }

  private:
    source::AudioSource source_;
};

Result<std::unique_ptr<VoiceTrack>> open_audio_voice(const source::SharedFile& file,
                                                     std::uint32_t track) {
    auto audio = source::AudioSource::open(file, track);
    if (!audio)
        return std::unexpected(std::move(audio.error()));
    return std::make_unique<AudioVoice>(std::move(*audio));
}

class Mp4Recording final : public Recording {
  public:
    explicit Mp4Recording(source::SharedFile file) : file_(std::move(file)) {}
    Result<std::unique_ptr<PcmSource>> open_lane(std::uint32_t track) override {
        auto audio = source::AudioSource::open(file_, track);
        if (!audio)
            return std::unexpected(std::move(audio.error()));
        // The lane is the AudioSource itself, read through the PcmSource interface.
        return std::make_unique<source::AudioSource>(std::move(*audio));
    }
    Result<std::unique_ptr<VoiceTrack>> open_voice(std::uint32_t track) override {
        return open_audio_voice(file_, track);
    }

  private:
    source::SharedFile file_;
};

}  // namespace

Result<std::unique_ptr<Recording>> open_recording(const fs::path& path) {
    auto file = orvelle_encode::mp4read::Mp4File::open(path);
    if (!file)
        return std::unexpected(source::open_failure(path, file.error()));
    // Lanes and voices opened from this recording share one parsed file.
    return std::make_unique<Mp4Recording>(
        std::make_shared<const orvelle_encode::mp4read::Mp4File>(std::move(*file)));
}

SharedMicInfo analyse_mic(const source::SharedFile& file, std::uint32_t track, const MicKey& key) {
    // The shared file is opened per voice request through open_audio_voice.
    return analyse_mic(key, [&] { return open_audio_voice(file, track); });
}

std::optional<Ranges> mic_speech(const package::Package& package, const Project& project) {
    return mic_speech(package.path(), project, open_recording);
}

void prepare_soundtrack(const package::Package& package, const Project& project,
                        std::stop_token stop) {
    prepare_soundtrack(package.path(), project, open_recording, std::move(stop));
}

Result<std::optional<audio_mix::Soundtrack>> build_soundtrack(
    const package::Package& package, const Project& project,
    const orvelle_core::track::RenderTrack& track) {
    return build_soundtrack(package.path(), project, track, open_recording);
}

}  // namespace orvelle_engine::export_

namespace orvelle_engine::jumpcuts {

Result<std::vector<float>> audio_levels(const package::Package& package,
                                        const orvelle_core::project::Project& project) {
    return audio_levels(package.path(), project, export_::open_recording);
}

}  // namespace orvelle_engine::jumpcuts
