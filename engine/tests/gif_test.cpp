// The quantiser and the GIF stream writer: palettes and indices,
// files read back with giflib's decoder, gifsicle and ffprobe, and write
// failures under a file-size limit in a child process.

#include "orvelle_engine/gif.hpp"

#include <fcntl.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gif_files.hpp"
#include "media_files.hpp"
#include "orvelle_engine/output.hpp"
#include "run_program.hpp"
#include "screen_frames.hpp"

namespace {

using orvelle_engine::gif::GifWriter;
using orvelle_engine::gif::Quantiser;
using orvelle_engine::output::PendingFile;
using Bytes = std::vector<std::uint8_t>;

using screen_frames::mix;

// A screen-like picture: a diagonal gradient, a light window with dark
// letter-like marks, and a coloured button, moved by `shift` pixels.
Bytes screen(std::uint32_t w, std::uint32_t h, std::uint32_t shift = 0) {
    // Four bytes per pixel; widening `w` to size_t before multiplying keeps `w * h * 4` out of
    // 32-bit arithmetic.
    Bytes rgba(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = rgba.data() + (std::size_t{y} * w + x) * 4;
            const std::uint32_t sx = x + shift;
            // Red follows the diagonal `sx + y` over `w + h`; for example with w = 96, h = 54 and
            // no shift, pixel 0,0 gives 40 and pixel 95,53 gives 40 + 148 * 120 / 150 = 158.
            std::uint8_t r = static_cast<std::uint8_t>(40 + (sx + y) * 120 / (w + h));
            std::uint8_t g = static_cast<std::uint8_t>(60 + y * 90 / h);
            // Dividing by `w + shift + 1` keeps `sx * 100` below 100 times the divisor, since `sx`
            // is at most `w - 1 + shift`, so blue stays within 140..239 for any shift.
            std::uint8_t b = static_cast<std::uint8_t>(140 + sx * 100 / (w + shift + 1));
            // The window spans the middle of the picture; for 96 x 54 that is x from 13 to 83 and
            // y from 10 to 44, and it does not move with `shift`.
            if (x > w / 8 && x < w * 7 / 8 && y > h / 6 && y < h * 5 / 6) {
                r = g = b = 245;
                // Rows fall in strips of 6 pixels; in even strips a mark is dark where `mix` of
                // the strip and the shifted 5-pixel column is not a multiple of 3, so the marks
                // move with `shift` while the window stays put.
                if ((y / 6) % 2 == 0 && mix((y / 6) * 977 + (sx / 5)) % 3 != 0) {
                    r = g = b = 30;
                }
                // The button is the window's lower right corner, set after the marks so it covers
                // them.
                if (x > w * 5 / 8 && y > h * 4 / 6) {
                    r = 30;
                    g = 110;
                    b = 230;
                }
            }
            p[0] = r;
            p[1] = g;
            p[2] = b;
            // Alpha is always opaque; `psnr` compares only R, G and B.
            p[3] = 255;
        }
    }
    return rgba;
}

// `index * 3u` is unsigned arithmetic, so index 255 reads bytes 765 to 767 of the 768-byte table.
Bytes palette_colour(const Quantiser::Palette& palette, std::uint8_t index) {
    return {palette[index * 3u], palette[index * 3u + 1], palette[index * 3u + 2]};
}

// The palette of `rgba` and its indices, failing the test when none comes.
std::pair<Quantiser::Palette, Bytes> quantised(Quantiser& q, const Bytes& rgba, std::uint32_t w,
                                               std::uint32_t h) {
    // One index per pixel, sized before `quantise` fills it.
    Bytes indices(std::size_t{w} * h);
    const auto palette = q.quantise(rgba, w, h, indices);
    // EXPECT rather than ASSERT, so the test goes on; the streamed `error()` is only evaluated
    // when the check fails.
    EXPECT_TRUE(palette.has_value()) << palette.error();
    // Without a palette the caller gets an empty one and carries on, already marked as failed.
    return {palette.value_or(Quantiser::Palette{}), indices};
}

// The mean PSNR of R, G and B of the picture as its palette shows it.
double psnr(const Bytes& rgba, const Quantiser::Palette& palette, const Bytes& indices) {
    // Squared error summed over every pixel's three colour channels, each looked up through its
    // palette entry.
    double se = 0;
    for (std::size_t i = 0; i < indices.size(); ++i)
        for (std::size_t c = 0; c < 3; ++c) {
            const double d = static_cast<double>(palette[indices[i] * 3u + c]) -
                             static_cast<double>(rgba[i * 4 + c]);
            se += d * d;
        }
    // For example one pixel off by 1 in each channel gives se = 3, mse = 1 and a PSNR of 10 *
    // log10(65025), about 48.1.
    const double mse = se / (3.0 * static_cast<double>(indices.size()));
    // An exact match makes mse zero, where the logarithm has no value, so 99 marks it; the tests
    // compare against 99.0 to demand exactness.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(Quantiser, SameFrameGivesSamePaletteAndIndicesWhateverRanBetween) {
    const Bytes frame = screen(320, 180);
    Quantiser q;
    const auto first = quantised(q, frame, 320, 180);
    // Another picture in between must leave nothing behind.
    const auto other = quantised(q, screen(320, 180, 77), 320, 180);
    const auto again = quantised(q, frame, 320, 180);
    EXPECT_EQ(first.first, again.first);
    EXPECT_EQ(first.second, again.second);
    // The shifted picture must give another palette, or the equalities above would prove nothing.
    EXPECT_NE(first.first, other.first);
}

// Pictures of up to 256 colours come back exactly; a screen-like picture of
// far more colours (a gradient behind a window) comes back closely.
TEST(Quantiser, FewColoursComeBackExactlyAndManyClosely) {
    // A board of 1, 16 or 256 squares, each its own colour.
    const auto board = [](std::uint32_t squares) {
        constexpr std::uint32_t side = 256;
        Bytes rgba(side * side * 4);
        for (std::uint32_t y = 0; y < side; ++y)
            for (std::uint32_t x = 0; x < side; ++x) {
                // Squares per side: 16 x 16 = 256, 4 x 4 = 16 or a single square.
                const std::uint32_t per_side = squares == 256 ? 16 : squares == 16 ? 4 : 1;
                // Squares are numbered row by row; for example with 4 per side, x = 200 and y = 70
                // give row 1, column 3 and square 7.
                const std::uint32_t c = (y * per_side / side) * per_side + x * per_side / side;
                // The low three bytes become R, G and B, so the fixed colour of the single square
                // reads back as 12 c8 6c, as checked below.
                const std::uint32_t hash = squares == 1 ? 0x6cc812 : mix(c + 1);
                rgba[(y * side + x) * 4] = static_cast<std::uint8_t>(hash);
                rgba[(y * side + x) * 4 + 1] = static_cast<std::uint8_t>(hash >> 8);
                rgba[(y * side + x) * 4 + 2] = static_cast<std::uint8_t>(hash >> 16);
                rgba[(y * side + x) * 4 + 3] = 255;
            }
        return rgba;
    };
    for (const std::uint32_t squares : {1u, 16u, 256u}) {
        SCOPED_TRACE(squares);
        const Bytes rgba = board(squares);
        Quantiser q;
        const auto [palette, indices] = quantised(q, rgba, 256, 256);
        // A PSNR of exactly 99 means every pixel maps to its own colour.
        EXPECT_EQ(psnr(rgba, palette, indices), 99.0);
        if (squares == 1) {
            EXPECT_TRUE(
                std::ranges::all_of(indices, [&](std::uint8_t i) { return i == indices[0]; }));
            EXPECT_EQ(palette_colour(palette, indices[0]), (Bytes{0x12, 0xc8, 0x6c}));
        }
    }
    const Bytes frame = screen(480, 270);
    Quantiser q;
    const auto [palette, indices] = quantised(q, frame, 480, 270);
    // The gradient leaves more colours than a palette holds, so only closeness, above 40 dB, is
    // asked for.
    EXPECT_GT(psnr(frame, palette, indices), 40.0);
}

TEST(Quantiser, PicturesItCannotTakeAreRefused) {
    Quantiser q;
    Bytes indices(16);
    const Bytes rgba(16 * 4, 255);
    EXPECT_EQ(q.quantise(rgba, 0, 4, indices).error().text,
              "cannot make the palette of a frame (no picture of 0 x 4)");
    // The buffers hold 16 pixels, half of 8 x 4, and the error text names the size asked for.
    EXPECT_EQ(q.quantise(rgba, 8, 4, indices).error().text,
              "cannot make the palette of a frame (no picture of 8 x 4)");
    // The same buffers at 4 x 4 are taken, so the refusals above come from the sizes alone.
    EXPECT_TRUE(q.quantise(rgba, 4, 4, indices).has_value());
}

// --- The GIF stream ---------------------------------------------------------

using GifFiles = orvelle_encode_test::TempDir;

constexpr std::uint16_t small_w = 96, small_h = 54;

// Writes `count` frames of the moving screen picture through a pending file
// at `chosen` and commits it; the first error otherwise.
orvelle_engine::Result<void> write_gif(const std::filesystem::path& chosen, int count,
                                       std::uint16_t w = small_w, std::uint16_t h = small_h,
                                       std::vector<Bytes>* indices_out = nullptr) {
    // The tests expect that no `.part` file is left beside the chosen path after a commit or a
    // failure.
    auto pending = PendingFile::create(chosen);
    if (!pending) {
        return std::unexpected(pending.error());
    }
    // The writer writes through the descriptor taken from the pending file; the pending file is
    // then only used to commit.
    auto writer = GifWriter::start(pending->take_fd(), chosen.string(), w, h);
    if (!writer) {
        return std::unexpected(writer.error());
    }
    Quantiser quantiser;
    for (int i = 0; i < count; ++i) {
        // Each frame is shifted 3 pixels further, so consecutive frames differ.
        const Bytes frame = screen(w, h, static_cast<std::uint32_t>(i) * 3);
        auto [palette, indices] = quantised(quantiser, frame, w, h);
        if (indices_out != nullptr) {
            indices_out->push_back(indices);
        }
        // The first failing step returns at once and the pending file is never committed.
        if (auto added = writer->add_frame(palette, indices); !added) {
            return added;
        }
    }
    if (auto finished = writer->finish(); !finished) {
        return finished;
    }
    // Commit comes last, after `finish` has written the end of the stream.
    return pending->commit();
}

TEST_F(GifFiles, FramesReadBackWithTheirOwnTablesDelayAndLoop) {
    const auto chosen = dir_ / "out.gif";
    std::vector<Bytes> written;
    // Equality with a default Result<void> means success.
    ASSERT_EQ(write_gif(chosen, 5, small_w, small_h, &written), (orvelle_engine::Result<void>{}));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.gif.part"));

    const auto bytes = orvelle_encode_test::read_all(chosen.string());
    // 13 bytes are the 6-byte signature and the 7-byte logical screen descriptor.
    ASSERT_GE(bytes.size(), 13u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "GIF89a");
    EXPECT_EQ(bytes.back(), 0x3B);  // the trailer

    int error = 0;
    GifFileType* gif = DGifOpenFileName(chosen.c_str(), &error);
    ASSERT_NE(gif, nullptr) << GifErrorString(error);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
    EXPECT_EQ(gif->SWidth, small_w);
    EXPECT_EQ(gif->SHeight, small_h);
    EXPECT_EQ(gif->SColorMap, nullptr);
    ASSERT_EQ(gif->ImageCount, 5);
    for (int i = 0; i < gif->ImageCount; ++i) {
        SCOPED_TRACE(i);
        const SavedImage& image = gif->SavedImages[i];
        EXPECT_EQ(image.ImageDesc.Left, 0);
        EXPECT_EQ(image.ImageDesc.Top, 0);
        EXPECT_EQ(image.ImageDesc.Width, small_w);
        EXPECT_EQ(image.ImageDesc.Height, small_h);
        EXPECT_FALSE(image.ImageDesc.Interlace);
        ASSERT_NE(image.ImageDesc.ColorMap, nullptr);
        EXPECT_EQ(image.ImageDesc.ColorMap->ColorCount, 256);
        // The decoded raster is compared byte for byte with the written indices, which holds
        // because frames are full-size and not interlaced.
        EXPECT_TRUE(std::equal(written[static_cast<std::size_t>(i)].begin(),
                               written[static_cast<std::size_t>(i)].end(), image.RasterBits));
        GraphicsControlBlock control{};
        ASSERT_EQ(DGifSavedExtensionToGCB(gif, i, &control), GIF_OK);
        // GIF delays count hundredths of a second: 7 is 0.07 s, what gifsicle reports as "delay
        // 0.07s".
        EXPECT_EQ(control.DelayTime, 7);
        EXPECT_EQ(control.DisposalMode, DISPOSE_DO_NOT);
        EXPECT_EQ(control.TransparentColor, NO_TRANSPARENT_COLOR);
    }
    // The looping extension comes before the first image: NETSCAPE2.0, then
    // sub-block 1 with a loop count of 0.
    const SavedImage& first = gif->SavedImages[0];
    bool loops = false;
    // The bound stops one short because each match reads the following block.
    for (int k = 0; k + 1 < first.ExtensionBlockCount; ++k) {
        const ExtensionBlock& block = first.ExtensionBlocks[k];
        const ExtensionBlock& next = first.ExtensionBlocks[k + 1];
        if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
            std::string(reinterpret_cast<const char*>(block.Bytes), 11) == "NETSCAPE2.0") {
            ASSERT_EQ(next.Function, CONTINUE_EXT_FUNC_CODE);
            ASSERT_EQ(next.ByteCount, 3);
            EXPECT_EQ(next.Bytes[0], 1);
            // The loop count is 16-bit little-endian; 0 means loop for ever.
            EXPECT_EQ(next.Bytes[1] | (next.Bytes[2] << 8), 0);
            loops = true;
        }
    }
    EXPECT_TRUE(loops);
    DGifCloseFile(gif, &error);
}

TEST_F(GifFiles, OtherReadersSeeEveryFrameAndTheLoop) {
    const auto chosen = dir_ / "out.gif";
    ASSERT_EQ(write_gif(chosen, 12), (orvelle_engine::Result<void>{}));
    gif_files::expect_frames_of_70_ms_looping_forever(chosen, 12);
}

// --- Write failures ---------------------------------------------------------

TEST_F(GifFiles, WriteFailuresAmongTheFramesAndAtTheCloseLeaveNoFile) {
    constexpr int frames = 8;
    constexpr std::uint16_t w = 160, h = 120;
    // The file's size without a limit tells where the last buffer begins.
    const auto probe = dir_ / "probe.gif";
    ASSERT_EQ(write_gif(probe, frames, w, h), (orvelle_engine::Result<void>{}));
    const auto size = std::filesystem::file_size(probe);
    // The last buffer must be partial so some bytes are still written at the close; for example a
    // 10,000-byte file with 4,096-byte buffers gives a limit of 8,192, where two full buffers fit
    // and the last 1,808 bytes do not.
    ASSERT_NE(size % GifWriter::buffer_bytes, 0u);
    const rlim_t before_last_buffer = size - size % GifWriter::buffer_bytes;
    ASSERT_GT(before_last_buffer, 0u);

    struct Case {
        const char* name;
        rlim_t limit;
        bool frames_fit;  // whether every frame is written before the failure
    };
    // The 8,192-byte case is expected to fail while a frame is written, the other only once every
    // frame is written.
    const Case cases[] = {{"among the frames", 8192, false},
                          {"at the close", before_last_buffer, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = dir_ / "out.gif";
        // The old content shows whether a failed write left the existing file untouched.
        std::ofstream(chosen) << "old";
        // The size limit and the ignored SIGXFSZ apply only to the child; the body's text comes
        // back through a pipe.
        const std::string result = gif_files::in_child_with_file_limit(c.limit, [&] {
            auto pending = PendingFile::create(chosen);
            auto writer = GifWriter::start(pending->take_fd(), chosen.string(), w, h);
            if (!writer) {
                return "start: " + writer.error().text;
            }
            int written = 0;
            Quantiser quantiser;
            for (; written < frames; ++written) {
                const Bytes frame = screen(w, h, static_cast<std::uint32_t>(written) * 3);
                auto [palette, indices] = quantised(quantiser, frame, w, h);
                if (auto added = writer->add_frame(palette, indices); !added) {
                    return "frame " + std::to_string(written) + ": " + added.error().text;
                }
            }
            if (auto finished = writer->finish(); !finished) {
                return "finish: " + finished.error().text;
            }
            auto committed = pending->commit();
            return committed ? std::string("committed") : "commit: " + committed.error().text;
        });
        // "File too large" is the text of EFBIG, which writes past the limit give instead of the
        // signal.
        const std::string error = "cannot write " + chosen.string() + ": File too large";
        if (c.frames_fit) {
            EXPECT_EQ(result, "finish: " + error);
        } else {
            // Which frame fails depends on the writer's buffering, so only the frame prefix and
            // the error are checked.
            EXPECT_TRUE(result.starts_with("frame ") && result.ends_with(": " + error)) << result;
        }
        // A failure before commit must leave the previous file and no `.part` file.
        EXPECT_EQ(orvelle_encode_test::read_all(chosen.string()), (Bytes{'o', 'l', 'd'}));
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out.gif.part"));
    }
}

}  // namespace
