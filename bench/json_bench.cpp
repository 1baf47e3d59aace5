// Reading and writing a compact JSON document of input-log shape: about
// 30 MB of small objects holding a time and two coordinates, under a record
// holding the bounds and the list. Reports bytes per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "orvelle_core/json/record.hpp"
#include "orvelle_core/project/geometry.hpp"

namespace {

struct Move {
    double t = 0.0;
    double x = 0.0;
    double y = 0.0;
};

struct Log {
    orvelle_core::project::Rect bounds{0, 0, 1, 1};
    std::vector<Move> moves;
};

}  // namespace

template <>
struct orvelle_core::json::Record<Move> {
    static constexpr std::string_view name = "Move";
    static constexpr Missing missing = Missing::Required;
    static constexpr auto fields =
        std::tuple{field("t", &Move::t), field("x", &Move::x), field("y", &Move::y)};
};

template <>
struct orvelle_core::json::Record<Log> {
    static constexpr std::string_view name = "Log";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields =
        std::tuple{field("bounds", &Log::bounds), field("moves", &Log::moves)};
};

namespace {

namespace json = orvelle_core::json;

// Pointer samples as a tracker makes them: times from nanosecond clocks,
// positions in whole or quarter points, until the text passes 30 MB.
const Log& sample_log() {
    static const Log* const log = [] {
        auto* out = new Log{{0, 0, 2560, 1440}, {}};
        std::mt19937_64 random(7);
        std::uint64_t time_ns = 0;
        double x = 1280;
        double y = 720;
        std::size_t bytes = 0;
        while (bytes < 30'000'000) {
            time_ns += 8'000'000 + random() % 400'000;
            x = std::clamp(x + static_cast<double>(static_cast<int>(random() % 41) - 20) * 0.25,
                           0.0, 2560.0);
            y = std::clamp(y + static_cast<double>(static_cast<int>(random() % 41) - 20), 0.0,
                           1440.0);
            out->moves.push_back({static_cast<double>(time_ns) / 1e6, x, y});
            std::string one;
            json::write_compact(one, out->moves.back());
            bytes += one.size() + 1;
        }
        return out;
    }();
    return *log;
}

const std::string& sample_text() {
    static const std::string* const text = [] {
        auto* out = new std::string;
        json::write_compact(*out, sample_log());
        return out;
    }();
    return *text;
}

void BM_write_compact(benchmark::State& state) {
    const Log& log = sample_log();
    // One untimed write sizes the buffer that every timed write reuses, so
    // the figure is the writing, not the growth of fresh memory.
    std::string out;
    json::write_compact(out, log);
    for (auto _ : state) {
        out.clear();
        json::write_compact(out, log);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
    state.counters["objects"] = static_cast<double>(log.moves.size());
}
BENCHMARK(BM_write_compact)->Unit(benchmark::kMillisecond);

void BM_read(benchmark::State& state) {
    const std::string& text = sample_text();
    // One untimed read first: the allocator then holds memory of the size the
    // timed reads ask for.
    benchmark::DoNotOptimize(json::read<Log>(text));
    for (auto _ : state) {
        auto log = json::read<Log>(text);
        if (!log)
            state.SkipWithError(log.error().to_string().c_str());
        benchmark::DoNotOptimize(log);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_read)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
