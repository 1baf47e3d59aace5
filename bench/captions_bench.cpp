// Captions: SRT text and the word-timing passes, each next to its anchor in
// the same run, the two alternating round by round (5 rounds; minimum and
// median reported, with the load average before and after).
//
// - BM_SrtVsFfmpeg: a 50 MB SRT file of 400,000 cues read from disk,
//   parsed, written back and saved, next to FFmpeg's own SRT demuxer and
//   muxer on the same file:
//     ffmpeg -v error -i big.srt -f srt -y out.srt
//   Counters: our parse and write alone, our whole job (read, parse, write,
//   save), FFmpeg's whole command, and ours over FFmpeg's.
// - BM_WordTimingVsEnergyPass: refine, clean and chunk over one hour of
//   16 kHz speech-like audio (bursts of tone and noise between silences)
//   with 10,000 words, next to one plain pass that computes the same frame
//   energies (a running sum per frame), and a pass that only reads every
//   sample once (the memory floor). Counters: each step, the three together,
//   the anchor, and ours over the anchor.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "orvelle_captions/speech.hpp"
#include "orvelle_captions/srt.hpp"
#include "run_program.hpp"
#include "side_by_side.hpp"

namespace {

namespace fs = std::filesystem;
namespace srt = orvelle_captions::srt;
namespace speech = orvelle_captions::speech;

constexpr int rounds = 5;

void report(benchmark::State& state, const std::string& name, const Times& t) {
    state.counters[name + "_ms_min"] = t.min() * 1000;
    state.counters[name + "_ms_median"] = t.median() * 1000;
}

void report_ratio(benchmark::State& state, const std::string& name, const Times& ours,
                  const Times& anchor) {
    state.counters[name + "_min"] = ours.min() / anchor.min();
    state.counters[name + "_median"] = ours.median() / anchor.median();
}

// A scratch folder for this run, removed at exit (the path itself is never
// destroyed, so the removal can still read it).
const fs::path& folder() {
    static const auto* path = [] {
        auto* p = new fs::path(fs::temp_directory_path() /
                               ("orvelle-captions-bench-" + std::to_string(getpid())));
        fs::create_directories(*p);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(folder(), ec);
        });
        return p;
    }();
    return *path;
}

// [SECTION] SRT

std::string hms(std::int64_t ms) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld,%03lld",
                  static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                  static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
    return buffer;
}

// 400,000 cues of one or two lines, mostly plain text with some accents,
// CJK, emoji and italics, about 50 MB.
const fs::path& big_srt() {
    static const fs::path path = [] {
        const char* words[] = {
            "the",    "recording",          "shows",          "how",    "we",         "build",
            "a",      "caf\u00e9",          "<i>quickly</i>", "and",    "then",       "export",
            "it",     "\u65e5\u672c\u8a9e", "today,",         "right?", "\U0001F600", "screen",
            "editor", "captions."};
        std::mt19937 rng(36);
        std::uniform_int_distribution<int> word(0, 19);
        std::string text;
        text.reserve(52'000'000);
        for (int n = 1; n <= 400'000; ++n) {
            const std::int64_t start = std::int64_t{n} * 2400;
            text += std::to_string(n) + "\n" + hms(start) + " --> " + hms(start + 2000) + "\n";
            const int lines = n % 3 == 0 ? 1 : 2;
            for (int l = 0; l < lines; ++l) {
                std::string line;
                while (line.size() < 46) {
                    if (!line.empty())
                        line += ' ';
                    line += words[word(rng)];
                }
                text += line + "\n";
            }
            text += "\n";
        }
        const auto p = folder() / "big.srt";
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }();
    return path;
}

std::string read_file(const fs::path& p) {
    std::string bytes(fs::file_size(p), '\0');
    std::ifstream(p, std::ios::binary)
        .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void BM_SrtVsFfmpeg(benchmark::State& state) {
    const fs::path& input = big_srt();
    const fs::path ours_out = folder() / "ours.srt";
    const fs::path ffmpeg_out = folder() / "ffmpeg.srt";
    state.counters["file_MB"] = static_cast<double>(fs::file_size(input)) / 1e6;
    state.counters["load_before"] = load_average();
    Times parse, write, ours, ffmpeg;
    std::size_t cues = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const auto run_ours = [&] {
                ours.s.push_back(seconds_of([&] {
                    const std::string text = read_file(input);
                    std::vector<srt::Item> items;
                    parse.s.push_back(seconds_of([&] { items = srt::parse(text); }));
                    std::string written;
                    write.s.push_back(seconds_of([&] { written = srt::write(items); }));
                    std::ofstream(ours_out, std::ios::binary) << written;
                    cues = items.size();
                }));
            };
            const auto run_ffmpeg = [&] {
                ffmpeg.s.push_back(seconds_of([&] {
                    const auto ran = orvelle_encode_test::run_program(
                        {"ffmpeg", "-v", "error", "-i", input.string(), "-f", "srt", "-y",
                         ffmpeg_out.string()});
                    if (ran.status != 0)
                        state.SkipWithError(("ffmpeg failed: " + ran.err).c_str());
                }));
            };
            alternate(round, run_ours, run_ffmpeg);
        }
    }
    state.counters["load_after"] = load_average();
    state.counters["cues"] = static_cast<double>(cues);
    // FFmpeg's output, read back by us, holds as many cues.
    state.counters["ffmpeg_cues"] = static_cast<double>(srt::parse(read_file(ffmpeg_out)).size());
    report(state, "ours_parse", parse);
    report(state, "ours_write", write);
    report(state, "ours_job", ours);
    report(state, "ffmpeg_job", ffmpeg);
    report_ratio(state, "ours_over_ffmpeg", ours, ffmpeg);
}
BENCHMARK(BM_SrtVsFfmpeg)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// [SECTION] word timing

struct Speech {
    std::vector<float> samples;
    std::vector<speech::Word> words;
};

// One hour at 16 kHz: bursts of 150 to 700 ms (a tone with noise, levels
// from 0.05 to 0.6) between silences of 40 to 900 ms with a faint hiss; one
// word per burst, its times off by up to +-200 ms, so neighbours overlap.
const Speech& hour_of_speech() {
    static const Speech s = [] {
        constexpr std::size_t rate = 16000;
        constexpr std::size_t total = rate * 3600;
        const char* texts[] = {"so",
                               "today,",
                               "we",
                               "look",
                               "at",
                               "the",
                               "new",
                               "editor.",
                               "it",
                               "works?",
                               "yes!",
                               "caf\u00e9",
                               "\u201Cquoted.\u201D"};
        std::mt19937 rng(36);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        std::uniform_real_distribution<double> burst_ms(150, 700), gap_ms(40, 900),
            jitter(-200, 200);
        std::uniform_real_distribution<float> level(0.05f, 0.6f);
        Speech out;
        out.samples.resize(total);
        std::size_t i = 0;
        std::size_t n = 0;
        while (i < total) {
            const auto gap = static_cast<std::size_t>(gap_ms(rng) * 16);
            for (const std::size_t end = std::min(i + gap, total); i < end; ++i)
                out.samples[i] = 0.001f * noise(rng);
            const auto length = static_cast<std::size_t>(burst_ms(rng) * 16);
            const double start_ms = static_cast<double>(i) / 16.0;
            const float a = level(rng);
            for (const std::size_t end = std::min(i + length, total); i < end; ++i)
                out.samples[i] = a * (0.7f * static_cast<float>(std::sin(
                                                 2 * std::numbers::pi * 180.0 * double(i) / rate)) +
                                      0.3f * noise(rng));
            const double end_ms = static_cast<double>(i) / 16.0;
            out.words.push_back(
                {texts[n++ % std::size(texts)], start_ms + jitter(rng), end_ms + jitter(rng)});
        }
        // 10,000 words: every burst's word, thinned evenly.
        std::vector<speech::Word> kept;
        for (std::size_t k = 0; k < 10'000; ++k)
            kept.push_back(out.words[k * out.words.size() / 10'000]);
        out.words = std::move(kept);
        return out;
    }();
    return s;
}

// The anchor: the frame energies in one plain pass, a running sum per frame.
std::vector<float> plain_energies(const std::vector<float>& samples) {
    std::vector<float> energy(samples.size() / speech::frame_samples);
    for (std::size_t k = 0; k < energy.size(); ++k) {
        float sum = 0;
        for (std::size_t j = 0; j < speech::frame_samples; ++j) {
            const float x = samples[k * speech::frame_samples + j];
            sum += x * x;
        }
        energy[k] = std::sqrt(sum / static_cast<float>(speech::frame_samples));
    }
    return energy;
}

// Reading every sample once, eight sums at a time: the memory floor.
float read_all(const std::vector<float>& samples) {
    float sum[8] = {};
    for (std::size_t i = 0; i + 8 <= samples.size(); i += 8)
        for (std::size_t j = 0; j < 8; ++j)
            sum[j] += samples[i + j];
    return sum[0] + sum[1] + sum[2] + sum[3] + sum[4] + sum[5] + sum[6] + sum[7];
}

void BM_WordTimingVsEnergyPass(benchmark::State& state) {
    const Speech& s = hour_of_speech();
    state.counters["words"] = static_cast<double>(s.words.size());
    state.counters["load_before"] = load_average();
    Times refine, clean, chunk, ours, anchor, floor;
    std::size_t captions = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const auto run_ours = [&] {
                std::vector<speech::Word> refined, cleaned;
                std::vector<speech::Caption> grouped;
                refine.s.push_back(
                    seconds_of([&] { refined = speech::refine(s.words, s.samples); }));
                clean.s.push_back(seconds_of([&] { cleaned = speech::clean(std::move(refined)); }));
                chunk.s.push_back(seconds_of([&] { grouped = speech::chunk(std::move(cleaned)); }));
                ours.s.push_back(refine.s.back() + clean.s.back() + chunk.s.back());
                captions = grouped.size();
            };
            const auto run_anchor = [&] {
                anchor.s.push_back(seconds_of([&] {
                    auto energy = plain_energies(s.samples);
                    benchmark::DoNotOptimize(energy.data());
                }));
                floor.s.push_back(seconds_of([&] {
                    float sum = read_all(s.samples);
                    benchmark::DoNotOptimize(sum);
                }));
            };
            alternate(round, run_ours, run_anchor);
        }
    }
    state.counters["load_after"] = load_average();
    state.counters["captions"] = static_cast<double>(captions);
    report(state, "refine", refine);
    report(state, "clean", clean);
    report(state, "chunk", chunk);
    report(state, "ours", ours);
    report(state, "plain_energy_pass", anchor);
    report(state, "read_floor", floor);
    report_ratio(state, "ours_over_plain_pass", ours, anchor);
    report_ratio(state, "ours_over_read_floor", ours, floor);
}
BENCHMARK(BM_WordTimingVsEnergyPass)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
