// TIFF through libtiff's RGBA reader, from memory, with libtiff's own limit
// on any one allocation and its messages kept off standard error. libtiff
// gives premultiplied pixels; they are turned back into straight ones.

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "decoders.hpp"

namespace orvelle_render::decoders {

namespace {

struct Reader {
    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t position;
};

tmsize_t read_bytes(thandle_t handle, void* out, tmsize_t size) {
    auto* r = static_cast<Reader*>(handle);
    if (size <= 0 || r->position >= r->size)
        return 0;
    const std::uint64_t n =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size), r->size - r->position);
    std::memcpy(out, r->data + r->position, n);
    r->position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t write_bytes(thandle_t, void*, tmsize_t) {
    return 0;
}

toff_t seek(thandle_t handle, toff_t offset, int whence) {
    auto* r = static_cast<Reader*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = r->position;
    else if (whence == SEEK_END)
        base = r->size;
    else if (whence != SEEK_SET)
        return static_cast<toff_t>(-1);
    if (offset > UINT64_MAX - base)
        return static_cast<toff_t>(-1);
    r->position = base + offset;
    return r->position;
}

int close_file(thandle_t) {
    return 0;
}

toff_t file_size(thandle_t handle) {
    return static_cast<Reader*>(handle)->size;
}

int no_map(thandle_t, void**, toff_t*) {
    return 0;
}

void no_unmap(thandle_t, void*, toff_t) {}

int quiet(TIFF*, void*, const char*, const char*, va_list) {
    return 1;  // handled: libtiff prints nothing
}

struct TiffClose {
    void operator()(TIFF* tif) const noexcept { TIFFClose(tif); }
};

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const noexcept { TIFFOpenOptionsFree(o); }
};

// Whether the file holds the pixel data its directory describes: every
// strip (or tile) lies inside the file, and together they are at least as
// long as the compression needs for the picture (for the compressions whose
// best ratio is known). A truncated file fails here, before the canvas is
// allocated.
bool data_present(TIFF* tif, std::uint64_t size, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t pieces =
        TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (pieces == 0)
        return false;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < pieces; ++i) {
        int failed = 0;
        const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &failed);
        const std::uint64_t count = TIFFGetStrileByteCountWithErr(tif, i, &failed);
        if (failed || offset > size || count > size - offset)
            return false;
        total += count;
    }
    std::uint16_t compression = COMPRESSION_NONE, samples = 1, bits = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    std::uint64_t most_ratio = 0;  // 0: not known, only the strips' places count
    switch (compression) {
        case COMPRESSION_NONE:
            most_ratio = 1;
            break;
        case COMPRESSION_PACKBITS:
            most_ratio = 64;  // 128 repeated bytes in 2
            break;
        case COMPRESSION_LZW:
            most_ratio = 4096;  // as for GIF: a code of 9 bits or more per table string
            break;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
            most_ratio = 1032;
            break;
        default:
            break;
    }
    if (most_ratio == 0)
        return true;
    const std::uint64_t raw =
        (std::uint64_t{width} * samples * bits + 7) / 8 * std::uint64_t{height};
    return data_can_fill(total, raw / most_ratio);
}

}  // namespace

std::optional<overlay::DecodedImage> decode_tiff(Bytes bytes) {
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options)
        return std::nullopt;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                        static_cast<tmsize_t>(library_allocation_limit));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), quiet, nullptr);
    Reader reader{bytes.data(), bytes.size(), 0};
    std::unique_ptr<TIFF, TiffClose> tif(TIFFClientOpenExt("picture", "rm", &reader, read_bytes,
                                                           write_bytes, seek, close_file, file_size,
                                                           no_map, no_unmap, options.get()));
    if (!tif)
        return std::nullopt;
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
        return std::nullopt;
    if (!size_allowed(width, height) || !data_present(tif.get(), bytes.size(), width, height))
        return std::nullopt;
    auto image = blank_image(width, height);
    if (!image)
        return std::nullopt;
    // libtiff's RGBA words are R, G, B, A from the lowest byte up, which on a
    // little-endian machine is the byte order we return.
    static_assert(std::endian::native == std::endian::little);
    if (!TIFFReadRGBAImageOriented(tif.get(), width, height,
                                   reinterpret_cast<std::uint32_t*>(image->rgba.data()),
                                   ORIENTATION_TOPLEFT, 1))
        return std::nullopt;
    for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
        std::uint8_t* p = image->rgba.data() + i;
        const unsigned a = p[3];
        if (a == 0 || a == 255)
            continue;
        for (int c = 0; c < 3; ++c)
            p[c] = static_cast<std::uint8_t>(std::min(255u, (p[c] * 255u + a / 2) / a));
    }
    return image;
}

}  // namespace orvelle_render::decoders
