#pragma once
// Assembling a project's soundtrack for export and playback: the sample
// readers of the microphone lane, the process-wide cache of decoded music and
// microphone files, and the mapping of speech ranges onto the output timeline.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "orvelle_core/project/project.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_engine/audio_mix.hpp"
#include "orvelle_engine/failure.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/source.hpp"

namespace orvelle_engine::export_ {

using audio_mix::PcmSource;
using audio_mix::Ranges;
using audio_mix::SharedPcm;

// Decoded file samples read at a time shifted by `offset_ms`, both channels
// carrying the average of left and right; outside the samples is silence.
class PcmFile final : public PcmSource {
  public:
    PcmFile(SharedPcm pcm, double offset_ms) : pcm_(std::move(pcm)), offset_ms_(offset_ms) {}
    std::vector<float> read(double source_ms, std::size_t frames) override;

  private:
    SharedPcm pcm_;
    double offset_ms_;
};

// Another source (the microphone track) with each frame's left and right
// replaced by their average.
class MonoAvg final : public PcmSource {
  public:
    explicit MonoAvg(std::unique_ptr<PcmSource> source) : source_(std::move(source)) {}
    std::vector<float> read(double source_ms, std::size_t frames) override;

  private:
    std::unique_ptr<PcmSource> source_;
};

// --- Recorded tracks ---------------------------------------------------------

// One audio track of the screen recording opened for a pass over it: its
// length, and reads that may fail (a failed read ends an analysis).
class VoiceTrack {
  public:
    virtual ~VoiceTrack() = default;
    virtual double duration_ms() const = 0;
    // Exactly 2 x frames values (48 kHz interleaved stereo) at `source_ms`.
    virtual Result<std::vector<float>> read(double source_ms, std::size_t frames) = 0;
};

// The audio tracks of one opened screen recording, by audio track number
// (counting audio tracks only, from 0). Each call opens a reader of its own.
class Recording {
  public:
    virtual ~Recording() = default;
    virtual Result<std::unique_ptr<PcmSource>> open_lane(std::uint32_t track) = 0;
    virtual Result<std::unique_ptr<VoiceTrack>> open_voice(std::uint32_t track) = 0;
};

// Opens the screen recording at a path; the error is the text to show.
using OpenRecording =
    std::function<Result<std::unique_ptr<Recording>>(const std::filesystem::path&)>;

// The real opener: the MP4 file at `path`, opened once and shared by every
// track read from it (released when the last reader goes); its tracks are
// read as `source::AudioSource`s. The error is the container's text.
Result<std::unique_ptr<Recording>> open_recording(const std::filesystem::path& path);

// --- Caches -----------------------------------------------------------------

// The file decoded to 48 kHz interleaved stereo from its start, at least up
// to `until_ms` (the whole file when that is past the decoder's bound), once
// per file version (path and modification second) for the whole process;
// null when it cannot be decoded (logged with the file's name and the
// reason, not cached, so
// tried again next time). A cached decode that reaches far enough is shared;
// a longer need decodes again and replaces it, as a changed file replaces
// the entry of its path: the old samples live on only while a soundtrack
// holds them. The cache keeps at most 1 GiB of samples, dropping the least
// recently used files first. Safe from any thread; the cache's lock is never
// held while decoding.
SharedPcm decode_music(const std::filesystem::path& path,
                       double until_ms = std::numeric_limits<double>::infinity());
// The same, with the decoder's reason when it cannot be decoded (nothing
// logged), for callers that show it.
Result<SharedPcm> decode_music_or_reason(const std::filesystem::path& path,
                                         double until_ms = std::numeric_limits<double>::infinity());

// Drops from the process-wide caches the decoded files and microphone
// analyses of files inside `package_folder`, as an editor does when it closes
// its project; samples still held (a running export's) live on until let go.
void forget_package_sound(const std::filesystem::path& package_folder);

// The bytes of decoded files the process-wide cache holds.
std::size_t decoded_sound_bytes();

// How far into a separate microphone file a project plays: the recording's
// length past the microphone offset, with a second to spare (all of it when
// the recording's length is not known).
double mic_file_needs_ms(const orvelle_core::project::Media& media);

// How far into its file a music clip plays.
double clip_end_ms(const orvelle_core::project::MusicClip& clip);

// A microphone analysis: speech ranges (ms of the microphone track, in order,
// not overlapping) and the gain (1 to 60) that brings speech toward an RMS of
// 0.1 while its loudest sample stays at or below 0.9.
struct MicInfo {
    audio_mix::Ranges ranges;
    float gain = 1.0f;
};
using SharedMicInfo = std::shared_ptr<const MicInfo>;

// Which version of which microphone track an analysis belongs to.
struct MicKey {
    std::filesystem::path screen;  // the screen recording's path
    std::uint32_t track = 0;       // audio track number
    std::uint64_t length = 0;      // file length in bytes, 0 when unknown
};

// The analysis of the track under `key`, from the process-wide cache or made
// by one pass over the track that `open` gives (then cached, replacing an
// older version of the same track). Null when the track cannot be opened or
// read, or is empty, and when `stop` is requested during the pass; failures
// are not cached. The cache's lock is held only to look up and to insert.
SharedMicInfo analyse_mic(const MicKey& key,
                          const std::function<Result<std::unique_ptr<VoiceTrack>>()>& open,
                          std::stop_token stop = {});

// The same for audio track `track` of an opened file; null as well when the
// track cannot be opened.
SharedMicInfo analyse_mic(const source::SharedFile& file, std::uint32_t track, const MicKey& key);

// The project's microphone speech ranges in recording time (the analysis
// shifted by `micOffsetMs`); nothing without a microphone track or when the
// recording or its analysis cannot be had.
std::optional<audio_mix::Ranges> mic_speech(const std::filesystem::path& package_folder,
                                            const orvelle_core::project::Project& project,
                                            const OpenRecording& open);
// The same for a package, its recording opened with `open_recording`.
std::optional<audio_mix::Ranges> mic_speech(const package::Package& package,
                                            const orvelle_core::project::Project& project);

// --- Preparing ------------------------------------------------------------

// Whether build_soundtrack finds at hand everything it works out from whole
// files: the microphone track's analysis, a separate microphone file and the
// music files decoded. Then it builds in milliseconds; otherwise it decodes
// first, which takes seconds for a long recording. Looks only into the caches.
bool soundtrack_ready(const std::filesystem::path& package_folder,
                      const orvelle_core::project::Project& project);

// Works out and caches what soundtrack_ready looks for, and the microphone
// track's analysis even while the microphone is muted (the pause and idle
// finders read it too). Stops between files and within the analysis once
// `stop` is requested; what it did not finish is not cached.
void prepare_soundtrack(const std::filesystem::path& package_folder,
                        const orvelle_core::project::Project& project, const OpenRecording& open,
                        std::stop_token stop = {});
// The same for a package, its recording opened with `open_recording`.
void prepare_soundtrack(const package::Package& package,
                        const orvelle_core::project::Project& project, std::stop_token stop = {});

// --- Assembly ---------------------------------------------------------------

// Speech ranges of the microphone track placed on the output timeline through
// the clips (freeze frames give none), sorted and merged where less than
// 120 ms apart.
audio_mix::Ranges speech_output_ranges(const audio_mix::Ranges& ranges,
                                       const std::vector<orvelle_core::project::Slice>& slices,
                                       double mic_offset_ms);

// A project's soundtrack: lanes for system audio, the microphone track (at
// its analysed gain) or microphone file, music clips ducked under speech,
// click and key sounds at the render track's marks. Nothing when the project
// has no sound at all; an error only when the screen recording cannot be
// opened. Pass the exported form of the project.
Result<std::optional<audio_mix::Soundtrack>> build_soundtrack(
    const std::filesystem::path& package_folder, const orvelle_core::project::Project& project,
    const orvelle_core::track::RenderTrack& track, const OpenRecording& open);
// The same for a package, its recording opened with `open_recording`.
Result<std::optional<audio_mix::Soundtrack>> build_soundtrack(
    const package::Package& package, const orvelle_core::project::Project& project,
    const orvelle_core::track::RenderTrack& track);

}  // namespace orvelle_engine::export_

namespace orvelle_engine::jumpcuts {

// The voice's level in dB per 20 ms of source time (floor -120 dB), for the
// jump-cut silence finder: from the microphone track, else the system track,
// else the separate microphone file from `micOffsetMs` on. Errors are the
// texts to show.
Result<std::vector<float>> audio_levels(const std::filesystem::path& package_folder,
                                        const orvelle_core::project::Project& project,
                                        const export_::OpenRecording& open);
// The same for a package, its recording opened with `open_recording`.
Result<std::vector<float>> audio_levels(const package::Package& package,
                                        const orvelle_core::project::Project& project);

}  // namespace orvelle_engine::jumpcuts
