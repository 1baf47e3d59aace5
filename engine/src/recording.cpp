#include "orvelle_engine/recording.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "orvelle_audio/capture.hpp"
#include "orvelle_capture/camera_capture.hpp"
#include "orvelle_capture/input.hpp"
#include "orvelle_capture/screen.hpp"
#include "orvelle_encode/codec.hpp"
#include "orvelle_encode/journal.hpp"
#include "orvelle_encode/sink.hpp"
#include "orvelle_engine/atomic_file.hpp"
#include "orvelle_engine/export.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/recovery.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/saturate.hpp"
#include "orvelle_support/thread.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle_engine::recorder {

namespace fs = std::filesystem;
namespace channel = orvelle_support::channel;
using orvelle_audio::capture::AudioBlock;
using orvelle_audio::capture::AudioCapture;
using orvelle_capture::CaptureInfo;
using orvelle_capture::CaptureTarget;
using orvelle_capture::Event;
using orvelle_capture::input::InputTracker;
using orvelle_core::input::InputLog;
using orvelle_core::project::Media;
using orvelle_core::project::Project;
using orvelle_core::project::Rect;

namespace {

constexpr const char* kScreenFile = "screen.mp4";
constexpr const char* kCameraFile = "camera.mp4";
constexpr const char* kInputFile = "input.json";
// Room kept for them: the log of a recording of about twenty minutes of
// steady pointer movement, and a project many times the size of a new one.
constexpr std::uint64_t kInputRoom = 4u << 20;
constexpr std::uint64_t kProjectRoom = 1u << 20;

// What the worker thread left behind: its result, or nothing when it ended
// by an exception.
struct WorkerOutcome {
    std::optional<Result<WorkerResult>> result;
};

using orvelle_encode::journal::Journal;

// The thread "orvelle-journal" of a recording: it flushes each journal when
// the journal says it is due (its first sample at once, else a quarter of a
// second after a record was queued, or once a MiB of samples waits; see
// `FlushPolicy`), and as often takes the input events recorded since the
// last time into the input journal (`gather`), so that a recording whose
// process dies loses little more than what the encoder had not written. The
// capture and encoder threads only hand records over (and wake it); every
// flush to storage happens here.
class JournalKeeper {
  public:
    JournalKeeper() = default;
    JournalKeeper(const JournalKeeper&) = delete;
    JournalKeeper& operator=(const JournalKeeper&) = delete;
    ~JournalKeeper() { stop(); }

    void start(std::vector<std::shared_ptr<Journal>> journals, std::function<void()> gather,
               std::chrono::milliseconds gather_every) {
        journals_ = std::move(journals);
        gather_ = std::move(gather);
        gather_every_ = gather_every;
        for (const auto& j : journals_)
            j->on_due([this] {
                {
                    std::lock_guard lock(mutex_);
                    poked_ = true;
                }
                wake_.notify_all();
            });
        thread_ = orvelle_support::spawn_named("orvelle-journal", [this] { run(); });
    }
    // One last gathering and flush, then the thread ends.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        for (const auto& j : journals_)
            j->on_due({});
    }

  private:
    void run() {
        using Clock = std::chrono::steady_clock;
        auto next_gather = Clock::now() + gather_every_;
        std::unique_lock lock(mutex_);
        for (;;) {
            // The earliest of the next gathering and the journals' dues.
            auto until = next_gather;
            for (const auto& j : journals_)
                if (const auto due = j->due())
                    until = std::min(until, *due);
            wake_.wait_until(lock, until, [&] { return stopping_ || poked_; });
            const bool last = stopping_;
            poked_ = false;
            lock.unlock();
            const auto now = Clock::now();
            if (last || now >= next_gather) {
                if (gather_)
                    gather_();
                next_gather = now + gather_every_;
            }
            for (const auto& j : journals_) {
                const auto due = j->due();
                if (last || (due && *due <= Clock::now()))
                    (void)j->flush();
            }
            lock.lock();
            if (last)
                return;
        }
    }

    std::vector<std::shared_ptr<Journal>> journals_;
    std::function<void()> gather_;
    std::chrono::milliseconds gather_every_{250};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    bool poked_ = false;     // a journal became due sooner; guarded by mutex_
    std::thread thread_;
};

// Undoes the file and folder a failed start made, and nothing else.
struct StartCleanup {
    fs::path package;
    bool made_folder = false;
    bool made_screen = false;

    void run() const {
        std::error_code ec;
        if (made_screen) {
            fs::remove(package / kScreenFile, ec);
            fs::remove(package / recovery::input_journal, ec);
            fs::remove(package / recovery::screen_journal, ec);
        }
        // Only while empty: a plain removal of a folder fails otherwise.
        if (made_folder)
            fs::remove(package, ec);
    }
};

orvelle_encode::types::VideoConfig video_config(const RecordOptions& options,
                                                const CaptureInfo& info) {
    orvelle_encode::types::VideoConfig video;
    video.threads = 0;
    video.width = info.width;
    video.height = info.height;
    video.fps_num = std::max<std::uint32_t>(options.fps, 1);
    video.fps_den = 1;
    video.kbps =
        options.kbps ? *options.kbps : recording_kbps(info.width, info.height, options.fps);
    video.keyframe_interval = std::max<std::uint32_t>(options.fps / 2, 1);
    if (video.keyframe_interval < 2)
        video.keyframe_interval = 1;
    video.codec = orvelle_encode::types::VideoCodec::H264;
    video.effort = 0;
    video.hardware = options.hardware;
    video.live = true;
    return video;
}

// The package folder, normally made by the caller already: whether this
// made it.
Result<bool> make_package_folder(const fs::path& package) {
    std::error_code ec;
    const bool existed = fs::exists(package, ec);
    fs::create_directories(package, ec);
    if (ec)
        return std::unexpected(Failure::of_errno(ec.value(), ec.message()));
    return !existed;
}

orvelle_capture::CaptureRequest capture_request(const RecordOptions& options) {
    orvelle_capture::CaptureRequest request;
    request.max_size = options.max_size;
    request.target = options.target;
    request.fps = options.fps;
    request.audio = options.system_audio;
    // The worker converts each picture at once and gives it back.
    request.lend = true;
    return request;
}

// The audio tracks of "screen.mp4": system sound is track 0 when recorded;
// the microphone follows it.
struct AudioTracks {
    std::vector<orvelle_encode::types::AudioConfig> tracks;
    AudioRoute system_route;
    AudioRoute mic_route;
};

AudioTracks audio_tracks(const RecordOptions& options) {
    AudioTracks out;
    if (options.system_audio) {
        out.system_route = {true, out.tracks.size()};
        out.tracks.push_back({48000, 160, 2});
    }
    if (options.microphone) {
        out.mic_route = {true, out.tracks.size()};
        out.tracks.push_back({48000, 160, 2});
    }
    return out;
}

// Made here and nowhere else: a package that already holds a recording is
// never overwritten.
Result<int> create_screen_file(const fs::path& screen_path, const fs::path& package) {
    const int fd = ::open(screen_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        if (err == EEXIST)
            return std::unexpected(fmt::format("{} already holds a recording", package.string()));
        return std::unexpected(
            Failure::of_errno(err, std::error_code(err, std::generic_category()).message()));
    }
    return fd;
}

}  // namespace

struct Recording::State {
    channel::Sender<Ctl> ctl;
    // Keeps the capture queue open while the source stops: the worker then
    // ends on the stop time sent after it, not on the queue closing (which
    // would end the video at the last picture placed, up to a second early
    // on a still screen). Dropped once the stop time is sent.
    channel::Sender<Event> capture_open;
    RecordOptions options;
    std::string encoder;
    std::optional<AudioCapture> audio;
    CaptureInfo info;
    std::unique_ptr<orvelle_capture::Capturer> capturer;
    orvelle_support::SharedStartClock clock;
    std::shared_ptr<LiveStats> stats;
    std::shared_ptr<FirstFrameSlot> first_frame;
    std::optional<camera_rec::CameraRecorder> camera_recorder;
    std::optional<std::string> camera_left_out;
    std::optional<std::string> microphone_left_out;
    std::optional<std::string> system_audio_left_out;
    std::optional<InputTracker> input;
    std::optional<std::thread> worker;
    std::unique_ptr<WorkerOutcome> outcome;  // written by the worker, read after joining it
    double started_ms = 0.0;
    // Room for the small files, taken at start: a disk that fills up while
    // recording still takes the log and the project.
    atomic_file::ReservedFile input_room;
    atomic_file::ReservedFile project_room;
    // The journals that let a recording whose process dies be recovered,
    // and the thread that keeps them on disk; absent when they could not
    // be made (the recording then goes on without them).
    std::shared_ptr<Journal> screen_journal;
    std::shared_ptr<Journal> camera_journal;
    std::shared_ptr<Journal> input_journal;
    JournalKeeper keeper;

    // The package is complete (or given up): the journals go, the screen's
    // last, since it marks the package as one to recover: a process killed
    // in between leaves that mark, and the next start removes the rest.
    void drop_journals() {
        keeper.stop();
        for (const auto& j : {camera_journal, input_journal, screen_journal})
            if (j)
                j->remove();
    }

    // Joins the worker: its result, or "recorder thread panicked".
    Result<WorkerResult> join_worker() {
        worker->join();
        worker.reset();
        if (!outcome->result)
            return std::unexpected(std::string("recorder thread panicked"));
        return std::move(*outcome->result);
    }

    // Finishes the input tracker with times counted from `first_ns` and
    // writes the log as "input.json", readable by the user alone.
    Result<void> write_input(std::uint64_t first_ns) {
        InputLog log;
        if (input) {
            const auto origin = clock->start + std::chrono::nanoseconds(first_ns);
            log = std::move(*input).finish(origin, Rect{info.x, info.y, info.w, info.h});
            input.reset();
        }
        return atomic_file::write_file_atomically(options.package / kInputFile, log.serialize(),
                                                  0600, &input_room);
    }

    void abort() {
        // What was recorded stays recoverable from the journals (a failed
        // start removes them with its files); the camera's file goes.
        keeper.stop();
        if (camera_recorder) {
            (void)std::move(*camera_recorder).finish(0);
            camera_recorder.reset();
            std::error_code ec;
            fs::remove(options.package / kCameraFile, ec);
            if (camera_journal)
                camera_journal->remove();
        }
        if (capturer)
            capturer->stop();
        audio.reset();
        if (ctl)
            (void)ctl.send(Ctl{clock->elapsed_ns()});
        capture_open = {};
        if (worker) {
            worker->join();
            worker.reset();
        }
        if (input) {
            (void)std::move(*input).finish(clock->start, Rect{0.0, 0.0, 1.0, 1.0});
            input.reset();
        }
    }
};

namespace {

// The steps of `Recording::start_with` that fill in its state.

// The microphone and the system sound, unless the capture source delivers
// the system sound itself (`source_audio`). A source that cannot be opened
// is left out: its option is turned off and the reason kept.
Result<void> start_audio(Recording::State& state, RecordOptions& options,
                         const StartSettings& settings, bool source_audio,
                         const channel::Sender<AudioBlock>& audio_tx) {
    const bool system_from_audio = options.system_audio && !source_audio;
    if (!options.microphone && !system_from_audio)
        return {};
    orvelle_audio::capture::CaptureConfig config;
    config.mic_device = options.mic_device;
    config.microphone = options.microphone;
    config.system_audio = system_from_audio;
    // A sound source is optional: one that cannot be opened (no sound
    // server, no such device) is left out, and the recording goes on
    // without its track.
    config.go_without = true;
    auto audio = settings.audio_layer
                     ? AudioCapture::start(config, state.clock, audio_tx, settings.audio_layer)
                     : AudioCapture::start(config, state.clock, audio_tx);
    if (!audio)
        return std::unexpected(std::move(audio.error()));
    using orvelle_audio::capture::Source;
    if (const auto& why = audio->left_out(Source::Microphone)) {
        orvelle_support::log("microphone not recorded: {}", *why);
        state.microphone_left_out = why;
        options.microphone = false;
    }
    if (const auto& why = audio->left_out(Source::System)) {
        orvelle_support::log("system audio not recorded: {}", *why);
        state.system_audio_left_out = why;
        options.system_audio = false;
    }
    state.audio.emplace(std::move(*audio));
    return {};
}

// The screen's and the input's journals; without them (one could not be
// made) the recording goes on unjournalled.
void open_journals(Recording::State& state, const fs::path& screen_path,
                   const RecordOptions& options, bool camera_target) {
    auto screen_journal = Journal::create(screen_path);
    auto input_journal = Journal::create_alone(options.package / recovery::input_journal);
    if (screen_journal && input_journal) {
        state.screen_journal = std::move(*screen_journal);
        state.input_journal = std::move(*input_journal);
        state.screen_journal->note(
            recovery::facts_note({camera_target, options.system_audio, options.microphone,
                                  state.info, state.started_ms}));
    } else {
        orvelle_support::log(
            "recording without a journal: {}",
            (screen_journal ? input_journal.error() : screen_journal.error()).to_string());
        std::error_code ec;
        fs::remove(options.package / recovery::screen_journal, ec);
        fs::remove(options.package / recovery::input_journal, ec);
    }
}

// Room for the input log and the project, taken now.
Result<void> reserve_room(Recording::State& state, const fs::path& folder) {
    auto input_room = atomic_file::ReservedFile::reserve(folder / kInputFile, kInputRoom, 0600);
    auto project_room =
        atomic_file::ReservedFile::reserve(folder / package::project_file_name, kProjectRoom, 0666);
    if (!input_room || !project_room) {
        const Failure& failed = input_room ? project_room.error() : input_room.error();
        return std::unexpected(
            Failure(failed.kind, fmt::format("no room for the recording's files: {}", failed)));
    }
    state.input_room = std::move(*input_room);
    state.project_room = std::move(*project_room);
    return {};
}

// The encoder thread writing "screen.mp4" through `fd`; the state keeps the
// encoder's name.
Result<orvelle_encode::pipeline::ThreadedExporter> start_exporter(
    Recording::State& state, const AudioTracks& audio,
    const orvelle_encode::types::VideoConfig& video, int fd, const StartSettings& settings) {
    const auto make_encoder =
        settings.make_encoder
            ? settings.make_encoder
            : orvelle_encode::pipeline::EncoderMaker(orvelle_encode::codec::create_video_encoder);
    // Two messages in front of the encoder: it encodes each picture as it
    // comes (no look-ahead), so a longer queue would only hold more
    // pictures (5.5 MB each at 2560 x 1440) while it is behind. Pictures
    // wait at most half a second for sound that comes late (a sound server
    // starved on a busy machine): what waits is what a kill loses.
    auto exporter = orvelle_encode::pipeline::ThreadedExporter::spawn(
        {audio.tracks, video, false, state.screen_journal, 500'000},
        std::make_unique<orvelle_encode::sink::FileSink>(fd), make_encoder, 2);
    if (!exporter)
        return std::unexpected(Failure::of(exporter.error()));
    state.encoder = exporter->encoder_name();
    return std::move(*exporter);
}

// The worker thread "orvelle-record", with the stats, first-picture slot,
// control queue and outcome it shares with the state.
Result<void> start_worker(Recording::State& state, channel::Receiver<Event> event_rx,
                          channel::Receiver<AudioBlock> audio_rx,
                          orvelle_encode::pipeline::ThreadedExporter exporter,
                          const AudioTracks& audio, std::uint32_t fps,
                          const StartSettings& settings) {
    state.stats = std::make_shared<LiveStats>();
    state.first_frame = std::make_shared<FirstFrameSlot>();
    auto [ctl_tx, ctl_rx] = channel::unbounded<Ctl>();
    state.ctl = std::move(ctl_tx);
    state.outcome = std::make_unique<WorkerOutcome>();

    WorkerInputs inputs{std::move(event_rx),
                        std::move(audio_rx),
                        std::move(ctl_rx),
                        std::move(exporter),
                        audio.system_route,
                        audio.mic_route,
                        std::max<std::uint32_t>(fps, 1),
                        state.info.width,
                        state.info.height,
                        state.stats,
                        state.first_frame,
                        state.clock,
                        settings.stalls};
    try {
        state.worker = orvelle_support::spawn_named(
            "orvelle-record",
            [outcome = state.outcome.get()](WorkerInputs in) {
                try {
                    outcome->result = worker_loop(std::move(in));
                } catch (...) {
                    // The outcome stays empty, so stop reports the thread as
                    // ended abnormally; what ended it goes to the log.
                    orvelle_support::log_thread_exception("orvelle-record");
                }
            },
            std::move(inputs));
    } catch (const std::system_error& e) {
        return std::unexpected(Failure::of_errno(e.code().value(), e.code().message()));
    }
    return {};
}

// The camera beside a screen recording; one that does not start is left
// out, with the reason kept.
void start_camera(Recording::State& state, const RecordOptions& options,
                  const StartSettings& settings) {
    auto camera = camera_rec::CameraRecorder::start(
        *options.camera->hub, options.package / kCameraFile, state.clock, options.hardware,
        settings.camera_waits, settings.journal);
    if (camera) {
        state.camera_recorder.emplace(std::move(*camera));
        state.camera_journal = state.camera_recorder->journal();
    } else {
        orvelle_support::log("camera not recorded: {}", camera.error());
        state.camera_left_out = camera.error().text;
    }
}

// Once the first picture came: its note in the screen's journal, and the
// thread that keeps the journals on disk.
void start_keeper(Recording::State& s, std::uint64_t first) {
    if (!s.screen_journal)
        return;
    s.screen_journal->note(recovery::first_picture_note(first));
    std::vector<std::shared_ptr<Journal>> journals{s.screen_journal, s.input_journal};
    if (s.camera_journal)
        journals.push_back(s.camera_journal);
    // The input events go into their journal as they come, on the
    // recording's clock; the stop writes "input.json" from the
    // tracker, a recovery from the journal.
    s.keeper.start(
        std::move(journals),
        [&s] {
            if (!s.input)
                return;
            const auto fresh = s.input->take_new(s.clock->start);
            if (!fresh.moves.empty() || !fresh.clicks.empty() || !fresh.keys.empty() ||
                !fresh.carets.empty())
                s.input_journal->note(fresh.serialize());
        },
        orvelle_encode::journal::FlushPolicy{}.interval);
}

}  // namespace

Recording::Recording(std::unique_ptr<State> state) : state_(std::move(state)) {}
Recording::Recording(Recording&&) noexcept = default;
Recording& Recording::operator=(Recording&& other) noexcept {
    if (this != &other) {
        abort();
        state_ = std::move(other.state_);
    }
    return *this;
}
Recording::~Recording() {
    abort();
}

void Recording::abort() {
    if (state_ && state_->worker)
        state_->abort();
}

const fs::path& Recording::package() const {
    return state_->options.package;
}
std::shared_ptr<LiveStats> Recording::stats() const {
    return state_->stats;
}
const std::optional<std::string>& Recording::camera_left_out() const {
    return state_->camera_left_out;
}
const std::optional<std::string>& Recording::microphone_left_out() const {
    return state_->microphone_left_out;
}
const std::optional<std::string>& Recording::system_audio_left_out() const {
    return state_->system_audio_left_out;
}
std::uint32_t Recording::width() const {
    return state_->info.width;
}
std::uint32_t Recording::height() const {
    return state_->info.height;
}
const std::string& Recording::encoder() const {
    return state_->encoder;
}
double Recording::started_ms() const {
    return state_->started_ms;
}

Result<Recording> Recording::start(RecordOptions options, StartSettings settings) {
    std::unique_ptr<orvelle_capture::Capturer> capturer;
    if (options.target.kind == CaptureTarget::Kind::Camera) {
        if (!options.camera || !options.camera->hub)
            return std::unexpected(
                std::string("turn the camera on to record a talking-head video"));
        capturer =
            std::make_unique<orvelle_capture::camera_capture::CameraCapturer>(options.camera->hub);
    } else {
        capturer = std::make_unique<orvelle_capture::backend_x11::PlatformCapturer>();
    }
    return start_with(std::move(options), std::move(capturer), std::move(settings));
}

Result<Recording> Recording::start_with(RecordOptions options,
                                        std::unique_ptr<orvelle_capture::Capturer> capturer,
                                        StartSettings settings) {
    const bool camera_target = options.target.kind == CaptureTarget::Kind::Camera;
    StartCleanup cleanup{options.package};
    const auto made_folder = make_package_folder(options.package);
    if (!made_folder)
        return std::unexpected(made_folder.error());
    cleanup.made_folder = *made_folder;

    auto state = std::make_unique<State>();
    state->clock = orvelle_support::start_clock_now();
    auto [event_tx, event_rx] = channel::bounded<Event>(orvelle_capture::kCaptureQueueCapacity);
    auto [audio_tx, audio_rx] = channel::unbounded<AudioBlock>();

    if (!camera_target)
        state->input.emplace(InputTracker::start());

    const auto request = capture_request(options);
    state->capture_open = event_tx;
    auto info = capturer->start(request, state->clock, std::move(event_tx));
    if (!info) {
        state.reset();
        cleanup.run();
        return std::unexpected(info.error());
    }
    state->info = *info;
    state->capturer = std::move(capturer);
    // Undoes what runs so far; the state's destructor drops the rest.
    auto fail = [&](Failure failure) -> Result<Recording> {
        state->audio.reset();
        state->capturer->stop();
        state.reset();
        cleanup.run();
        return std::unexpected(std::move(failure));
    };

    if (auto started = start_audio(*state, options, settings, info->audio, audio_tx); !started)
        return fail(std::move(started.error()));
    // Without an audio capture the worker's audio queue closes here.
    audio_tx = {};

    const AudioTracks audio = audio_tracks(options);
    const auto video = video_config(options, *info);

    const fs::path screen_path = options.package / kScreenFile;
    const auto fd = create_screen_file(screen_path, options.package);
    if (!fd)
        return fail(fd.error());
    cleanup.made_screen = true;
    state->started_ms = unix_ms();
    if (settings.journal)
        open_journals(*state, screen_path, options, camera_target);
    if (auto reserved = reserve_room(*state, options.package); !reserved)
        return fail(std::move(reserved.error()));

    auto exporter = start_exporter(*state, audio, video, *fd, settings);
    if (!exporter)
        return fail(std::move(exporter.error()));
    if (auto spawned = start_worker(*state, std::move(event_rx), std::move(audio_rx),
                                    std::move(*exporter), audio, options.fps, settings);
        !spawned)
        return fail(std::move(spawned.error()));

    if (!camera_target && options.camera && options.camera->hub)
        start_camera(*state, options, settings);

    state->options = std::move(options);
    Recording recording(std::move(state));

    if (const auto first = recording.state_->first_frame->wait_for(settings.first_frame_wait)) {
        start_keeper(*recording.state_, *first);
        return recording;
    }
    recording.abort();
    recording.state_.reset();
    cleanup.run();
    return std::unexpected(
        Failure(Failure::Kind::SourceLost,
                "screen capture produced no frames (check that the display or window to record is "
                "shown on the X server)"));
}

Result<Finished> Recording::stop() && {
    if (!state_)
        return std::unexpected(std::string("already stopped"));
    State& s = *state_;
    // Sound first, so every block up to the stop time is queued; then the
    // stop time reaches the worker before the capture's end does, and the
    // video runs to that time even when the screen was still (the pacer
    // places a still picture again only once a second).
    s.audio.reset();
    const std::uint64_t stop_ns = s.clock->elapsed_ns();
    // The worker may have ended already (its source ended, or it failed):
    // joining it tells which.
    (void)s.ctl.send(Ctl{stop_ns});
    if (s.capturer)
        s.capturer->stop();
    s.capture_open = {};
    if (!s.worker)
        return std::unexpected(std::string("already stopped"));
    auto result = s.join_worker();
    // The journals are kept on disk until the camera's file is complete too
    // (its encoder drains at its finish), and end before the input log is
    // taken from the tracker they read.
    if (!result) {
        // Whatever was recorded stays: the camera's file is finished and the
        // input log written, but there is no project to open.
        const std::uint64_t first_ns = s.first_frame->get().value_or(0);
        if (s.camera_recorder) {
            (void)std::move(*s.camera_recorder).finish(first_ns);
            s.camera_recorder.reset();
        }
        s.keeper.stop();
        if (auto written = s.write_input(first_ns); !written)
            orvelle_support::log("input log not written: {}", written.error());
        s.drop_journals();
        return std::unexpected(std::move(result.error()));
    }

    std::optional<double> camera_offset_ms;
    if (s.camera_recorder) {
        camera_offset_ms = std::move(*s.camera_recorder).finish(result->first_frame_ns);
        s.camera_recorder.reset();
    }
    s.keeper.stop();
    if (auto written = s.write_input(result->first_frame_ns); !written)
        return std::unexpected(std::move(written.error()));

    Media media = recorded_media(s.options, s.info, result->duration_ms, camera_offset_ms);
    Project project =
        recorded_project(s.options.package, s.options.target, std::move(media), s.started_ms);
    if (auto saved = package::Package(s.options.package).save_project(project, &s.project_room);
        !saved)
        return std::unexpected(std::move(saved.error()));
    // The package is complete: nothing is left to recover.
    s.drop_journals();
    // A recording cut short by its disk is a whole package up to that point,
    // and still a failure to report.
    if (result->cut_short)
        return std::unexpected(std::move(*result->cut_short));
    return Finished{std::move(project), s.options.package, s.encoder, result->frames,
                    result->duration_ms};
}

double unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0)
        return 0.0;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - s);
    return (static_cast<double>(s.count()) + static_cast<double>(ns.count()) / 1e9) * 1000.0;
}

std::uint32_t recording_kbps(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    const std::uint32_t b = export_::export_kbps(std::max<std::uint32_t>(fps, 1), width, height);
    return std::min<std::uint32_t>(b + b / 2, 100000);
}

Media recorded_media(const RecordOptions& options, const CaptureInfo& info, double duration_ms,
                     std::optional<double> camera_offset_ms) {
    Media media;
    if (camera_offset_ms) {
        media.camera = kCameraFile;
        media.camera_offset_ms = *camera_offset_ms;
    }
    media.bounds = Rect{info.x, info.y, info.w, info.h};
    media.width = info.width;
    media.height = info.height;
    media.duration_ms = duration_ms;
    media.has_system_audio = options.system_audio;
    media.has_microphone = options.microphone;
    if (options.system_audio)
        media.system_track = 0;
    if (options.microphone)
        media.mic_track = options.system_audio ? 1 : 0;
    return media;
}

Project recorded_project(const fs::path& package, const CaptureTarget& target, Media media,
                         double started_ms) {
    // A trailing separator names the same folder.
    const fs::path folder = package.has_filename() ? package : package.parent_path();
    std::string name = "Recording";
    if (folder.has_filename() && folder.filename() != "." && folder.filename() != ".." &&
        !folder.stem().empty()) {
        // Paths hold bytes on Linux: invalid UTF-8 is replaced.
        name = orvelle_support::utf8::to_valid(folder.stem().string());
    }
    Project project = target.kind == CaptureTarget::Kind::Camera
                          ? Project::talking_head(std::move(name), std::move(media))
                          : Project::from_recording(std::move(name), std::move(media));
    const auto ms =
        started_ms > 0.0 ? orvelle_support::saturate_cast<std::uint64_t>(started_ms) : 0;
    project.id = fmt::format("{:x}", ms);
    project.created_at = fmt::format("{}", ms);
    return project;
}

}  // namespace orvelle_engine::recorder
