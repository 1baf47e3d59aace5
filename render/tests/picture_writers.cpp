/*
 * Encoders that turn raw pixel buffers into PNG, JPEG, lossless WebP, animated WebP, GIF and TIFF
 * bytes for the render tests, plus base64 and data URL helpers that wrap those bytes for project
 * fields. Also provides PNG file reading and writing and a per-byte comparison. RGBA inputs are
 * width x height x 4 bytes, row after row with no padding, while GIF takes one palette index per
 * pixel. Each writer returns the whole encoded file in memory; TIFF passes through a temporary
 * file first.
 */
#include "picture_writers.hpp"

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace orvelle_render::testing {

namespace {

// libpng write callback that appends each chunk to the Bytes given as the io pointer in
// png_set_write_fn.
void append_png(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

// Output stays in memory, so there is nothing to flush.
void no_flush(png_structp) {}

// giflib output callback; returning size reports every byte as taken.
int append_gif(GifFileType* gif, const GifByteType* data, int size) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + size);
    return size;
}

}  // namespace

// libpng reports errors by longjmp back to this setjmp, where the structs are freed and the
// process aborts, so no partial output is ever returned.
Bytes write_png(std::uint32_t width, std::uint32_t height, const Bytes& rgba, PngOptions options) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::abort();
    }
    png_set_write_fn(png, &out, append_png, no_flush);
    // Compression level and row filtering change only the encoded bytes, never the decoded pixels.
    png_set_compression_level(png, options.compression_level);
    if (!options.filter_rows)
        png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y)
        png_write_row(png, rgba.data() + std::size_t{y} * width * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A pitch of 0 tells TurboJPEG the rows are tightly packed. 4:4:4 sampling keeps colour at full
// resolution, and the buffer tjCompress2 allocates must be released with tjFree.
Bytes write_jpeg(std::uint32_t width, std::uint32_t height, const Bytes& rgba, int quality) {
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, rgba.data(), static_cast<int>(width), 0, static_cast<int>(height),
                    TJPF_RGBA, &jpeg, &size, TJSAMP_444, quality, TJFLAG_ACCURATEDCT) != 0)
        std::abort();
    Bytes out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    return out;
}

// The stride is width x 4. The encoder allocates the output, and WebPFree releases it after it is
// copied.
Bytes write_webp_lossless(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
    std::uint8_t* webp = nullptr;
    const size_t size =
        WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                               static_cast<int>(width * 4), &webp);
    Bytes out(webp, webp + size);
    WebPFree(webp);
    return out;
}

// Frames start 100 ms apart and are encoded losslessly. The closing call with a null picture sets
// the end time, so the last frame also lasts 100 ms: three frames start at 0, 100 and 200 ms and
// the animation ends at 300.
Bytes write_webp_animation(std::uint32_t width, std::uint32_t height,
                           const std::vector<Bytes>& frames_rgba) {
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* encoder =
        WebPAnimEncoderNew(static_cast<int>(width), static_cast<int>(height), &options);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    int time_ms = 0;
    for (const Bytes& rgba : frames_rgba) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.use_argb = 1;
        picture.width = static_cast<int>(width);
        picture.height = static_cast<int>(height);
        WebPPictureImportRGBA(&picture, rgba.data(), static_cast<int>(width * 4));
        WebPAnimEncoderAdd(encoder, &picture, time_ms, &config);
        WebPPictureFree(&picture);
        time_ms += 100;
    }
    WebPAnimEncoderAdd(encoder, nullptr, time_ms, nullptr);
    WebPData data;
    WebPDataInit(&data);
    WebPAnimEncoderAssemble(encoder, &data);
    Bytes out(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return out;
}

// palette_rgb holds colours as 0xRRGGBB. The map size is rounded up to a power of two, at least 2,
// so 5 colours give a map of 8 with the spare entries left as created.
Bytes write_gif(std::uint32_t width, std::uint32_t height, const Bytes& indices,
                const std::vector<std::uint32_t>& palette_rgb, int transparent, bool interlaced) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, append_gif, &error);
    int colors = 2;
    while (colors < static_cast<int>(palette_rgb.size()))
        colors *= 2;
    ColorMapObject* map = GifMakeMapObject(colors, nullptr);
    for (size_t i = 0; i < palette_rgb.size(); ++i)
        map->Colors[i] = {static_cast<GifByteType>(palette_rgb[i] >> 16),
                          static_cast<GifByteType>(palette_rgb[i] >> 8),
                          static_cast<GifByteType>(palette_rgb[i])};
    // Selects the GIF89 header that the graphics control extension written below belongs to.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 8, 0, map);
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = transparent;
    GifByteType ext[4];
    // The control block carries only the transparent index; its other fields stay zero.
    const size_t ext_size = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(ext_size), ext);
    EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), interlaced,
                     nullptr);
    // Each row is copied into a separate buffer because EGifPutLine takes a non-const pointer.
    Bytes line(width);
    auto put_row = [&](std::uint32_t y) {
        std::memcpy(line.data(), indices.data() + std::size_t{y} * width, width);
        EGifPutLine(gif, line.data(), static_cast<int>(width));
    };
    // Interlaced rows go out in four passes: every 8th row from 0, every 8th from 4, every 4th
    // from 2, then every 2nd from 1. A height of 10 writes rows 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
    if (interlaced) {
        constexpr std::uint32_t starts[4] = {0, 4, 2, 1};
        constexpr std::uint32_t steps[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (std::uint32_t y = starts[pass]; y < height; y += steps[pass])
                put_row(y);
    } else {
        for (std::uint32_t y = 0; y < height; ++y)
            put_row(y);
    }
    // The colour map is freed only after the file is closed.
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

// libtiff writes here to a path, so the picture goes to a unique file from mkstemp in the temp
// directory, is read back into memory and is then deleted.
Bytes write_tiff(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
    std::string name = (std::filesystem::temp_directory_path() / "orvelle-tiff-XXXXXX").string();
    char* path = name.data();
    const int fd = mkstemp(path);
    close(fd);
    TIFF* tif = TIFFOpen(path, "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // A single strip holds every row.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    // Marks the fourth sample as unassociated alpha, so colour values are stored unscaled by
    // alpha.
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    for (std::uint32_t y = 0; y < height; ++y)
        TIFFWriteScanline(tif, const_cast<std::uint8_t*>(rgba.data()) + std::size_t{y} * width * 4,
                          y, 0);
    TIFFClose(tif);
    std::ifstream in(path, std::ios::binary);
    Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    return out;
}

// Each 3 bytes become 4 characters, and a trailing 1 or 2 bytes are padded with == or =
// respectively. For example, 4 bytes give 8 characters ending in ==.
std::string base64(const Bytes& bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // (n + 2) / 3 x 4 is the exact padded length, so 5 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t w = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[w >> 18];
        out += alphabet[(w >> 12) & 63];
        out += alphabet[(w >> 6) & 63];
        out += alphabet[w & 63];
    }
    if (i + 1 == bytes.size()) {
        const std::uint32_t w = bytes[i] << 16;
        out += alphabet[w >> 18];
        out += alphabet[(w >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t w = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[w >> 18];
        out += alphabet[(w >> 12) & 63];
        out += alphabet[(w >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string data_url(std::string_view mime, const Bytes& bytes) {
    return "data:" + std::string(mime) + ";base64," + base64(bytes);
}

// libpng's simplified API converts any PNG it can read to 8-bit RGBA. Returns nullopt if the file
// cannot be opened or decoded.
std::optional<RgbaPicture> read_png_file(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    RgbaPicture picture{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr))
        return std::nullopt;
    return picture;
}

// A row stride of 0 means tightly packed rows; the result is false when libpng reports failure.
bool write_png_file(const std::string& path, const RgbaPicture& picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.width;
    image.height = picture.height;
    image.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&image, path.c_str(), 0, picture.rgba.data(), 0, nullptr) != 0;
}

// Returns the largest absolute difference between matching bytes, alpha included, so identical
// pictures give 0. Returns nullopt when the sizes differ.
std::optional<int> max_difference(const RgbaPicture& a, const RgbaPicture& b) {
    if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size())
        return std::nullopt;
    int worst = 0;
    for (size_t i = 0; i < a.rgba.size(); ++i)
        worst = std::max(worst, std::abs(int{a.rgba[i]} - int{b.rgba[i]}));
    return worst;
}

}  // namespace orvelle_render::testing
