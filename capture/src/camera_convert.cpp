/*
 * Converts raw camera frames into tightly packed 8-bit RGB, width*3 bytes per row.
 * FrameDecoder::to_rgb checks each frame against the camera size limit, then decodes MJPEG through
 * TurboJPEG with a handle created on first use and kept for later frames. For the packed and
 * planar formats it first checks the byte count with raw_frame_size, then calls the per-format
 * converter. The YUV converters use BT.601 limited-range coefficients in 8.8 fixed point; a row
 * routine does a leading part of each row and scalar code finishes it.
 */
#include "orvelle_capture/camera_convert.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "camera_rows.hpp"

namespace orvelle_capture::camera {

namespace {

// BT.601 limited range to RGB in 8.8 fixed point.
struct Yuv601 {
    static uint8_t clamp(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

    // Chroma terms of one U, V pair, shared by the pixels that use it.
    struct Chroma {
        int r, g, b;
    };
    // Coefficients are the BT.601 factors times 256 (1.596, 0.391, 0.813, 2.018). The +128 in each
    // term makes the later shift by 8 round to nearest.
    static Chroma chroma(int u, int v) {
        const int d = u - 128;
        const int e = v - 128;
        return {409 * e + 128, -100 * d - 208 * e + 128, 516 * d + 128};
    }
    // Example: Y=235 with U=V=128 gives l=298*219=65262, and (65262+128)>>8 = 255, white. Y=16
    // gives 128>>8 = 0, black.
    static void pixel(int y, const Chroma& c, uint8_t* out) {
        const int l = 298 * (y - 16);
        out[0] = clamp((l + c.r) >> 8);
        out[1] = clamp((l + c.g) >> 8);
        out[2] = clamp((l + c.b) >> 8);
    }
};

}  // namespace

void yuyv_to_rgb(const uint8_t* src, uint32_t stride, uint32_t width, uint32_t height,
                 uint8_t* rgb) {
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* in = src + size_t{y} * stride;
        uint8_t* out = rgb + size_t{y} * width * 3;
        // The scalar loop continues in Y0 U Y1 V groups of two pixels from the count the row
        // routine returns.
        uint32_t x = rows::yuyv_to_rgb(in, out, width);
        in += size_t{x} * 2;
        out += size_t{x} * 3;
        for (; x + 1 < width; x += 2, in += 4, out += 6) {
            const auto c = Yuv601::chroma(in[1], in[3]);
            Yuv601::pixel(in[0], c, out);
            Yuv601::pixel(in[2], c, out + 3);
        }
        if (x < width)  // an odd last pixel still has its pair's U and V
            Yuv601::pixel(in[0], Yuv601::chroma(in[1], in[3]), out);
    }
}

void nv12_to_rgb(const uint8_t* src, uint32_t stride, uint32_t width, uint32_t height,
                 uint8_t* rgb) {
    // The interleaved U,V plane starts right after height rows of luma at the same stride; each of
    // its rows serves two luma rows.
    const uint8_t* chroma = src + size_t{stride} * height;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* luma = src + size_t{y} * stride;
        const uint8_t* uv = chroma + size_t{y / 2} * stride;
        uint8_t* out = rgb + size_t{y} * width * 3;
        // x steps by two, and uv[x], uv[x+1] are the U and V shared by pixels x and x+1. For an
        // odd width the last pair is still read whole, which raw_frame_size allows for by rounding
        // the width up.
        for (uint32_t x = rows::nv12_to_rgb(luma, uv, out, width); x < width; x += 2) {
            const auto c = Yuv601::chroma(uv[x], uv[x + 1]);
            Yuv601::pixel(luma[x], c, out + size_t{x} * 3);
            if (x + 1 < width)
                Yuv601::pixel(luma[x + 1], c, out + size_t{x} * 3 + 3);
        }
    }
}

void bgr_to_rgb(const uint8_t* src, uint32_t stride, uint32_t width, uint32_t height,
                uint8_t* rgb) {
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* in = src + size_t{y} * stride;
        uint8_t* out = rgb + size_t{y} * width * 3;
        for (uint32_t x = 0; x < width; ++x, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
}

// Counts only the bytes the converters read from the last row, not a full stride, so a buffer
// ending right after the last pixel passes. Example: YUYV width 5 reads 12 bytes a row; with
// stride 16 and height 4 that makes 16*3+12 = 60.
uint64_t raw_frame_size(PixelFormat format, uint32_t stride, uint32_t width, uint32_t height) {
    if (height == 0)
        return 0;
    uint64_t row = 0;  // bytes of the last row that are read
    switch (format) {
        case PixelFormat::Yuyv:
            row = (uint64_t{width} + 1) / 2 * 4;
            break;
        case PixelFormat::Nv12: {
            // The chroma plane follows the luma plane, one row per two.
            row = (uint64_t{width} + 1) / 2 * 2;
            // Luma rows plus half as many chroma rows, rounded up: height 3 gives 5 rows.
            const uint64_t rows = uint64_t{height} + (uint64_t{height} + 1) / 2;
            return uint64_t{stride} * (rows - 1) + row;
        }
        case PixelFormat::Rgb:
        case PixelFormat::Bgr:
            row = uint64_t{width} * 3;
            break;
        case PixelFormat::Mjpeg:
            // Compressed data has no size to derive; to_rgb handles MJPEG before this check.
            return 0;
    }
    return uint64_t{stride} * (height - 1) + row;
}

FrameDecoder::FrameDecoder() = default;

FrameDecoder::~FrameDecoder() {
    if (jpeg_)
        tjDestroy(jpeg_);
}

std::expected<std::vector<uint8_t>, std::string> FrameDecoder::to_rgb(const RawFrame& frame) {
    const uint64_t out_size = uint64_t{frame.width} * frame.height * 3;
    if (frame.width == 0 || frame.height == 0)
        return std::unexpected("an empty frame");
    if (frame.width > max_camera_side || frame.height > max_camera_side)
        return std::unexpected("a frame larger than a camera picture can be");
    if (frame.format == PixelFormat::Mjpeg) {
        // The decompressor is created on first MJPEG frame and reused for every later one until
        // the decoder is destroyed.
        if (!jpeg_)
            jpeg_ = tjInitDecompress();
        if (!jpeg_)
            return std::unexpected("no JPEG decoder");
        int w = 0, h = 0, subsampling = 0, colorspace = 0;
        auto* data = const_cast<unsigned char*>(frame.data.data());  // TurboJPEG 2.1 is not const
        const auto size = static_cast<unsigned long>(frame.data.size());
        if (tjDecompressHeader3(jpeg_, data, size, &w, &h, &subsampling, &colorspace) != 0)
            return std::unexpected(tjGetErrorStr2(jpeg_));
        // The output buffer is sized from the frame's stated width and height, so a JPEG of
        // another size is refused instead of being decoded into it.
        if (static_cast<uint32_t>(w) != frame.width || static_cast<uint32_t>(h) != frame.height)
            return std::unexpected("a JPEG picture of another size than the stream's");
        std::vector<uint8_t> rgb(out_size);
        // A warning (a damaged but complete picture) still gives every pixel.
        if (tjDecompress2(jpeg_, data, size, rgb.data(), w, w * 3, h, TJPF_RGB,
                          TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE) != 0 &&
            tjGetErrorCode(jpeg_) != TJERR_WARNING)
            return std::unexpected(tjGetErrorStr2(jpeg_));
        return rgb;
    }
    // Short frames are refused before any converter reads past their end.
    if (frame.data.size() < raw_frame_size(frame.format, frame.stride, frame.width, frame.height))
        return std::unexpected("a frame shorter than its size");
    std::vector<uint8_t> rgb(out_size);
    const uint8_t* src = frame.data.data();
    switch (frame.format) {
        case PixelFormat::Yuyv:
            yuyv_to_rgb(src, frame.stride, frame.width, frame.height, rgb.data());
            break;
        case PixelFormat::Nv12:
            nv12_to_rgb(src, frame.stride, frame.width, frame.height, rgb.data());
            break;
        case PixelFormat::Bgr:
            bgr_to_rgb(src, frame.stride, frame.width, frame.height, rgb.data());
            break;
        case PixelFormat::Rgb:
            // Copies width*3 bytes per row, dropping any padding the stride adds.
            for (uint32_t y = 0; y < frame.height; ++y)
                std::memcpy(rgb.data() + size_t{y} * frame.width * 3,
                            src + size_t{y} * frame.stride, size_t{frame.width} * 3);
            break;
        case PixelFormat::Mjpeg:
            break;
    }
    return rgb;
}

}  // namespace orvelle_capture::camera
