#pragma once
// The device layer under the camera thread: listing cameras, opening one with
// a format request, streaming raw frames in the camera's own format. The V4L2
// backend drives real devices; tests put a fake behind the same interface.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace orvelle_capture::camera {

// The camera formats we decode.
enum class PixelFormat {
    Mjpeg,  // Motion JPEG: one JPEG picture per frame
    Yuyv,   // packed 4:2:2, Y0 U Y1 V
    Nv12,   // 4:2:0, a luma plane followed by interleaved U V rows
    Rgb,    // 3 bytes per pixel, red first
    Bgr,    // 3 bytes per pixel, blue first
};

// One frame as the camera delivered it. `data` belongs to the device and
// stays valid until its next `next_frame` call or its destruction.
struct RawFrame {
    PixelFormat format = PixelFormat::Yuyv;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;  // bytes per row of the first plane (0 for Mjpeg)
    std::span<const uint8_t> data;
};

// One camera of a listing.
struct CameraListing {
    std::string id;    // stable identifier, used to open it again
    std::string name;  // human-readable name
};

// Which camera to open: its position in the listing, or its identifier.
using CameraSelector = std::variant<uint32_t, std::string>;

// What to ask the camera for.
struct ResolutionRequest {
    uint32_t width = 0;
    uint32_t height = 0;
};
struct HighestFrameRateRequest {};  // the fastest mode at any size
struct AnyFormatRequest {};         // whatever the camera offers first
using FormatRequest = std::variant<ResolutionRequest, HighestFrameRateRequest, AnyFormatRequest>;

// Why a camera could not be opened or streamed.
struct DeviceError {
    std::string text;
    bool busy = false;  // another program holds the camera
};

// The largest camera picture taken, per side. A device that reports a
// larger mode is refused with its name: decoding such a picture would need
// gigabytes.
inline constexpr uint32_t max_camera_side = 8192;

// An open camera. Used by one thread; destroying it stops its stream and
// closes the device.
class CameraDevice {
  public:
    virtual ~CameraDevice() = default;
    CameraDevice(const CameraDevice&) = delete;
    CameraDevice& operator=(const CameraDevice&) = delete;

    virtual std::expected<void, DeviceError> start_stream() = 0;
    // The size of the pictures of the mode the device was opened with.
    virtual ResolutionRequest picture_size() const = 0;
    // Waits a short while (at most about 100 ms) for the next frame; an
    // error when none came or the device reported a broken frame.
    virtual std::expected<RawFrame, std::string> next_frame() = 0;

  protected:
    CameraDevice() = default;
};

// The cameras of the system. Safe to use from several threads at once.
class CameraBackend {
  public:
    virtual ~CameraBackend() = default;
    CameraBackend(const CameraBackend&) = delete;
    CameraBackend& operator=(const CameraBackend&) = delete;

    // Every camera found, each identifier once; never fails.
    virtual std::vector<CameraListing> list() = 0;
    virtual std::expected<std::unique_ptr<CameraDevice>, DeviceError> open(
        const CameraSelector& camera, const FormatRequest& request) = 0;

  protected:
    CameraBackend() = default;
};

// The V4L2 cameras of this machine (memory-mapped streaming).
std::shared_ptr<CameraBackend> v4l2_backend();

}  // namespace orvelle_capture::camera
