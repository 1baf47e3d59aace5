#include "orvelle_engine/sfx.hpp"

#include <cmath>
#include <map>
#include <mutex>
#include <string>

#include "orvelle_support/saturate.hpp"
#include "sfx_table.hpp"

namespace orvelle_engine::sfx {

using orvelle_support::saturate_cast;
using orvelle_support::saturate_round;

namespace {

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

bool tag_is(std::span<const std::uint8_t> b, std::size_t at, std::string_view tag) {
    return std::string_view(reinterpret_cast<const char*>(b.data() + at), 4) == tag;
}

// The jitter value in [0, 1) of a time: Knuth's multiplicative hash of the
// time in tenths of a millisecond, wrapped to 32 bits.
double jitter(double t_ms) {
    const auto tenths = static_cast<std::uint32_t>(saturate_round<std::int64_t>(t_ms * 10.0));
    const std::uint32_t hashed = tenths * 2654435761u;  // unsigned: wraps mod 2^32
    return static_cast<double>(hashed) / 4294967296.0;
}

// Decoded built-in sounds by name, absent ones included. Made on first use
// and never destroyed, so threads that outlive main can still use it.
struct Cache {
    std::mutex mutex;
    std::map<std::string, SharedPcm, std::less<>> sounds;  // guarded by mutex
};

Cache& cache() {
    static Cache* instance = new Cache;
    return *instance;
}

}  // namespace

std::optional<std::vector<float>> decode_wav(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 44 || !tag_is(bytes, 0, "RIFF"))
        return std::nullopt;
    std::uint32_t channels = 1;
    std::uint32_t rate = 44100;
    std::uint32_t bits = 16;
    std::span<const std::uint8_t> data;
    // 64-bit positions: a chunk size near 2^32 cannot wrap the walk round.
    std::uint64_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::uint64_t size = u32_at(bytes, at + 4);
        const std::uint64_t body = at + 8;
        const std::uint64_t end = std::min<std::uint64_t>(body + size, bytes.size());
        const auto chunk = bytes.subspan(body, end - body);
        if (tag_is(bytes, at, "data")) {
            data = chunk;
        } else if (tag_is(bytes, at, "fmt ") && chunk.size() >= 16) {
            channels = u16_at(chunk, 2);
            rate = u32_at(chunk, 4);
            bits = u16_at(chunk, 14);
        }
        at = body + size + (size & 1);
    }
    // Below 8000 Hz each sample would become more than six output frames (a
    // few bytes at 1 Hz, hundreds of megabytes); no sound is recorded so.
    if (channels == 0 || bits != 16 || rate < 8000)
        return std::nullopt;
    const std::size_t frames = data.size() / (channels * 2);
    std::vector<float> in(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const auto sample = [&](std::size_t c) {
            return static_cast<float>(
                       static_cast<std::int16_t>(u16_at(data, (f * channels + c) * 2))) /
                   32768.0f;
        };
        in[2 * f] = sample(0);
        in[2 * f + 1] = channels > 1 ? sample(1) : in[2 * f];
    }
    if (rate == 48000 || frames == 0)
        return in;
    const double q = rate / 48000.0;
    // floor(frames / q) in integers, so 44.1 kHz lengths come out exact.
    const std::uint64_t out_frames = static_cast<std::uint64_t>(frames) * 48000 / rate;
    std::vector<float> out(out_frames * 2);
    for (std::uint64_t k = 0; k < out_frames; ++k) {
        const double p = q * static_cast<double>(k);
        const std::size_t i0 = std::min(saturate_cast<std::size_t>(p), frames - 1);
        const std::size_t i1 = std::min(i0 + 1, frames - 1);
        const auto f = static_cast<float>(p - static_cast<double>(i0));
        for (std::size_t c = 0; c < 2; ++c)
            out[2 * k + c] = (1.0f - f) * in[2 * i0 + c] + f * in[2 * i1 + c];
    }
    return out;
}

SharedPcm load(std::string_view name) {
    Cache& c = cache();
    // Held across the decode: each sound is decoded at most once per process.
    std::lock_guard lock(c.mutex);
    if (auto found = c.sounds.find(name); found != c.sounds.end())
        return found->second;
    SharedPcm sound;
    for (const detail::BuiltinSound& builtin : detail::builtin_sounds) {
        if (builtin.name != name)
            continue;
        const std::span<const std::uint8_t> wave(
            reinterpret_cast<const std::uint8_t*>(builtin.wave.data()), builtin.wave.size());
        if (auto decoded = decode_wav(wave))
            sound = std::make_shared<const std::vector<float>>(std::move(*decoded));
        break;
    }
    c.sounds.emplace(std::string(name), sound);
    return sound;
}

SoundSet load_set(std::string_view kind, std::string_view style) {
    SoundSet set;
    const bool click = kind == "click";
    const std::string prefix = std::string(click ? "click-" : "key-") + std::string(style) + "-";
    for (int i = 0; i < (click ? 3 : 5); ++i)
        if (SharedPcm sound = load(prefix + std::to_string(i)))
            set.variants.push_back(sound);
    if (click)
        return set;
    const SharedPcm first = set.variants.empty() ? nullptr : set.variants.front();
    set.space = load(prefix + "space");
    if (!set.space)
        set.space = first;
    set.enter = load(prefix + "enter");
    if (!set.enter)
        set.enter = first;
    return set;
}

std::vector<Hit> place(const SoundSet& set, std::span<const Event> events) {
    std::vector<Hit> hits;
    const std::size_t n = set.variants.size();
    if (n == 0)
        return hits;
    hits.reserve(events.size());
    for (const auto& [t, kind] : events) {
        if (!std::isfinite(t)) {  // a time that is not a number plays nothing
            hits.push_back(Hit{.sound = nullptr, .start = 0, .rate = 1.0, .gain = 0.0f});
            continue;
        }
        const double u = jitter(t);
        SharedPcm sound = set.variants[saturate_cast<std::size_t>(u * static_cast<double>(n)) % n];
        if (kind == 1 && set.space)
            sound = set.space;
        if (kind == 2 && set.enter)
            sound = set.enter;
        hits.push_back(Hit{
            .sound = std::move(sound),
            .start = saturate_round<std::int64_t>(t * 48.0),
            .rate = 0.96 + 0.08 * u,
            .gain = static_cast<float>(0.82 + 0.18 * jitter(t + 17.0)),
        });
    }
    return hits;
}

}  // namespace orvelle_engine::sfx
