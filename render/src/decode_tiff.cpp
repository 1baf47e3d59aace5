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
