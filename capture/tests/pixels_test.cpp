#include "orvelle_capture/pixels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "orvelle_capture/capture.hpp"

namespace {

using orvelle_capture::pixels::crop_scale;
using orvelle_capture::pixels::PixelRect;
using Bytes = std::vector<std::uint8_t>;

// A width x height BGRA picture with `pad` extra bytes per row, every byte
// distinct enough to show where it came from.
Bytes gradient(std::uint32_t width, std::uint32_t height, std::size_t pad = 0) {
    const std::size_t stride = width * 4 + pad;
    Bytes out(stride * height, 0xEE);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width * 4; ++x)
            out[y * stride + x] = static_cast<std::uint8_t>(y * 40 + x * 3);
    return out;
}

TEST(CropScale, SameSizeIsAnExactCopy) {
    const Bytes src = gradient(6, 5, 8);
    const std::size_t stride = 6 * 4 + 8;
    const Bytes out = crop_scale(src, stride, {2, 1, 3, 4}, 3, 4);
    ASSERT_EQ(out.size(), 3u * 4 * 4);
    for (std::size_t row = 0; row < 4; ++row)
        for (std::size_t i = 0; i < 12; ++i)
            EXPECT_EQ(out[row * 12 + i], src[(row + 1) * stride + 2 * 4 + i]) << row << "," << i;
}

TEST(CropScale, OnePixelFillsTheOutput) {
    const Bytes src = gradient(4, 4);
    const Bytes out = crop_scale(src, 16, {1, 2, 1, 1}, 5, 3);
    ASSERT_EQ(out.size(), 5u * 3 * 4);
    for (std::size_t p = 0; p < 15; ++p)
        for (std::size_t c = 0; c < 4; ++c)
            EXPECT_EQ(out[p * 4 + c], src[2 * 16 + 4 + c]);
}

TEST(CropScale, UniformPictureStaysUniform) {
    // Up and down, with sizes that give fractional weights everywhere.
    const Bytes src = [] {
        Bytes b(7 * 5 * 4);
        for (std::size_t i = 0; i < b.size(); i += 4) {
            b[i] = 13;
            b[i + 1] = 200;
            b[i + 2] = 255;
            b[i + 3] = 1;
        }
        return b;
    }();
    for (auto [w, h] : {std::pair{3u, 2u}, std::pair{11u, 9u}}) {
        const Bytes out = crop_scale(src, 7 * 4, {0, 0, 7, 5}, w, h);
        ASSERT_EQ(out.size(), std::size_t{w} * h * 4);
        for (std::size_t i = 0; i < out.size(); i += 4) {
            EXPECT_EQ(out[i], 13);
            EXPECT_EQ(out[i + 1], 200);
            EXPECT_EQ(out[i + 2], 255);
            EXPECT_EQ(out[i + 3], 1);
        }
    }
}

TEST(CropScale, ScalingHalvesByAveragingPairs) {
    // A 2 x 1 picture scaled to 1 x 1 samples between the two pixels.
    const Bytes src = {0, 10, 100, 255, 10, 20, 201, 255};
    EXPECT_EQ(crop_scale(src, 8, {0, 0, 2, 1}, 1, 1), (Bytes{5, 15, 151, 255}));
}

TEST(CropScale, RectangleOutsideThePictureGivesNothing) {
    const Bytes src = gradient(4, 3);  // stride 16, 48 bytes
    const struct {
        PixelRect rect;
        std::uint32_t out_w, out_h;
    } cases[] = {
        {{3, 0, 2, 1}, 2, 1},            // right edge past the row
        {{0, 2, 4, 2}, 4, 2},            // rows past the end, same size
        {{0, 2, 4, 2}, 8, 8},            // rows past the end, scaled
        {{0xFFFFFFFFu, 0, 2, 1}, 2, 1},  // x that overflows 32 bits
        {{0, 0xFFFFFFFFu, 1, 2}, 1, 2},  // y that overflows
        {{0, 0, 0, 0}, 4, 4},            // an empty rectangle
        {{0, 0, 2, 2}, 0, 3},            // no output
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(crop_scale(src, 16, c.rect, c.out_w, c.out_h).empty())
            << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height;
    }
    // The last row only has to reach the rectangle's right edge.
    EXPECT_EQ(crop_scale(Bytes(16 + 8), 16, {0, 0, 2, 2}, 2, 2).size(), 16u);
}

}  // namespace

// A picture given back is the storage of the next one of its size; a few
// idle buffers are kept, the rest freed.
TEST(PictureBuffers, GivenBackStorageServesTheNextPicture) {
    auto home = std::make_shared<orvelle_capture::PictureBuffers>(2);
    orvelle_capture::Event::Video video{home->take(64), 1, 4, 4, home};
    ASSERT_EQ(video.bgra.size(), 64u);
    video.bgra[5] = 77;
    const std::uint8_t* storage = video.bgra.data();
    video.give_back();
    EXPECT_TRUE(video.bgra.empty());
    const auto next = home->take(64);
    EXPECT_EQ(next.data(), storage);
    EXPECT_EQ(next[5], 77);  // not cleared: the source writes every byte

    std::vector<const std::uint8_t*> given;
    std::vector<std::vector<std::uint8_t>> three;
    for (int i = 0; i < 3; ++i)
        three.push_back(home->take(16));
    for (auto& b : three) {
        given.push_back(b.data());
        home->give(std::move(b));
    }
    // Two kept (the last two given, taken back last first), the third freed.
    EXPECT_EQ(home->take(16).data(), given[1]);
    EXPECT_EQ(home->take(16).data(), given[0]);
    EXPECT_EQ(home->take(16).size(), 16u);

    // Prepared buffers wait idle, up to the bound, and serve the next takes.
    orvelle_capture::PictureBuffers ready(2);
    ready.prepare(5, 64);
    EXPECT_EQ(ready.idle(), 2u);
    const auto first = ready.take(64);
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(ready.idle(), 1u);
    ready.prepare(1, 64);  // one is already there
    EXPECT_EQ(ready.idle(), 1u);

    // Without a home the bytes are only freed.
    orvelle_capture::Event::Video plain{std::vector<std::uint8_t>(8), 0, 2, 1, nullptr};
    plain.give_back();
    EXPECT_TRUE(plain.bgra.empty());
}
