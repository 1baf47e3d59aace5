#pragma once
// The editor's preview: the worker thread "orvelle-preview" that decodes the
// recording's pictures and composes the output frame at the playhead with the
// exports' own compositor, off the GUI thread.
//
// [SECTION] Frame keys   (FrameKey, frame_at, frame_key)
// [SECTION] Source seam  (PreviewSource, OpenSource, package_source)
// [SECTION] Messages     (Want, PreviewGeo, Reply, Answer)
// [SECTION] Worker       (PreviewWorker)
//
// The picture shown is made by the code that makes an exported frame: the
// worker owns the package's videos, their frame tables and a headless
// compositor on an EGL context of its own (made on the worker), builds the
// frame's scene and composes it without motion blur. What the user sees is
// therefore the pixels an export of that frame at that size gives. The GUI
// thread only uploads the finished RGBA into one texture of its window; it
// keeps no frame tables, opens no video and owns no compositor.
//
// Requests and answers are queues on which the newest wins: the worker takes
// every waiting request and serves only the last; `poll` keeps only the
// newest answer. Decoding runs only when the request's frame key changed;
// composing runs when the project generation, the frame or the size changed.
// The pictures are decoded on the worker's decoder thread
// "orvelle-preview-decode": the requested frame's only, or, while the
// request says the playhead moves, the next frames' too (a few ahead), so
// decoding the next picture overlaps composing this one, as in an export.
//
// Threads: a `PreviewWorker` is used from one (the GUI) thread; the worker's
// thread owns the compositor and its decoder thread, which owns the videos;
// all end on the worker's thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "orvelle_core/project/project.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_engine/export.hpp"
#include "orvelle_engine/source.hpp"
#include "orvelle_render/scene.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_ui/repaint.hpp"

namespace orvelle_editor::preview {

using orvelle_core::track::RenderTrack;
using orvelle_engine::Result;
using orvelle_engine::export_::RgbaBytes;
using orvelle_engine::source::Frames;
using Clock = std::chrono::steady_clock;

// [SECTION] Frame keys

// The pictures an output frame needs, as sample indices of the videos: two
// frames with equal keys need the same decoded pictures.
struct FrameKey {
    std::size_t screen = 0;
    std::optional<std::size_t> camera;  // none without a camera video
    std::optional<std::size_t> other;   // the other clip's screen sample inside a dissolve
    friend bool operator==(const FrameKey&, const FrameKey&) = default;
};

// The index of the last time in `times` (ascending) at or before `ms`; 0
// when `ms` is before every time or `times` is empty.
std::size_t frame_at(const std::vector<double>& times, double ms) noexcept;

// The key of frame `f` of `track` (clamped to its last frame): the screen
// sample at the frame's source time, the camera sample at that time plus
// `camera_offset_ms` when there are camera times, and the other screen
// sample where the dissolve weight is above the exports' threshold.
FrameKey frame_key(const RenderTrack& track, std::uint64_t f,
                   const std::vector<double>& screen_times, const std::vector<double>* camera_times,
                   double camera_offset_ms);

// [SECTION] Source seam

// What the worker decodes from: the package's videos and their sample times.
class PreviewSource {
  public:
    virtual ~PreviewSource() = default;
    virtual const std::vector<double>& screen_times() const = 0;
    // None without a camera video (none named, or one that does not open).
    virtual const std::vector<double>* camera_times() const = 0;
    virtual double camera_offset_ms() const = 0;
    // The exports' fetch: the pictures at `main_ms`, and at `second_ms` too.
    virtual Result<Frames> fetch(bool with_second, double main_ms, double second_ms) = 0;
};

using OpenSource = std::function<Result<std::unique_ptr<PreviewSource>>(
    const std::filesystem::path& package, const Project& project)>;

// The package's own videos (`MultiSource`) with their frame tables.
Result<std::unique_ptr<PreviewSource>> package_source(const std::filesystem::path& package,
                                                      const Project& project);

// [SECTION] Messages

// The frame to show. The project and track are shared and immutable: the
// stage makes one pair per change and hands the same pointers to every
// request; `generation` changes whenever they do.
struct Want {
    std::shared_ptr<const Project> project;
    std::shared_ptr<const RenderTrack> track;
    std::uint64_t generation = 0;
    std::uint64_t frame = 0;
    std::uint32_t width = 0;  // compose size, even, at least 2
    std::uint32_t height = 0;
    // The playhead moves on: the pictures of the frames after this one are
    // decoded ahead while this one is composed.
    bool playing = false;
    // While playing, the frames the playhead reaches after this one, one
    // each `schedule_step` of the steady clock from `made` on (the stage
    // works them out from the playback's clock, stepping over switched-off
    // clips). With no newer request waiting, the worker composes the frame
    // the schedule gives for the present as soon as it is free, so pictures
    // keep coming whether or not the window draws meanwhile; past the
    // schedule's end it waits for a request.
    std::vector<std::uint64_t> ahead{};
    std::chrono::steady_clock::time_point made{};
};

// The time between two frames of a playing request's schedule (60 per
// second, the stage's frames) and how far the stage schedules ahead.
inline constexpr std::chrono::microseconds schedule_step{16'667};
inline constexpr std::size_t schedule_length = 15;

// Where things lie in a composed picture, for the stage's hit-testing.
struct PreviewGeo {
    std::vector<orvelle_render::overlay::Bound> bounds;  // overlay items drawn, output px
    std::uint32_t width = 0;                             // the picture's size
    std::uint32_t height = 0;
    orvelle_render::scene::RectF recording;  // the recorded screen's rectangle, output px
    float content_x = 1.0f;                  // crop width / zoom scale at the frame
    float content_y = 1.0f;                  // crop height / zoom scale at the frame
};

// When the worker's steps for an answer ended (steady clock), for
// measurements: the request taken, its pictures at hand (decoded on the
// decoder thread, or kept from the frame before), uploaded, and the frame
// rendered and read back. `fetch_ms` is the decoder's fetch of those
// pictures (0 when they were kept).
struct ReplyTimes {
    std::chrono::steady_clock::time_point taken, decoded, uploaded, composed;
    double fetch_ms = 0.0;
};

// One composed picture and the request it answers.
struct Reply {
    RgbaBytes rgba;  // width x height x 4, rows top first
    std::uint64_t generation = 0;
    std::uint64_t frame = 0;
    FrameKey key;
    PreviewGeo geo;
    ReplyTimes times;
};

// A picture, or the text to show in the editor's error window.
using Answer = std::variant<Reply, std::string>;

// [SECTION] Worker

// What the worker has done, for tests and measurements.
struct WorkerCounters {
    std::atomic<std::uint64_t> requests{0};  // requests sent by the window
    std::atomic<std::uint64_t> decodes{0};   // fetches begun (on the decoder thread)
    std::atomic<std::uint64_t> composes{0};  // pictures composed
};

// Where the worker's videos and compositor come from: the package's and the
// headless GPU compositor, or fakes in tests.
struct WorkerSeams {
    OpenSource open_source = package_source;
    orvelle_engine::export_::MakeCompositor make_compositor =
        orvelle_engine::export_::headless_compositor;
};

class PreviewWorker final : public Preview {
  public:
    using Seams = WorkerSeams;

    // Starts the worker and returns at once; opening the videos and making
    // the compositor happen on the worker, whose first answer is a picture
    // or an error. A thread that cannot be started gives an error answer.
    static std::unique_ptr<PreviewWorker> spawn(const std::filesystem::path& package,
                                                Project project, orvelle_ui::RepaintHandle repaint,
                                                Seams seams = {});

    PreviewWorker(const PreviewWorker&) = delete;
    PreviewWorker& operator=(const PreviewWorker&) = delete;
    // Sends the empty request and joins the worker, which checks for it
    // between decoding and composing.
    ~PreviewWorker() override;

    // Queues a request; the worker serves the newest waiting one.
    void request(Want want);
    // The newest waiting answer (older ones are dropped), or none.
    std::optional<Answer> poll();
    // Whether the worker has ended (after an opening error, or closed).
    bool ended() const { return ended_->load(std::memory_order_acquire); }
    const WorkerCounters& counters() const { return *counters_; }

  private:
    PreviewWorker();

    orvelle_support::channel::Sender<std::optional<Want>> requests_;
    orvelle_support::channel::Receiver<Answer> answers_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<std::atomic<bool>> ended_;
    std::shared_ptr<WorkerCounters> counters_;
    std::optional<Answer> start_error_;
    std::thread thread_;
};

}  // namespace orvelle_editor::preview
