/*
 * Checks the shared value types and the helpers built on them: how I420 pictures are sized, filled
 * and reshaped, how sizes are rounded to even and which of them the video encoder factory accepts,
 * how VideoConfig resolves an automatic keyframe interval and thread count, how Error values
 * print, and how a picture's size is checked against the stream's. Each test drives a table of
 * cases through one call and compares every result.
 */
#include "orvelle_encode/types.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "orvelle_encode/codec.hpp"
#include "orvelle_encode/error.hpp"

namespace {

using orvelle_encode::error::Error;
using orvelle_encode::types::I420;
using orvelle_encode::types::VideoConfig;

TEST(I420, NewPictureIsLimitedRangeBlack) {
    struct Case {
        std::uint32_t width, height;
        std::size_t luma, chroma;
    };
    // Chroma planes are (width / 2) x (height / 2): 4 x 2 gives 8 luma and 2 chroma bytes, 1920 x
    // 1080 gives 2073600 and a quarter of that, 518400; 0 x 0 gives empty planes.
    const Case cases[] = {{4, 2, 8, 2}, {0, 0, 0, 0}, {2, 2, 4, 1}, {1920, 1080, 2073600, 518400}};
    for (const auto& c : cases) {
        const I420 p = I420::new_(c.width, c.height);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        ASSERT_EQ(p.y.size(), c.luma) << c.width << "x" << c.height;
        ASSERT_EQ(p.u.size(), c.chroma);
        ASSERT_EQ(p.v.size(), c.chroma);
        // Black in limited range is luma 16 with both chroma planes at the neutral 128.
        for (auto b : p.y)
            ASSERT_EQ(b, 16);
        for (auto b : p.u)
            ASSERT_EQ(b, 128);
        for (auto b : p.v)
            ASSERT_EQ(b, 128);
    }
}

// Reshaping to the same size must keep both the buffer address and the written byte; a new size
// resizes all three planes, 16 x 8 giving 128 luma and 32 chroma bytes.
TEST(I420, ReshapeKeepsThePlanesOfAnUnchangedSize) {
    I420 p = I420::new_(32, 16);
    const std::uint8_t* y = p.y.data();
    p.y[0] = 99;
    p.reshape(32, 16);
    EXPECT_EQ(p.y.data(), y);  // no new allocation, bytes as they were
    EXPECT_EQ(p.y[0], 99);
    p.reshape(16, 8);
    EXPECT_EQ(p.width, 16u);
    EXPECT_EQ(p.height, 8u);
    EXPECT_EQ(p.y.size(), 128u);
    EXPECT_EQ(p.u.size(), 32u);
    EXPECT_EQ(p.v.size(), 32u);
}

// One rule makes sizes even: the decoder cuts its pictures to `even_size`,
// the colour conversion and the encoder factory refuse a size it changes
// (the factory also wants at least 16 x 16).
TEST(I420, EvenSizeRoundsEachSideDown) {
    using orvelle_encode::types::even_size;
    using orvelle_encode::types::is_even_size;
    struct Case {
        std::uint32_t width, height, even_width, even_height;
        bool encoder_accepts;
    };
    // Each odd side loses one, even the largest 32-bit width; the factory takes only sizes already
    // even and at least 16 x 16, so 2 x 3 and 1281 x 721 fail.
    const Case cases[] = {
        {0, 0, 0, 0, false},
        {1, 1, 0, 0, false},
        {2, 3, 2, 2, false},
        {16, 16, 16, 16, true},
        {17, 16, 16, 16, false},
        {16, 17, 16, 16, false},
        {1281, 721, 1280, 720, false},
        {1920, 1080, 1920, 1080, true},
        {4294967295u, 4294967294u, 4294967294u, 4294967294u, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const auto even = even_size(c.width, c.height);
        EXPECT_EQ(even.width, c.even_width);
        EXPECT_EQ(even.height, c.even_height);
        EXPECT_EQ(is_even_size(c.width, c.height),
                  c.width == c.even_width && c.height == c.even_height);
        if (c.width > 4096 || c.height > 4096) {
            continue;  // the encoder library itself refuses these
        }
        // The other settings are valid, so only the size decides whether the factory succeeds.
        VideoConfig config;
        config.width = c.width;
        config.height = c.height;
        config.fps_num = 30;
        config.fps_den = 1;
        config.kbps = 100;
        config.threads = 1;
        EXPECT_EQ(orvelle_encode::codec::create_video_encoder(config).has_value(),
                  c.encoder_accepts);
    }
}

TEST(VideoConfig, AutomaticKeyframeInterval) {
    struct Case {
        std::uint32_t num, den, given, expected;
    };
    // The automatic interval is two seconds of frames: the rate rounded to whole frames, times
    // two, with 24000/1001 rounding to 24 and giving 48.
    const Case cases[] = {
        {30000, 1001, 0, 60},  // 29.97 rounds to 30
        {1, 2, 0, 2},          // round(0.5) = 1, half away from zero
        {30, 1, 0, 60},
        {60, 1, 0, 120},
        {24000, 1001, 0, 48},
        {25, 0, 0, 50},                    // denominator 0 counts as 1
        {0, 1, 0, 1},                      // at least 1
        {1, 5, 0, 1},                      // round(0.2) = 0, raised to 1
        {4294967295u, 1, 0, 4294967295u},  // saturates instead of wrapping
        {30, 1, 17, 17},                   // an explicit interval is kept
    };
    for (const auto& c : cases) {
        VideoConfig config;
        config.fps_num = c.num;
        config.fps_den = c.den;
        config.keyframe_interval = c.given;
        EXPECT_EQ(config.resolved_keyframe_interval(), c.expected) << c.num << "/" << c.den;
    }
}

TEST(VideoConfig, AutomaticThreads) {
    using orvelle_encode::types::threads_for_processors;
    // A non-positive processor count falls back to 4; otherwise the count is used up to a cap of
    // 8, so 64 gives 8.
    const std::pair<long, std::size_t> cases[] = {{-1, 4}, {0, 4}, {1, 1}, {6, 6}, {8, 8}, {64, 8}};
    for (const auto& [online, threads] : cases) {
        EXPECT_EQ(threads_for_processors(online), threads) << online;
    }
    // The default asks the running machine, so only the range 1 to 8 can be checked; an explicit
    // 12 passes above the cap.
    VideoConfig config;
    const std::size_t automatic = config.resolved_threads();
    EXPECT_GE(automatic, 1u);
    EXPECT_LE(automatic, 8u);
    config.threads = 12;
    EXPECT_EQ(config.resolved_threads(), 12u);
}

TEST(Error, PrintsKindPrefixAndMessage) {
    // Each kind adds its fixed prefix; an errno prints its system message, and fmt formatting must
    // give the same text as to_string.
    const std::pair<Error, std::string> cases[] = {
        {Error::invalid_settings("frame rate must be positive"),
         "invalid settings: frame rate must be positive"},
        {Error::codec("opus error -1"), "codec error: opus error -1"},
        {Error::container("no moov box"), "container error: no moov box"},
        {Error::pipeline("mp4 already finished"), "pipeline state: mp4 already finished"},
        {Error::io_errno(ENOENT), "i/o error: No such file or directory"},
    };
    for (const auto& [error, printed] : cases) {
        EXPECT_EQ(error.to_string(), printed);
        EXPECT_EQ(fmt::format("{}", error), printed);
    }
    // An errno error keeps its kind and maps to the matching std::errc.
    EXPECT_EQ(Error::io_errno(ENOSPC).kind(), Error::Kind::Io);
    EXPECT_EQ(Error::io_errno(ENOSPC).io_code(), std::errc::no_space_on_device);
}

TEST(VideoEncoder, SizeCheckNamesTheChange) {
    using orvelle_encode::codec::check_picture_size;
    const I420 picture = I420::new_(32, 16);
    EXPECT_TRUE(check_picture_size(picture, 32, 16).has_value());
    // One case differs only in width, one only in height; either gives the same settings error.
    for (auto [w, h] : {std::pair{16u, 16u}, {32u, 18u}}) {
        const auto checked = check_picture_size(picture, w, h);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().kind(), Error::Kind::InvalidSettings);
        EXPECT_EQ(checked.error().message(), "frame size changed mid-stream");
    }
}

}  // namespace
