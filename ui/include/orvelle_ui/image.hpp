#pragma once
// An 8-bit RGBA picture (straight alpha, rows top to bottom, no padding):
// read-backs of windows, icons and test pictures.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace orvelle_ui {

struct Image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes

    const std::uint8_t* pixel(int x, int y) const {
        return rgba.data() +
               (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
    }
};

// Writes `image` as an 8-bit RGBA PNG (libpng); the error names the file.
std::expected<void, std::string> write_png(const std::filesystem::path& path, const Image& image);

// Reads a PNG of any colour type as 8-bit RGBA (libpng converts).
std::expected<Image, std::string> read_png(const std::filesystem::path& path);

}  // namespace orvelle_ui
