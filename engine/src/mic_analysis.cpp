// The voice analyses: the microphone's gain and speech ranges (cached per
// track version) and the 20 ms levels the jump-cut finder takes.

#include <algorithm>
#include <cmath>
#include <system_error>

#include "caches.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/soundtrack.hpp"
#include "orvelle_support/saturate.hpp"

namespace orvelle_engine::export_ {

namespace fs = std::filesystem;
using audio_mix::Ranges;

namespace {

// Counted in interleaved stereo frames; both readers advance time by 1000 ms per piece, so a piece
// is one second at 48 kHz.
constexpr std::size_t kPiece = 48000;          // frames read at a time (1 s)
constexpr std::size_t kAnalysisWindow = 2400;  // 50 ms
constexpr std::size_t kLevelWindow = 960;      // 20 ms

// Joins speech windows: loud windows at most 7 apart share a range, which
// ends 300 ms after the start of its last loud window.
Ranges speech_ranges(const std::vector<float>& levels, float gain) {
    std::vector<float> scaled(levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i)
        scaled[i] = levels[i] * gain;
    std::vector<float> sorted = scaled;
    std::sort(sorted.begin(), sorted.end());
    // The threshold is three times the 20th-percentile level after gain, and never below 0.02;
    // with 100 windows it is 3 × sorted[20]. Window i starts at i × 50 ms, so loud windows 10 and
    // 14 form a single range from 500 to 1000 ms.
    const float threshold = std::max(3.0f * sorted[sorted.size() / 5], 0.02f);
    Ranges ranges;
    std::optional<std::pair<std::size_t, std::size_t>> open;  // first and last loud window
    const auto close = [&] {
        ranges.emplace_back(static_cast<double>(open->first) * 50.0,
                            static_cast<double>(open->second + 6) * 50.0);
    };
    for (std::size_t i = 0; i < scaled.size(); ++i) {
        // Written as a negated comparison so that a NaN level counts as quiet.
        if (!(scaled[i] > threshold))
            continue;
        // A gap of up to 7 windows (350 ms) stretches the open range; a longer gap closes it and
        // opens a new one.
        if (open && i - open->second <= 7) {
            open->second = i;
            continue;
        }
        if (open)
            close();
        open = std::pair{i, i};
    }
    if (open)
        close();
    return ranges;
}

// Takes the mean of the loudest fifth of the RMS levels and aims to lift it to 0.1, without
// pushing the peak above 0.9, then clamps to 1–60 so audio is never turned down. Example: loud
// 0.02 and peak 0.3 give min(5, 3) = 3.
float normalising_gain(std::vector<float> rms, float peak) {
    if (peak < 0.00001f)
        return 1.0f;
    std::sort(rms.begin(), rms.end());
    const auto lo = static_cast<std::size_t>(static_cast<float>(rms.size()) * 0.8f);
    double sum = 0.0;
    for (std::size_t i = lo; i < rms.size(); ++i)
        sum += rms[i];
    const auto loud = static_cast<float>(sum / static_cast<double>(rms.size() - lo));
    return std::clamp(std::min(0.1f / std::max(loud, 0.00001f), 0.9f / peak), 1.0f, 60.0f);
}

// 20 x log10 of the RMS of the mono mix of one window, at least -120 dB.
float level_db(const float* frames, std::size_t count) {
    // Frames are interleaved stereo; flooring the RMS at 0.000001 makes silence come out as -120
    // dB.
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double m = (frames[2 * i] + frames[2 * i + 1]) * 0.5;
        sum += m * m;
    }
    return static_cast<float>(
        20.0 * std::log10(std::max(std::sqrt(sum / static_cast<double>(count)), 0.000001)));
}

// Gives 0 when the size cannot be read. The value goes to the cache's find and insert along with
// the path and the track.
std::uint64_t file_length(const fs::path& path) {
    std::error_code ec;
    const auto length = fs::file_size(path, ec);
    return ec ? 0 : length;
}

}  // namespace

SharedMicInfo analyse_mic(const MicKey& key,
                          const std::function<Result<std::unique_ptr<VoiceTrack>>()>& open,
                          std::stop_token stop) {
    auto& cache = detail::mic_cache();
    const std::pair cache_key{key.screen.native(), key.track};
    if (SharedMicInfo found = cache.find(cache_key, key.length))
        return found;
    const std::uint64_t erasures = cache.erasures();

    // Any failure, a track of no duration, a stop request or a track too short for one window
    // returns nullptr without touching the cache.
    auto track = open();
    if (!track)
        return nullptr;
    const double duration = (*track)->duration_ms();
    if (!(duration > 0.0))
        return nullptr;
    std::vector<float> gain_levels;    // RMS of the mono mix per 50 ms
    std::vector<float> speech_levels;  // RMS of the left channel per 50 ms
    float peak = 0.0f;
    // Gain levels and the peak come from the mono mix, while speech levels use the left channel
    // only.
    for (double t = 0.0; t < duration; t += 1000.0) {
        if (stop.stop_requested())
            return nullptr;
        auto piece = (*track)->read(t, kPiece);
        if (!piece)
            return nullptr;
        // Interleaved stereo, so size/2 frames: a full piece gives 20 windows, and a trailing
        // partial window is dropped.
        const std::size_t windows = piece->size() / 2 / kAnalysisWindow;
        for (std::size_t w = 0; w < windows; ++w) {
            const float* f = piece->data() + 2 * w * kAnalysisWindow;
            double mono_sum = 0.0;
            double left_sum = 0.0;
            for (std::size_t i = 0; i < kAnalysisWindow; ++i) {
                const float m = (f[2 * i] + f[2 * i + 1]) * 0.5f;
                mono_sum += static_cast<double>(m) * m;
                left_sum += static_cast<double>(f[2 * i]) * f[2 * i];
                peak = std::max(peak, std::abs(m));
            }
            gain_levels.push_back(static_cast<float>(std::sqrt(mono_sum / kAnalysisWindow)));
            speech_levels.push_back(static_cast<float>(std::sqrt(left_sum / kAnalysisWindow)));
        }
    }
    if (gain_levels.empty())
        return nullptr;
    auto info = std::make_shared<MicInfo>();
    info->gain = normalising_gain(gain_levels, peak);
    // The speech threshold is applied to levels multiplied by this gain.
    info->ranges = speech_ranges(speech_levels, info->gain);
    SharedMicInfo shared = std::move(info);
    // The entry is charged for the MicInfo, the bytes of its ranges and the length of the path
    // string.
    cache.insert(cache_key, key.length, shared,
                 sizeof(MicInfo) + shared->ranges.size() * sizeof(shared->ranges.front()) +
                     cache_key.first.size(),
                 erasures);
    return shared;
}

std::optional<Ranges> mic_speech(const fs::path& package_folder,
                                 const orvelle_core::project::Project& project,
                                 const OpenRecording& open) {
    const auto& media = project.media;
    if (!media.mic_track)
        return std::nullopt;
    const auto screen = package::file_inside(package_folder, media.screen);
    if (!screen)
        return std::nullopt;
    auto recording = open(*screen);
    if (!recording)
        return std::nullopt;
    // No stop token is passed; a default-constructed one never asks to stop, so this analysis runs
    // until it ends or fails.
    const SharedMicInfo info = analyse_mic({*screen, *media.mic_track, file_length(*screen)}, [&] {
        return (*recording)->open_voice(*media.mic_track);
    });
    if (!info)
        return std::nullopt;
    // Subtracts the mic offset from both ends of every range: with an offset of 200, 1000–1500 ms
    // becomes 800–1300 ms.
    Ranges shifted = info->ranges;
    for (auto& [start, end] : shifted)
        start -= media.mic_offset_ms, end -= media.mic_offset_ms;
    return shifted;
}

}  // namespace orvelle_engine::export_

namespace orvelle_engine::jumpcuts {

using export_::kLevelWindow;
using export_::kPiece;
using export_::level_db;

Result<std::vector<float>> audio_levels(const std::filesystem::path& package_folder,
                                        const orvelle_core::project::Project& project,
                                        const export_::OpenRecording& open) {
    const auto& media = project.media;
    std::vector<float> levels;
    // The mic track takes precedence over the system track. A separate mic file is used only when
    // the recording has neither.
    if (const auto voice = media.mic_track ? media.mic_track : media.system_track) {
        const auto screen = package::file_inside(package_folder, media.screen);
        auto recording = open(screen.value_or(std::filesystem::path()));
        if (!recording)
            return std::unexpected(recording.error());
        auto track = (*recording)->open_voice(*voice);
        if (!track)
            return std::unexpected(track.error());
        // Reads no further than the track's end or one second past the project's duration, which
        // counts as at least 1 ms.
        const double limit =
            std::min((*track)->duration_ms(), std::max(media.duration_ms, 1.0) + 1000.0);
        for (double t = 0.0; t < limit; t += 1000.0) {
            auto piece = (*track)->read(t, kPiece);
            if (!piece)
                return std::unexpected(piece.error());
            // 960-frame windows, 50 per full piece, each level in dB and never below -120.
            const std::size_t windows = piece->size() / 2 / kLevelWindow;
            for (std::size_t w = 0; w < windows; ++w)
                levels.push_back(level_db(piece->data() + 2 * w * kLevelWindow, kLevelWindow));
        }
        return levels;
    }
    if (!media.mic)
        return std::unexpected("this recording has no audio to find jump cuts in");
    const auto file = package::file_inside(package_folder, *media.mic);
    const export_::SharedPcm pcm =
        file ? export_::decode_music(*file, export_::mic_file_needs_ms(media)) : nullptr;
    if (!pcm)
        return std::unexpected("could not read the microphone file");
    // Skips the mic offset as interleaved floats, 48 frames per ms and two floats each, so 250 ms
    // skips 24000 floats. A negative offset skips nothing, and the skip never goes past the end.
    const std::size_t skip = std::min(orvelle_support::saturate_cast<std::size_t>(
                                          std::max(media.mic_offset_ms, 0.0) * 48000.0 / 1000.0) *
                                          2,
                                      pcm->size());
    // Measures whole windows only; a shorter tail is left out.
    for (std::size_t at = skip; at + 2 * kLevelWindow <= pcm->size(); at += 2 * kLevelWindow)
        levels.push_back(level_db(pcm->data() + at, kLevelWindow));
    return levels;
}

}  // namespace orvelle_engine::jumpcuts
