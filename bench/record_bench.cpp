// The recording worker with its export pipeline, on synthetic screen content
// (the encoders' benchmark pictures turned into BGRA, as a screen capture
// delivers them) and two audio sources:
//
// - BM_RecordVsEncoder: 2560 x 1440 at 30 fps. Each iteration encodes the
//   same 4 s of pictures, already in I420, with the H.264 encoder alone (the
//   reference), then records them through the worker (conversion, pacing,
//   audio alignment, Opus, MP4 writer, file writes). Both are measured in
//   CPU seconds of the whole process per recorded second, and the worker's
//   figure is given as a ratio of the encoder's.
// - BM_RecordingMemory: a scripted 60 s recording at 1280 x 720 whose
//   microphone dies at 10 s and whose pictures stop from 20 s to 40 s, fed in
//   real time; the peak resident memory at the end next to
//   the peak when the first 10 s were fed.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "orvelle_encode/codec.hpp"
#include "orvelle_encode/color.hpp"
#include "orvelle_encode/pipeline.hpp"
#include "orvelle_encode/sink.hpp"
#include "orvelle_engine/recorder.hpp"
#include "orvelle_support/saturate.hpp"
#include "peak_rss.hpp"
#include "screen_frames.hpp"

namespace {

namespace channel = orvelle_support::channel;
using orvelle_audio::capture::AudioBlock;
using orvelle_audio::capture::Source;
using orvelle_capture::Event;
using orvelle_encode::pipeline::ExportConfig;
using orvelle_encode::pipeline::ThreadedExporter;
using orvelle_encode::types::I420;
using orvelle_encode::types::SharedI420;
using orvelle_encode::types::VideoConfig;
using namespace orvelle_engine::recorder;

constexpr std::uint64_t ns_per_s = 1'000'000'000;
constexpr std::uint32_t distinct_pictures = 10;

VideoConfig video_config(std::uint32_t width, std::uint32_t height) {
    return VideoConfig{.threads = 0,
                       .width = width,
                       .height = height,
                       .fps_num = 30,
                       .fps_den = 1,
                       .kbps = 16'000,
                       .codec = orvelle_encode::types::VideoCodec::H264,
                       .effort = 0,
                       .live = true};
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::uint8_t clamp_byte(double v) {
    return orvelle_support::saturate_round<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

// Screen pictures in BGRA (limited-range BT.601 back to RGB) and the same
// pictures converted to I420 as the worker converts them.
struct Pictures {
    std::vector<std::vector<std::uint8_t>> bgra;
    std::vector<SharedI420> i420;
};

const Pictures& pictures(std::uint32_t width, std::uint32_t height) {
    static auto* cache = new std::vector<std::pair<std::uint32_t, Pictures>>();
    for (auto& [w, p] : *cache)
        if (w == width)
            return p;
    Pictures p;
    for (const auto& yuv : screen_frames::draw_all(width, height, distinct_pictures)) {
        std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                const double l = 1.164 * (yuv->y[std::size_t{y} * width + x] - 16.0);
                const std::size_t c = std::size_t{y / 2} * (width / 2) + x / 2;
                const double u = yuv->u[c] - 128.0, v = yuv->v[c] - 128.0;
                auto* px = &bgra[(std::size_t{y} * width + x) * 4];
                px[0] = clamp_byte(l + 2.018 * u);
                px[1] = clamp_byte(l - 0.391 * u - 0.813 * v);
                px[2] = clamp_byte(l + 1.596 * v);
                px[3] = 255;
            }
        }
        p.i420.push_back(std::make_shared<const I420>(
            orvelle_encode::color::to_i420(bgra, width, height, std::size_t{width} * 4, false, 0)));
        p.bgra.push_back(std::move(bgra));
    }
    cache->emplace_back(width, std::move(p));
    return cache->back().second;
}

// 10 ms of a quiet two-tone signal at `rate` with `channels`, from `first`.
AudioBlock audio_block(Source source, std::uint64_t time_ns, std::uint32_t rate,
                       std::uint16_t channels) {
    const std::size_t frames = rate / 100;
    AudioBlock b{std::vector<float>(frames * channels), time_ns, rate, channels, source};
    const double t0 = double(time_ns) / 1e9;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = t0 + double(i) / rate;
        const auto v = float(0.2 * std::sin(2 * std::numbers::pi * 440.0 * t));
        std::fill_n(b.samples.begin() + std::ptrdiff_t(i * channels), channels, v);
    }
    return b;
}

// What a scripted recording feeds: pictures and which sources deliver at a
// time (ns from the first picture).
struct Feed {
    std::function<bool(std::uint64_t)> pictures = [](std::uint64_t) { return true; };
    std::function<bool(std::uint64_t)> microphone = [](std::uint64_t) { return true; };
    // Called once the feed has passed each whole second.
    std::function<void(std::uint64_t)> at_second = [](std::uint64_t) {};
    // Copy every picture into its event before the worker starts, then call
    // `started`: the measured time holds no copying that a capture source
    // would do (1 GB for 2 s at 2560 x 1440, so only for short runs).
    bool prepare = false;
    // Feed at the pace of the start clock, as capture sources deliver.
    bool real_time = false;
    std::function<void()> started = [] {};
};

// Records `seconds` of scripted input through a worker into a file; false
// when the recording failed.
bool record(benchmark::State& state, std::uint32_t width, std::uint32_t height,
            std::uint64_t seconds, const Feed& feed) {
    const auto& pics = pictures(width, height);
    const auto path = std::filesystem::temp_directory_path() / "orvelle-record-bench.mp4";
    auto [etx, erx] = channel::bounded<Event>(orvelle_capture::kCaptureQueueCapacity);
    const auto queue = erx;  // only looked at: the pictures waiting for the worker
    auto [atx, arx] = channel::unbounded<AudioBlock>();
    auto [ctx, crx] = channel::unbounded<Ctl>();
    ExportConfig config;
    config.audio = {{48000, 128, 2}, {48000, 128, 2}};
    config.video = video_config(width, height);
    auto sink = orvelle_encode::sink::FileSink::create(path);
    auto exporter = ThreadedExporter::spawn(std::move(config), std::move(*sink));
    if (!exporter) {
        state.SkipWithError(exporter.error().to_string().c_str());
        return false;
    }
    const auto clock = orvelle_support::start_clock_now();
    WorkerInputs in{std::move(erx),
                    std::move(arx),
                    std::move(crx),
                    std::move(*exporter),
                    {true, 0},
                    {true, 1},
                    30,
                    width,
                    height,
                    std::make_shared<LiveStats>(),
                    std::make_shared<FirstFrameSlot>(),
                    clock};
    const std::uint64_t origin = ns_per_s;  // the first picture's capture time
    // Pictures are lent, as the screen source lends its shared memory: the
    // bytes are the prepared picture's, and giving them back frees nothing.
    const auto lender = std::shared_ptr<const void>(&pics, [](const void*) {});
    const auto make_event = [&](std::uint64_t index) {
        Event::Video video{{}, origin + index * ns_per_s / 30, width, height, nullptr};
        video.lent = pics.bgra[index % distinct_pictures];
        video.lender = lender;
        return Event{std::move(video)};
    };
    std::vector<Event> prepared;
    if (feed.prepare) {
        for (std::uint64_t i = 0; i < seconds * 30; ++i)
            prepared.push_back(make_event(i));
    }
    feed.started();
    auto worker = std::async(std::launch::async,
                             [in = std::move(in)]() mutable { return worker_loop(std::move(in)); });
    std::uint64_t picture = 0;
    for (std::uint64_t tick = 0; tick < seconds * 100; ++tick) {
        const std::uint64_t t = tick * ns_per_s / 100;
        if (feed.real_time)
            std::this_thread::sleep_until(clock->start +
                                          std::chrono::nanoseconds(origin + t + ns_per_s / 100));
        while (picture * ns_per_s / 30 < t + ns_per_s / 100) {
            const std::uint64_t pt = picture * ns_per_s / 30;
            // A capture source drops a picture that finds the queue full.
            if (feed.pictures(pt) && feed.real_time)
                (void)etx.try_send(make_event(picture));
            else if (feed.pictures(pt))
                (void)etx.send(feed.prepare ? std::move(prepared[picture]) : make_event(picture));
            ++picture;
        }
        (void)atx.send(audio_block(Source::System, origin + t, 48000, 2));
        if (feed.microphone(t))
            (void)atx.send(audio_block(Source::Microphone, origin + t, 48000, 1));
        state.counters["max_queued_pictures"] =
            std::max<double>(state.counters["max_queued_pictures"], double(queue.size()));
        if ((tick + 1) % 100 == 0)
            feed.at_second((tick + 1) / 100);
    }
    (void)ctx.send(Ctl{origin + seconds * ns_per_s});
    const auto result = worker.get();
    std::filesystem::remove(path);
    if (!result) {
        state.SkipWithError(result.error().text.c_str());
        return false;
    }
    return true;
}

// The H.264 encoder alone on the same pictures in I420, 30 fps.
bool encode_alone(benchmark::State& state, std::uint32_t width, std::uint32_t height,
                  std::uint64_t seconds) {
    const auto& pics = pictures(width, height);
    auto encoder = orvelle_encode::codec::create_video_encoder(video_config(width, height));
    if (!encoder) {
        state.SkipWithError(encoder.error().to_string().c_str());
        return false;
    }
    for (std::uint64_t i = 0; i < seconds * 30; ++i) {
        auto packets =
            (*encoder)->encode(pics.i420[i % distinct_pictures], std::int64_t(i * 1'000'000 / 30));
        benchmark::DoNotOptimize(packets);
    }
    auto rest = (*encoder)->flush();
    benchmark::DoNotOptimize(rest);
    return true;
}

void BM_RecordVsEncoder(benchmark::State& state) {
    constexpr std::uint32_t width = 2560, height = 1440;
    constexpr std::uint64_t seconds = 4;
    pictures(width, height);
    double encoder_cpu = 0, worker_cpu = 0;
    for (auto _ : state) {
        double start = cpu_seconds();
        if (!encode_alone(state, width, height, seconds))
            return;
        encoder_cpu += cpu_seconds() - start;
        Feed feed;
        feed.prepare = true;
        feed.started = [&] { start = cpu_seconds(); };
        if (!record(state, width, height, seconds, feed))
            return;
        worker_cpu += cpu_seconds() - start;
    }
    const double recorded = double(seconds) * double(state.iterations());
    state.counters["encoder_cpu_s_per_s"] = encoder_cpu / recorded;
    state.counters["worker_cpu_s_per_s"] = worker_cpu / recorded;
    state.counters["ratio"] = worker_cpu / encoder_cpu;
}

void BM_RecordingMemory(benchmark::State& state) {
    constexpr std::uint64_t second = ns_per_s;
    pictures(1280, 720);
    for (auto _ : state) {
        double peak_at_10s = 0;
        peak_rss_mib(true);
        Feed feed;
        feed.pictures = [](std::uint64_t t) { return t < 20 * second || t >= 40 * second; };
        feed.microphone = [](std::uint64_t t) { return t < 10 * second; };
        feed.real_time = true;
        feed.at_second = [&](std::uint64_t s) {
            if (s == 10)
                peak_at_10s = peak_rss_mib(false);
        };
        if (!record(state, 1280, 720, 60, feed))
            return;
        const double peak = peak_rss_mib(false);
        state.counters["peak_at_10s_MiB"] = peak_at_10s;
        state.counters["peak_at_60s_MiB"] = peak;
        state.counters["growth_MiB"] = peak - peak_at_10s;
    }
}

BENCHMARK(BM_RecordVsEncoder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_RecordingMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
