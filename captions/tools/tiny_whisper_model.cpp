#include "tiny_whisper_model.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

namespace orvelle_captions_tools {

namespace {

// What the library expects of every English-only model: 80 mel bands of a
// 400-point FFT (201 bins), 1500 audio positions (30 s), 448 text positions,
// and the vocabulary size of the English models (51864: the 50256 text
// tokens written here, then the special and timestamp tokens the library
// names itself).
constexpr std::int32_t magic = 0x67676d6c;  // "ggml"
constexpr std::int32_t mels = 80;
constexpr std::int32_t fft_bins = 201;
constexpr std::int32_t audio_ctx = 1500;
constexpr std::int32_t text_ctx = 448;
constexpr std::int32_t vocab = 51864;
constexpr std::int32_t text_tokens = 50256;
// Tensor types, and the file type of a model whose matrices are 16-bit
// floats (the library's CPU backend convolves only 16-bit weights).
constexpr std::int32_t f32 = 0;
constexpr std::int32_t f16 = 1;

// IEEE 754 half precision of a small, finite float, rounded to nearest even.
std::uint16_t half(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
    std::uint32_t mantissa = bits & 0x7fffffu;
    if (exponent <= 0)  // too small for a normal half: zero
        return static_cast<std::uint16_t>(sign);
    std::uint32_t h = (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u)))
        ++h;
    return static_cast<std::uint16_t>(sign | h);
}

class Writer {
  public:
    explicit Writer(std::FILE* f, std::uint32_t seed) : f_(f), rng_(seed) {}

    void i32(std::int32_t v) { put(&v, sizeof v); }
    void bytes(std::string_view s) { put(s.data(), s.size()); }

    // One tensor: sizes in the library's order (the fastest-changing first).
    // Matrices and convolution kernels are 16-bit, the rest 32-bit. Weights
    // are small and random; a layer norm's scale is 1.
    void tensor(const std::string& name, std::vector<std::int32_t> ne, bool unit = false) {
        const bool matrix = ne.size() >= 2 && name.ends_with(".weight");
        i32(static_cast<std::int32_t>(ne.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(matrix ? f16 : f32);
        std::size_t n = 1;
        for (const auto d : ne) {
            i32(d);
            n *= static_cast<std::size_t>(d);
        }
        bytes(name);
        std::uniform_real_distribution<float> weight(-0.1f, 0.1f);
        if (matrix) {
            halves_.resize(n);
            for (auto& h : halves_)
                h = half(weight(rng_));
            put(halves_.data(), n * sizeof(std::uint16_t));
        } else {
            values_.resize(n);
            for (float& v : values_)
                v = unit ? 1.0f : weight(rng_);
            put(values_.data(), n * sizeof(float));
        }
    }

    void floats(std::size_t n, float low, float high) {
        std::uniform_real_distribution<float> value(low, high);
        values_.resize(n);
        for (float& v : values_)
            v = value(rng_);
        put(values_.data(), n * sizeof(float));
    }

    bool failed() const { return failed_; }

  private:
    void put(const void* data, std::size_t size) {
        if (!failed_ && std::fwrite(data, 1, size, f_) != size)
            failed_ = true;
    }

    std::FILE* f_;
    std::mt19937 rng_;
    std::vector<float> values_;
    std::vector<std::uint16_t> halves_;
    bool failed_ = false;
};

// Token text: the 256 single bytes first (so any text can be tokenised),
// then made-up words with a leading space.
std::string token(std::int32_t id) {
    if (id < 256)
        return std::string(1, static_cast<char>(id));
    static constexpr std::string_view consonants = "bdfgklmnprstvz";
    static constexpr std::string_view vowels = "aeiou";
    // The digits of id - 256 in base 70, each as a consonant and a vowel.
    std::string w = " ";
    std::int32_t n = id - 256;
    do {
        w += consonants[static_cast<std::size_t>(n % 14)];
        w += vowels[static_cast<std::size_t>(n / 14 % 5)];
        n /= 70;
    } while (n > 0);
    return w;
}

}  // namespace

std::expected<void, std::string> write_tiny_whisper_model(const std::filesystem::path& path,
                                                          const TinyModel& m) {
    struct Close {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Close> file(std::fopen(path.c_str(), "wb"));
    if (!file)
        return std::unexpected(fmt::format("{}: {}", path.native(), std::strerror(errno)));
    Writer w(file.get(), m.seed);
    const std::int32_t s = m.state;

    w.i32(magic);
    for (const std::int32_t v : {vocab, audio_ctx, s, m.heads, m.audio_layers, text_ctx, s, m.heads,
                                 m.text_layers, mels, f16})
        w.i32(v);

    w.i32(mels);
    w.i32(fft_bins);
    w.floats(static_cast<std::size_t>(mels) * fft_bins, 0.0f, 0.02f);

    w.i32(text_tokens);
    for (std::int32_t id = 0; id < text_tokens; ++id) {
        const std::string t = token(id);
        w.i32(static_cast<std::int32_t>(t.size()));
        w.bytes(t);
    }

    const auto block = [&](const std::string& prefix, bool cross) {
        const auto part = [&](const std::string& name) {
            w.tensor(prefix + name + "_ln.weight", {s}, true);
            w.tensor(prefix + name + "_ln.bias", {s});
            w.tensor(prefix + name + ".query.weight", {s, s});
            w.tensor(prefix + name + ".query.bias", {s});
            w.tensor(prefix + name + ".key.weight", {s, s});
            w.tensor(prefix + name + ".value.weight", {s, s});
            w.tensor(prefix + name + ".value.bias", {s});
            w.tensor(prefix + name + ".out.weight", {s, s});
            w.tensor(prefix + name + ".out.bias", {s});
        };
        w.tensor(prefix + "mlp_ln.weight", {s}, true);
        w.tensor(prefix + "mlp_ln.bias", {s});
        w.tensor(prefix + "mlp.0.weight", {s, 4 * s});
        w.tensor(prefix + "mlp.0.bias", {4 * s});
        w.tensor(prefix + "mlp.2.weight", {4 * s, s});
        w.tensor(prefix + "mlp.2.bias", {s});
        part("attn");
        if (cross)
            part("cross_attn");
    };

    w.tensor("encoder.positional_embedding", {s, audio_ctx});
    w.tensor("encoder.conv1.weight", {3, mels, s});
    w.tensor("encoder.conv1.bias", {1, s});
    w.tensor("encoder.conv2.weight", {3, s, s});
    w.tensor("encoder.conv2.bias", {1, s});
    w.tensor("encoder.ln_post.weight", {s}, true);
    w.tensor("encoder.ln_post.bias", {s});
    for (int i = 0; i < m.audio_layers; ++i)
        block(fmt::format("encoder.blocks.{}.", i), false);

    w.tensor("decoder.positional_embedding", {s, text_ctx});
    w.tensor("decoder.token_embedding.weight", {s, vocab});
    w.tensor("decoder.ln.weight", {s}, true);
    w.tensor("decoder.ln.bias", {s});
    for (int i = 0; i < m.text_layers; ++i)
        block(fmt::format("decoder.blocks.{}.", i), true);

    if (w.failed() || std::fflush(file.get()) != 0)
        return std::unexpected(fmt::format("{}: {}", path.native(), std::strerror(errno)));
    if (std::fclose(file.release()) != 0)
        return std::unexpected(fmt::format("{}: {}", path.native(), std::strerror(errno)));
    return {};
}

}  // namespace orvelle_captions_tools
