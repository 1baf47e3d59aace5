/*
 * Writes an Image to a PNG file and reads one back as 8-bit RGBA through libpng's simplified
 * png_image interface. Both functions return an error string naming the path instead of throwing.
 * write_png checks that the pixel buffer matches the stated size before opening anything, and
 * read_png asks libpng to convert whatever the file holds to RGBA.
 */
#include "orvelle_ui/image.hpp"

#include <png.h>

#include <cstdio>
#include <memory>

namespace orvelle_ui {

namespace {

// Closes the stream when the File owning it goes out of scope, so every early return in write_png
// closes the file; a null pointer from a failed fopen is never passed here.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

std::expected<void, std::string> write_png(const std::filesystem::path& path, const Image& image) {
    const auto fail = [&](const char* what) {
        return std::unexpected(std::string(what) + " " + path.string());
    };
    // Four bytes per pixel with no row padding, so a 2 by 3 picture must hold exactly 24 bytes.
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4)
        return fail("cannot write an empty or malformed picture to");
    File file(std::fopen(path.c_str(), "wb"));
    if (!file)
        return fail("cannot create");
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGBA;
    // A row stride of 0 lets libpng derive the stride from the width and RGBA format, which
    // matches the packed buffer checked above.
    if (!png_image_write_to_stdio(&png, file.get(), 0, image.rgba.data(), 0, nullptr))
        return fail("cannot write");
    // The flush surfaces errors from writes still sitting in the stdio buffer before success is
    // reported.
    if (std::fflush(file.get()) != 0)
        return fail("cannot write");
    return {};
}

std::expected<Image, std::string> read_png(const std::filesystem::path& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    // This reads only the header and fills width and height.
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return std::unexpected("cannot read " + path.string());
    // The output format is set between the two read calls, and PNG_IMAGE_SIZE reads it, so the
    // buffer is sized for RGBA whatever the file stores.
    png.format = PNG_FORMAT_RGBA;
    Image out;
    out.width = static_cast<int>(png.width);
    out.height = static_cast<int>(png.height);
    out.rgba.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, out.rgba.data(), 0, nullptr)) {
        // On a decode failure the libpng state is released before the error is returned.
        png_image_free(&png);
        return std::unexpected("cannot decode " + path.string());
    }
    return out;
}

}  // namespace orvelle_ui
