// The input log of a one-hour recording: about 450,000 pointer moves, 20,000
// caret samples and 11,000 keys (some 30 MB of compact JSON). Measures
// writing it (into a reused buffer, and into a new string as serialize()
// does), reading it back and refining its carets, and reports the process's
// peak resident memory.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <random>
#include <string>

#include "orvelle_core/input/input_log.hpp"

namespace {

using namespace orvelle_core::input;

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

const InputLog& hour_log() {
    static const InputLog* const log = [] {
        auto* out = new InputLog;
        out->bounds = {0, 0, 2560, 1440};
        std::mt19937_64 random(11);
        const auto ms = [](std::uint64_t ns) { return static_cast<double>(ns) / 1e6; };
        std::uint64_t t = 0;
        double x = 1280;
        double y = 720;
        for (int i = 0; i < 450'000; ++i) {
            t += 8'000'000 + random() % 300'000;
            x = std::clamp(x + static_cast<double>(static_cast<int>(random() % 31) - 15), 0.0,
                           2560.0);
            y = std::clamp(y + static_cast<double>(static_cast<int>(random() % 31) - 15), 0.0,
                           1440.0);
            out->moves.push_back(
                {ms(t), x, y, random() % 10 == 0 ? CursorKind::IBeam : CursorKind::Arrow});
            if (i % 200 == 0) {
                out->clicks.push_back({ms(t), x, y, Button::Left, true});
                out->clicks.push_back({ms(t) + 90.5, x, y, Button::Left, false});
            }
            if (i % 41 == 0) {
                out->keys.push_back({ms(t), std::to_string(random() % 50), true,
                                     static_cast<std::uint8_t>(random() % 3 == 0 ? 1 : 0),
                                     random() % 3 == 0 ? "A" : ""});
            }
            if (i % 22 == 0) {
                // Runs of a text field's frame between real carets.
                const bool frame = (i / 220) % 2 == 0;
                out->carets.push_back({ms(t), 400, 300, frame ? 600.0 : 2.0, frame ? 22.0 : 18.0});
            }
        }
        return out;
    }();
    return *log;
}

// The writing itself: into a buffer that an untimed first write has sized,
// so the figure is not the first growth of fresh memory.
void BM_write(benchmark::State& state) {
    const InputLog& log = hour_log();
    std::string out;
    orvelle_core::json::write_compact(out, log);
    for (auto _ : state) {
        out.clear();
        orvelle_core::json::write_compact(out, log);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
    state.counters["MB"] = static_cast<double>(out.size()) / 1e6;
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_write)->Unit(benchmark::kMillisecond);

// What the engine calls once per recording: serialize() into a new string,
// whose fresh memory the process touches for the first time on each call.
void BM_serialize_fresh(benchmark::State& state) {
    const InputLog& log = hour_log();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = log.serialize();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_serialize_fresh)->Unit(benchmark::kMillisecond);

void BM_read(benchmark::State& state) {
    const std::string text = hour_log().serialize();
    benchmark::DoNotOptimize(InputLog::deserialize(text));  // untimed warm-up
    for (auto _ : state) {
        auto log = InputLog::deserialize(text);
        if (!log)
            state.SkipWithError(log.error().to_string().c_str());
        benchmark::DoNotOptimize(log);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_read)->Unit(benchmark::kMillisecond);

void BM_refine_carets(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        InputLog log = hour_log();
        state.ResumeTiming();
        log.refine_carets();
        benchmark::DoNotOptimize(log.carets.data());
    }
    state.counters["carets"] = static_cast<double>(hour_log().carets.size());
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_refine_carets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
