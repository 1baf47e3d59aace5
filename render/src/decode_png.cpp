// PNG through libpng. libpng reports errors by longjmp, so the two functions
// that call into it between setjmp and return hold only plain values; every
// C++ object (the picture, the row pointers) lives in the caller.

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decoders.hpp"

namespace orvelle_render::decoders {

namespace {

struct Reader {
    const std::uint8_t* data;
    std::size_t left;
};

void read_bytes(png_structp png, png_bytep out, png_size_t size) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (size > r->left)
        png_error(png, "truncated");
    std::memcpy(out, r->data, size);
    r->data += size;
    r->left -= size;
}

[[noreturn]] void on_error(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Deflate writes at most 1032 bytes for every byte it is given (a 258-byte
// match in two bits), so the compressed rows take at least this part of
// their size.
constexpr std::uint64_t deflate_most_ratio = 1032;

// Reads the header and sets the transforms to 8-bit RGBA; false on error.
// `least` is the fewest bytes of compressed rows a picture of this size needs.
bool read_header(png_structp png, png_infop info, png_uint_32* width, png_uint_32* height,
                 std::uint64_t* least) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    *width = png_get_image_width(png, info);
    *height = png_get_image_height(png, info);
    // Each stored row: a filter byte and the pixels at the file's own depth.
    const std::uint64_t row_bits =
        std::uint64_t{*width} * png_get_channels(png, info) * png_get_bit_depth(png, info);
    *least = std::uint64_t{*height} * (1 + (row_bits + 7) / 8) / deflate_most_ratio;
    png_set_expand(png);  // palette to RGB, low bit depths to 8, tRNS to alpha
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return png_get_rowbytes(png, info) == std::size_t{*width} * 4;
}

bool read_rows(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_image(png, rows);
    return true;
}

}  // namespace

std::optional<overlay::DecodedImage> decode_png(Bytes bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (!png)
        return std::nullopt;
    png_infop info = png_create_info_struct(png);
    Reader reader{bytes.data(), bytes.size()};
    std::optional<overlay::DecodedImage> result;
    if (info) {
        png_set_read_fn(png, &reader, read_bytes);
        // libpng refuses larger headers itself and bounds what one chunk may
        // allocate.
        png_set_user_limits(png, overlay::max_side, overlay::max_side);
        png_set_chunk_cache_max(png, 1000);
        png_set_chunk_malloc_max(png, 16u << 20);
        png_uint_32 width = 0, height = 0;
        std::uint64_t least = 0;
        std::optional<overlay::DecodedImage> image;
        if (read_header(png, info, &width, &height, &least) && data_can_fill(reader.left, least) &&
            (image = blank_image(width, height))) {
            std::vector<png_bytep> rows(height);
            for (png_uint_32 y = 0; y < height; ++y)
                rows[y] = image->rgba.data() + std::size_t{y} * width * 4;
            if (read_rows(png, rows.data()))
                result = std::move(image);
        }
    }
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return result;
}

}  // namespace orvelle_render::decoders
