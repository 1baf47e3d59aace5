// The first frame of a GIF through giflib, record by record, so only that
// frame is ever decoded. The frame is placed on the logical screen at its
// offset; pixels it leaves out, and its transparent colour, stay transparent.

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "decoders.hpp"

namespace orvelle_render::decoders {

namespace {

struct Reader {
    const std::uint8_t* data;
    std::size_t left;
};

// LZW codes are at least 2 bits wide, and a string as long as a few hundred
// pixels needs a table of 9-bit codes; no string is longer than the 4096-entry
// table. So a byte of image data gives at most about 3600 pixels.
constexpr std::uint64_t most_pixels_per_byte = 4096;

bool can_fill(std::size_t present, std::uint64_t width, std::uint64_t height) {
    return data_can_fill(present, width * height / most_pixels_per_byte);
}

int read_bytes(GifFileType* gif, GifByteType* out, int size) {
    auto* r = static_cast<Reader*>(gif->UserData);
    const std::size_t n = std::min(static_cast<std::size_t>(std::max(size, 0)), r->left);
    std::memcpy(out, r->data, n);
    r->data += n;
    r->left -= n;
    return static_cast<int>(n);
}

struct GifClose {
    void operator()(GifFileType* gif) const noexcept {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// Skips an extension's blocks; reads the transparent colour from a graphics
// control block. False on a read error.
bool read_extension(GifFileType* gif, int* transparent) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) != GIF_OK)
        return false;
    if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
            *transparent = gcb.TransparentColor;
    }
    while (block) {
        if (DGifGetExtensionNext(gif, &block) != GIF_OK)
            return false;
    }
    return true;
}

// The first frame; `total` is the whole file's length.
std::optional<overlay::DecodedImage> read_frame(GifFileType* gif, int transparent,
                                                std::size_t total) {
    if (DGifGetImageDesc(gif) != GIF_OK)
        return std::nullopt;
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map || desc.Width < 1 || desc.Height < 1 || desc.Left < 0 || desc.Top < 0 ||
        !size_allowed(static_cast<std::uint64_t>(desc.Width),
                      static_cast<std::uint64_t>(desc.Height)))
        return std::nullopt;
    // A screen of size 0 takes the frame's size. The bytes still to come
    // must be able to fill the frame, and the whole file the screen.
    const int canvas_width = gif->SWidth > 0 ? gif->SWidth : desc.Width;
    const int canvas_height = gif->SHeight > 0 ? gif->SHeight : desc.Height;
    const auto* reader = static_cast<const Reader*>(gif->UserData);
    if (!can_fill(reader->left, static_cast<std::uint64_t>(desc.Width),
                  static_cast<std::uint64_t>(desc.Height)) ||
        !can_fill(total, static_cast<std::uint64_t>(canvas_width),
                  static_cast<std::uint64_t>(canvas_height)))
        return std::nullopt;
    auto canvas = blank_image(canvas_width, canvas_height);
    if (!canvas)
        return std::nullopt;
    overlay::DecodedImage& image = *canvas;
    const std::uint32_t width = image.width;
    const std::uint32_t height = image.height;
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    // Interlaced frames store rows in four passes.
    constexpr int starts[4] = {0, 4, 2, 1};
    constexpr int steps[4] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int step = desc.Interlace ? steps[pass] : 1;
        for (int row = desc.Interlace ? starts[pass] : 0; row < desc.Height; row += step) {
            if (DGifGetLine(gif, line.data(), desc.Width) != GIF_OK)
                return std::nullopt;
            const auto y = static_cast<std::uint64_t>(desc.Top) + static_cast<std::uint64_t>(row);
            if (y >= height)
                continue;
            for (int i = 0; i < desc.Width; ++i) {
                const auto x =
                    static_cast<std::uint64_t>(desc.Left) + static_cast<std::uint64_t>(i);
                const int index = line[static_cast<std::size_t>(i)];
                if (x >= width || index == transparent || index >= map->ColorCount)
                    continue;
                const GifColorType c = map->Colors[index];
                std::uint8_t* p = image.rgba.data() + (y * width + x) * 4;
                p[0] = c.Red;
                p[1] = c.Green;
                p[2] = c.Blue;
                p[3] = 255;
            }
        }
    }
    return canvas;
}

}  // namespace

std::optional<overlay::DecodedImage> decode_gif(Bytes bytes) {
    Reader reader{bytes.data(), bytes.size()};
    int error = 0;
    std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&reader, read_bytes, &error));
    if (!gif)
        return std::nullopt;
    if (!size_allowed(static_cast<std::uint64_t>(std::max(gif->SWidth, 1)),
                      static_cast<std::uint64_t>(std::max(gif->SHeight, 1))))
        return std::nullopt;
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif.get(), &type) != GIF_OK)
            return std::nullopt;
        switch (type) {
            case EXTENSION_RECORD_TYPE:
                if (!read_extension(gif.get(), &transparent))
                    return std::nullopt;
                break;
            case IMAGE_DESC_RECORD_TYPE:
                return read_frame(gif.get(), transparent, bytes.size());
            default:
                return std::nullopt;  // the end, or nothing we know, before any frame
        }
    }
}

}  // namespace orvelle_render::decoders
