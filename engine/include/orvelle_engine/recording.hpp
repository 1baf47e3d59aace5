#pragma once
// A recording from start to stop. `Recording::start` wires together, in a
// fixed order, everything that runs while it records: the shared start clock,
// the input tracker, the video capture source (the X11 screen, or the camera
// hub for a camera-only recording), the audio capture (PulseAudio), the
// pipeline writing "screen.mp4", the worker thread "orvelle-record" and, with
// a camera beside the screen, the camera recorder writing "camera.mp4". It
// returns once the worker has accepted the first picture. `stop` finishes the
// files, writes "input.json" and saves "project.json"; `abort` stops
// everything without writing a project.
//
// While it records it keeps journals beside its files ("screen.mp4.journal",
// "camera.mp4.journal", "input.json.journal"), flushed by the thread
// "orvelle-journal" as each comes due (the first picture at once, then
// within a quarter of a second), so that a recording whose process dies can
// be recovered (recovery.hpp); the stop removes them once the package is
// complete, and so does a failed start with its files. An abort leaves them:
// what was recorded is recovered at the next start.
//
// The capture source sends straight on the worker's bounded capture queue
// (24 events) and the audio capture on its unbounded audio queue: the worker
// waits on both at once, so no thread forwards between queues.
//
// Threads: `start`, `stop` and `abort` run on the caller's thread (the
// recording controller) and block it: start for up to the first-frame wait,
// stop while the worker drains its queues and the encoders finish. The
// `LiveStats` are shared with the worker (atomics); the first-frame slot has
// its own mutex and condition variable; the worker's result is read after
// joining it. Nothing else is shared.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "orvelle_capture/camera_hub.hpp"
#include "orvelle_capture/capture.hpp"
#include "orvelle_core/project/project.hpp"
#include "orvelle_encode/pipeline.hpp"
#include "orvelle_engine/camera_rec.hpp"
#include "orvelle_engine/failure.hpp"
#include "orvelle_engine/recorder.hpp"

namespace orvelle_audio::device_layer {
class DeviceLayer;
}

namespace orvelle_engine::recorder {

// A camera that is on: the recording takes its pictures from the hub the
// live preview publishes to, and never opens the camera itself.
struct CameraChoice {
    std::optional<std::string> id;  // carried for the caller, not used here
    std::shared_ptr<orvelle_capture::camera::CameraHub> hub;
};

// Everything a recording needs.
struct RecordOptions {
    std::filesystem::path package;          // "screen.mp4" and "camera.mp4" go here
    std::optional<std::string> mic_device;  // a device listing id; absent = default input
    std::optional<CameraChoice> camera;     // present while the camera is on
    std::optional<std::uint32_t> max_size;  // longest side of the picture; absent = no limit
    std::optional<std::uint32_t> kbps;      // video bit rate; absent = `recording_kbps`
    orvelle_capture::CaptureTarget target;
    std::uint32_t fps = 30;  // at least 1
    bool system_audio = false;
    bool microphone = false;
    std::uint8_t hardware = 0;  // the video encoders' hardware setting
};

// What a successful stop returns.
struct Finished {
    orvelle_core::project::Project project;  // as saved in "project.json"
    std::filesystem::path package;
    std::string encoder;       // the video encoder's name ("x264")
    std::uint64_t frames = 0;  // video frames in "screen.mp4"
    double duration_ms = 0.0;  // the video's length
};

// The waits and the encoder of a start. The program uses the defaults; tests
// shorten the waits and put a scripted encoder in place.
struct StartSettings {
    // For the worker to accept the first picture.
    std::chrono::milliseconds first_frame_wait{6000};
    camera_rec::CameraWaits camera_waits{};
    Stalls stalls{};
    // Builds the video encoder of "screen.mp4"; empty = `codec::create_video_encoder`.
    orvelle_encode::pipeline::EncoderMaker make_encoder;
    // Keep the journals that let a recording whose process dies be
    // recovered (see recovery.hpp); off only to measure what they cost.
    bool journal = true;
    // Where the sound is opened; empty = the environment's PulseAudio server.
    std::shared_ptr<orvelle_audio::device_layer::DeviceLayer> audio_layer;
};

class Recording {
  public:
    // Starts a recording of `options.target`: a camera target records the
    // camera hub's pictures ("turn the camera on to record a talking-head
    // video" without a camera), every other target the X11 screen.
    static Result<Recording> start(RecordOptions options, StartSettings settings = {});
    // The same with a given capture source.
    static Result<Recording> start_with(RecordOptions options,
                                        std::unique_ptr<orvelle_capture::Capturer> capturer,
                                        StartSettings settings = {});

    Recording(Recording&&) noexcept;
    Recording& operator=(Recording&&) noexcept;
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    // A recording still running is aborted.
    ~Recording();

    // Stops the sources, lets the worker finish "screen.mp4", finishes the
    // camera recorder and the input tracker, writes "input.json" (0600) and
    // saves "project.json". When the worker failed, its text is returned;
    // "camera.mp4" and "input.json" are still finished and written, and no
    // project is saved. Never deletes a file.
    Result<Finished> stop() &&;

    // Stops every thread and stream without writing a project; removes
    // "camera.mp4". Never fails; a second call does nothing.
    void abort();

    const std::filesystem::path& package() const;
    std::shared_ptr<LiveStats> stats() const;
    // Why the camera the options asked for is not being recorded (its
    // recorder did not start); none when it is, or none was asked for.
    const std::optional<std::string>& camera_left_out() const;
    // Why the microphone or the system sound the options asked for is not
    // being recorded (its stream could not be opened, e.g. no sound server
    // answers); none when it is, or none was asked for. A source left out
    // has no track in "screen.mp4" and is not in the project's media.
    const std::optional<std::string>& microphone_left_out() const;
    const std::optional<std::string>& system_audio_left_out() const;
    std::uint32_t width() const;  // the size of "screen.mp4" in pixels
    std::uint32_t height() const;
    const std::string& encoder() const;
    double started_ms() const;

    struct State;

  private:
    explicit Recording(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Wall-clock milliseconds since the UNIX epoch; 0 before it.
double unix_ms();

// The video bit rate of a recording in kbit/s: 1.5 times what an export of
// the same size and rate gets, the export's rate held to 1000..80000 and the
// result to at most 100000.
std::uint32_t recording_kbps(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

// The media record of a stopped recording. `camera_offset_ms` is absent when
// no camera was recorded (or its recorder failed).
orvelle_core::project::Media recorded_media(const RecordOptions& options,
                                            const orvelle_capture::CaptureInfo& info,
                                            double duration_ms,
                                            std::optional<double> camera_offset_ms);

// The project a stopped recording saves: named after the package folder
// (without its extension), a talking-head project for a camera target, and
// `started_ms` (whole ms) as its id (hexadecimal) and creation time.
orvelle_core::project::Project recorded_project(const std::filesystem::path& package,
                                                const orvelle_capture::CaptureTarget& target,
                                                orvelle_core::project::Media media,
                                                double started_ms);

}  // namespace orvelle_engine::recorder
