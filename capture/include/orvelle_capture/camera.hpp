#pragma once
// Cameras: listing them, running one on its own thread ("orvelle-camera")
// that hands every decoded picture to a callback, and stopping it.
//
//   auto stream = camera::start(id, 1, [hub](CamFrame f) { hub->publish(std::move(f)); });
//   ...
//   stream->stop();   // or let it go out of scope
//
// `quit` is an atomic flag shared by the owner and the thread; the thread
// reads it after every frame and is the only user of the device.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvelle_capture/camera_device.hpp"

namespace orvelle_capture::camera {

// One picture. Shared between threads by reference count and never changed
// after creation.
struct CamFrame {
    std::vector<uint8_t> rgb;  // 3 bytes per pixel, rows tightly packed, top row first
    uint32_t width = 0;
    uint32_t height = 0;
    std::chrono::steady_clock::time_point at;  // when the frame left the camera
};

// Called on the camera thread with every decoded picture.
using OnFrame = std::function<void(CamFrame)>;

// The durations `start` waits for; tests shorten them.
struct StartTimings {
    std::chrono::milliseconds retry_pause{600};       // between two rounds of open attempts
    std::chrono::milliseconds report_timeout{20000};  // for the thread's first report
    std::chrono::milliseconds frame_retry_pause{5};   // after a failed frame
};

// A running camera thread. Stopping (or destroying) it joins the thread,
// which closes the camera before it ends.
class CameraStream {
  public:
    CameraStream(std::shared_ptr<std::atomic<bool>> quit, std::thread thread);
    CameraStream(CameraStream&&) noexcept = default;
    CameraStream& operator=(CameraStream&& other) noexcept;
    ~CameraStream();

    // Sets the quit flag and waits for the thread to end.
    void stop();

  private:
    std::shared_ptr<std::atomic<bool>> quit_;
    std::thread thread_;
};

// Identifier, name pairs of the cameras found; never fails.
std::vector<CameraListing> list();
std::vector<CameraListing> list(CameraBackend& backend);

// How `start` reads a camera id: absent -> camera 0; an unsigned 32-bit
// decimal number with an optional leading "+" -> that position in the
// listing; any other text -> the camera with that identifier.
CameraSelector parse_camera_id(const std::optional<std::string>& id);

// The resolutions asked for at a level (0, 1 or 2; higher counts as 2).
std::vector<ResolutionRequest> level_resolutions(uint8_t level);

// Opens the camera on the thread "orvelle-camera" and returns once it
// streams, or with the reason it does not.
std::expected<CameraStream, std::string> start(const std::optional<std::string>& id, uint8_t level,
                                               OnFrame on_frame);
std::expected<CameraStream, std::string> start(std::shared_ptr<CameraBackend> backend,
                                               const std::optional<std::string>& id, uint8_t level,
                                               OnFrame on_frame, const StartTimings& timings);

}  // namespace orvelle_capture::camera
