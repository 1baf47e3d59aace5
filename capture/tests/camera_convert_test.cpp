/*
 * Tests that FrameDecoder::to_rgb turns raw camera frames into tightly packed RGB with three bytes
 * per pixel. The frames are YUYV, NV12, padded RGB or BGR, and Motion JPEG. YUV results are
 * checked against a floating-point reference within 1 per channel, and JPEG results within 6 of
 * the colours it was compressed from. Malformed frames must be refused with an error, and the same
 * decoder must keep working afterwards. Inputs are built byte by byte, with padding filled with
 * 0xEE so that any read of it shows up in the colours.
 */
#include "orvelle_capture/camera_convert.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

using namespace orvelle_capture::camera;

using Rgb = std::array<int, 3>;

// BT.601 limited range in floating point: the definition the integer
// converters follow.
Rgb reference_rgb(int y, int u, int v) {
    // Scaled luma: y 16 gives 0 and y 235 gives 1.164383 * 219, about 255.0, so limited-range
    // black and white reach the full 0 and 255.
    const double l = 1.164383 * (y - 16);
    // Clamps before rounding, so out-of-range inputs saturate: y 0 gives l of about -18.6, which
    // becomes 0.
    auto c = [](double x) { return static_cast<int>(std::lround(std::clamp(x, 0.0, 255.0))); };
    return {c(l + 1.596027 * (v - 128)), c(l - 0.391762 * (u - 128) - 0.812968 * (v - 128)),
            c(l + 2.017232 * (u - 128))};
}

// Output rows carry no padding, so pixel (x, y) starts at (y * width + x) * 3; for width 4, pixel
// (1, 1) starts at byte 15.
Rgb at(const std::vector<uint8_t>& rgb, size_t width, size_t x, size_t y) {
    const size_t i = (y * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Each of the three channels must differ from the reference by at most `tolerance`, judged
// separately.
void expect_near(const Rgb& got, const Rgb& want, int tolerance) {
    for (int i = 0; i < 3; ++i)
        EXPECT_LE(std::abs(got[i] - want[i]), tolerance) << "channel " << i;
}

struct Yuv {
    int y, u, v;
};
// Black, white, the primaries, grey and colours past the legal range.
const Yuv colours[] = {{16, 128, 128}, {235, 128, 128}, {81, 90, 240}, {145, 54, 34},
                       {41, 240, 110}, {126, 128, 128}, {0, 0, 0},     {255, 255, 255},
                       {200, 20, 230}, {60, 250, 5}};

// A YUYV macropixel is Y0 U Y1 V: both pixels of a pair take their own luma but share one U and V.
TEST(CameraConvert, YuyvGivesEachPixelItsOwnLumaAndItsPairsChroma) {
    // 4 x 2 pixels, rows padded to 12 bytes: pixel pairs carry different colours.
    const uint32_t width = 4, height = 2, stride = 12;
    // The highest index used is k + 4 (second row, second pair, its b), so with 10 colours k runs
    // 0 to 5 and stays in range.
    for (size_t k = 0; k + 4 < std::size(colours); ++k) {
        // Each row holds 8 bytes of pixels and 4 bytes of 0xEE padding up to the stride of 12.
        std::vector<uint8_t> src(stride * height, 0xEE);
        std::vector<Rgb> expected;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t pair = 0; pair < 2; ++pair) {
                const Yuv& a = colours[k + y * 2 + pair];
                // b is the next colour in the list, so the second pixel of a pair differs from the
                // first; only b's luma is written.
                const Yuv& b = colours[k + y * 2 + pair + 1];
                uint8_t* p = &src[y * stride + pair * 4];
                p[0] = static_cast<uint8_t>(a.y);
                p[1] = static_cast<uint8_t>(a.u);
                p[2] = static_cast<uint8_t>(b.y);
                // The pair's V is a's, so b's own chroma is discarded and the expected colour
                // below uses a's U and V.
                p[3] = static_cast<uint8_t>(a.v);
                expected.push_back(reference_rgb(a.y, a.u, a.v));
                expected.push_back(reference_rgb(b.y, a.u, a.v));
            }
        }
        FrameDecoder decoder;
        auto rgb = decoder.to_rgb({PixelFormat::Yuyv, width, height, stride, src});
        ASSERT_TRUE(rgb) << rgb.error();
        // The output drops the padding: 4 * 2 * 3 = 24 bytes, not stride * height.
        ASSERT_EQ(rgb->size(), width * height * 3);
        // The expected colours were pushed row by row, pair by pair, a then b, which is the order
        // i % width and i / width walk.
        for (uint32_t i = 0; i < width * height; ++i)
            expect_near(at(*rgb, width, i % width, i / width), expected[i], 1);
    }
}

// NV12 is a full luma plane followed by half as many rows of interleaved U and V, each pair
// covering a 2 x 2 block of pixels.
TEST(CameraConvert, Nv12SharesChromaOverTwoByTwoBlocks) {
    // 4 x 4 pixels, stride 6: the luma plane then two chroma rows.
    const uint32_t width = 4, height = 4, stride = 6;
    // The buffer holds 6 * (4 luma rows + 2 chroma rows) = 36 bytes, with the 2 bytes of padding
    // per row left at 0xEE.
    std::vector<uint8_t> src(stride * (height + height / 2), 0xEE);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            src[y * stride + x] = static_cast<uint8_t>(40 + 10 * (y * width + x));
    for (uint32_t by = 0; by < 2; ++by) {
        for (uint32_t bx = 0; bx < 2; ++bx) {
            // Colours 2 to 5 give each of the four blocks a different chroma.
            const Yuv& c = colours[2 + by * 2 + bx];
            // Chroma row `by` sits after the `height` luma rows; block `bx` has its U at byte bx *
            // 2 and its V right after.
            src[(height + by) * stride + bx * 2] = static_cast<uint8_t>(c.u);
            src[(height + by) * stride + bx * 2 + 1] = static_cast<uint8_t>(c.v);
        }
    }
    FrameDecoder decoder;
    auto rgb = decoder.to_rgb({PixelFormat::Nv12, width, height, stride, src});
    ASSERT_TRUE(rgb) << rgb.error();
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // A pixel finds its block by halving both coordinates, so for example (3, 1) uses
            // block (1, 0), which is colour 3.
            const Yuv& c = colours[2 + (y / 2) * 2 + x / 2];
            expect_near(at(*rgb, width, x, y), reference_rgb(40 + 10 * (y * width + x), c.u, c.v),
                        1);
        }
    }
}

// Every luma value with chroma on a grid of steps of 5, in rows wide enough
// for the wide kernels and their plain tails.
TEST(CameraConvert, YuyvAndNv12AgreeWithTheDefinitionOverTheWholeRange) {
    // Luma is x & 255, so 258 pixels cover every value 0 to 255 once, then 0 and 1 again.
    const uint32_t width = 258;
    std::vector<std::pair<int, int>> chroma;
    // Steps of 5 from 0 reach 255 exactly: 52 values each, so 2704 chroma pairs and as many rows.
    for (int u = 0; u < 256; u += 5)
        for (int v = 0; v < 256; v += 5)
            chroma.emplace_back(u, v);
    const auto rows = static_cast<uint32_t>(chroma.size());

    // YUYV takes 2 bytes per pixel, and each row carries one chroma pair.
    std::vector<uint8_t> yuyv(size_t{width} * 2 * rows);
    // NV12 takes two luma rows per chroma pair plus one chroma row of `width` bytes: width * rows
    // * 3 bytes in all.
    std::vector<uint8_t> nv12(size_t{width} * rows * 2 * 3 / 2);  // two luma rows per chroma row
    for (uint32_t r = 0; r < rows; ++r) {
        const auto [u, v] = chroma[r];
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &yuyv[(size_t{r} * width + x) * 2];
            p[0] = static_cast<uint8_t>(x & 255);
            // Odd bytes alternate U then V, so every pixel pair in the row gets the row's (u, v).
            p[1] = static_cast<uint8_t>(x % 2 == 0 ? u : v);
            nv12[size_t{r} * 2 * width + x] = static_cast<uint8_t>(x & 255);
            // The lower luma row runs backwards (255 - y), so a converter that gave both rows the
            // same luma or swapped them would show it.
            nv12[(size_t{r} * 2 + 1) * width + x] = static_cast<uint8_t>(255 - (x & 255));
            // The chroma plane begins after all rows * 2 luma rows.
            nv12[size_t{rows} * 2 * width + size_t{r} * width + x] =
                static_cast<uint8_t>(x % 2 == 0 ? u : v);
        }
    }
    FrameDecoder decoder;
    auto from_yuyv = decoder.to_rgb({PixelFormat::Yuyv, width, rows, width * 2, yuyv});
    auto from_nv12 = decoder.to_rgb({PixelFormat::Nv12, width, rows * 2, width, nv12});
    ASSERT_TRUE(from_yuyv && from_nv12);
    // Keeps only the largest deviation over every pixel, channel and format, so a failure is
    // reported once, not millions of times.
    int worst = 0;
    for (uint32_t r = 0; r < rows; ++r) {
        const auto [u, v] = chroma[r];
        for (uint32_t x = 0; x < width; ++x) {
            const int y = static_cast<int>(x & 255);
            const Rgb want = reference_rgb(y, u, v);
            // The NV12 lower row was written with luma 255 - y, so its reference uses that luma
            // with the same chroma.
            const Rgb want_below = reference_rgb(255 - y, u, v);
            const Rgb got[3] = {at(*from_yuyv, width, x, r), at(*from_nv12, width, x, r * 2),
                                at(*from_nv12, width, x, r * 2 + 1)};
            for (int c = 0; c < 3; ++c) {
                worst =
                    std::max({worst, std::abs(got[0][c] - want[c]), std::abs(got[1][c] - want[c]),
                              std::abs(got[2][c] - want_below[c])});
            }
        }
    }
    EXPECT_LE(worst, 1);
}

// Each row holds 6 bytes of pixels and 2 zero bytes of padding up to the stride of 8.
TEST(CameraConvert, RgbAndBgrRowsAreCopiedWithoutTheirPadding) {
    const uint32_t width = 2, height = 2, stride = 8;
    const std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
    FrameDecoder decoder;
    auto rgb = decoder.to_rgb({PixelFormat::Rgb, width, height, stride, src});
    auto bgr = decoder.to_rgb({PixelFormat::Bgr, width, height, stride, src});
    ASSERT_TRUE(rgb && bgr);
    EXPECT_EQ(*rgb, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // BGR swaps the first and third byte of each pixel, and the padding is dropped as for RGB.
    EXPECT_EQ(*bgr, (std::vector<uint8_t>{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));
}

// A JPEG of four colour quarters, as a camera would send it.
std::vector<uint8_t> quarters_jpeg(int width, int height, const std::array<Rgb, 4>& quarters) {
    // Quarters are indexed 0 top-left, 1 top-right, 2 bottom-left and 3 bottom-right, the same
    // mapping the test below uses to check the result.
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[(size_t(y) * width + x) * 3 + c] = static_cast<uint8_t>(
                    quarters[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)][c]);
    // TurboJPEG compresses with 4:2:2 chroma subsampling at quality 90.
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // EXPECT rather than ASSERT: gtest's ASSERT macros can only be used in functions returning
    // void.
    EXPECT_EQ(tjCompress2(tj, rgb.data(), width, width * 3, height, TJPF_RGB, &jpeg, &size,
                          TJSAMP_422, 90, 0),
              0);
    // The compressed bytes are copied out before tjFree releases the library's buffer.
    std::vector<uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    return out;
}

TEST(CameraConvert, MotionJpegDecodesToRgbWithinASmallTolerance) {
    const std::array<Rgb, 4> quarters = {Rgb{200, 30, 40}, Rgb{20, 180, 60}, Rgb{30, 40, 220},
                                         Rgb{128, 128, 128}};
    const int width = 64, height = 48;
    const auto jpeg = quarters_jpeg(width, height, quarters);
    FrameDecoder decoder;
    // Motion JPEG takes stride 0; the width and height given must match the JPEG's own, as the
    // refusal test shows.
    auto rgb = decoder.to_rgb({PixelFormat::Mjpeg, width, height, 0, jpeg});
    ASSERT_TRUE(rgb) << rgb.error();
    ASSERT_EQ(rgb->size(), size_t(width) * height * 3);
    // Away from the edges between quarters, where chroma blocks mix colours.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // With width 64 and height 48, this skips x 23 to 41 and y 15 to 33, where subsampled
            // chroma blends neighbouring quarters.
            if (std::abs(x - width / 2) < 10 || std::abs(y - height / 2) < 10)
                continue;
            expect_near(at(*rgb, width, x, y),
                        quarters[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)], 6);
        }
    }
}

TEST(CameraConvert, FramesThatCannotBeDecodedAreRefused) {
    // A black 32 x 16 JPEG is the valid base for the broken cases and for the final check.
    const auto jpeg =
        quarters_jpeg(32, 16, {Rgb{0, 0, 0}, Rgb{0, 0, 0}, Rgb{0, 0, 0}, Rgb{0, 0, 0}});
    const std::vector<uint8_t> garbage(100, 0x55);
    // This is 16 bytes, exactly 4 x 2 YUYV pixels with no padding.
    const std::vector<uint8_t> yuyv(4 * 2 * 2);
    struct Case {
        const char* name;
        RawFrame frame;
    };
    // Byte counts: 15 is one short of 2 rows of 8; a stride of 12 needs at least 12 + 8 = 20
    // bytes; NV12 4 x 2 needs 8 luma + 4 chroma = 12 bytes, not 11.
    const Case cases[] = {
        {"JPEG of another size", {PixelFormat::Mjpeg, 64, 16, 0, jpeg}},
        {"not a JPEG", {PixelFormat::Mjpeg, 32, 16, 0, garbage}},
        {"JPEG cut short", {PixelFormat::Mjpeg, 32, 16, 0, std::span(jpeg).first(20)}},
        {"YUYV one byte short", {PixelFormat::Yuyv, 4, 2, 8, std::span(yuyv).first(15)}},
        {"YUYV stride past the bytes", {PixelFormat::Yuyv, 4, 2, 12, yuyv}},
        {"NV12 without all its chroma", {PixelFormat::Nv12, 4, 2, 4, std::span(yuyv).first(11)}},
        {"empty", {PixelFormat::Rgb, 0, 0, 0, yuyv}},
    };
    FrameDecoder decoder;
    // Every case runs on the same decoder, so a refusal must not leave it in a state that breaks
    // later calls.
    for (const Case& c : cases)
        EXPECT_FALSE(decoder.to_rgb(c.frame)) << c.name;
    // The decoder still works after refusing.
    EXPECT_TRUE(decoder.to_rgb({PixelFormat::Mjpeg, 32, 16, 0, jpeg}));
}

}  // namespace
