/*
 * Mixes one block of the interleaved stereo soundtrack at 48 kHz: `render` zeroes 2 × frames
 * floats, then adds the recorded lanes, the music and the sound hits in that order, and
 * soft-limits every sample. Lanes follow the timeline built by `new_` from the project's slices,
 * each slice read from its source at its own speed. Music plays are faded in and out and ducked
 * under the speech ranges by `duck_gain`. Hits are looked up by start frame in the sorted
 * `extras_.hits`. Each mixer only adds to `out`, so their order changes nothing but float
 * rounding.
 */
#include "orvelle_engine/audio_mix.hpp"

#include <algorithm>
#include <cmath>

#include "orvelle_support/saturate.hpp"

namespace orvelle_engine::audio_mix {

using orvelle_support::saturate_cast;

namespace {

// Output frames per millisecond at the 48 kHz rate that `frame_ms` also assumes; converts a span
// in ms to a frame count.
constexpr double kFramesPerMs = 48.0;
constexpr double kFall = 150.0;               // ms the music takes to duck before speech
constexpr double kRise = 450.0;               // ms it takes to come back after speech
constexpr std::int64_t kHitLookBack = 96000;  // 2 s: no hit is longer

// Frame 96000 is 2000 ms; the result stays a double, so frames within one millisecond keep their
// fraction.
double frame_ms(std::uint64_t frame) {
    return static_cast<double>(frame) * 1000.0 / 48000.0;
}

}  // namespace

Soundtrack Soundtrack::new_(const orvelle_core::project::Project& project,
                            std::vector<Lane> lanes) {
    Soundtrack track;
    track.slices_ = project.scene.slices;
    track.slice_starts_.reserve(track.slices_.size());
    // Starts are the running sum of output lengths: slices of 1000 ms and 2500 ms start at 0 and
    // 1000, and the timeline ends at 3500.
    double start = 0.0;
    for (const auto& slice : track.slices_) {
        track.slice_starts_.push_back(start);
        start += orvelle_core::project::output_length(slice);
    }
    track.lanes_ = std::move(lanes);
    return track;
}

// Callable only on an rvalue, so it chains onto `new_` and moves the whole track out rather than
// copying it.
Soundtrack Soundtrack::with_extras(Extras extras) && {
    extras_ = std::move(extras);
    return std::move(*this);
}

// `out` holds interleaved left/right pairs: frame k is out[2k] and out[2k+1].
std::vector<float> Soundtrack::render(std::uint64_t start, std::size_t frames) {
    std::vector<float> out(2 * frames, 0.0f);
    mix_lanes(start, frames, out);
    mix_music(start, frames, out);
    mix_hits(start, frames, out);
    for (float& x : out)
        x = soft_limit(x);
    return out;
}

void Soundtrack::mix_lanes(std::uint64_t start, std::size_t frames, std::vector<float>& out) {
    if (slices_.empty())
        return;
    std::uint64_t k = 0;
    // Each pass covers the frames up to the end of the current slice, so every frame of a chunk
    // reads the same slice at the same speed.
    while (k < frames) {
        const double t = frame_ms(start + k);
        // The last clip starting at or before t.
        const auto after = std::upper_bound(slice_starts_.begin(), slice_starts_.end(), t + 1e-6);
        if (after == slice_starts_.begin())
            return;
        const std::size_t index = static_cast<std::size_t>(after - slice_starts_.begin()) - 1;
        const auto& slice = slices_[index];
        const double slice_start = slice_starts_[index];
        const double speed = std::max(0.001, slice.time_scale);
        const double end = slice_start + orvelle_core::project::output_length(slice);
        if (!(t < end - 1e-6))
            return;  // past the timeline (or not a number)
        // Frames left in this slice: t = 1000 ms and end = 1010 ms give ceil(10 × 48) = 480; with
        // 1024 frames left in the block the chunk is 480.
        const auto n = saturate_cast<std::uint64_t>(std::ceil((end - t) * kFramesPerMs));
        const std::uint64_t chunk = n == 0 ? 1 : std::min<std::uint64_t>(n, frames - k);
        // Source frames the chunk interpolates over: speed 1.5 and 480 frames need ceil(720) + 2 =
        // 722, the two extra covering the last frame's right neighbour.
        const double need_frames = std::ceil(speed * static_cast<double>(chunk)) + 2.0;
        // Slow-motion below 1/20, freeze frames and reads beyond 60 s of
        // source for one chunk stay silent.
        if (speed >= 0.05 && !slice.freeze &&
            need_frames <= static_cast<double>(kMaxLaneReadFrames)) {
            const auto need = static_cast<std::size_t>(need_frames);
            // Source time for this chunk's first frame: the slice's source start plus the time
            // already played in it, scaled by the speed.
            const double src = slice.source_start_ms + (t - slice_start) * speed;
            for (Lane& lane : lanes_) {
                const float g = lane.gain * static_cast<float>(slice.volume);
                if (!(g > 0.0f))
                    continue;  // never read a lane that cannot be heard
                const std::vector<float> buf = lane.source->read(src, need);
                for (std::uint64_t j = 0; j < chunk; ++j) {
                    // Frame j sits at source frame speed × j; at speed 1.5, j = 3 gives p = 4.5,
                    // so it takes half of frame 4 and half of frame 5; both indices are clamped to
                    // the last frame read.
                    const double p = speed * static_cast<double>(j);
                    const std::size_t i0 = std::min(saturate_cast<std::size_t>(p), need - 1);
                    const std::size_t i1 = std::min(i0 + 1, need - 1);
                    const auto f = static_cast<float>(p - static_cast<double>(i0));
                    float* o = &out[2 * (k + j)];
                    o[0] += g * ((1.0f - f) * buf[2 * i0] + f * buf[2 * i1]);
                    o[1] += g * ((1.0f - f) * buf[2 * i0 + 1] + f * buf[2 * i1 + 1]);
                }
            }
        }
        k += chunk;
    }
}

double duck_gain(const Ranges& speech, double tm, double d) noexcept {
    if (speech.empty())
        return 1.0;
    // c counts the ranges whose fall has begun by tm, that is whose start minus kFall is at or
    // before tm; `speech` must be sorted by start for the binary search to hold.
    const auto c = static_cast<std::size_t>(
        std::upper_bound(speech.begin(), speech.end(), tm,
                         [](double v, const auto& r) { return v < r.first - kFall; }) -
        speech.begin());
    double gain = 1.0;
    // Only the last eight such ranges are weighed; the lowest gain among them wins, so overlapping
    // falls and rises never add up.
    for (std::size_t i = c; i > 0 && c - i < 8; --i) {
        const auto [s, x] = speech[i - 1];
        double e = 1.0;
        if (tm < s)
            e = 1.0 - (1.0 - d) * (tm - (s - kFall)) / kFall;
        else if (tm <= x)
            e = d;
        else if (tm < x + kRise)
            e = d + (1.0 - d) * (tm - x) / kRise;
        gain = std::min(gain, e);
    }
    return gain;
}

void Soundtrack::mix_music(std::uint64_t start, std::size_t frames, std::vector<float>& out) const {
    if (extras_.music.empty())
        return;
    // Ducking never cuts the music below 2 % nor raises it above its own level.
    const double d = std::clamp(static_cast<double>(extras_.duck_level), 0.02, 1.0);
    const double t0 = frame_ms(start);
    const double t1 = frame_ms(start + frames);
    for (const MusicPlay& play : extras_.music) {
        if (!play.pcm || !(play.at_ms < t1 && play.at_ms + play.dur_ms > t0))
            continue;
        const auto floats = static_cast<std::int64_t>(play.pcm->size());
        const float* pcm = play.pcm->data();
        for (std::size_t j = 0; j < frames; ++j) {
            const double tm = frame_ms(start + j);
            if (!(play.at_ms <= tm && tm < play.at_ms + play.dur_ms))
                continue;
            // Not a number, or before the music's start: nothing from this play.
            const double position = ((tm - play.at_ms) + play.in_ms) * kFramesPerMs;
            if (!(position >= 0.0))
                continue;
            // Music takes the nearest earlier frame with no interpolation; positions past the
            // decoded samples stay silent.
            const auto idx = saturate_cast<std::int64_t>(position);
            if (idx >= floats / 2)
                continue;
            // Linear fades: with a 500 ms fade-in, 125 ms into the play gives 0.25; the lower of
            // the fade-in and fade-out gains applies.
            const double fi =
                play.fade_in_ms > 0 ? std::min((tm - play.at_ms) / play.fade_in_ms, 1.0) : 1.0;
            const double fo =
                play.fade_out_ms > 0
                    ? std::min((play.at_ms + play.dur_ms - tm) / play.fade_out_ms, 1.0)
                    : 1.0;
            const auto a = extras_.music_gain * static_cast<float>(std::min(fi, fo)) *
                           static_cast<float>(duck_gain(extras_.speech, tm, d));
            out[2 * j] += a * pcm[2 * idx];
            out[2 * j + 1] += a * pcm[2 * idx + 1];
        }
    }
}

void Soundtrack::mix_hits(std::uint64_t start, std::size_t frames, std::vector<float>& out) const {
    const auto& hits = extras_.hits;
    // Hit starts are signed frame numbers; saturating keeps a block start above the int64 range
    // from wrapping.
    const auto b = saturate_cast<std::int64_t>(static_cast<double>(start));
    const std::int64_t block_end = b + static_cast<std::int64_t>(frames);
    // Hits that started up to kHitLookBack frames before the block may still be sounding; earlier
    // ones are never reached by this search.
    auto it = std::lower_bound(hits.begin(), hits.end(), b - kHitLookBack,
                               [](const sfx::Hit& h, std::int64_t v) { return h.start < v; });
    for (; it != hits.end() && it->start < block_end; ++it) {
        const sfx::Hit& hit = *it;
        if (!hit.sound || !(hit.rate > 0.0))
            continue;
        const auto count = static_cast<std::int64_t>(hit.sound->size() / 2);
        if (count < 2)
            continue;
        const double r = hit.rate;
        // Skips a hit whose sound, played at rate r, ended before this block: count / r output
        // frames after its start.
        if (static_cast<double>(b) >
            static_cast<double>(hit.start) + static_cast<double>(count) / r)
            continue;
        const float* s = hit.sound->data();
        for (std::int64_t j = std::max<std::int64_t>(b - hit.start, 0); j < block_end - hit.start;
             ++j) {
            const double p = r * static_cast<double>(j);
            // Stops one frame short of the end so i1 always has a neighbour to interpolate with.
            if (p >= static_cast<double>(count - 1))
                break;
            const auto i0 = static_cast<std::int64_t>(p);
            const std::int64_t i1 = std::min(i0 + 1, count - 1);
            const auto f = static_cast<float>(p - static_cast<double>(i0));
            // hit.start + j − b is the frame within this block; j starts where the block or the
            // hit begins, whichever is later, and ends before block_end.
            float* o = &out[static_cast<std::size_t>(2 * (hit.start + j - b))];
            o[0] += hit.gain * ((1.0f - f) * s[2 * i0] + f * s[2 * i1]);
            o[1] += hit.gain * ((1.0f - f) * s[2 * i0 + 1] + f * s[2 * i1 + 1]);
        }
    }
}

float soft_limit(float x) noexcept {
    const float m = std::abs(x);
    if (!(m > 0.9f))
        return x;
    // Above 0.9 the magnitude is squeezed towards 1: an input of 1.0 gives 0.9 + 0.1 × tanh(1) ≈
    // 0.976, and no input ever reaches 1.0. Inputs that are not a number pass through unchanged.
    const float y = 0.9f + 0.1f * std::tanh((m - 0.9f) * 10.0f);
    return x < 0 ? -y : y;
}

}  // namespace orvelle_engine::audio_mix
