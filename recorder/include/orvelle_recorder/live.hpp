#pragma once
// The live previews behind the recorder bar: the camera picture, the
// microphone level and the system-sound level, kept running so the bar shows
// what a recording would pick up before it starts.
//
//   Live live(hub, gui, system_live_starters(), clock);
//   // every frame, on the GUI thread:
//   live.sync(prefs, state, editor_open, camera_class);
//   if (auto text = live.take_error()) recorder.set_toast(*text);
//   ImTextureID tex = live.camera_texture().value_or(nullptr);
//
// Threads: each device opens on a short-lived unnamed start thread (at most
// one per source at a time) that leaves its result in a mutex-guarded slot
// for the next `sync`; each running meter has one level thread that reads
// the source's blocks until the source is dropped. Levels are float bits in
// relaxed atomics. Nothing on the GUI thread waits for a device to open.
//
// The camera owns the `CameraHub` the recordings read, so it keeps running
// through a recording and stops only while one is being stopped.
//
// A source that fails to start is tried again after 1 s, then 2, 4, ... at
// most 30 s, and at once when its setting or its chosen device changes. Only
// the first failure of such a run of failures reaches the toast.
//
// The system-sound meter reads the default output's monitor through the
// audio layer (the screen capturer here carries no sound). Setting
// `ORVELLE_NO_LIVE` (read on every `sync`) starts and stops nothing.

#include <imgui.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvelle_audio/capture.hpp"
#include "orvelle_capture/camera_hub.hpp"
#include "orvelle_desktop/prefs.hpp"
#include "orvelle_recorder/recorder.hpp"
#include "orvelle_support/workers.hpp"
#include "orvelle_ui/image.hpp"
#include "orvelle_ui/repaint.hpp"

namespace orvelle::recorder {

// A running device; stopping it (or destroying it) ends its deliveries.
class LiveSource {
  public:
    virtual ~LiveSource() = default;
    virtual void stop() = 0;
};

// How the live sources are opened. Each call blocks until the device runs
// or fails; it is made on a start thread.
struct LiveStarters {
    // The camera `id` (absent: the first) at format class `level`, calling
    // `on_frame` on the camera's thread with every picture.
    std::function<std::expected<std::unique_ptr<LiveSource>, std::string>(
        const std::optional<std::string>& id, std::uint8_t level,
        orvelle_capture::camera::OnFrame on_frame)>
        camera;
    // An audio input (`config` names one stream) sending its blocks to `sender`.
    std::function<std::expected<std::unique_ptr<LiveSource>, std::string>(
        const orvelle_audio::capture::CaptureConfig& config,
        orvelle_audio::capture::BlockSender sender)>
        audio;
};
// V4L2 cameras and PulseAudio inputs.
LiveStarters system_live_starters();

// Textures of the GUI (the window host's, shared by every window).
struct LiveTextures {
    std::function<ImTextureID(const orvelle_ui::Image&)> upload;
    std::function<void(ImTextureID)> remove;
};

// A level meter's value: a float from 0 to 1 kept as its bits.
class Level {
  public:
    float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
    void store(float v) { bits_.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed); }

  private:
    std::atomic<std::uint32_t> bits_{0};
};

// The next level of a meter after a block whose peak is `peak`: an instant
// rise, a slow fall.
float next_level(float level, float peak);
// The largest absolute sample, not-a-number values skipped (0 when empty).
float block_peak(const std::vector<float>& samples);
// Where a meter's fill ends for `level`, on the bar's square-root scale in
// steps finer than a pixel of the widest meter: a change of level that keeps
// the step draws nothing new, and asks for no frame.
int meter_step(float level);
// The 96 x 96 RGBA point-sampled centre square of a picture.
orvelle_ui::Image camera_thumbnail(const orvelle_capture::camera::CamFrame& frame);

// Retries of a source that failed to start: 1 s, doubling, at most 30 s.
class Backoff {
  public:
    bool may_start(Instant now) const { return !next_ || now >= *next_; }
    // A failure seen at `now`; true when it is the first of its run.
    bool failed(Instant now);
    void reset() {
        next_.reset();
        delay_ = std::chrono::seconds(1);
    }

  private:
    std::optional<Instant> next_;
    std::chrono::milliseconds delay_{std::chrono::seconds(1)};
};

class Live {
  public:
    Live(std::shared_ptr<orvelle_capture::camera::CameraHub> hub, orvelle_ui::RepaintHandle repaint,
         LiveTextures textures, LiveStarters starters, std::shared_ptr<Clock> clock);
    ~Live();
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;

    // Once per frame on the GUI thread: collects finished starts, then
    // starts, stops and restarts the sources for these settings and state.
    // `camera_class`: 0 outside the camera mode, 1 in it, 2 in it vertical.
    void sync(const prefs::Prefs& prefs, RecState state, bool editor_open,
              std::uint8_t camera_class);
    // Whether the camera listing found a camera (until it says otherwise,
    // one is assumed): without one, no camera is started and none retried.
    void set_camera_found(bool found) { camera_found_ = found; }
    // The latest camera or microphone start failure not yet taken.
    std::optional<std::string> take_error();
    // A 96 x 96 texture of the newest camera picture, none without one.
    std::optional<ImTextureID> camera_texture();

    bool camera_starting() const { return camera_->starting.load(); }
    bool mic_starting() const { return mic_->starting.load(); }
    float mic_level() const { return mic_->level.load(); }
    float sys_level() const { return sys_->level.load(); }
    const std::shared_ptr<orvelle_capture::camera::CameraHub>& hub() const { return hub_; }

    // What a start thread shares with the GUI thread.
    struct Shared {
        std::atomic<bool> starting{false};
        std::mutex mutex;
        std::optional<std::expected<std::unique_ptr<LiveSource>, std::string>> slot;  // mutex
        Level level;
        std::atomic<std::uint64_t> generation{0};  // moves on when the source stops
    };

  private:
    struct Held {
        std::optional<std::string> id;
        std::unique_ptr<LiveSource> source;
    };
    void stop_camera();
    void collect(Shared& shared, std::optional<Held>& held, const std::optional<std::string>& id,
                 Backoff& backoff, bool toast);
    void collect_system_sound();
    // Each source started, stopped or restarted for the settings and state.
    void sync_camera(const prefs::Prefs& prefs, RecState state, std::uint8_t camera_class,
                     Instant now);
    void sync_microphone(const prefs::Prefs& prefs, RecState state, bool editor_open, Instant now);
    void sync_system_sound(const prefs::Prefs& prefs, RecState state, bool editor_open);
    // Starts a sound source and its meter on a start thread.
    void start_audio(const std::shared_ptr<Shared>& shared,
                     orvelle_audio::capture::CaptureConfig config);
    static void stop_audio(Shared& shared, std::optional<Held>& held);

    std::shared_ptr<orvelle_capture::camera::CameraHub> hub_;
    orvelle_ui::RepaintHandle repaint_;
    LiveTextures textures_;
    LiveStarters starters_;
    std::shared_ptr<Clock> clock_;

    std::shared_ptr<Shared> camera_ = std::make_shared<Shared>();
    std::shared_ptr<Shared> mic_ = std::make_shared<Shared>();
    std::shared_ptr<Shared> sys_ = std::make_shared<Shared>();
    // Whether a camera picture asks the GUI for a frame (not while the bar is hidden).
    std::shared_ptr<std::atomic<bool>> camera_repaints_ = std::make_shared<std::atomic<bool>>(true);

    std::optional<Held> camera_held_, mic_held_, sys_held_;
    std::optional<std::string> camera_start_id_, mic_start_id_;  // ids of the running starts
    std::uint8_t camera_class_ = 0;
    bool camera_found_ = true;
    bool sys_failed_ = false;
    Backoff camera_backoff_, mic_backoff_;
    // What the last wanted start asked for: a change resets its backoff.
    std::optional<std::optional<std::string>> camera_wanted_, mic_wanted_;

    std::mutex errors_mutex_;
    std::optional<std::string> errors_;  // errors_mutex_

    std::optional<ImTextureID> texture_;
    orvelle_capture::camera::SharedCamFrame texture_picture_;

    // The threads that start devices and read the meters; the destructor
    // joins them (a start ends when its device answers, a meter when its
    // source stops).
    orvelle_support::Workers starts_;
    orvelle_support::Workers meters_;
};

}  // namespace orvelle::recorder
