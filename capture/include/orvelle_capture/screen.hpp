#pragma once
// Screen capture on X11: the listing of capturable displays and windows, and
// the `Capturer` for displays, areas of displays and single windows.
//
// Pictures are grabbed from the X server through shared memory (the root
// window for displays and areas, the window's own off-screen pixmap for a
// window, so a covered window is captured whole) on a capture thread paced at
// the request's rate clamped to 10..120 per second. A tick on which the
// server reports no change (DAMAGE) sends nothing. The pointer is never part
// of the pictures. Windows of this process are patched out of display and
// area captures: their area is filled from the windows beneath them.
//
// An area is bounded to the screen at start (the reported bounds are the
// part recorded); a rectangle that is not finite, or a picture smaller than
// 16 x 16 or larger than 16384 x 16384, is refused before the capture thread
// starts.
//
// Global points are X11 pixels: the X server has no notion of a point scale.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelle_capture/capture.hpp"

namespace orvelle_capture {

struct DisplayInfo {
    std::string name;  // RandR's name of the monitor ("HDMI-1"), else "Display {n}", n 1-based
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;
    std::uint32_t id = 0;  // the RandR monitor's name atom
    bool main = false;     // the one display at (0, 0) (the primary one among several)
};

struct WindowInfo {
    std::string title;  // empty when the window has none
    std::string app;    // WM_CLASS class, empty when absent
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;
    std::uint32_t id = 0;  // the X11 window id
};

struct Sources {
    std::vector<DisplayInfo> displays;  // RandR monitor order
    std::vector<WindowInfo> windows;    // front-most first
};

namespace screen {

// The delivered picture size.
struct OutputSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const OutputSize&) const = default;
};

// The picture size for a captured rectangle of `w` x `h` points at `scale`
// pixels per point (below 1 or unreadable counts as 1), limited by
// `max_size` on the longest side (absent or 0: no limit): each side rounded
// half away from zero, at least 2, then made even.
OutputSize output_size(double w, double h, double scale, std::optional<std::uint32_t> max_size);

// The frame rate actually used: `fps` clamped to 10..120.
std::uint32_t clamp_fps(std::uint32_t fps);

}  // namespace screen

namespace backend_x11 {

// The capturable displays and windows of the X server in DISPLAY. Windows
// are kept when viewable, of normal or dialog type (no override-redirect),
// owned by another process, and at least 120 x 80.
std::expected<Sources, std::string> list_sources();

class PlatformCapturer final : public Capturer {
  public:
    PlatformCapturer();
    ~PlatformCapturer() override;
    PlatformCapturer(const PlatformCapturer&) = delete;
    PlatformCapturer& operator=(const PlatformCapturer&) = delete;

    std::expected<CaptureInfo, std::string> start(const CaptureRequest& request,
                                                  SharedStartClock clock,
                                                  EventSender sender) override;
    void stop() override;

    class Stream;

  private:
    std::unique_ptr<Stream> stream_;  // the running capture, or null when idle
};

}  // namespace backend_x11

}  // namespace orvelle_capture
