// The NeuQuant quantiser and the GIF stream writer: palettes and indices,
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
using orvelle_engine::gif::NeuQuant;
using orvelle_engine::output::PendingFile;
using Bytes = std::vector<std::uint8_t>;

using screen_frames::mix;

// A screen-like picture: a diagonal gradient, a light window with dark
// letter-like marks, and a coloured button, moved by `shift` pixels.
Bytes screen(std::uint32_t w, std::uint32_t h, std::uint32_t shift = 0) {
    Bytes rgba(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = rgba.data() + (std::size_t{y} * w + x) * 4;
            const std::uint32_t sx = x + shift;
            std::uint8_t r = static_cast<std::uint8_t>(40 + (sx + y) * 120 / (w + h));
            std::uint8_t g = static_cast<std::uint8_t>(60 + y * 90 / h);
            std::uint8_t b = static_cast<std::uint8_t>(140 + sx * 100 / (w + shift + 1));
            if (x > w / 8 && x < w * 7 / 8 && y > h / 6 && y < h * 5 / 6) {
                r = g = b = 245;
                if ((y / 6) % 2 == 0 && mix((y / 6) * 977 + (sx / 5)) % 3 != 0) {
                    r = g = b = 30;
                }
                if (x > w * 5 / 8 && y > h * 4 / 6) {
                    r = 30;
                    g = 110;
                    b = 230;
                }
            }
            p[0] = r;
            p[1] = g;
            p[2] = b;
            p[3] = 255;
        }
    }
    return rgba;
}

Bytes palette_colour(const NeuQuant& q, std::uint8_t index) {
    const auto pal = q.palette();
    return {pal[index * 3u], pal[index * 3u + 1], pal[index * 3u + 2]};
}

TEST(NeuQuant, SameFrameGivesSamePaletteAndIndicesWhateverRanBetween) {
    const Bytes frame = screen(320, 180);
    const NeuQuant first(frame, 10);
    std::vector<std::uint8_t> first_indices(320 * 180);
    first.map(frame, first_indices);
    // Another picture in between must leave nothing behind.
    const NeuQuant other(screen(320, 180, 77), 1);
    const NeuQuant again(frame, 10);
    std::vector<std::uint8_t> again_indices(320 * 180);
    again.map(frame, again_indices);
    EXPECT_TRUE(std::ranges::equal(first.palette(), again.palette()));
    EXPECT_EQ(first_indices, again_indices);
    EXPECT_FALSE(std::ranges::equal(first.palette(), other.palette()));
}

TEST(NeuQuant, SixteenFlatColoursMapBackClosely) {
    // A 4 x 4 board of 64 x 64 squares, each its own colour.
    constexpr std::uint32_t side = 256;
    Bytes rgba(side * side * 4);
    std::vector<std::array<std::uint8_t, 3>> colours;
    for (std::uint32_t c = 0; c < 16; ++c) {
        const std::uint32_t h = mix(c + 1);
        colours.push_back({static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
                           static_cast<std::uint8_t>(h >> 16)});
    }
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            const auto& c = colours[(y / 64) * 4 + x / 64];
            std::copy(c.begin(), c.end(), rgba.begin() + (y * side + x) * 4);
            rgba[(y * side + x) * 4 + 3] = 255;
        }
    }
    for (const int factor : {1, 10, 30}) {
        SCOPED_TRACE(factor);
        const NeuQuant q(rgba, factor);
        std::vector<std::uint8_t> indices(side * side);
        q.map(rgba, indices);
        for (std::uint32_t i = 0; i < side * side; ++i) {
            const auto got = palette_colour(q, indices[i]);
            for (int ch = 0; ch < 3; ++ch) {
                ASSERT_LE(std::abs(int{got[ch]} - int{rgba[i * 4 + ch]}), 4)
                    << "pixel " << i << " channel " << ch;
            }
        }
    }
}

TEST(NeuQuant, UniformPictureUsesOneIndex) {
    Bytes rgba(200 * 100 * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = 18;
        rgba[i + 1] = 200;
        rgba[i + 2] = 97;
        rgba[i + 3] = 255;
    }
    const NeuQuant q(rgba, 10);
    std::vector<std::uint8_t> indices(200 * 100);
    q.map(rgba, indices);
    EXPECT_TRUE(std::ranges::all_of(indices, [&](std::uint8_t i) { return i == indices[0]; }));
    EXPECT_EQ(palette_colour(q, indices[0]), (Bytes{18, 200, 97}));
}

TEST(NeuQuant, LookupFindsTheNearestPaletteColour) {
    const NeuQuant q(screen(160, 90), 3);
    const auto pal = q.palette();
    const auto distance = [&](std::uint32_t c, std::uint32_t k) {
        const int dr = int{pal[k * 3]} - int(c & 255);
        const int dg = int{pal[k * 3 + 1]} - int((c >> 8) & 255);
        const int db = int{pal[k * 3 + 2]} - int((c >> 16) & 255);
        return dr * dr + dg * dg + db * db;
    };
    for (std::uint32_t n = 0; n < 20000; ++n) {
        const std::uint32_t c = mix(n);
        int best = 1 << 30;
        for (std::uint32_t k = 0; k < 256; ++k) {
            best = std::min(best, distance(c, k));
        }
        const std::uint8_t got =
            q.index_of(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                       static_cast<std::uint8_t>(c >> 16));
        ASSERT_EQ(distance(c, got), best) << "colour " << c;
    }
}

TEST(NeuQuant, EmptyPictureKeepsTheGreyPalette) {
    const NeuQuant q({}, 10);
    EXPECT_EQ(palette_colour(q, 0), (Bytes{0, 0, 0}));
    EXPECT_EQ(palette_colour(q, 255), (Bytes{255, 255, 255}));
    EXPECT_EQ(q.index_of(128, 128, 128), 128);
}

// --- The GIF stream ---------------------------------------------------------

using GifFiles = orvelle_encode_test::TempDir;

constexpr std::uint16_t small_w = 96, small_h = 54;

// Writes `count` frames of the moving screen picture through a pending file
// at `chosen` and commits it; the first error otherwise.
std::expected<void, std::string> write_gif(const std::filesystem::path& chosen, int count,
                                           std::uint16_t w = small_w, std::uint16_t h = small_h,
                                           std::vector<Bytes>* indices_out = nullptr) {
    auto pending = PendingFile::create(chosen);
    if (!pending) {
        return std::unexpected(pending.error());
    }
    auto writer = GifWriter::start(pending->take_fd(), chosen.string(), w, h);
    if (!writer) {
        return std::unexpected(writer.error());
    }
    for (int i = 0; i < count; ++i) {
        const Bytes frame = screen(w, h, static_cast<std::uint32_t>(i) * 3);
        const NeuQuant q(frame, 10);
        Bytes indices(std::size_t{w} * h);
        q.map(frame, indices);
        if (indices_out != nullptr) {
            indices_out->push_back(indices);
        }
        if (auto added = writer->add_frame(q.palette(), indices); !added) {
            return added;
        }
    }
    if (auto finished = writer->finish(); !finished) {
        return finished;
    }
    return pending->commit();
}

TEST_F(GifFiles, FramesReadBackWithTheirOwnTablesDelayAndLoop) {
    const auto chosen = dir_ / "out.gif";
    std::vector<Bytes> written;
    ASSERT_EQ(write_gif(chosen, 5, small_w, small_h, &written),
              (std::expected<void, std::string>{}));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.gif.part"));

    const auto bytes = orvelle_encode_test::read_all(chosen.string());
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
        EXPECT_TRUE(std::equal(written[static_cast<std::size_t>(i)].begin(),
                               written[static_cast<std::size_t>(i)].end(), image.RasterBits));
        GraphicsControlBlock control{};
        ASSERT_EQ(DGifSavedExtensionToGCB(gif, i, &control), GIF_OK);
        EXPECT_EQ(control.DelayTime, 7);
        EXPECT_EQ(control.DisposalMode, DISPOSE_DO_NOT);
        EXPECT_EQ(control.TransparentColor, NO_TRANSPARENT_COLOR);
    }
    // The looping extension comes before the first image: NETSCAPE2.0, then
    // sub-block 1 with a loop count of 0.
    const SavedImage& first = gif->SavedImages[0];
    bool loops = false;
    for (int k = 0; k + 1 < first.ExtensionBlockCount; ++k) {
        const ExtensionBlock& block = first.ExtensionBlocks[k];
        const ExtensionBlock& next = first.ExtensionBlocks[k + 1];
        if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
            std::string(reinterpret_cast<const char*>(block.Bytes), 11) == "NETSCAPE2.0") {
            ASSERT_EQ(next.Function, CONTINUE_EXT_FUNC_CODE);
            ASSERT_EQ(next.ByteCount, 3);
            EXPECT_EQ(next.Bytes[0], 1);
            EXPECT_EQ(next.Bytes[1] | (next.Bytes[2] << 8), 0);
            loops = true;
        }
    }
    EXPECT_TRUE(loops);
    DGifCloseFile(gif, &error);
}

TEST_F(GifFiles, OtherReadersSeeEveryFrameAndTheLoop) {
    const auto chosen = dir_ / "out.gif";
    ASSERT_EQ(write_gif(chosen, 12), (std::expected<void, std::string>{}));
    gif_files::expect_frames_of_70_ms_looping_forever(chosen, 12);
}

// --- Write failures ---------------------------------------------------------

TEST_F(GifFiles, WriteFailuresAmongTheFramesAndAtTheCloseLeaveNoFile) {
    constexpr int frames = 8;
    constexpr std::uint16_t w = 160, h = 120;
    // The file's size without a limit tells where the last buffer begins.
    const auto probe = dir_ / "probe.gif";
    ASSERT_EQ(write_gif(probe, frames, w, h), (std::expected<void, std::string>{}));
    const auto size = std::filesystem::file_size(probe);
    ASSERT_NE(size % GifWriter::buffer_bytes, 0u);
    const rlim_t before_last_buffer = size - size % GifWriter::buffer_bytes;
    ASSERT_GT(before_last_buffer, 0u);

    struct Case {
        const char* name;
        rlim_t limit;
        bool frames_fit;  // whether every frame is written before the failure
    };
    const Case cases[] = {{"among the frames", 8192, false},
                          {"at the close", before_last_buffer, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = dir_ / "out.gif";
        std::ofstream(chosen) << "old";
        const std::string result = gif_files::in_child_with_file_limit(c.limit, [&] {
            auto pending = PendingFile::create(chosen);
            auto writer = GifWriter::start(pending->take_fd(), chosen.string(), w, h);
            if (!writer) {
                return "start: " + writer.error();
            }
            int written = 0;
            for (; written < frames; ++written) {
                const Bytes frame = screen(w, h, static_cast<std::uint32_t>(written) * 3);
                const NeuQuant q(frame, 10);
                Bytes indices(std::size_t{w} * h);
                q.map(frame, indices);
                if (auto added = writer->add_frame(q.palette(), indices); !added) {
                    return "frame " + std::to_string(written) + ": " + added.error();
                }
            }
            if (auto finished = writer->finish(); !finished) {
                return "finish: " + finished.error();
            }
            auto committed = pending->commit();
            return committed ? std::string("committed") : "commit: " + committed.error();
        });
        const std::string error = "cannot write " + chosen.string() + ": File too large";
        if (c.frames_fit) {
            EXPECT_EQ(result, "finish: " + error);
        } else {
            EXPECT_TRUE(result.starts_with("frame ") && result.ends_with(": " + error)) << result;
        }
        EXPECT_EQ(orvelle_encode_test::read_all(chosen.string()), (Bytes{'o', 'l', 'd'}));
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out.gif.part"));
    }
}

}  // namespace
