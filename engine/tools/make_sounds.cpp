// Writes the program's built-in click and key sounds at build time: one WAVE
// file per sound (canonical 44-byte header, 44.1 kHz mono 16-bit) into a
// folder, and a C++ source that holds the same bytes as a table, which the
// engine compiles in. The sounds are synthesised here from fixed seeds, so
// every build makes the same bytes.
//
// Usage: make_sounds <wave folder> <source file>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kPeak = 26213;  // 0.8 of full scale

// The character of one style: where the envelope peaks, when it has died
// away, and the resonances mixed with the noise burst.
struct Voice {
    double attack_ms;  // rise to the envelope's peak
    double fade_ms;    // the envelope is down by 60 dB here and silent after
    double noise;      // share of the noise burst
    std::array<double, 3> tones_hz;
    double body;  // share of a low thump that dies twice as fast
};

struct Sound {
    std::string name;
    int samples;
    Voice voice;
    std::uint32_t seed;
};

// A small deterministic generator: the same seed gives the same sound on
// every machine.
struct Noise {
    std::uint32_t state;
    double next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }
};

std::vector<std::int16_t> synthesise(const Sound& s) {
    const Voice& v = s.voice;
    Noise noise{s.seed * 2654435761u + 12345u};
    const double attack = v.attack_ms * kRate / 1000.0;
    const double fade = v.fade_ms * kRate / 1000.0;
    const double tau = (fade - attack) / std::log(1000.0);
    std::vector<double> x(static_cast<std::size_t>(s.samples), 0.0);
    double low = 0.0;  // one-pole low pass that darkens the noise a little
    const double detune = 1.0 + 0.03 * static_cast<double>(s.seed % 5);
    for (int i = 0; i < s.samples; ++i) {
        const double n = static_cast<double>(i);
        double env = 0.0;
        if (n < attack)
            env = n / attack;
        else if (n < fade)
            env = std::exp(-(n - attack) / tau);
        const double body_env = n < attack ? env : std::exp(-2.0 * (n - attack) / tau);
        low += 0.45 * (noise.next() - low);
        double tone = 0.0;
        for (std::size_t k = 0; k < v.tones_hz.size(); ++k)
            tone += std::sin(2.0 * std::numbers::pi * v.tones_hz[k] * detune * n / kRate) /
                    static_cast<double>(k + 1);
        const double thump = std::sin(2.0 * std::numbers::pi * 140.0 * detune * n / kRate);
        x[static_cast<std::size_t>(i)] =
            env * (v.noise * low + (1.0 - v.noise) * tone) + v.body * body_env * thump;
    }
    double peak = 0.0;
    for (double value : x)
        peak = std::max(peak, std::abs(value));
    std::vector<std::int16_t> out(x.size(), 0);
    for (std::size_t i = 1; i + 1 < x.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::lround(x[i] / peak * kPeak));
    // The loudest sample may have been the first or last, which stay 0; make
    // sure the peak is there exactly.
    std::size_t loudest = 1;
    for (std::size_t i = 1; i + 1 < out.size(); ++i)
        if (std::abs(out[i]) > std::abs(out[loudest]))
            loudest = i;
    out[loudest] = static_cast<std::int16_t>(out[loudest] < 0 ? -kPeak : kPeak);
    return out;
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_tag(std::vector<std::uint8_t>& b, const char* tag) {
    b.insert(b.end(), tag, tag + 4);
}

std::vector<std::uint8_t> wave(const std::vector<std::int16_t>& samples) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> b;
    put_tag(b, "RIFF");
    put32(b, 36 + data_bytes);
    put_tag(b, "WAVE");
    put_tag(b, "fmt ");
    put32(b, 16);
    put16(b, 1);  // PCM
    put16(b, 1);  // mono
    put32(b, kRate);
    put32(b, kRate * 2);
    put16(b, 2);
    put16(b, 16);
    put_tag(b, "data");
    put32(b, data_bytes);
    for (std::int16_t s : samples)
        put16(b, static_cast<std::uint16_t>(s));
    return b;
}

std::vector<Sound> table() {
    // Clicks: 180 ms. Classic rings longest, crisp is short and bright (and,
    // with more noise, the quietest on average), soft lies between.
    const Voice classic{0.6, 115.0, 0.35, {2400.0, 3900.0, 6100.0}, 0.25};
    const Voice crisp{0.3, 67.0, 0.75, {5200.0, 7400.0, 9100.0}, 0.0};
    const Voice soft{1.5, 93.0, 0.5, {1300.0, 2100.0, 3300.0}, 0.2};
    // Keys: 140 ms, return and space 200 ms. Mechanical keys peak late (the
    // key bottoming out), soft ones at once, thock keys carry a heavy body.
    const Voice mechanical{11.5, 80.0, 0.55, {1900.0, 3100.0, 4700.0}, 0.3};
    const Voice mechanical_long{11.5, 94.0, 0.55, {1500.0, 2600.0, 4100.0}, 0.4};
    const Voice soft_key{2.5, 62.0, 0.6, {1100.0, 1800.0, 2900.0}, 0.15};
    const Voice soft_long{2.5, 62.0, 0.6, {900.0, 1500.0, 2500.0}, 0.25};
    const Voice thock{4.0, 114.0, 0.3, {420.0, 780.0, 1250.0}, 0.9};
    const Voice thock_long{4.0, 114.0, 0.3, {360.0, 690.0, 1100.0}, 1.0};

    std::vector<Sound> sounds;
    std::uint32_t seed = 1;
    for (const auto& [style, voice] :
         {std::pair{"classic", classic}, std::pair{"crisp", crisp}, std::pair{"soft", soft}})
        for (int i = 0; i < 3; ++i)
            sounds.push_back(
                {std::string("click-") + style + "-" + std::to_string(i), 7938, voice, seed++});
    const std::array<std::array<Voice, 2>, 3> keys{
        {{mechanical, mechanical_long}, {soft_key, soft_long}, {thock, thock_long}}};
    const std::array<const char*, 3> key_styles{"mechanical", "soft", "thock"};
    for (std::size_t k = 0; k < key_styles.size(); ++k) {
        const std::string prefix = std::string("key-") + key_styles[k] + "-";
        for (int i = 0; i < 5; ++i)
            sounds.push_back({prefix + std::to_string(i), 6174, keys[k][0], seed++});
        sounds.push_back({prefix + "enter", 8820, keys[k][1], seed++});
        sounds.push_back({prefix + "space", 8820, keys[k][1], seed++});
    }
    return sounds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: make_sounds <wave folder> <source file>\n", stderr);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "make_sounds: %s\n", ec.message().c_str());
        return 1;
    }
    std::string source =
        "// Made by engine/tools/make_sounds.cpp at build time; do not edit.\n"
        "#include \"sfx_table.hpp\"\n\n"
        "namespace orvelle_engine::sfx::detail {\nnamespace {\n";
    std::string entries;
    int index = 0;
    for (const Sound& sound : table()) {
        const std::vector<std::uint8_t> bytes = wave(synthesise(sound));
        std::ofstream file(folder / (sound.name + ".wav"), std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        if (!file) {
            std::fprintf(stderr, "make_sounds: cannot write %s.wav\n", sound.name.c_str());
            return 1;
        }
        source += "constexpr unsigned char sound_" + std::to_string(index) + "[] = {";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i % 24 == 0)
                source += "\n";
            source += std::to_string(bytes[i]) + ",";
        }
        source += "\n};\n";
        entries += "    {\"" + sound.name + "\", {sound_" + std::to_string(index) + ", " +
                   std::to_string(bytes.size()) + "}},\n";
        ++index;
    }
    source += "}  // namespace\n\nconst std::array<BuiltinSound, " + std::to_string(index) +
              "> builtin_sounds{{\n" + entries +
              "}};\n\n}  // namespace orvelle_engine::sfx::detail\n";
    std::ofstream out(argv[2], std::ios::binary);
    out << source;
    return out ? 0 : 1;
}
