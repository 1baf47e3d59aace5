// The MP4 export of a one-minute 1080p60 project (synthetic screen content
// that scrolls and slides, zoom regions, the sunset wallpaper, shadow and
// rounded corners, the pointer moving and clicking, motion blur 0.5, and
// again with motion blur off) to H.264 at 1080p60, stage by stage in one run:
//
//   a. our x264 encoder alone on composed frames (I420, encode and flush);
//   b. composition and read-back alone (upload_frames + render_frame on the
//      headless GPU compositor, source pictures decoded beforehand);
//   c. the whole export (export_project on the GPU compositor);
//   d. the export with a compositor stand-in that returns pre-composed
//      frames (decoding, scenes, conversion, soundtrack, encoding), with the
//      project's motion blur off so the stand-in answers once per frame;
//   e. the anchor: `ffmpeg` doing what a user would do instead, on the same
//      package: decode the screen video, scale it to 80 % onto a gradient
//      picture (drawn once, as the export draws its wallpaper once), encode
//      it with x264 at the export's settings (preset veryfast, tune
//      zerolatency, no B-frames, the same bit rate and key frame interval,
//      High profile) and the sound as AAC at 160 kb/s.
//
// Each stage reports milliseconds per output frame; (c) and (e) also CPU
// seconds (every thread of the process) and run in turn, (e) first on every
// other repetition. The ratios: `c_per_ffmpeg_wall` and `c_per_ffmpeg_cpu`
// (the whole export against the anchor), `b_per_a` (composition alone
// against x264 alone), and the export's own parts: (d) should reach 0.9 x
// the speed of (a), and (c) 0.9 x the slower of (a) and (b), which is what
// overlapping decoding, composition, conversion and encoding on their
// threads gives. `peak_mib` is the peak resident memory of the whole export
// (c), measured first; `c_faults_per_frame` its minor page faults per frame
// (memory taken fresh from the system).
// BM_WebmEffort0 records the whole export as VP9 and as AV1 in WebM at
// effort 0.
//
// llvmpipe draws with LP_NUM_THREADS threads (default: every core): run once
// with LP_NUM_THREADS=2 and once without. ORVELLE_BENCH_SECONDS shortens the
// project (default 60).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "orvelle_core/input/input_log.hpp"
#include "orvelle_encode/codec.hpp"
#include "orvelle_encode/color.hpp"
#include "orvelle_encode/pipeline.hpp"
#include "orvelle_encode/sink.hpp"
#include "orvelle_engine/export.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/source.hpp"
#include "peak_rss.hpp"
#include "screen_frames.hpp"

namespace {

using namespace orvelle_engine::export_;
using orvelle_core::project::Project;
using orvelle_encode::types::SharedI420;
using orvelle_encode::types::VideoCodec;

constexpr std::uint32_t width = 1920;
constexpr std::uint32_t height = 1080;
constexpr std::uint32_t fps = 60;
constexpr std::size_t cached_frames = 60;  // composed frames held for (a) and (d)

int seconds() {
    if (const char* text = std::getenv("ORVELLE_BENCH_SECONDS"))
        return std::max(1, std::atoi(text));
    return 60;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// This process's CPU seconds (every thread) and minor page faults so far.
struct SelfUsage {
    double cpu_s = 0;
    double faults = 0;
};
SelfUsage self_usage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 +
                double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6,
            double(u.ru_minflt)};
}

struct Fixture {
    std::filesystem::path folder;
    Project project;
    bool ok = false;
};

Fixture* made_fixture = nullptr;  // removed at exit

// The package, written once per process: the recording (with a stereo tone
// as system audio), the input log and the project.
const Fixture& fixture() {
    static const Fixture* const made = [] {
        auto* f = new Fixture;
        made_fixture = f;
        f->folder = std::filesystem::temp_directory_path() /
                    ("orvelle-export-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(f->folder);
        const int total = seconds() * static_cast<int>(fps);
        using namespace orvelle_encode;
        const auto pictures = screen_frames::draw_all(width, height, fps);
        pipeline::ExportConfig config;
        config.video = {.threads = 0,
                        .width = width,
                        .height = height,
                        .fps_num = fps,
                        .fps_den = 1,
                        .kbps = 12'000,
                        .codec = types::VideoCodec::H264,
                        .effort = 0};
        config.audio.push_back({48'000, 128, 2});
        auto sink = sink::FileSink::create(f->folder / "screen.mp4");
        if (!sink)
            return f;
        auto exporter = pipeline::ThreadedExporter::spawn(std::move(config), std::move(*sink));
        if (!exporter)
            return f;
        for (int i = 0; i < total; ++i) {
            std::vector<float> tone(800 * 2);
            for (std::size_t k = 0; k < 800; ++k) {
                tone[2 * k] = tone[2 * k + 1] = static_cast<float>(
                    0.2 * std::sin(2 * std::numbers::pi * 440.0 *
                                   static_cast<double>(std::size_t(i) * 800 + k) / 48'000.0));
            }
            if (!exporter->send(pipeline::Msg::Audio{0, std::move(tone)}) ||
                !exporter->send(pipeline::Msg::Video{pictures[std::size_t(i) % pictures.size()],
                                                     std::int64_t{i} * 1'000'000 / fps})) {
                return f;
            }
        }
        if (!std::move(*exporter).finish())
            return f;

        const double duration_ms = seconds() * 1000.0;
        orvelle_core::input::InputLog log;
        log.bounds = {0, 0, width, height};
        for (double t = 0; t < duration_ms; t += 8) {
            const double a = t / 1000.0;
            log.moves.push_back({t, width * (0.5 + 0.35 * std::sin(a * 0.9)),
                                 height * (0.5 + 0.3 * std::sin(a * 1.3 + 1)),
                                 orvelle_core::input::CursorKind::Arrow});
        }
        for (double t = 700; t < duration_ms; t += 2300) {
            const auto& at = log.moves[static_cast<std::size_t>(t / 8)];
            log.clicks.push_back({t, at.x, at.y, orvelle_core::input::Button::Left, true});
            log.clicks.push_back({t + 90, at.x, at.y, orvelle_core::input::Button::Left, false});
        }
        std::FILE* file = std::fopen((f->folder / "input.json").c_str(), "w");
        if (!file)
            return f;
        const auto text = log.serialize();
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);

        orvelle_core::project::Media media;
        media.width = width;
        media.height = height;
        media.bounds = {0, 0, width, height};
        media.duration_ms = duration_ms;
        media.has_system_audio = true;
        media.system_track = 0;
        f->project = Project::from_recording("bench", media);
        f->project.config.animations.motion_blur = 0.5;
        // A zoom region every 10 s (3 s long, from 4 s on); a project of a
        // few seconds gets one from a quarter to three quarters of it.
        const double first = std::min(4000.0, duration_ms / 4);
        const double length = std::min(3000.0, duration_ms / 2);
        for (double t = first; t + length < duration_ms; t += 10'000) {
            orvelle_core::project::ZoomRegion zoom;
            zoom.id = "zoom-" + std::to_string(static_cast<int>(t));
            zoom.zoom = 2.0;
            zoom.source_start_ms = t;
            zoom.source_end_ms = t + length;
            f->project.scene.zooms.push_back(zoom);
        }
        f->ok = true;
        return f;
    }();
    return *made;
}

ExportSettings settings(VideoCodec codec = VideoCodec::H264) {
    ExportSettings s;
    s.height = height;
    s.fps = fps;
    s.codec = codec;
    s.webm = codec == VideoCodec::H264 ? 0 : 1;
    s.audio = true;
    s.effort = 0;
    return s;
}

// Returns frames composed beforehand, one per call, in turn.
class Precomposed final : public FrameCompositor {
  public:
    explicit Precomposed(const std::vector<RgbaBytes>& frames) : frames_(frames) {}
    void upload_slot(std::size_t, const orvelle_encode::types::I420&) override {}
    void clear_slot(std::size_t) override {}
    Result<void> render(const orvelle_render::scene::Scene&) override { return {}; }
    Result<void> read_rgba_into(RgbaBytes& rgba) override {
        const RgbaBytes& frame = frames_[next_++ % frames_.size()];
        rgba.assign(frame.begin(), frame.end());
        return {};
    }

  private:
    const std::vector<RgbaBytes>& frames_;
    std::size_t next_ = 0;
};

// Argument: the project's motion blur in percent (the package's project has
// 50, the default; 0 switches it off).
void BM_ExportStages(benchmark::State& state) {
    const Fixture& base = fixture();
    if (!base.ok) {
        state.SkipWithError("could not write the package");
        return;
    }
    Fixture f = base;
    f.project.config.animations.motion_blur = static_cast<double>(state.range(0)) / 100.0;
    const Project effective = f.project.effective();
    const auto log = orvelle_engine::package::Package(f.folder).load_input(effective);
    const auto track = orvelle_core::track::compute_track(effective, log, fps);
    const std::uint64_t frames = track.frame_count;
    const auto out = f.folder / "out.mp4";
    double a_s = 0, b_s = 0, c_s = 0, d_s = 0, e_s = 0, peak = 0;
    double c_cpu = 0, e_cpu = 0, c_faults = 0;
    std::size_t round = 0;
    for (auto _ : state) {
        // c: the whole export, with a fresh peak, and e: the anchor, in turn.
        const auto anchor = [&] {
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            const std::string kbps = std::to_string(export_kbps(fps, width, height)) + "k";
            const std::string rate = std::to_string(fps);
            const auto background = f.folder / "gradient.png";
            if (!std::filesystem::exists(background) &&
                bench_child::reap(
                    bench_child::spawn(
                        {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                         "gradients=s=" + size + ":c0=0xf0a060:c1=0x6040a0:speed=0.00001",
                         "-frames:v", "1", background.string()}))
                        .cpu_s < 0)
                return false;
            const auto start = std::chrono::steady_clock::now();
            const auto used = bench_child::reap(
                bench_child::spawn({"ffmpeg",
                                    "-nostdin",
                                    "-y",
                                    "-loglevel",
                                    "error",
                                    "-framerate",
                                    rate,
                                    "-i",
                                    background.string(),
                                    "-i",
                                    (f.folder / "screen.mp4").string(),
                                    "-filter_complex",
                                    "[0:v]format=yuv420p,loop=loop=-1:size=1,setpts=N/" + rate +
                                        "/TB[bg];[1:v]scale=1536:864:flags=bilinear[screen];"
                                        "[bg][screen]overlay=192:108:shortest=1[v]",
                                    "-map",
                                    "[v]",
                                    "-map",
                                    "1:a",
                                    "-c:v",
                                    "libx264",
                                    "-preset",
                                    "veryfast",
                                    "-tune",
                                    "zerolatency",
                                    "-bf",
                                    "0",
                                    "-b:v",
                                    kbps,
                                    "-g",
                                    std::to_string(2 * fps),
                                    "-profile:v",
                                    "high",
                                    "-c:a",
                                    "aac",
                                    "-b:a",
                                    "160k",
                                    (f.folder / "anchor.mp4").string()}));
            e_s += seconds_since(start);
            e_cpu += used.cpu_s;
            return used.cpu_s >= 0;
        };
        if (round % 2 == 1 && !anchor()) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        peak_rss_mib(true);
        const SelfUsage before = self_usage();
        auto start = std::chrono::steady_clock::now();
        if (auto done = export_project(f.folder, f.project, settings(), out, {}); !done) {
            state.SkipWithError(done.error().text.c_str());
            return;
        }
        c_s += seconds_since(start);
        const SelfUsage after = self_usage();
        c_cpu += after.cpu_s - before.cpu_s;
        c_faults += after.faults - before.faults;
        peak = std::max(peak, peak_rss_mib(false));
        if (round++ % 2 == 0 && !anchor()) {
            state.SkipWithError("ffmpeg failed");
            return;
        }

        // Source pictures and composed frames spread over the timeline.
        auto gl = headless_compositor();
        if (!gl) {
            state.SkipWithError(gl.error().text.c_str());
            return;
        }
        auto sources = orvelle_engine::source::MultiSource::open(f.folder, effective);
        if (!sources) {
            state.SkipWithError(sources.error().text.c_str());
            return;
        }
        const orvelle_render::scene::SceneBuilder builder(effective, track);
        const double shutter = export_shutter(effective.config.animations.motion_blur);
        std::vector<orvelle_engine::source::Frames> decoded;
        std::vector<RgbaBytes> composed;
        std::vector<SharedI420> converted;
        for (std::size_t k = 0; k < cached_frames; ++k) {
            const std::uint64_t i = frames * k / cached_frames;
            auto pictures = sources->fetch(false, track.source_ms[i], 0);
            if (!pictures) {
                state.SkipWithError(pictures.error().text.c_str());
                return;
            }
            upload_frames(**gl, *pictures);
            FrameStorage storage;
            if (auto drawn = render_frame(**gl, shutter, builder, track, i, width, height, storage);
                !drawn) {
                state.SkipWithError(drawn.error().text.c_str());
                return;
            }
            converted.push_back(std::make_shared<const orvelle_encode::types::I420>(
                orvelle_encode::color::to_i420(storage.rgba, width, height, width * 4, true, 0)));
            composed.push_back(std::move(storage.rgba));
            decoded.push_back(std::move(*pictures));
        }

        // b: composition and read-back alone, into storage kept as the
        // export keeps it.
        start = std::chrono::steady_clock::now();
        FrameStorage storage;
        for (std::uint64_t i = 0; i < frames; ++i) {
            upload_frames(**gl, decoded[i % decoded.size()]);
            if (auto drawn = render_frame(**gl, shutter, builder, track, i, width, height, storage);
                !drawn) {
                state.SkipWithError(drawn.error().text.c_str());
                return;
            }
            benchmark::DoNotOptimize(storage.rgba.data());
        }
        b_s += seconds_since(start);
        gl->reset();

        // a: the encoder alone, with the export's settings.
        orvelle_encode::types::VideoConfig video{.threads = 0,
                                                 .width = width,
                                                 .height = height,
                                                 .fps_num = fps,
                                                 .fps_den = 1,
                                                 .kbps = export_kbps(fps, width, height),
                                                 .keyframe_interval = 0,
                                                 .codec = VideoCodec::H264,
                                                 .effort = 0,
                                                 .hardware = 0};
        auto encoder = orvelle_encode::codec::create_video_encoder(video);
        if (!encoder) {
            state.SkipWithError(encoder.error().to_string().c_str());
            return;
        }
        start = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < frames; ++i) {
            auto packets = (*encoder)->encode(converted[i % converted.size()],
                                              static_cast<std::int64_t>(i * 1'000'000 / fps));
            benchmark::DoNotOptimize(packets);
        }
        benchmark::DoNotOptimize((*encoder)->flush());
        a_s += seconds_since(start);
        encoder->reset();
        converted.clear();
        decoded.clear();

        // d: the export around a stand-in compositor.
        Project unblurred = f.project;
        unblurred.config.animations.motion_blur = 0;
        start = std::chrono::steady_clock::now();
        auto done = export_project(f.folder, unblurred, settings(), out, {},
                                   [&]() -> Result<std::unique_ptr<FrameCompositor>> {
                                       return std::make_unique<Precomposed>(composed);
                                   });
        if (!done) {
            state.SkipWithError(done.error().text.c_str());
            return;
        }
        d_s += seconds_since(start);
    }
    const double n = static_cast<double>(frames) * static_cast<double>(state.iterations());
    state.counters["a_encode_ms"] = a_s * 1000 / n;
    state.counters["b_compose_ms"] = b_s * 1000 / n;
    state.counters["c_export_ms"] = c_s * 1000 / n;
    state.counters["d_standin_ms"] = d_s * 1000 / n;
    state.counters["e_ffmpeg_ms"] = e_s * 1000 / n;
    state.counters["c_cpu_ms"] = c_cpu * 1000 / n;
    state.counters["e_ffmpeg_cpu_ms"] = e_cpu * 1000 / n;
    state.counters["c_per_ffmpeg_wall"] = c_s / e_s;
    state.counters["c_per_ffmpeg_cpu"] = c_cpu / e_cpu;
    state.counters["b_per_a"] = b_s / a_s;
    state.counters["c_faults_per_frame"] = c_faults / n;
    state.counters["d_speed_per_a"] = a_s / d_s;
    state.counters["c_speed_per_slower_ab"] = std::max(a_s, b_s) / c_s;
    state.counters["peak_mib"] = peak;
    state.counters["frames"] = static_cast<double>(frames);
    const char* threads = std::getenv("LP_NUM_THREADS");
    state.SetLabel(std::string("LP_NUM_THREADS=") + (threads ? threads : "all"));
}

void BM_WebmEffort0(benchmark::State& state) {
    const Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("could not write the package");
        return;
    }
    const auto codec = static_cast<VideoCodec>(state.range(0));
    const auto out = f.folder / "out.webm";
    std::uint64_t frames = 0;
    double s = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto done = export_project(f.folder, f.project, settings(codec), out, {});
        if (!done) {
            state.SkipWithError(done.error().text.c_str());
            return;
        }
        s += seconds_since(start);
        frames = done->frames;
        state.SetLabel(done->summary.encoder_name);
    }
    state.counters["export_ms"] =
        s * 1000 / (static_cast<double>(frames) * static_cast<double>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_ExportStages)
    ->Arg(50)
    ->Arg(0)
    ->ArgName("motion_blur")
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_WebmEffort0)
    ->Arg(static_cast<int>(VideoCodec::Vp9))
    ->Arg(static_cast<int>(VideoCodec::Av1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (made_fixture) {
        std::error_code ignored;
        std::filesystem::remove_all(made_fixture->folder, ignored);
    }
    return 0;
}
