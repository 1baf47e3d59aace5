#pragma once
// Raw camera frames to 8-bit RGB (3 bytes per pixel, rows tightly packed).
// YUYV and NV12 are read as BT.601 limited range, as cameras send them;
// Motion JPEG is decoded with TurboJPEG.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvelle_capture/camera_device.hpp"

namespace orvelle_capture::camera {

// Each writes width x height x 3 bytes to `rgb`. The caller checks that the
// source holds every row (`raw_frame_size`).
void yuyv_to_rgb(const uint8_t* src, uint32_t stride, uint32_t width, uint32_t height,
                 uint8_t* rgb);
void nv12_to_rgb(const uint8_t* src, uint32_t stride, uint32_t width, uint32_t height,
                 uint8_t* rgb);
void bgr_to_rgb(const uint8_t* src, uint32_t stride, uint32_t width, uint32_t height, uint8_t* rgb);

// Bytes a raw (not JPEG) frame needs: the last row ends there.
uint64_t raw_frame_size(PixelFormat format, uint32_t stride, uint32_t width, uint32_t height);

// Decodes frames of any supported format to RGB. Holds a TurboJPEG decoder,
// so one belongs to one thread.
class FrameDecoder {
  public:
    FrameDecoder();
    ~FrameDecoder();
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    // The frame as width x height x 3 RGB bytes. Fails on a frame shorter
    // than its size needs, and on a JPEG that does not decode or whose size
    // differs from the frame's.
    std::expected<std::vector<uint8_t>, std::string> to_rgb(const RawFrame& frame);

  private:
    void* jpeg_ = nullptr;  // tjhandle, created on first use
};

}  // namespace orvelle_capture::camera
