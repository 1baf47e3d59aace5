#pragma once
// Wide row kernels of the camera conversions, where the processor has them.
// Each converts the first pixels of one row in steps of 16 and returns how
// many it converted; the caller does the rest with its plain loop. On
// processors without them each returns 0.
//
// The YUV kernels use BT.601 limited range in 16-bit fixed point; they agree
// with the plain loops to within one step of each colour.

#include <cstdint>

namespace orvelle_capture::camera::rows {

// YUYV (Y0 U Y1 V) to RGB.
uint32_t yuyv_to_rgb(const uint8_t* in, uint8_t* rgb, uint32_t width);

// One NV12 luma row and its chroma row (U V pairs) to RGB.
uint32_t nv12_to_rgb(const uint8_t* luma, const uint8_t* uv, uint8_t* rgb, uint32_t width);

// RGB to BGRA with alpha 255. Reads 4 bytes past the converted pixels,
// so only converts while `width` leaves them inside the row.
uint32_t rgb_to_bgra(const uint8_t* rgb, uint8_t* bgra, uint32_t width);

}  // namespace orvelle_capture::camera::rows
