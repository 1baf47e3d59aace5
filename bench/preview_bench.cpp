// The editor's preview under Xvfb (llvmpipe): a stage in an editor window of
// the window host, its worker composing 1280 x 720 pictures of a 10-minute
// 1080p30 recording written by our encoder with the recorder's settings
// (H.264, a key frame every 15 frames, the recorder's bit rate), with zoom
// regions, a caption every 4 s, an annotation and the pointer.
//
// Each case runs next to its anchor in the same run, on a headless
// compositor of its own on a thread of its own (the anchor thread), turn by
// turn with the preview so both see the same machine load:
//
// 1. BM_ChangeKeepsFrame/colour and /zoom: an edit while paused (the
//    background colour; the zoom of the region under the playhead), from
//    the edit to the end of the window frame that shows the new picture,
//    next to `render` and `read_rgba` of the same scene alone. Aim: at most
//    1.3 x the anchor and under 80 ms.
// 2. BM_StepAndSeek/step and /seek: one recorded frame forward, and random
//    seeks over the ten minutes, to the picture shown, next to
//    `MultiSource::fetch` plus `upload_frames` and `render_frame` of the same
//    frame alone: p50 and p95 of each and their ratios. Aim: at most 1.3 x.
//    Where the preview's time goes, from the worker's timestamps (p50): the
//    window's frame that made the step, the request waiting for the worker,
//    waiting for the pictures and the decoder's fetch in it, the upload, the
//    render and read-back, and the handing over up to the end of the window
//    frame that shows the picture.
// 3. BM_Burst: 50 requests within 100 ms (a scrub over 25 s of recording,
//    one request each 2 ms): the worker's decodes (aim: at most 3) and the
//    time from the last request to its picture, next to one fetch and
//    render of that frame alone.
// 4. BM_Playback/clock:1: 10 s of playback at stage size (the playhead
//    following the clock, the window repainting each 1/60 s): distinct
//    pictures shown per second, next to decoding and `render_frame` of the
//    same frames in a loop on one thread (aim: 30 and at least 0.9 x the
//    loop's rate, or of the track's frame rate where the loop runs faster
//    than the clock lets playback show pictures: `ratio_reachable`); the GUI thread's texture
//    update and whole frame (drawing, swap) for the frames that took a new picture (aim: under 4
//    ms). /clock:0 draws a frame when the worker answers and each 1/30 s otherwise, as the
//    program's editor window does while playing (the worker composes ahead on the request's
//    schedule meanwhile); /clock:2 draws frames one after the other as fast as the window can, as
//    the program did before, its window's drawing competing with the worker's for llvmpipe's
//    threads.
// 5. BM_Idle: a paused editor with its picture shown for 10 s: frames drawn
//    and requests sent (aim: 0 and 0) and the process's CPU time, next to the
//    same host with a plain window of the same size idle for 10 s.
//
// The recording takes minutes to write; ORVELLE_BENCH_PACKAGE names a folder
// where it is kept and found again by later runs (otherwise it is written
// to a temporary folder and removed at exit). A kept folder gets the project
// too: named "....orvelle", the program opens it.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "orvelle_core/input/input_log.hpp"
#include "orvelle_core/project/project.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/preview.hpp"
#include "orvelle_editor/stage.hpp"
#include "orvelle_editor/stage_view.hpp"
#include "orvelle_encode/pipeline.hpp"
#include "orvelle_encode/sink.hpp"
#include "orvelle_engine/export.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/recording.hpp"
#include "orvelle_engine/source.hpp"
#include "orvelle_render/scene.hpp"
#include "orvelle_ui/painter.hpp"
#include "orvelle_ui/window_host.hpp"
#include "screen_frames.hpp"

namespace {

namespace fs = std::filesystem;
namespace export_ = orvelle_engine::export_;
using namespace std::chrono_literals;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_editor::preview::PreviewWorker;
using orvelle_editor::stage::StageView;
using orvelle_ui::WindowHost;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t rec_width = 1920, rec_height = 1080, rec_fps = 30;
constexpr int rec_seconds = 600;
constexpr std::uint32_t pic_width = 1280, pic_height = 720;
// An editor window whose stage box holds the 1280 x 720 picture: the box is
// 18 points in from the sides, 50 from the top and 64 from the bottom.
const ImVec2 window_size{1320, 840};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The calling thread's CPU time, ms.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 +
           double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
}

// The value below which `share` of `values` lie (nearest rank).
double percentile(std::vector<double> values, double share) {
    if (values.empty())
        return 0.0;
    std::ranges::sort(values);
    const auto rank = static_cast<std::size_t>(std::ceil(share * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values)
        sum += v;
    return values.empty() ? 0.0 : sum / double(values.size());
}

// [SECTION] The package

struct Package {
    fs::path folder;
    Project project;
    orvelle_core::input::InputLog log;
    bool temporary = false;
    std::string error;
};

bool write_recording(const fs::path& path) {
    using namespace orvelle_encode;
    const auto pictures = screen_frames::draw_all(rec_width, rec_height, rec_fps);
    pipeline::ExportConfig config;
    config.video = {
        .threads = 0,
        .width = rec_width,
        .height = rec_height,
        .fps_num = rec_fps,
        .fps_den = 1,
        .kbps = orvelle_engine::recorder::recording_kbps(rec_width, rec_height, rec_fps),
        .keyframe_interval = rec_fps / 2,  // as the recorder writes
        .codec = types::VideoCodec::H264,
        .effort = 0,
        .live = true};  // the recorder's encoder settings and threads
    auto sink = sink::FileSink::create(path);
    if (!sink)
        return false;
    auto exporter = pipeline::ThreadedExporter::spawn(std::move(config), std::move(*sink));
    if (!exporter)
        return false;
    for (int i = 0; i < rec_seconds * int(rec_fps); ++i)
        if (!exporter->send(pipeline::Msg::Video{pictures[std::size_t(i) % pictures.size()],
                                                 std::int64_t{i} * 1'000'000 / rec_fps}))
            return false;
    return std::move(*exporter).finish().has_value();
}

const Package& package() {
    static const Package* const made = [] {
        auto* p = new Package;
        if (const char* kept = std::getenv("ORVELLE_BENCH_PACKAGE")) {
            p->folder = kept;
        } else {
            p->folder =
                fs::temp_directory_path() / ("orvelle-preview-bench-" + std::to_string(::getpid()));
            p->temporary = true;
            std::atexit([] {
                std::error_code ec;
                if (package().temporary)
                    fs::remove_all(package().folder, ec);
            });
        }
        fs::create_directories(p->folder);
        // Written under another name and renamed when complete, so a kept
        // folder never holds half a recording.
        const auto screen = p->folder / "screen.mp4";
        if (!fs::exists(screen)) {
            std::fprintf(stderr, "writing the 10-minute recording to %s\n", screen.c_str());
            const auto partial = p->folder / "screen.partial.mp4";
            if (!write_recording(partial)) {
                p->error = "could not write the recording";
                return p;
            }
            fs::rename(partial, screen);
        }

        const double duration_ms = rec_seconds * 1000.0;
        p->log.bounds = {0, 0, rec_width, rec_height};
        for (double t = 0; t < duration_ms; t += 8) {
            const double a = t / 1000.0;
            p->log.moves.push_back({t, rec_width * (0.5 + 0.35 * std::sin(a * 0.9)),
                                    rec_height * (0.5 + 0.3 * std::sin(a * 1.3 + 1)),
                                    orvelle_core::input::CursorKind::Arrow});
        }
        for (double t = 700; t < duration_ms; t += 2300) {
            const auto& at = p->log.moves[static_cast<std::size_t>(t / 8)];
            p->log.clicks.push_back({t, at.x, at.y, orvelle_core::input::Button::Left, true});
            p->log.clicks.push_back({t + 90, at.x, at.y, orvelle_core::input::Button::Left, false});
        }

        orvelle_core::project::Media media;
        media.width = rec_width;
        media.height = rec_height;
        media.bounds = {0, 0, rec_width, rec_height};
        media.duration_ms = duration_ms;
        p->project = Project::from_recording("bench", media);
        p->project.config.styles.background.kind = "color";
        for (double t = 4000; t + 3000 < duration_ms; t += 10'000) {
            orvelle_core::project::ZoomRegion zoom;
            zoom.id = "zoom-" + std::to_string(static_cast<int>(t));
            zoom.source_start_ms = t;
            zoom.source_end_ms = t + 3000;
            p->project.scene.zooms.push_back(zoom);
        }
        for (double t = 0; t + 3000 < duration_ms; t += 4000) {
            orvelle_core::project::Subtitle caption;
            caption.id = "caption-" + std::to_string(static_cast<int>(t));
            caption.source_start_ms = t;
            caption.source_end_ms = t + 3000;
            caption.text = "the preview composes this frame";
            p->project.scene.subtitles.push_back(caption);
        }
        orvelle_core::project::Annotation note;
        note.id = "annotation-0";
        note.source_start_ms = 0;
        note.source_end_ms = duration_ms;
        note.x = 0.1;
        note.y = 0.1;
        note.text = "Preview";
        p->project.scene.annotations.push_back(note);
        // A kept folder is a package the program opens too (name it
        // "....orvelle"), for the same project's playback in the program.
        if (!p->temporary)
            if (auto saved = orvelle_engine::package::Package(p->folder).save_project(p->project);
                !saved)
                p->error = saved.error().text;
        return p;
    }();
    return *made;
}

// [SECTION] The anchor thread

// A headless compositor and the package's videos on a thread of their own,
// as the preview worker has them, running one job at a time for the caller.
class Anchor {
  public:
    struct Tools {
        export_::FrameCompositor& compositor;
        orvelle_engine::source::MultiSource& videos;
        export_::FrameStorage& storage;
    };

    static Anchor& get() {
        static Anchor* const anchor = new Anchor;  // ends with the process
        return *anchor;
    }
    const std::string& error() const { return error_; }

    // Runs `job` on the anchor thread and waits for it.
    void run(const std::function<void(Tools&)>& job) {
        std::unique_lock l(lock_);
        job_ = &job;
        woke_.notify_all();
        woke_.wait(l, [&] { return job_ == nullptr; });
    }

  private:
    Anchor() {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock l(lock_);
        woke_.wait(l, [&] { return ready_; });
    }

    void serve() {
        auto compositor = export_::headless_compositor();
        const auto& pkg = package();
        auto videos = orvelle_engine::source::MultiSource::open(pkg.folder, pkg.project);
        export_::FrameStorage storage;
        {
            std::lock_guard l(lock_);
            if (!compositor)
                error_ = compositor.error().text;
            else if (!videos)
                error_ = videos.error().text;
            ready_ = true;
            woke_.notify_all();
        }
        if (!error_.empty())
            return;
        Tools tools{**compositor, *videos, storage};
        for (;;) {
            std::unique_lock l(lock_);
            woke_.wait(l, [&] { return job_ != nullptr; });
            (*job_)(tools);
            job_ = nullptr;
            woke_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable woke_;
    const std::function<void(Tools&)>* job_ = nullptr;
    bool ready_ = false;
    std::string error_;
    std::thread thread_;
};

// The anchor's frame `f`: the pictures fetched and uploaded, the frame
// rendered as an export renders it at shutter 0. Milliseconds of each part.
struct AnchorTimes {
    double fetch_ms = 0, render_ms = 0;
    double total() const { return fetch_ms + render_ms; }
};
AnchorTimes anchor_frame(const orvelle_render::scene::SceneBuilder& builder,
                         const orvelle_core::track::RenderTrack& track, std::uint64_t f) {
    AnchorTimes times;
    Anchor::get().run([&](Anchor::Tools& t) {
        const auto start = Clock::now();
        const bool dissolve = track.dissolve_weight[f] > export_::dissolve_threshold;
        auto frames = t.videos.fetch(dissolve, track.source_ms[f],
                                     dissolve ? track.dissolve_source_ms[f] : 0);
        if (!frames)
            return;
        export_::upload_frames(t.compositor, *frames);
        times.fetch_ms = ms_since(start);
        const auto drawn = Clock::now();
        (void)export_::render_frame(t.compositor, 0.0, builder, track, f, pic_width, pic_height,
                                    t.storage);
        times.render_ms = ms_since(drawn);
    });
    return times;
}

// [SECTION] The editor window

void need_display() {
    if (!std::getenv("DISPLAY"))
        bench_child::xvfb();
}

orvelle_ui::WindowHost& host() {
    static orvelle_ui::WindowHost* const made = [] {
        need_display();
        // Hidden windows stay pooled: no clean-up wakes the idle measurement.
        return WindowHost::start({.font = nullptr, .pool_grace = 3600s}).value().release();
    }();
    return *made;
}

// The host texture, timing each picture's update on the GUI thread.
class TimedTexture final : public orvelle_editor::stage::PictureTexture {
  public:
    explicit TimedTexture(WindowHost& host) : inner_(host) {}
    ImTextureID show(const export_::RgbaBytes& rgba, std::uint32_t width,
                     std::uint32_t height) override {
        const auto start = Clock::now();
        const ImTextureID id = inner_.show(rgba, width, height);
        update_ms.push_back(ms_since(start));
        return id;
    }
    std::vector<double> update_ms;

  private:
    orvelle_editor::stage::HostTexture inner_;
};

// One editor window showing the stage of the package, paused at `playhead`.
class EditorWindow {
  public:
    EditorWindow(orvelle_ui::WindowId id, double playhead)
        : id_(id),
          editor_(EditorState::with_project(package().project, package().log, package().folder)),
          worker_(
              PreviewWorker::spawn(package().folder, package().project, host().repaint_handle())),
          texture_(host()) {
        editor_.preview_quality = 720;
        editor_.playhead = playhead;
    }
    ~EditorWindow() {
        // Hidden from the next frame on; the worker ends with the window.
        host().begin_frame();
        host().end_frame();
    }

    EditorState& editor() { return editor_; }
    StageView& view() { return view_; }
    PreviewWorker& worker() { return *worker_; }
    TimedTexture& texture() { return texture_; }

    // One frame of the host with this window in it.
    void frame() {
        const auto start = Clock::now();
        host().begin_frame();
        host().show(id_, {.title = "Editor", .size = window_size}, [&](orvelle_ui::Frame& f) {
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize(f.size());
            ImGui::Begin("editor", nullptr, ImGuiWindowFlags_NoDecoration);
            orvelle_ui::DrawListPainter p(*ImGui::GetWindowDrawList(), f.fonts());
            orvelle_editor::stage::draw_stage(editor_, view_, worker_.get(), texture_, p,
                                              {0, 0, f.size().x, f.size().y},
                                              f.fonts().pixel_ratio());
            ImGui::End();
        });
        host().end_frame();
        last_frame_ms_ = ms_since(start);
    }
    double last_frame_ms() const { return last_frame_ms_; }

    // Frames as the host lets them run (the worker's repaints) until
    // `done`, or false after 30 s.
    template <typename Done>
    bool frames_until(Done&& done) {
        const auto until = Clock::now() + 30s;
        while (!done()) {
            if (Clock::now() >= until)
                return false;
            host().repaint_handle().request_at(until);  // a bound on the wait only
            host().wait();
            frame();
        }
        return true;
    }

    // Whether the shown picture is the one for the current project and playhead.
    bool current() const {
        return view_.shown && view_.sent && *view_.shown == *view_.sent &&
               view_.shown->generation == view_.generation;
    }

    // The first picture, then frames until the host wants none for 1 s.
    bool settle() {
        frame();  // the window's first frame, which sends the first request
        if (!frames_until([&] { return current(); }))
            return false;
        auto quiet_from = Clock::now();
        while (ms_since(quiet_from) < 1000) {
            if (host().poll()) {
                frame();
                quiet_from = Clock::now();
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::uint64_t frame_now() const {
        return orvelle_editor::stage::frame_index(editor_.playhead, view_.track->frame_count);
    }

  private:
    orvelle_ui::WindowId id_;
    EditorState editor_;
    StageView view_;
    std::unique_ptr<PreviewWorker> worker_;
    TimedTexture texture_;
    double last_frame_ms_ = 0;
};

// Skips the case when the package or the anchor could not be made.
bool ready(benchmark::State& state) {
    if (!package().error.empty()) {
        state.SkipWithError(package().error.c_str());
        return false;
    }
    if (!Anchor::get().error().empty()) {
        state.SkipWithError(Anchor::get().error().c_str());
        return false;
    }
    return true;
}

bool opened(benchmark::State& state, EditorWindow& w) {
    if (!w.settle()) {
        state.SkipWithError(w.editor().error_message.value_or("no picture in 30 s").c_str());
        return false;
    }
    if (w.view().shown->width != pic_width || w.view().shown->height != pic_height) {
        state.SkipWithError("the stage's picture is not 1280 x 720");
        return false;
    }
    return true;
}

// [SECTION] 1. A change that keeps the source frame

void BM_ChangeKeepsFrame(benchmark::State& state) {
    if (!ready(state))
        return;
    const bool zoom = state.range(0) == 1;
    EditorWindow w(1, 5500);  // inside the zoom region of 4 s to 7 s
    if (!opened(state, w))
        return;
    std::vector<double> preview_ms, anchor_ms, edit_frame_ms, builder_ms, last_frame_ms, track_ms,
        window_frame_ms;
    orvelle_core::track::RenderTrack scratch;
    int turn = 0;
    const auto decodes = w.worker().counters().decodes.load();
    for (auto _ : state) {
        ++turn;
        const auto start = Clock::now();
        w.editor().edit([&](Project& p) {
            if (zoom)
                p.scene.zooms.edit()[0].zoom = turn % 2 ? 2.5 : 2.0;
            else
                p.config.styles.background.color = turn % 2 ? "#203040" : "#4776e6";
        });
        w.frame();  // the frame the edit was made in
        edit_frame_ms.push_back(ms_since(start));
        if (!w.frames_until([&] { return w.current(); })) {
            state.SkipWithError("no new picture in 30 s");
            return;
        }
        preview_ms.push_back(ms_since(start));
        last_frame_ms.push_back(w.last_frame_ms());

        // The anchor: the same scene rendered and read back alone.
        // The parts of it: the track alone, a frame of the window that
        // takes no new picture.
        const auto computed = Clock::now();
        orvelle_core::track::compute_track_into(scratch, w.editor().project, w.editor().input_log,
                                                60);
        track_ms.push_back(ms_since(computed));
        w.frame();
        window_frame_ms.push_back(w.last_frame_ms());
        const auto built = Clock::now();
        const orvelle_render::scene::SceneBuilder builder(*w.view().project, *w.view().track);
        builder_ms.push_back(ms_since(built));
        const auto f = w.frame_now();
        double drawn_ms = 0;
        Anchor::get().run([&](Anchor::Tools& t) {
            if (turn == 1)  // the frame's pictures, once: the source frame stays
                if (auto frames = t.videos.fetch(false, w.view().track->source_ms[f], 0))
                    export_::upload_frames(t.compositor, *frames);
            const auto scene = builder.build(f, pic_width, pic_height);
            const auto start_anchor = Clock::now();
            (void)t.compositor.render(scene);
            (void)t.compositor.read_rgba_into(t.storage.rgba);
            drawn_ms = ms_since(start_anchor);
        });
        anchor_ms.push_back(drawn_ms);
    }
    state.counters["preview_ms_p50"] = percentile(preview_ms, 0.5);
    state.counters["preview_ms_p95"] = percentile(preview_ms, 0.95);
    state.counters["anchor_ms_p50"] = percentile(anchor_ms, 0.5);
    state.counters["ratio_p50"] = percentile(preview_ms, 0.5) / percentile(anchor_ms, 0.5);
    state.counters["decodes"] = double(w.worker().counters().decodes.load() - decodes);
    // Parts of the preview's time: the frame of the edit (the track
    // computed again, the request sent), in it the track alone, a scene
    // builder for the new project (as the worker makes one), the frame that
    // shows the picture, in it the texture's update, and a frame of the
    // window that takes no picture (the cost of any frame on llvmpipe).
    state.counters["edit_frame_ms_p50"] = percentile(edit_frame_ms, 0.5);
    state.counters["track_ms_p50"] = percentile(track_ms, 0.5);
    state.counters["builder_ms_p50"] = percentile(builder_ms, 0.5);
    state.counters["show_frame_ms_p50"] = percentile(last_frame_ms, 0.5);
    state.counters["update_ms_p50"] = percentile(w.texture().update_ms, 0.5);
    state.counters["window_frame_ms_p50"] = percentile(window_frame_ms, 0.5);
}
BENCHMARK(BM_ChangeKeepsFrame)
    ->ArgName("zoom")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// [SECTION] 2. Stepping and seeking

void BM_StepAndSeek(benchmark::State& state) {
    if (!ready(state))
        return;
    const bool seek = state.range(0) == 1;
    EditorWindow w(2, 20'000);
    if (!opened(state, w))
        return;
    const orvelle_render::scene::SceneBuilder builder(*w.view().project, *w.view().track);
    const auto& track = *w.view().track;
    std::mt19937 random(48);
    std::uniform_real_distribution<double> anywhere(0, rec_seconds * 1000.0 - 1);
    std::vector<double> preview_ms, anchor_ms;
    // Where the preview's time goes, from the worker's own timestamps: the
    // window's frame that made the step, the request waiting for the worker,
    // waiting for the pictures (in it the decoder's fetch), the upload, the
    // render and read-back, and handing the picture to the window up to the
    // end of the frame that shows it.
    std::vector<double> anchor_fetch_ms, step_frame_ms, queue_ms, decode_ms, fetch_ms, upload_ms,
        compose_ms, show_ms;
    const auto since = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    if (!seek)  // the anchor's decoder at the start, as the worker's
        (void)anchor_frame(builder, track, w.frame_now());
    for (auto _ : state) {
        const auto start = Clock::now();
        w.editor().playhead = seek ? anywhere(random) : w.editor().playhead + 1000.0 / rec_fps;
        w.frame();  // the frame the step was made in
        step_frame_ms.push_back(ms_since(start));
        if (!w.frames_until([&] { return w.current(); })) {
            state.SkipWithError("no new picture in 30 s");
            return;
        }
        const auto end = Clock::now();
        preview_ms.push_back(since(start, end));
        const auto& t = w.view().shown_times;
        queue_ms.push_back(since(start, t.taken));
        decode_ms.push_back(since(t.taken, t.decoded));
        fetch_ms.push_back(t.fetch_ms);
        upload_ms.push_back(since(t.decoded, t.uploaded));
        compose_ms.push_back(since(t.uploaded, t.composed));
        show_ms.push_back(since(t.composed, end));
        const AnchorTimes anchor = anchor_frame(builder, track, w.frame_now());
        anchor_ms.push_back(anchor.total());
        anchor_fetch_ms.push_back(anchor.fetch_ms);
    }
    for (const double p : {0.5, 0.95}) {
        const std::string at = p == 0.5 ? "p50" : "p95";
        state.counters["preview_ms_" + at] = percentile(preview_ms, p);
        state.counters["anchor_ms_" + at] = percentile(anchor_ms, p);
        state.counters["ratio_" + at] = percentile(preview_ms, p) / percentile(anchor_ms, p);
    }
    state.counters["anchor_fetch_ms_p50"] = percentile(anchor_fetch_ms, 0.5);
    state.counters["step_frame_ms_p50"] = percentile(step_frame_ms, 0.5);
    state.counters["queue_ms_p50"] = percentile(queue_ms, 0.5);
    state.counters["decode_ms_p50"] = percentile(decode_ms, 0.5);
    state.counters["fetch_ms_p50"] = percentile(fetch_ms, 0.5);
    state.counters["upload_ms_p50"] = percentile(upload_ms, 0.5);
    state.counters["compose_ms_p50"] = percentile(compose_ms, 0.5);
    state.counters["show_ms_p50"] = percentile(show_ms, 0.5);
}
BENCHMARK(BM_StepAndSeek)
    ->ArgName("seek")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

// [SECTION] 3. A burst of requests

void BM_Burst(benchmark::State& state) {
    if (!ready(state))
        return;
    EditorWindow w(3, 30'000);
    if (!opened(state, w))
        return;
    const orvelle_render::scene::SceneBuilder builder(*w.view().project, *w.view().track);
    const auto& track = *w.view().track;
    auto& worker = w.worker();
    std::vector<double> decodes, burst_ms, last_ms, anchor_ms;
    double base = 30'000;
    for (auto _ : state) {
        // 50 frames 0.5 s of recording apart, one request each 2 ms, as a
        // scrub sends them; the window takes no answer meanwhile.
        base += 60'000;
        const auto before = worker.counters().decodes.load();
        const auto start = Clock::now();
        std::uint64_t last = 0;
        for (int k = 0; k < 50; ++k) {
            std::this_thread::sleep_until(start + k * 2ms);
            last = orvelle_editor::stage::frame_index(base + k * 500.0, track.frame_count);
            worker.request({w.view().project, w.view().track, w.view().generation, last, pic_width,
                            pic_height});
        }
        const auto sent = Clock::now();
        burst_ms.push_back(ms_since(start));
        bool answered = false;
        while (!answered && ms_since(sent) < 30'000) {
            if (auto answer = worker.poll()) {
                const auto* reply = std::get_if<orvelle_editor::preview::Reply>(&*answer);
                answered = reply && reply->frame == last;
            } else {
                std::this_thread::sleep_for(200us);
            }
        }
        last_ms.push_back(ms_since(sent));
        decodes.push_back(double(worker.counters().decodes.load() - before));
        anchor_ms.push_back(anchor_frame(builder, track, last).total());
        if (!answered) {
            state.SkipWithError("the last request got no picture in 30 s");
            return;
        }
    }
    state.counters["decodes_max"] = percentile(decodes, 1.0);
    state.counters["decodes_mean"] = mean(decodes);
    state.counters["burst_ms_max"] = percentile(burst_ms, 1.0);
    state.counters["last_to_picture_ms_p50"] = percentile(last_ms, 0.5);
    state.counters["anchor_ms_p50"] = percentile(anchor_ms, 0.5);
    state.counters["ratio_p50"] = percentile(last_ms, 0.5) / percentile(anchor_ms, 0.5);
}
BENCHMARK(BM_Burst)->Iterations(8)->Unit(benchmark::kMillisecond);

// [SECTION] 4. Playback

void BM_Playback(benchmark::State& state) {
    if (!ready(state))
        return;
    constexpr double start_ms = 62'000;  // the span holds the zoom region at 64 s
    const auto pacing = state.range(0);  // 1: each 1/60 s, 0: each 1/30 s and answers, 2: at once
    EditorWindow w(4, start_ms);
    if (!opened(state, w))
        return;
    const orvelle_render::scene::SceneBuilder builder(*w.view().project, *w.view().track);
    const auto& track = *w.view().track;
    for (auto _ : state) {
        w.editor().playhead = start_ms;
        if (!w.frames_until([&] { return w.current(); })) {
            state.SkipWithError("no picture in 30 s");
            return;
        }
        std::vector<std::uint64_t> shown;
        std::vector<double> new_picture_frame_ms, new_picture_cpu_ms;
        w.texture().update_ms.clear();
        const auto drawn = host().frames_drawn();
        const auto start = Clock::now();
        // As the editor's play button does for the stage: the worker then
        // decodes the next frames' pictures ahead.
        w.editor().playing = true;
        while (ms_since(start) < 10'000) {
            w.editor().playhead = start_ms + ms_since(start);
            const auto pictures = w.texture().update_ms.size();
            const auto frame_start = Clock::now();
            const double cpu_start = thread_cpu_ms();
            w.frame();
            if (w.texture().update_ms.size() != pictures) {
                new_picture_frame_ms.push_back(ms_since(frame_start));
                new_picture_cpu_ms.push_back(thread_cpu_ms() - cpu_start);
                shown.push_back(w.view().shown->frame);
            }
            // The playback clock asks for a frame each 1/60 s, or each 1/30 s
            // with the worker's answers waking the window between (as the
            // program's editor window does), or at once.
            if (pacing == 2)
                host().repaint_handle().request();
            else
                host().repaint_handle().request_after(pacing == 1 ? 1s / 60 : 1s / 30);
            host().wait();
        }
        w.editor().playing = false;
        const double seconds = ms_since(start) / 1000;
        const double gui_frames = double(host().frames_drawn() - drawn);

        // The anchor: the same frames decoded and composed in a loop, its
        // decoder first put at the start as the worker's was.
        if (shown.empty()) {
            state.SkipWithError("no picture shown while playing");
            return;
        }
        (void)anchor_frame(builder, track, shown.front());
        const auto loop_start = Clock::now();
        for (const auto f : shown)
            (void)anchor_frame(builder, track, f);
        const double loop_s = ms_since(loop_start) / 1000;

        const double shown_fps = double(shown.size()) / seconds;
        const double loop_fps = double(shown.size()) / loop_s;
        state.counters["shown_fps"] = shown_fps;
        state.counters["loop_fps"] = loop_fps;
        state.counters["ratio"] = shown_fps / loop_fps;
        // Playback at the clock's pace shows at most one picture per frame
        // of the track: where the loop runs faster than that, the rate the
        // preview can reach is the track's.
        const double reachable_fps = std::min(loop_fps, track.frame_rate);
        state.counters["reachable_fps"] = reachable_fps;
        state.counters["ratio_reachable"] = shown_fps / reachable_fps;
        state.counters["gui_fps"] = gui_frames / seconds;
        state.counters["update_ms_mean"] = mean(w.texture().update_ms);
        state.counters["update_ms_p95"] = percentile(w.texture().update_ms, 0.95);
        state.counters["frame_ms_mean"] = mean(new_picture_frame_ms);
        state.counters["frame_ms_p95"] = percentile(new_picture_frame_ms, 0.95);
        // The GUI thread's own processor time in those frames (the rest is
        // waiting for llvmpipe's drawing threads and the X server).
        state.counters["frame_cpu_ms_mean"] = mean(new_picture_cpu_ms);
        state.counters["frame_cpu_ms_p95"] = percentile(new_picture_cpu_ms, 0.95);
    }
}
BENCHMARK(BM_Playback)
    ->ArgName("clock")
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// [SECTION] 5. An idle editor

// Waits 10 s with only the end asked for: frames drawn, CPU seconds and
// whether input woke the host.
struct Idle {
    double frames = 0, cpu_s = 0;
    bool woke_by_input = false;
};
Idle idle_10s() {
    const auto drawn = host().frames_drawn();
    const double cpu = cpu_seconds();
    host().repaint_handle().request_at(Clock::now() + 10s);
    const auto wake = host().wait();
    return {double(host().frames_drawn() - drawn), cpu_seconds() - cpu,
            wake.reason == orvelle_ui::Wake::Reason::Input};
}

void BM_Idle(benchmark::State& state) {
    if (!ready(state))
        return;
    for (auto _ : state) {
        // The anchor first: a plain window of the same size, settled, idle.
        const orvelle_ui::WindowSpec plain{.title = "Plain", .size = window_size};
        auto plain_frame = [&] {
            host().begin_frame();
            host().show(50, plain, [](orvelle_ui::Frame&) {});
            host().end_frame();
        };
        std::vector<double> plain_ms;
        for (int i = 0; i < 10; ++i) {
            host().repaint_handle().request();
            host().wait();
            const auto start = Clock::now();
            plain_frame();
            if (i >= 2)  // after the window's making and first exposure
                plain_ms.push_back(ms_since(start));
        }
        for (auto quiet_from = Clock::now(); ms_since(quiet_from) < 1000;
             std::this_thread::sleep_for(1ms))
            if (host().poll()) {
                plain_frame();
                quiet_from = Clock::now();
            }
        const Idle anchor = idle_10s();

        EditorWindow w(5, 90'000);
        if (!opened(state, w))
            return;
        const auto requests = w.worker().counters().requests.load();
        const Idle editor = idle_10s();
        state.counters["frames"] = editor.frames;
        state.counters["requests"] = double(w.worker().counters().requests.load() - requests);
        state.counters["cpu_s"] = editor.cpu_s;
        state.counters["woke_by_input"] = editor.woke_by_input;
        state.counters["anchor_frames"] = anchor.frames;
        state.counters["anchor_cpu_s"] = anchor.cpu_s;
        // What any frame of a window this size costs here (llvmpipe, Xvfb).
        state.counters["plain_frame_ms_p50"] = percentile(plain_ms, 0.5);
    }
}
BENCHMARK(BM_Idle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
