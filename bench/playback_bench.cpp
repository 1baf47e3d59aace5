// The editor's sound on the one-hour project (2,000 clips; a microphone and a
// system-sound lane, music, click and key sounds):
// - the feeder's work for one 100 ms chunk (render, resample to 44.1 kHz,
//   lay out, queue) next to rendering the chunk alone;
// - restarting the sound after an edit (render track, effective project,
//   soundtrack, play) and with the render track already current, next to
//   building the soundtrack alone;
// - ending a run while its feeder renders (stop, join);
// - underruns over a minute of playback on the PulseAudio server named by
//   PULSE_SERVER (skipped without it).
// Outputs here take nothing: the queue fills and the feeder waits.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "hour_project.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/playback.hpp"
#include "orvelle_engine/audio_mix.hpp"
#include "orvelle_engine/sfx.hpp"
#include "orvelle_engine/soundtrack.hpp"

namespace {

namespace mix = orvelle_engine::audio_mix;
namespace pb = orvelle_editor::playback;
using orvelle_core::project::Project;

// A sine lane, computed at each read like a decoder would produce it.
class SineSource final : public mix::PcmSource {
  public:
    explicit SineSource(double hz) : hz_(hz) {}
    std::vector<float> read(double source_ms, std::size_t frames) override {
        std::vector<float> out(2 * frames);
        const double start = source_ms * 48.0;
        for (std::size_t i = 0; i < frames; ++i) {
            const auto v = static_cast<float>(
                0.2 * std::sin(2 * std::numbers::pi * hz_ * (start + i) / 48000.0));
            out[2 * i] = out[2 * i + 1] = v;
        }
        return out;
    }

  private:
    double hz_;
};

Project sounding_hour() {
    Project p = bench::full_hour_project();
    p.config.audio.click_sounds = true;
    p.config.audio.key_sounds = true;
    return p;
}

// The hour's soundtrack: two lanes, three music plays, the click and key hits.
mix::Soundtrack hour_soundtrack() {
    const Project p = sounding_hour().effective();
    const auto track = orvelle_core::track::compute_track(p, bench::hour_log(), 60.0);
    auto built = orvelle_engine::export_::build_soundtrack("/tmp/hour.orvelle", p, track,
                                                           orvelle_engine::export_::open_recording);
    mix::Extras extras = built && *built ? (*built)->extras() : mix::Extras{};
    auto music = std::make_shared<std::vector<float>>(2 * 48000 * 60);
    for (std::size_t i = 0; i < music->size() / 2; ++i)
        (*music)[2 * i] = (*music)[2 * i + 1] =
            static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 330.0 * i / 48000.0));
    for (int m = 0; m < 3; ++m)
        extras.music.push_back({.pcm = music, .at_ms = m * 1'200'000.0, .dur_ms = 60'000.0});
    extras.music_gain = 1.0f;
    std::vector<mix::Lane> lanes;
    lanes.push_back({std::make_unique<SineSource>(180.0), 1.0f});
    lanes.push_back({std::make_unique<SineSource>(440.0), 0.5f});
    return mix::Soundtrack::new_(p, std::move(lanes)).with_extras(std::move(extras));
}

constexpr std::uint64_t kHourFrames = 3600ull * 48000;

void BM_RenderChunk(benchmark::State& state) {
    auto soundtrack = hour_soundtrack();
    std::uint64_t position = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(soundtrack.render(position, pb::kChunkFrames));
        position = (position + 7 * pb::kChunkFrames) % kHourFrames;
    }
    state.SetLabel("anchor: Soundtrack::render of 100 ms");
}
BENCHMARK(BM_RenderChunk)->Unit(benchmark::kMicrosecond);

void BM_FeederChunk(benchmark::State& state) {
    auto soundtrack = hour_soundtrack();
    pb::Resampler resampler(44100);
    std::deque<float> queue;
    std::vector<float> samples;
    std::uint64_t position = 0;
    for (auto _ : state) {
        const auto chunk = soundtrack.render(position, pb::kChunkFrames);
        samples.clear();
        resampler.run(chunk, 2, samples);
        queue.insert(queue.end(), samples.begin(), samples.end());
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(samples.size()));
        position = (position + 7 * pb::kChunkFrames) % kHourFrames;
    }
    state.SetLabel("render + resample + queue");
}
BENCHMARK(BM_FeederChunk)->Unit(benchmark::kMicrosecond);

// An output that never takes: the feeder fills the queue and waits.
class IdleOutput final : public pb::AudioOutput {
  public:
    pb::OutputFormat format() const override { return {48000, 2}; }
    void set_pull(pb::Pull) override {}
    void flush() override {}
    void cork(bool) override {}
    bool alive() const override { return true; }
};

pb::OutputFactory idle_output() {
    return [] { return std::make_unique<IdleOutput>(); };
}

// An editor on the hour, playing from its middle into an idle output.
orvelle_editor::EditorState playing_hour_editor() {
    orvelle_editor::OpenOptions options;
    options.audio_output = idle_output();
    auto editor = orvelle_editor::EditorState::with_project(sounding_hour(), bench::hour_log(),
                                                            "/tmp/hour.orvelle", options);
    editor.seek(1'800'000);
    editor.play();
    return editor;
}

void BM_BuildSoundtrack(benchmark::State& state) {
    const Project p = sounding_hour().effective();
    const auto track = orvelle_core::track::compute_track(p, bench::hour_log(), 60.0);
    for (auto _ : state)
        benchmark::DoNotOptimize(orvelle_engine::export_::build_soundtrack(
            "/tmp/hour.orvelle", p, track, orvelle_engine::export_::open_recording));
    state.SetLabel("anchor: build_soundtrack alone");
}
BENCHMARK(BM_BuildSoundtrack)->Unit(benchmark::kMillisecond);

void BM_RestartAfterEdit(benchmark::State& state) {
    auto editor = playing_hour_editor();
    double volume = 0.5;
    for (auto _ : state) {
        volume = volume == 0.5 ? 0.6 : 0.5;
        editor.edit([&](Project& p) { p.config.audio.volume = volume; });
        editor.restart_audio_if_wanted();
    }
    state.SetLabel("render track + soundtrack + play");
}
BENCHMARK(BM_RestartAfterEdit)->Unit(benchmark::kMillisecond);

void BM_RestartTrackFresh(benchmark::State& state) {
    auto editor = playing_hour_editor();
    for (auto _ : state)
        editor.restart_audio();
    state.SetLabel("effective project + soundtrack + play");
}
BENCHMARK(BM_RestartTrackFresh)->Unit(benchmark::kMillisecond);

void BM_StopJoinsTheFeeder(benchmark::State& state) {
    auto audio = pb::AudioPlayback::new_(idle_output());
    auto soundtrack = std::make_shared<mix::Soundtrack>(hour_soundtrack());
    const pb::Render render = [soundtrack](std::uint64_t start, std::size_t frames) {
        return soundtrack->render(start, frames);
    };
    for (auto _ : state) {
        audio->play_render(render, 1'000'000.0);
        // Mid-render of an early chunk.
        while (audio->queued().empty())
            std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        audio->stop();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_StopJoinsTheFeeder)->UseManualTime()->Unit(benchmark::kMillisecond);

// A minute of the hour's sound on the PulseAudio server of the environment:
// the samples the output had to fill with silence after the first fill.
// Only with PULSE_SERVER set (the private server of a test run), so a plain
// run does not play a minute of sound on the desktop.
void BM_UnderrunsOverAMinute(benchmark::State& state) {
    if (!std::getenv("PULSE_SERVER")) {
        state.SkipWithError("PULSE_SERVER is unset");
        return;
    }
    auto audio = pb::AudioPlayback::new_(pb::pulse_output());
    if (!audio) {
        state.SkipWithError("no PulseAudio server");
        return;
    }
    for (auto _ : state) {
        audio->play(hour_soundtrack(), 600'000.0);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        state.counters["underrun_samples"] = static_cast<double>(audio->underruns());
        state.counters["played_s"] =
            static_cast<double>(audio->played()) / audio->sample_rate() / audio->channels();
        audio->stop();
    }
}
BENCHMARK(BM_UnderrunsOverAMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
