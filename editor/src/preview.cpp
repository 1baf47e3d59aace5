// The preview worker: decodes the recording's pictures and composes the
// output frame with the exports' headless compositor on its own thread.
//
// The window does not compose: there is no camera frame table, slot upload
// or compositor on the GUI side, and opening an editor makes no compositor
// on the window's device. The worker's thread opens the videos and frame
// tables (each once), makes the compositor and its EGL context, and ends
// them; the GUI thread only shows the RGBA the worker hands back.

#include "orvelle_editor/preview.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "orvelle_engine/package.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle_editor::preview {

namespace channel = orvelle_support::channel;
using orvelle_engine::export_::dissolve_threshold;
using orvelle_engine::export_::FrameCompositor;
using orvelle_engine::source::FrameTable;
using orvelle_engine::source::MultiSource;
using orvelle_render::scene::SceneBuilder;

// [SECTION] Frame keys

std::size_t frame_at(const std::vector<double>& times, double ms) noexcept {
    // The first time later than ms; the one before it is shown.
    const auto later = std::upper_bound(times.begin(), times.end(), ms);
    return later == times.begin() ? 0 : static_cast<std::size_t>(later - times.begin() - 1);
}

FrameKey frame_key(const RenderTrack& track, std::uint64_t f,
                   const std::vector<double>& screen_times, const std::vector<double>* camera_times,
                   double camera_offset_ms) {
    FrameKey key;
    if (track.source_ms.empty())
        return key;
    const std::size_t i = std::min<std::size_t>(f, track.source_ms.size() - 1);
    const double t = track.source_ms[i];
    key.screen = frame_at(screen_times, t);
    if (camera_times)
        key.camera = frame_at(*camera_times, t + camera_offset_ms);
    if (i < track.dissolve_weight.size() && track.dissolve_weight[i] > dissolve_threshold)
        key.other = frame_at(screen_times, track.dissolve_source_ms[i]);
    return key;
}

// [SECTION] Source seam

namespace {

class PackageSource final : public PreviewSource {
  public:
    PackageSource(MultiSource videos, FrameTable screen, std::optional<FrameTable> camera,
                  double camera_offset_ms)
        : videos_(std::move(videos)),
          screen_(std::move(screen)),
          camera_(std::move(camera)),
          camera_offset_ms_(camera_offset_ms) {}

    const std::vector<double>& screen_times() const override { return screen_.times; }
    const std::vector<double>* camera_times() const override {
        return camera_ ? &camera_->times : nullptr;
    }
    double camera_offset_ms() const override { return camera_offset_ms_; }
    Result<Frames> fetch(bool with_second, double main_ms, double second_ms) override {
        return videos_.fetch(with_second, main_ms, second_ms);
    }

  private:
    MultiSource videos_;
    FrameTable screen_;
    std::optional<FrameTable> camera_;
    double camera_offset_ms_ = 0.0;
};

}  // namespace

Result<std::unique_ptr<PreviewSource>> package_source(const std::filesystem::path& package,
                                                      const Project& project) {
    auto videos = MultiSource::open(package, project);
    if (!videos)
        return std::unexpected(std::move(videos.error()));
    // MultiSource::open has checked the screen's name against the package.
    const auto screen_path = orvelle_engine::package::file_inside(package, project.media.screen);
    auto screen = screen_path ? FrameTable::open(*screen_path)
                              : Result<FrameTable>(std::unexpected(std::string("no screen video")));
    if (!screen)
        return std::unexpected(std::move(screen.error()));
    // The camera's table only when its video opened; a camera table that
    // does not open leaves the camera out, as the videos do.
    std::optional<FrameTable> camera;
    if (videos->has_camera() && project.media.camera) {
        if (const auto path =
                orvelle_engine::package::file_inside(package, *project.media.camera)) {
            if (auto table = FrameTable::open(*path))
                camera = std::move(*table);
        }
    }
    return std::make_unique<PackageSource>(std::move(*videos), std::move(*screen),
                                           std::move(camera), project.media.camera_offset_ms);
}

// [SECTION] Worker

namespace {

struct WorkerShared {
    std::filesystem::path package;
    Project project;
    orvelle_ui::RepaintHandle repaint;
    PreviewWorker::Seams seams;
    channel::Receiver<std::optional<Want>> requests;
    channel::Sender<Answer> answers;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> ended;
    std::shared_ptr<WorkerCounters> counters;
};

// The worker's decoder thread "orvelle-preview-decode": it owns the
// source and decodes the pictures the worker asks for, and while the playhead
// moves the pictures of the frames after it too, up to `ahead` new pictures,
// so the next frame's pictures are ready when its turn comes. Frames in a
// row that show the same pictures are decoded once.
class Decoder {
  public:
    static constexpr std::size_t ahead = 3;

    Decoder(std::unique_ptr<PreviewSource> source, std::shared_ptr<WorkerCounters> counters)
        : source_(std::move(source)), counters_(std::move(counters)) {
        thread_ = orvelle_support::spawn_named("orvelle-preview-decode", [this] { run(); });
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    // Waits for a fetch under way, then the thread ends.
    ~Decoder() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Its frame tables, which never change, are read on the worker too.
    const PreviewSource& source() const { return *source_; }

    // The pictures of frame `frame` of `track`, whose key is `key`, waiting
    // for them; decoding goes on past it while `playing`. A frame that the
    // decoding under way does not reach starts it again there.
    // `fetch_ms` is set to how long the fetch of those pictures took.
    Result<Frames> take(const std::shared_ptr<const RenderTrack>& track, std::uint64_t frame,
                        const FrameKey& key, bool playing, double& fetch_ms) {
        std::unique_lock lock(mutex_);
        const bool on_the_way = plan_ && plan_->track == track && plan_->playing && playing &&
                                frame >= plan_->frame && frame <= next_ + 2 * ahead;
        if (!on_the_way)
            start(track, frame, playing);
        for (;;) {
            // Pictures of frames before this one are no longer wanted.
            while (!ready_.empty() && ready_.front().frame < frame && ready_.front().key != key)
                ready_.pop_front();
            if (!ready_.empty() && ready_.front().key == key) {
                Result<Frames> frames = std::move(ready_.front().frames);
                fetch_ms = ready_.front().fetch_ms;
                ready_.pop_front();
                changed_.notify_all();
                return frames;
            }
            // Past it without its pictures: start again at it.
            if (!ready_.empty() || (next_ > frame && busy_ != frame))
                start(track, frame, playing);
            // (The decoder may wait for the room the pictures dropped above
            // made.)
            changed_.notify_all();
            changed_.wait(lock);
        }
    }

  private:
    struct Plan {
        std::shared_ptr<const RenderTrack> track;
        std::uint64_t frame = 0;
        bool playing = false;
    };
    struct Decoded {
        std::uint64_t frame = 0;  // the first frame that shows these pictures
        FrameKey key;
        Result<Frames> frames;
        double fetch_ms = 0.0;
    };

    // A new plan from `frame` on; what was decoded for another is dropped.
    void start(const std::shared_ptr<const RenderTrack>& track, std::uint64_t frame, bool playing) {
        plan_ = Plan{track, frame, playing};
        ++serial_;
        ready_.clear();
        last_key_.reset();
        next_ = frame;
        changed_.notify_all();
    }

    bool has_work() const {
        return plan_ && next_ < plan_->track->frame_count && ready_.size() < ahead &&
               (plan_->playing || next_ == plan_->frame);
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stop_ || has_work(); });
            if (stop_)
                return;
            const Plan plan = *plan_;
            const std::uint64_t serial = serial_;
            const std::uint64_t frame = next_;
            const FrameKey key = frame_key(*plan.track, frame, source_->screen_times(),
                                           source_->camera_times(), source_->camera_offset_ms());
            if (last_key_ == key) {
                ++next_;
                continue;
            }
            busy_ = frame;
            lock.unlock();
            counters_->decodes.fetch_add(1, std::memory_order_relaxed);
            const RenderTrack& track = *plan.track;
            const std::size_t i = std::min<std::size_t>(frame, track.frame_count - 1);
            const bool dissolve = key.other.has_value();
            const auto started = Clock::now();
            auto frames = source_->fetch(dissolve, track.source_ms[i],
                                         dissolve ? track.dissolve_source_ms[i] : 0.0);
            const std::chrono::duration<double, std::milli> took = Clock::now() - started;
            lock.lock();
            busy_.reset();
            if (serial == serial_) {
                ready_.push_back({frame, key, std::move(frames), took.count()});
                last_key_ = key;
                ++next_;
            }
            changed_.notify_all();
        }
    }

    std::unique_ptr<PreviewSource> source_;  // fetched from on the decoder thread only
    std::shared_ptr<WorkerCounters> counters_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_: the plan and its serial (a new plan drops what the
    // fetch under way brings), the pictures decoded and not yet taken, the
    // key decoded last, the next frame to look at, the frame being fetched.
    std::optional<Plan> plan_;
    std::uint64_t serial_ = 0;
    std::deque<Decoded> ready_;
    std::optional<FrameKey> last_key_;
    std::uint64_t next_ = 0;
    std::optional<std::uint64_t> busy_;
    bool stop_ = false;
    std::thread thread_;  // last: started once the rest is made
};

// The worker's state between requests.
class Worker {
  public:
    explicit Worker(WorkerShared& shared) : s_(shared) {}

    void run() {
        auto source = s_.seams.open_source(s_.package, s_.project);
        if (!source)
            return answer(std::move(source.error().text));
        try {
            decoder_.emplace(std::move(*source), s_.counters);
        } catch (const std::system_error& error) {
            return answer(fmt::format("could not start the preview: {}", error.what()));
        }
        auto compositor = s_.seams.make_compositor();
        if (!compositor)
            return answer(std::move(compositor.error().text));
        compositor_ = std::move(*compositor);
        while (auto want = next_request())
            serve(*want);
    }

  private:
    // The newest waiting request, after waiting for one; none to end.
    // While the last request plays and its schedule lasts, the frame its
    // schedule gives for the present when no request is waiting.
    std::optional<Want> next_request() {
        std::optional<Want> newest;
        for (;;) {
            const auto due = scheduled();
            if (due && due->frame != served_frame_) {
                auto first = s_.requests.try_recv();
                if (!first) {
                    Want next = *playing_;
                    next.frame = due->frame;
                    return next;
                }
                if (!*first)
                    return std::nullopt;
                newest = std::move(*first);
                break;
            }
            auto first = due ? s_.requests.recv_for(due->until - Clock::now()) : s_.requests.recv();
            if (!first && first.error() == channel::RecvError::Timeout)
                continue;
            if (!first || !*first)
                return std::nullopt;
            newest = std::move(*first);
            break;
        }
        for (auto more = s_.requests.try_recv(); more; more = s_.requests.try_recv()) {
            if (!*more)
                return std::nullopt;
            newest = std::move(*more);
        }
        playing_.reset();
        if (newest->playing && !newest->ahead.empty())
            playing_ = newest;
        return newest;
    }

    // The frame the playing request's schedule gives now and until when;
    // none without one or past its end.
    struct Due {
        std::uint64_t frame = 0;
        Clock::time_point until;
    };
    std::optional<Due> scheduled() const {
        if (!playing_)
            return std::nullopt;
        const auto now = Clock::now();
        const auto steps = now < playing_->made ? 0 : (now - playing_->made) / schedule_step;
        const auto step = static_cast<std::size_t>(steps);
        if (step > playing_->ahead.size())
            return std::nullopt;
        const std::uint64_t frame = step == 0 ? playing_->frame : playing_->ahead[step - 1];
        return Due{frame, playing_->made + (steps + 1) * schedule_step};
    }

    bool stopping() const { return s_.stop->load(std::memory_order_acquire); }

    void serve(const Want& want) {
        served_frame_ = want.frame;
        if (!want.project || !want.track || want.track->frame_count == 0 || want.width < 2 ||
            want.height < 2) {
            playing_.reset();
            return;
        }
        ReplyTimes times;
        times.taken = Clock::now();
        const PreviewSource& source = decoder_->source();
        const FrameKey key = frame_key(*want.track, want.frame, source.screen_times(),
                                       source.camera_times(), source.camera_offset_ms());
        times.decoded = times.taken;
        if (key != decoded_) {
            decoded_.reset();
            auto frames = decoder_->take(want.track, want.frame, key, want.playing, times.fetch_ms);
            if (!frames)
                return answer(std::move(frames.error().text));
            times.decoded = Clock::now();
            orvelle_engine::export_::upload_frames(*compositor_, *frames);
            decoded_ = key;
            composed_.reset();
        }
        times.uploaded = Clock::now();
        if (stopping())
            return;
        const Composed now{want.generation, want.frame, want.width, want.height};
        if (composed_ == now)
            return;
        if (!builder_ || want.generation != generation_ || want.track != track_ ||
            want.project != project_) {
            builder_.reset();
            project_ = want.project;
            track_ = want.track;
            generation_ = want.generation;
            builder_.emplace(*project_, *track_);
        }
        auto reply = compose(want, key);
        if (!reply)
            return answer(std::move(reply.error().text));
        times.composed = Clock::now();
        reply->times = times;
        composed_ = now;
        answer(std::move(*reply));
    }

    // The exports' frame at shutter 0: one scene, rendered and read back.
    Result<Reply> compose(const Want& want, const FrameKey& key) {
        s_.counters->composes.fetch_add(1, std::memory_order_relaxed);
        auto scene = builder_->build(want.frame, want.width, want.height);
        if (auto drawn = compositor_->render(scene); !drawn)
            return std::unexpected(std::move(drawn.error()));
        // Each answer hands its picture to the window, so it gets storage of its own.
        orvelle_engine::export_::RgbaBytes rgba;
        if (auto read = compositor_->read_rgba_into(rgba); !read)
            return std::unexpected(std::move(read.error()));
        const std::size_t i = std::min<std::size_t>(want.frame, track_->frame_count - 1);
        const double zoom = i < track_->zoom_scale.size() ? track_->zoom_scale[i] : 1.0;
        const auto& crop = project_->config.crop;
        Reply reply{.rgba = std::move(rgba),
                    .generation = want.generation,
                    .frame = want.frame,
                    .key = key,
                    .geo = {.bounds = std::move(scene.layers.bounds),
                            .width = want.width,
                            .height = want.height,
                            .recording = scene.screen,
                            .content_x = static_cast<float>(crop.width / zoom),
                            .content_y = static_cast<float>(crop.height / zoom)},
                    .times = {}};
        return reply;
    }

    void answer(Answer a) {
        // A closed answer queue (the editor has gone) is not an error.
        (void)s_.answers.send(std::move(a));
        s_.repaint.request();
    }

    struct Composed {
        std::uint64_t generation = 0, frame = 0;
        std::uint32_t width = 0, height = 0;
        friend bool operator==(const Composed&, const Composed&) = default;
    };

    WorkerShared& s_;
    std::unique_ptr<FrameCompositor> compositor_;
    std::optional<Decoder> decoder_;   // the source with its thread, joined first
    std::optional<FrameKey> decoded_;  // the key whose pictures the compositor holds
    std::optional<Composed> composed_;
    std::shared_ptr<const Project> project_;
    std::shared_ptr<const RenderTrack> track_;
    std::uint64_t generation_ = 0;
    std::optional<SceneBuilder> builder_;  // on project_ and track_
    std::optional<Want> playing_;          // the last request, while it plays on a schedule
    std::uint64_t served_frame_ = 0;       // the frame of the last request served
};

}  // namespace

PreviewWorker::PreviewWorker()
    : stop_(std::make_shared<std::atomic<bool>>(false)),
      ended_(std::make_shared<std::atomic<bool>>(false)),
      counters_(std::make_shared<WorkerCounters>()) {}

std::unique_ptr<PreviewWorker> PreviewWorker::spawn(const std::filesystem::path& package,
                                                    Project project,
                                                    orvelle_ui::RepaintHandle repaint,
                                                    Seams seams) {
    std::unique_ptr<PreviewWorker> worker(new PreviewWorker());
    auto [request_tx, request_rx] = channel::unbounded<std::optional<Want>>();
    auto [answer_tx, answer_rx] = channel::unbounded<Answer>();
    worker->requests_ = std::move(request_tx);
    worker->answers_ = std::move(answer_rx);
    auto shared = std::make_unique<WorkerShared>(WorkerShared{
        .package = package,
        .project = std::move(project),
        .repaint = std::move(repaint),
        .seams = std::move(seams),
        .requests = std::move(request_rx),
        .answers = std::move(answer_tx),
        .stop = worker->stop_,
        .ended = worker->ended_,
        .counters = worker->counters_,
    });
    try {
        worker->thread_ =
            orvelle_support::spawn_named("orvelle-preview", [shared = std::move(shared)]() mutable {
                {
                    Worker(*shared).run();  // the videos and the compositor end here
                }
                shared->ended->store(true, std::memory_order_release);
                shared->repaint.request();
                shared.reset();
            });
    } catch (const std::system_error& error) {
        worker->start_error_ = fmt::format("could not start the preview: {}", error.what());
        worker->ended_->store(true, std::memory_order_release);
    }
    return worker;
}

PreviewWorker::~PreviewWorker() {
    stop_->store(true, std::memory_order_release);
    if (requests_)
        (void)requests_.send(std::nullopt);
    requests_.reset();
    if (thread_.joinable())
        thread_.join();
}

void PreviewWorker::request(Want want) {
    counters_->requests.fetch_add(1, std::memory_order_relaxed);
    if (requests_)
        (void)requests_.send(std::optional<Want>(std::move(want)));
}

std::optional<Answer> PreviewWorker::poll() {
    std::optional<Answer> newest = std::exchange(start_error_, std::nullopt);
    if (!answers_)
        return newest;
    for (auto item = answers_.try_recv(); item; item = answers_.try_recv())
        newest = std::move(*item);
    return newest;
}

}  // namespace orvelle_editor::preview
