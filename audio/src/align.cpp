// The stream aligner. Positions on the 48 kHz timeline are computed from
// nanosecond time stamps in 128-bit arithmetic, so no time stamp, however
// far from the origin, can overflow the product with the rate.

#include "orvelle_audio/align.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "orvelle_support/saturate.hpp"

namespace orvelle_audio::align {

namespace {

__extension__ typedef __int128 Wide;

constexpr Wide ns_per_second = 1'000'000'000;
// Offsets up to 15 ms are timing noise, left to the drift correction.
constexpr std::int64_t tolerance_frames = 720;
// The drift correction takes out an error over about 2 s of output, and
// bends the ratio by at most 0.3 %.
constexpr double drift_horizon_frames = 96000;
constexpr double drift_clamp = 0.003;

std::int64_t to_i64(Wide value) {
    constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
    constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp(value, lo, hi));
}

// Adds without wrapping; the counters are the owner's to read and write.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    return to_i64(Wide{a} + b);
}

// The Catmull-Rom weights of the frames before, at, after and two after the
// read position, at fraction `t` between the middle two:
// 0.5 * (2 p1 + (p2 - p0) t + (2 p0 - 5 p1 + 4 p2 - p3) t^2 + (3 p1 - p0 - 3 p2 + p3) t^3)
// gathered by frame, so both channels share them.
struct Weights {
    float w0, w1, w2, w3;
};

[[gnu::always_inline]] inline Weights catmull_rom_weights(float t) {
    const float t2 = t * t;
    const float t3 = t2 * t;
    return {0.5f * (-t + 2 * t2 - t3), 0.5f * (2 - 5 * t2 + 3 * t3), 0.5f * (t + 4 * t2 - 3 * t3),
            0.5f * (t3 - t2)};
}

[[gnu::always_inline]] inline float interpolate(const Weights& w, float p0, float p1, float p2,
                                                float p3) {
    return std::clamp(w.w0 * p0 + w.w1 * p1 + w.w2 * p2 + w.w3 * p3, -1.0f, 1.0f);
}

// Catmull-Rom interpolation through `buffer` from `read_pos` on, one output
// frame per `step` input frames, while two frames after the read position are
// there; returns the output frames appended to `out`.
std::int64_t resample(const std::vector<std::array<float, 2>>& buffer, double step,
                      double& read_pos, std::vector<float>& out) {
    using orvelle_support::saturate_cast;
    const double held = static_cast<double>(buffer.size());
    // At most this many frames: the sum of the steps can only fall short of
    // their product by a rounding error.
    const std::size_t room = saturate_cast<std::size_t>((held - 2 - read_pos) / step) + 2;
    const std::size_t start = out.size();
    out.resize(start + 2 * room);
    float* dst = out.data() + start;
    const float* const end = dst + 2 * room;
    const std::array<float, 2>* in = buffer.data();
    const std::size_t last = buffer.size() - 1;
    // The four frames around the read position, moved along one frame at a
    // time while the step stays below one frame.
    std::array<float, 2> p0{}, p1{}, p2{}, p3{};
    std::size_t window = SIZE_MAX;
    while (held > read_pos + 2 && dst != end) {
        const std::size_t at = saturate_cast<std::size_t>(read_pos);
        if (at != window) {
            if (window != SIZE_MAX && at == window + 1) {
                p0 = p1;
                p1 = p2;
                p2 = p3;
            } else {
                p0 = in[at == 0 ? 0 : at - 1];
                p1 = in[at];
                p2 = in[std::min(at + 1, last)];
            }
            p3 = in[std::min(at + 2, last)];
            window = at;
        }
        const Weights w =
            catmull_rom_weights(static_cast<float>(read_pos - static_cast<double>(at)));
        dst[0] = interpolate(w, p0[0], p1[0], p2[0], p3[0]);
        dst[1] = interpolate(w, p0[1], p1[1], p2[1], p3[1]);
        dst += 2;
        read_pos += step;
    }
    const auto made = static_cast<std::size_t>(dst - (out.data() + start)) / 2;
    out.resize(start + 2 * made);
    return static_cast<std::int64_t>(made);
}

}  // namespace

StreamAligner::StreamAligner(std::uint64_t origin, std::uint32_t rate, std::uint16_t count)
    : origin_ns(origin),
      sample_rate(std::max<std::uint32_t>(rate, 1)),
      channels(std::max<std::uint16_t>(count, 1)) {}

std::vector<float> StreamAligner::push(std::uint64_t time_ns, std::span<const float> samples,
                                       std::uint64_t until_ns) {
    std::vector<float> placed = place(time_ns, samples);
    if (ahead.empty() && out_frames <= until_frame(until_ns)) {
        // Nothing waits and nothing placed lies ahead: all of it goes.
        given_frames = out_frames;
        return placed;
    }
    ahead.insert(ahead.end(), placed.begin(), placed.end());
    return release(until_ns);
}

std::vector<float> StreamAligner::release(std::uint64_t until_ns) {
    // The frames in `ahead` end at `out_frames`; the owner's padding may
    // have moved both counters on past them.
    const auto waiting = static_cast<std::int64_t>(ahead.size() / 2);
    const std::int64_t first = out_frames - waiting;
    const std::int64_t upto = std::clamp(until_frame(until_ns), first, out_frames);
    const auto count = static_cast<std::size_t>(upto - first);
    std::vector<float> out(ahead.begin(), ahead.begin() + static_cast<std::ptrdiff_t>(2 * count));
    ahead.erase(ahead.begin(), ahead.begin() + static_cast<std::ptrdiff_t>(2 * count));
    given_frames = std::max(given_frames, upto);
    return out;
}

std::int64_t StreamAligner::until_frame(std::uint64_t t_ns) const {
    if (t_ns == UINT64_MAX)
        return std::numeric_limits<std::int64_t>::max();
    return to_i64((Wide{t_ns} - origin_ns) * output_rate / ns_per_second);
}

std::vector<float> StreamAligner::place(std::uint64_t time_ns, std::span<const float> samples) {
    using orvelle_support::saturate_cast;
    std::vector<float> out;
    if (samples.size() < channels) {
        return out;
    }
    const std::size_t frames = samples.size() / channels;
    const std::uint64_t whole_rate =
        std::max<std::uint64_t>(saturate_cast<std::uint64_t>(sample_rate), 1);
    // The output frame that time `t` (ns on the start clock) belongs to.
    const auto position = [&](Wide t) {
        return to_i64((t - origin_ns) * output_rate / ns_per_second);
    };

    const Wide block_end = Wide{time_ns} + Wide{frames} * ns_per_second / whole_rate;
    if (block_end <= origin_ns) {
        return out;
    }
    // A block that starts before the origin loses its part before it.
    std::size_t skip = 0;
    Wide block_time = time_ns;
    if (time_ns < origin_ns) {
        const double early_frames = sample_rate * static_cast<double>(origin_ns - time_ns) / 1e9;
        skip = std::min(frames, saturate_cast<std::size_t>(early_frames));
        block_time = origin_ns;
    }

    const std::int64_t expected = position(block_time);
    if (!started) {
        started = true;
        if (expected >= 1) {
            out.assign(2 * static_cast<std::size_t>(expected), 0.0f);
            out_frames = expected;
            silence_frames = add_saturating(silence_frames, expected);
        }
    } else {
        const Wide offset = Wide{expected} - out_frames;
        const Wide distance = offset < 0 ? -offset : offset;
        max_offset_ms = std::max(max_offset_ms, static_cast<double>(distance) * 1000 / output_rate);
        if (offset > tolerance_frames) {
            // A gap in the device's delivery: silence of its length, and the
            // audio after it starts afresh at its own time.
            const std::int64_t gap = to_i64(offset);
            out.assign(2 * static_cast<std::size_t>(gap), 0.0f);
            silence_frames = add_saturating(silence_frames, gap);
            buffer.clear();
            out_frames = expected;
            read_pos = 0;
        } else if (offset < -tolerance_frames) {
            // An overlap: the block's start is already on the timeline.
            const std::int64_t overlap = to_i64(-offset);
            dropped_frames = add_saturating(dropped_frames, overlap);
            const double overlap_in = sample_rate * static_cast<double>(overlap) / output_rate;
            skip =
                std::min(frames, skip + std::min(frames, saturate_cast<std::size_t>(overlap_in)));
        }
    }

    // Reduced to stereo: mono on both sides, otherwise the first two channels.
    const std::size_t kept = buffer.size();
    buffer.resize(kept + (frames - skip));
    std::array<float, 2>* to = buffer.data() + kept;
    const float* from = samples.data() + skip * channels;
    for (std::size_t i = skip; i < frames; ++i, ++to, from += channels) {
        *to = {from[0], from[channels == 1 ? 0 : 1]};
    }

    const std::size_t held = buffer.size();
    const double held_frames = static_cast<double>(held);
    if (held_frames > read_pos + 2) {
        // Drift: where the end of the buffered input belongs on the timeline,
        // against where the output would put it. A positive error means the
        // output lags behind the time stamps, so each input frame must give a
        // little more output: the step through the input gets shorter.
        const Wide end_time = block_time + Wide{held} * ns_per_second / whole_rate;
        const double error = static_cast<double>(Wide{position(end_time)} - out_frames) -
                             std::trunc(held_frames * output_rate / sample_rate);
        const double correction =
            std::clamp(error / drift_horizon_frames, -drift_clamp, drift_clamp);
        const double step = sample_rate / output_rate * (1 - correction);

        out_frames += resample(buffer, step, read_pos, out);
    }

    // Keep the two frames before the read position for the interpolation.
    const std::size_t consumed = saturate_cast<std::size_t>(std::floor(read_pos));
    if (consumed > 2) {
        const std::size_t drop = std::min(consumed - 2, buffer.size());
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(drop));
        read_pos -= static_cast<double>(drop);
    }
    frames_out = out_frames;
    return out;
}

}  // namespace orvelle_audio::align
