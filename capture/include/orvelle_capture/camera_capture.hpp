#pragma once
// The capture source of camera-only recordings. It never opens the camera: it
// subscribes to the camera hub that the live preview feeds, turns each RGB
// picture into an opaque BGRA picture of the size fixed at start (optionally
// cropped to a centred 9:16 portrait) and sends it as `Event::Video`.
//
// Threads: `start` and `stop` run on the caller's thread; the conversion runs
// on "orvelle-camera-capture", which owns the subscription, the sender and
// the start clock. `quit` is the only state they share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "orvelle_capture/camera.hpp"
#include "orvelle_capture/camera_hub.hpp"
#include "orvelle_capture/capture.hpp"
#include "orvelle_capture/pixels.hpp"

namespace orvelle_capture::camera_capture {

using pixels::PixelRect;

// The waits of the capturer; tests shorten them.
struct CapturerTimings {
    std::chrono::milliseconds first_picture{10000};  // for a picture when the hub has none
    std::chrono::milliseconds poll{100};             // between two looks at the quit flag
};

// The pixel size of the delivered pictures for a camera picture of
// `width` x `height`: cropped to 9:16 when `portrait` and the picture is
// wider, limited to `max_size` on its longest side (absent or 0: no limit),
// then even and at least 2 each way.
std::pair<uint32_t, uint32_t> output_size(uint32_t width, uint32_t height, bool portrait,
                                          std::optional<uint32_t> max_size);

// The part of a `width` x `height` picture that is used: all of it, or with
// `portrait` a centred 9:16 strip of a picture that is wider than that.
PixelRect source_rect(uint32_t width, uint32_t height, bool portrait);

// `rect` of the picture scaled (bilinear, pixel centres) to `out_width` x
// `out_height` BGRA with alpha 255, tightly packed. Empty when the rectangle
// does not lie inside the picture or an output side is 0.
std::vector<uint8_t> rgb_to_bgra(const camera::CamFrame& frame, PixelRect rect, uint32_t out_width,
                                 uint32_t out_height);

class CameraCapturer final : public Capturer {
  public:
    explicit CameraCapturer(std::shared_ptr<camera::CameraHub> hub,
                            CapturerTimings timings = CapturerTimings{});
    ~CameraCapturer() override;
    CameraCapturer(const CameraCapturer&) = delete;
    CameraCapturer& operator=(const CameraCapturer&) = delete;

    // Subscribes to the hub, takes its latest picture (or waits for the
    // first one) to fix the output size, and starts the conversion thread.
    std::expected<CaptureInfo, std::string> start(const CaptureRequest& request,
                                                  SharedStartClock clock,
                                                  EventSender sender) override;
    // Sets the quit flag and joins the thread, which sends `Event::End` last.
    void stop() override;

  private:
    std::shared_ptr<camera::CameraHub> hub_;
    CapturerTimings timings_;
    std::shared_ptr<std::atomic<bool>> quit_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::thread> thread_;
};

}  // namespace orvelle_capture::camera_capture
