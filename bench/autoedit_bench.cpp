// The automatic edits on a one-hour recording: zoom regions from a dense
// input log (450,000 pointer moves, 7,200 clicks, 11,000 keys, 20,000 caret
// samples), silences and jump cuts from 180,000 audio levels of 20 ms, and
// idle stretches from the same log with a speech mask.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orvelle_core/input/input_log.hpp"
#include "orvelle_core/jumpcut/jumpcut.hpp"
#include "orvelle_core/pace/idle.hpp"
#include "orvelle_core/project/item_id.hpp"
#include "orvelle_core/zoom/generate.hpp"

namespace {

using namespace orvelle_core;

// Multiplying by the 8 ms step below, 450,000 moves span exactly this hour (450,000 × 8 =
// 3,600,000 ms), so the log covers the whole length passed to each generator.
constexpr double hour_ms = 3'600'000.0;

const input::InputLog& hour_log() {
    // Built once on first use and never freed, so every benchmark shares the same log; the fixed
    // seed 7 makes it identical from run to run.
    static const input::InputLog* const log = [] {
        auto* out = new input::InputLog;
        out->bounds = {0, 0, 2560, 1440};
        std::mt19937_64 random(7);
        double x = 1280;
        double y = 720;
        for (int i = 0; i < 450'000; ++i) {
            // Each move lands 8 ms after the last plus 0 to 0.99 ms of jitter, so times stay
            // increasing.
            const double t = i * 8.0 + static_cast<double>(random() % 100) / 100.0;
            // Bursts of movement with still stretches between them.
            if ((i / 2000) % 3 != 2) {
                // Each moving step shifts x and y by −15 to +15 pixels, clamped to the bounds.
                x = std::clamp(x + static_cast<double>(static_cast<int>(random() % 31) - 15), 0.0,
                               2560.0);
                y = std::clamp(y + static_cast<double>(static_cast<int>(random() % 31) - 15), 0.0,
                               1440.0);
            }
            out->moves.push_back({t, x, y, input::CursorKind::Arrow});
            // Every 125th move (once a second) adds a press and its release 90 ms later; i = 0,
            // 125, …, 449,875 gives 3,600 pairs, exactly filling the 7,200 cap. About one in eight
            // uses the right button.
            if (i % 125 == 0 && out->clicks.size() < 7'200) {
                const auto button = random() % 8 == 0 ? input::Button::Right : input::Button::Left;
                out->clicks.push_back({t, x, y, button, true});
                out->clicks.push_back({t + 90.0, x, y, button, false});
            }
            // Every 22nd move gives 20,455 caret samples, all at the same spot.
            if (i % 22 == 0)
                out->carets.push_back({t, 400, 300, 2, 18});
        }
        // Typing in bursts of 20 keys, 150 ms apart, one burst every 6.5 s.
        for (int i = 0; i < 11'000; ++i) {
            // 11,000 keys make 550 bursts; the last starts at 549 × 6,500 = 3,568,500 ms, inside
            // the hour.
            const double t = (i / 20) * 6'500.0 + (i % 20) * 150.0;
            out->keys.push_back({t, std::to_string(random() % 50), true, 0, ""});
        }
        return out;
    }();
    return *log;
}

// Speech at about -20 dB with pauses of 0.2 to 2 s at about -60 dB.
const std::vector<float>& hour_levels() {
    // 180,000 levels of 20 ms each make the hour. Speaking runs are 50 to 449 levels (1 to about 9
    // s) and pauses 10 to 99 (0.2 to about 2 s); jitter adds 0 to 4.95 dB.
    static const std::vector<float>* const levels = [] {
        auto* out = new std::vector<float>;
        out->reserve(180'000);
        std::mt19937_64 random(3);
        bool speaking = true;
        while (out->size() < 180'000) {
            const std::size_t run = speaking ? 50 + random() % 400 : 10 + random() % 90;
            // Also checking the size here cuts the final run short at exactly 180,000.
            for (std::size_t i = 0; i < run && out->size() < 180'000; ++i) {
                const float jitter = static_cast<float>(random() % 100) / 20.0f;
                out->push_back(speaking ? -22.0f + jitter : -62.0f + jitter);
            }
            speaking = !speaking;
        }
        return out;
    }();
    return *levels;
}

void BM_zoom_generate(benchmark::State& state) {
    const input::InputLog& log = hour_log();
    std::size_t regions = 0;
    for (auto _ : state) {
        const auto out = zoom::generate(log, zoom::ZoomParams{}, hour_ms);
        regions = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    // Counts come from the last iteration; every iteration gives the same output.
    state.counters["regions"] = static_cast<double>(regions);
}
BENCHMARK(BM_zoom_generate)->Unit(benchmark::kMillisecond);

void BM_find_silences(benchmark::State& state) {
    const std::vector<float>& levels = hour_levels();
    std::size_t spans = 0;
    for (auto _ : state) {
        // 20.0 is the length of one level in ms, matching hour_levels.
        const auto out = jumpcut::find_silences(levels, jumpcut::SilenceParams{}, 20.0);
        spans = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["silences"] = static_cast<double>(spans);
}
BENCHMARK(BM_find_silences)->Unit(benchmark::kMillisecond);

// What the editor's jump-cut command does after reading the levels: find the
// silences, clear and heal the clips, cut every clip (here the hour in
// `clips` equal clips), then clear and heal them back.
void BM_jump_cuts_cut_and_heal(benchmark::State& state) {
    const std::vector<float>& levels = hour_levels();
    const auto clip_count = static_cast<std::size_t>(state.range(0));
    // With 2,000 clips each covers 1,800 ms of the hour.
    std::vector<project::Slice> clips(clip_count);
    for (std::size_t i = 0; i < clip_count; ++i) {
        clips[i].id = "slice-" + std::to_string(i);
        clips[i].source_start_ms =
            hour_ms * static_cast<double>(i) / static_cast<double>(clip_count);
        clips[i].source_end_ms =
            hour_ms * static_cast<double>(i + 1) / static_cast<double>(clip_count);
        clips[i].volume = i % 2 == 0 ? 1.0 : 0.9;  // neighbours never join
    }
    std::size_t cuts = 0;
    for (auto _ : state) {
        const auto silences = jumpcut::find_silences(levels, jumpcut::SilenceParams{}, 20.0);
        // A fresh copy each iteration, so each run cuts and heals the same starting clips.
        std::vector<project::Slice> list = clips;
        jumpcut::heal(list);
        project::IdSupply supply("slice", 0x5f3a0c00d1, 100, 2 * silences.size() + 2);
        std::vector<project::Slice> cut;
        cuts = 0;
        // Reset so the counter reports one pass, not a sum over iterations.
        for (const project::Slice& clip : list)
            cuts += jumpcut::apply_jump_cuts(
                clip, silences, [&] { return supply(); }, cut);
        for (project::Slice& s : cut)
            s.disabled = false;
        jumpcut::heal(cut);
        benchmark::DoNotOptimize(cut.data());
    }
    state.counters["cuts"] = static_cast<double>(cuts);
}
// One clip over the whole hour against 2,000 short clips, so per-clip cost shows up.
BENCHMARK(BM_jump_cuts_cut_and_heal)->Arg(1)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_idle_segments(benchmark::State& state) {
    const input::InputLog& log = hour_log();
    // Speech ranges from the loud stretches of the levels.
    const std::vector<float>& levels = hour_levels();
    std::vector<pace::Range> speech;
    // Levels at −40 dB or louder count as speech; level i covers [20i, 20i + 20). A loud level
    // right after a range extends it, e.g. loud levels 0 to 2 give {0, 60}; the equality test is
    // exact because t is always a whole multiple of 20.
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (levels[i] < -40.0f)
            continue;
        const double t = static_cast<double>(i) * 20.0;
        if (!speech.empty() && speech.back().end_ms == t)
            speech.back().end_ms = t + 20.0;
        else
            speech.push_back({t, t + 20.0});
    }
    // Arg 0 passes no mask; with Arg 1 the mask is built inside the timed loop, so its cost is
    // counted.
    const bool with_speech = state.range(0) != 0;
    std::size_t ranges = 0;
    for (auto _ : state) {
        std::optional<std::vector<bool>> mask;
        if (with_speech)
            mask = pace::speech_mask(speech, hour_ms);
        const auto out = pace::idle_segments(log, mask, hour_ms, 2500.0, 250.0);
        ranges = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ranges"] = static_cast<double>(ranges);
}
BENCHMARK(BM_idle_segments)->ArgName("speech")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
