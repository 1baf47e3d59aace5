#pragma once
// Pictures for the tests and benchmarks, written with each format's own
// library, and a plain Base64 encoder to wrap them as data URLs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvelle_render::testing {

using Bytes = std::vector<std::uint8_t>;

struct PngOptions {
    int compression_level = 6;  // 0 stores the pixels as they are
    bool filter_rows = true;    // false: every row unfiltered
};

// Straight RGBA in, a PNG file's bytes out.
Bytes write_png(std::uint32_t width, std::uint32_t height, const Bytes& rgba,
                PngOptions options = {});
// RGBA in (alpha ignored), a baseline 4:4:4 JPEG at the given quality.
Bytes write_jpeg(std::uint32_t width, std::uint32_t height, const Bytes& rgba, int quality = 100);
Bytes write_webp_lossless(std::uint32_t width, std::uint32_t height, const Bytes& rgba);
// A lossless animation of the frames, 100 ms each.
Bytes write_webp_animation(std::uint32_t width, std::uint32_t height,
                           const std::vector<Bytes>& frames_rgba);
// One frame of palette indices; `transparent` is the transparent index or -1.
Bytes write_gif(std::uint32_t width, std::uint32_t height, const Bytes& indices,
                const std::vector<std::uint32_t>& palette_rgb, int transparent,
                bool interlaced = false);
// 8-bit RGBA with unassociated alpha, one strip.
Bytes write_tiff(std::uint32_t width, std::uint32_t height, const Bytes& rgba);

std::string base64(const Bytes& bytes);
std::string data_url(std::string_view mime, const Bytes& bytes);

// PNG files of straight RGBA for golden pictures.
struct RgbaPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes rgba;
};
std::optional<RgbaPicture> read_png_file(const std::string& path);
bool write_png_file(const std::string& path, const RgbaPicture& picture);

// The largest difference of any one byte, or nothing when the sizes differ.
std::optional<int> max_difference(const RgbaPicture& a, const RgbaPicture& b);

}  // namespace orvelle_render::testing
