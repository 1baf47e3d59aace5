#pragma once
// The camera recorder: while a screen recording shows the camera beside the
// screen, the camera's pictures are written to "camera.mp4" of their own, so
// the editor can place and hide the camera afterwards. It subscribes to the
// shared camera hub (the live preview keeps the camera open and publishes),
// converts each picture to I420 and sends it to a pipeline of its own on the
// thread "orvelle-camera-rec", timed by the pictures' capture instants.
//
// Shared with the thread: the stop instant and the first picture's time
// (atomics); the thread's result is read after joining it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "orvelle_capture/camera_hub.hpp"
#include "orvelle_engine/failure.hpp"
#include "orvelle_support/start_clock.hpp"

namespace orvelle_encode::journal {
class Journal;
}

namespace orvelle_engine::camera_rec {

// How long the recorder waits for the camera.
struct CameraWaits {
    std::chrono::milliseconds first_picture{5000};  // at start, for the first picture
    std::chrono::milliseconds stall{2000};          // without a picture before one line is logged
};

class CameraRecorder {
  public:
    // Subscribes to `hub` (a queue of 8), waits for the first picture
    // ("the camera delivered no pictures"), creates `output` and starts the
    // pipeline at the first picture's even size (`hardware` as the video
    // encoder setting) and the thread. With `journal`, "{output}.journal" is
    // kept as it is written (its owner flushes it; see `journal`).
    static Result<CameraRecorder> start(orvelle_capture::camera::CameraHub& hub,
                                        const std::filesystem::path& output,
                                        orvelle_support::SharedStartClock clock,
                                        std::uint8_t hardware, CameraWaits waits = {},
                                        bool journal = false);

    CameraRecorder(CameraRecorder&&) noexcept;
    CameraRecorder& operator=(CameraRecorder&&) = delete;
    CameraRecorder(const CameraRecorder&) = delete;
    CameraRecorder& operator=(const CameraRecorder&) = delete;
    // Without `finish`: stops and joins the thread as `finish` does.
    ~CameraRecorder();

    // Stops: pictures captured from now on are not recorded. Waits for the
    // thread to finish "camera.mp4" and returns the camera's offset in ms
    // (screen first frame - camera first picture; positive when the camera's
    // first picture came first), or nothing when the thread failed.
    std::optional<double> finish(std::uint64_t screen_first_ns) &&;

    // The journal of the camera's file, or null.
    std::shared_ptr<orvelle_encode::journal::Journal> journal() const;

    struct Shared;

  private:
    CameraRecorder() = default;
    void stop_and_join();

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// Packed RGB to packed RGBA with alpha 255; a trailing incomplete group is
// ignored.
std::vector<std::uint8_t> rgb_to_rgba(std::span<const std::uint8_t> rgb);

}  // namespace orvelle_engine::camera_rec
