#include "orvelle_encode/color.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "color_rows.hpp"

namespace {

using orvelle_encode::color::band_plan;
using orvelle_encode::color::to_i420;
using orvelle_encode::types::I420;
using Bytes = std::vector<std::uint8_t>;

// A uniform picture of one 4-byte pixel.
Bytes uniform(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> pixel) {
    Bytes bytes(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = pixel[i % 4];
    }
    return bytes;
}

Bytes random_bytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes bytes(count);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(byte(rng));
    }
    return bytes;
}

// The conversion written straight from the formulas, pixel by pixel.
I420 reference(const Bytes& src, std::uint32_t width, std::uint32_t height, std::size_t stride,
               bool rgba) {
    I420 out = I420::new_(width, height);
    const int ri = rgba ? 0 : 2;
    const int bi = rgba ? 2 : 0;
    auto at = [&](std::uint32_t x, std::uint32_t y, int c) {
        return static_cast<std::int32_t>(src[y * stride + x * 4 + static_cast<std::size_t>(c)]);
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto sum = static_cast<std::uint32_t>(11966 * at(x, y, ri) + 40253 * at(x, y, 1) +
                                                        4063 * at(x, y, bi) + 32768);
            out.y[y * width + x] = static_cast<std::uint8_t>((sum >> 16) + 16);
        }
    }
    for (std::uint32_t j = 0; j < height / 2; ++j) {
        for (std::uint32_t i = 0; i < width / 2; ++i) {
            auto average = [&](int c) {
                return (at(2 * i, 2 * j, c) + at(2 * i + 1, 2 * j, c) + at(2 * i, 2 * j + 1, c) +
                        at(2 * i + 1, 2 * j + 1, c) + 2) >>
                       2;
            };
            const std::int32_t r = average(ri), g = average(1), b = average(bi);
            out.u[j * width / 2 + i] = static_cast<std::uint8_t>(
                128 + ((-6596 * r - 22189 * g + 28785 * b + 32768) >> 16));
            out.v[j * width / 2 + i] =
                static_cast<std::uint8_t>(128 + ((28785 * r - 26145 * g - 2640 * b + 32768) >> 16));
        }
    }
    return out;
}

void expect_same(const I420& got, const I420& want) {
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.u, want.u);
    EXPECT_EQ(got.v, want.v);
}

TEST(ToI420, UniformColours) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 4> pixel;
        bool rgba;
        std::uint8_t y, u, v;
    };
    const Case cases[] = {
        {"black", {0, 0, 0, 255}, false, 16, 128, 128},
        {"white", {255, 255, 255, 255}, false, 235, 128, 128},
        {"white rgba, alpha 0", {255, 255, 255, 0}, true, 235, 128, 128},
        {"red bgra", {0, 0, 255, 255}, false, 63, 102, 240},
        {"blue rgba (same bytes)", {0, 0, 255, 255}, true, 32, 240, 118},
        {"green", {0, 255, 0, 255}, false, 173, 42, 26},
    };
    struct Size {
        std::uint32_t width, height;
        std::size_t threads;
    };
    // 4 x 2 is the smallest picture with a whole row of chroma; 66 x 6 has
    // vector steps and a tail; 2 x 2 is one band whatever `threads` says.
    const Size sizes[] = {{4, 2, 0}, {2, 2, 8}, {66, 6, 3}, {64, 40, 100}};
    for (const auto& c : cases) {
        for (const auto& s : sizes) {
            const Bytes src = uniform(s.width, s.height, c.pixel);
            const I420 p = to_i420(src, s.width, s.height, s.width * 4, c.rgba, s.threads);
            SCOPED_TRACE(testing::Message() << c.name << " " << s.width << "x" << s.height);
            EXPECT_EQ(p.y, Bytes(std::size_t{s.width} * s.height, c.y));
            EXPECT_EQ(p.u, Bytes(std::size_t{s.width} * s.height / 4, c.u));
            EXPECT_EQ(p.v, Bytes(std::size_t{s.width} * s.height / 4, c.v));
        }
    }
}

TEST(ToI420, ChromaAveragesTheBlockAndLumaStaysPerPixel) {
    // One block: black, white / white, black.
    const Bytes src = {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255};
    const I420 p = to_i420(src, 2, 2, 8, false, 0);
    EXPECT_EQ(p.y, (Bytes{16, 235, 235, 16}));
    EXPECT_EQ(p.u, Bytes{128});
    EXPECT_EQ(p.v, Bytes{128});
}

TEST(ToI420, RowPaddingNeverReachesTheOutput) {
    constexpr std::uint32_t width = 38, height = 6;
    constexpr std::size_t stride = width * 4 + 20;
    const Bytes tight = random_bytes(std::size_t{width} * height * 4, 7);
    // Padding of 0xFF after every row, and no bytes after the last row's pixels.
    Bytes padded((height - 1) * stride + width * 4, 0xFF);
    for (std::size_t row = 0; row < height; ++row) {
        std::copy_n(tight.begin() + static_cast<std::ptrdiff_t>(row * width * 4), width * 4,
                    padded.begin() + static_cast<std::ptrdiff_t>(row * stride));
    }
    for (const std::size_t threads : {0u, 3u}) {
        expect_same(to_i420(padded, width, height, stride, true, threads),
                    to_i420(tight, width, height, width * 4, true, 0));
    }
}

TEST(ToI420, RandomPicturesMatchTheFormulasForEveryBandCount) {
    struct Case {
        std::uint32_t width, height;
    };
    // Widths around the 16- and 32-pixel vector steps, and a full HD picture.
    const Case cases[] = {{2, 2}, {14, 4}, {16, 2}, {34, 10}, {62, 8}, {198, 134}, {1920, 1080}};
    std::uint32_t seed = 1;
    for (const auto& c : cases) {
        const Bytes src = random_bytes(std::size_t{c.width} * c.height * 4, seed++);
        for (const bool rgba : {false, true}) {
            const I420 want = reference(src, c.width, c.height, c.width * 4, rgba);
            for (const std::size_t threads : {0u, 1u, 3u, 8u, 100u}) {
                SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " rgba " << rgba
                                                << " threads " << threads);
                expect_same(to_i420(src, c.width, c.height, c.width * 4, rgba, threads), want);
            }
        }
    }
}

TEST(ToI420, ZeroSizedPictures) {
    const Bytes none;
    for (const auto& [w, h] : {std::pair{0u, 0u}, {0u, 4u}, {4u, 0u}}) {
        const I420 p = to_i420(none, w, h, 0, false, 4);
        EXPECT_TRUE(p.y.empty() && p.u.empty() && p.v.empty());
    }
}

TEST(ToI420, ReusedPictureIsWrittenInPlace) {
    constexpr std::uint32_t width = 66, height = 6;
    const Bytes first = random_bytes(std::size_t{width} * height * 4, 11);
    const Bytes second = random_bytes(std::size_t{width} * height * 4, 12);
    // A picture of another size takes the new size; one of the right size
    // keeps its planes and has every byte written over.
    I420 out = I420::new_(4, 2);
    to_i420(first, width, height, width * 4, false, 0, out);
    expect_same(out, reference(first, width, height, width * 4, false));
    const std::uint8_t* planes[] = {out.y.data(), out.u.data(), out.v.data()};
    for (const std::size_t threads : {0u, 3u}) {
        to_i420(second, width, height, width * 4, true, threads, out);
        expect_same(out, reference(second, width, height, width * 4, true));
        EXPECT_EQ(out.y.data(), planes[0]);
        EXPECT_EQ(out.u.data(), planes[1]);
        EXPECT_EQ(out.v.data(), planes[2]);
    }
}

TEST(ToI420, ThreadsOnlyWhereSplittingPays) {
    using orvelle_encode::color::min_band_pixels;
    using orvelle_encode::color::useful_threads;
    struct Case {
        std::uint32_t width, height;
        std::size_t threads, cpus, useful;
    };
    const Case cases[] = {
        {1920, 1080, 8, 8, 0},  // less than one thread's share of pixels
        {3840, 2160, 8, 8, 1},  // one share: the caller alone
        {7680, 4320, 8, 8, 7},  // 33 million pixels: seven shares
        {7680, 4320, 8, 2, 2},  // no more than the usable processors
        {7680, 4320, 0, 8, 0},  // 0 asks for one band
        {7680, 4320, 2, 8, 2},  // no more than asked for
        {7680, 4320, 8, 0, 1},  // an unknown processor count counts as one
        {15360, 8640, 100, 64, 31},
        {4194304, 4, 100, 64, 2},  // no more than the bands (2 row pairs)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " threads " << c.threads
                                        << " cpus " << c.cpus);
        EXPECT_EQ(useful_threads(c.width, c.height, c.threads, c.cpus), c.useful);
    }
    EXPECT_EQ(useful_threads(2048, min_band_pixels / 1024, 8, 8), 2u);
}

TEST(ToI420, CallersOnSeveralThreadsShareThePool) {
    // Large enough that each conversion is split across two threads or more.
    constexpr std::uint32_t width = 4096, height = 2048;
    ASSERT_GE(orvelle_encode::color::useful_threads(width, height, 5, 2), 2u);
    // Four different pictures from one buffer, each starting a row pair
    // lower than the one before.
    constexpr std::size_t stride = std::size_t{width} * 4;
    const Bytes pixels = random_bytes(stride * (height + 6), 100);
    std::vector<std::span<const std::uint8_t>> sources;
    std::vector<I420> wanted;
    for (std::size_t i = 0; i < 4; ++i) {
        sources.push_back(std::span(pixels).subspan(2 * i * stride, stride * height));
        wanted.push_back(to_i420(sources.back(), width, height, stride, false, 0));
    }
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        callers.emplace_back([&, i] {
            I420 got;
            for (int round = 0; round < 10; ++round) {
                to_i420(sources[i], width, height, stride, false, 5 + i, got);
                expect_same(got, wanted[i]);
            }
        });
    }
    for (auto& t : callers) {
        t.join();
    }
}

TEST(ToI420DeathTest, BrokenPreconditionsStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Bytes src(4 * 4 * 4);
    EXPECT_DEATH(to_i420(src, 3, 4, 12, false, 0), "I420 needs even dimensions");
    EXPECT_DEATH(to_i420(src, 4, 3, 16, false, 0), "I420 needs even dimensions");
    // Four rows need 3 x 20 + 16 bytes with a stride of 20.
    EXPECT_DEATH(to_i420(src, 4, 4, 20, false, 0), "source too small");
    EXPECT_DEATH(to_i420(src, 4, 4, SIZE_MAX / 2, false, 0), "source too small");
}

TEST(BandPlan, Counts) {
    struct Case {
        std::uint32_t height;
        std::size_t threads;
        std::uint32_t count, pairs_per_band, last_band;
    };
    const Case cases[] = {
        {1080, 8, 8, 68, 64},     // 540 row pairs
        {1080, 100, 32, 17, 13},  // at most 32 bands
        {1080, 0, 1, 540, 540},   // 0 means a single band
        {100, 8, 8, 7, 1},
        {100, 100, 25, 2, 2},  // 50 row pairs: bands of 2 (32 wanted, 25 made)
        {20, 6, 5, 2, 2},      // 10 pairs, 6 wanted: fewer bands result
        {2, 100, 1, 1, 1},
        {0, 8, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto plan = band_plan(c.height, c.threads);
        SCOPED_TRACE(testing::Message() << c.height << " rows, " << c.threads << " threads");
        EXPECT_EQ(plan.count, c.count);
        EXPECT_EQ(plan.pairs_per_band, c.pairs_per_band);
        if (plan.count > 0) {
            EXPECT_EQ(c.height / 2 - (plan.count - 1) * plan.pairs_per_band, c.last_band);
        }
    }
}

// Every vector kernel gives the scalar kernel's bytes, for every row length
// (odd ones too for luma) and both channel orders, on random pixels and on
// the extremes that give the largest sums.
TEST(RowKernels, VectorKernelsMatchScalar) {
    namespace rows = orvelle_encode::color::rows;
    const auto kernels = rows::available();
    ASSERT_GE(kernels.size(), 1u);
    EXPECT_STREQ(kernels.front().name, "scalar");
    std::uint32_t seed = 42;
    for (const auto& k : kernels.subspan(1)) {
        for (std::size_t width = 0; width <= 133; ++width) {
            for (int pattern = 0; pattern < 3; ++pattern) {
                Bytes row0 = random_bytes(width * 4, seed++);
                const Bytes row1 = random_bytes(width * 4, seed++);
                if (pattern > 0) {
                    const std::uint8_t low = pattern == 1 ? 0 : 255;
                    for (auto& b : row0) {
                        b = b < 128 ? low : static_cast<std::uint8_t>(255 - low);
                    }
                }
                for (const bool rgba : {false, true}) {
                    SCOPED_TRACE(testing::Message() << k.name << " width " << width << " rgba "
                                                    << rgba << " pattern " << pattern);
                    Bytes want(width, 0), got(width, 0);
                    rows::luma_scalar(row0.data(), want.data(), width, rgba);
                    k.luma(row0.data(), got.data(), width, rgba);
                    ASSERT_EQ(got, want);
                    if (width % 2 != 0) {
                        continue;
                    }
                    // Two luma rows, then U and V, in one buffer per kernel.
                    Bytes pair_want(3 * width, 0), pair_got(3 * width, 0);
                    for (Bytes* out : {&pair_want, &pair_got}) {
                        const auto pair = out == &pair_want ? rows::pair_scalar : k.pair;
                        std::uint8_t* o = out->data();
                        pair(row0.data(), row1.data(), o, o + width, o + 2 * width,
                             o + 2 * width + width / 2, width, rgba);
                    }
                    ASSERT_EQ(pair_got, pair_want);
                }
            }
        }
    }
}

// Every colour, once as a pixel for luma and once as a uniform 2 x 2 block
// for chroma, gives the scalar kernel's bytes in every vector kernel: the
// vector kernels reorder the rounding and the chroma sums, and a colour whose
// sum falls on a rounding boundary would show a difference that random
// pixels can miss. One row pair per red value holds each (green, blue) pair
// twice side by side; alpha varies and must not matter. RGBA only swaps the
// coefficient pairs, which the random pictures above check.
TEST(RowKernels, VectorKernelsMatchScalarForEveryColour) {
    namespace rows = orvelle_encode::color::rows;
    constexpr std::size_t width = 2 * 256 * 256;
    Bytes row(width * 4);
    Bytes want(3 * width), got(3 * width);
    for (int red = 0; red < 256; ++red) {
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t colour = i / 2;
            std::uint8_t* p = row.data() + 4 * i;
            p[0] = static_cast<std::uint8_t>(colour & 0xFF);
            p[1] = static_cast<std::uint8_t>(colour >> 8);
            p[2] = static_cast<std::uint8_t>(red);
            p[3] = static_cast<std::uint8_t>(i * 37);
        }
        std::uint8_t* w = want.data();
        rows::pair_scalar(row.data(), row.data(), w, w + width, w + 2 * width,
                          w + 2 * width + width / 2, width, false);
        for (const auto& k : rows::available().subspan(1)) {
            std::uint8_t* g = got.data();
            k.pair(row.data(), row.data(), g, g + width, g + 2 * width, g + 2 * width + width / 2,
                   width, false);
            ASSERT_EQ(got, want) << k.name << " red " << red;
        }
    }
}

}  // namespace
