// Pictures chosen by the user turned into PNG data URLs: reading the file
// (its format from its extension, its size from its header before any
// decoding), scaling down with a Lanczos-3 filter on premultiplied RGBA,
// PNG encoding and Base64.

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#include "orvelle_editor/imports.hpp"
#include "orvelle_engine/atomic_file.hpp"
#include "orvelle_support/utf8.hpp"

// stb_image reads BMP only here; every other format goes through the
// project's own decoders.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_FAILURE_USERMSG
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wcast-qual"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace orvelle_editor::imgdata {

using orvelle_render::overlay::DecodedImage;
namespace overlay = orvelle_render::overlay;

namespace {

// These are the accepted extensions, in lower case. load_picture matches the lowercased extension
// against them, and image_filter offers each one in both cases.
constexpr std::array<std::string_view, 7> extensions{"png",  "jpg", "jpeg", "gif",
                                                     "webp", "bmp", "tiff"};

// Returns a refusal text, or none when the size is within the overlay limits. The product is taken
// in 64 bits, so two 32-bit sides cannot overflow it.
std::optional<std::string> too_large(std::uint64_t w, std::uint64_t h) {
    if (w == 0 || h == 0)
        return "the picture is empty";
    if (w > overlay::max_side || h > overlay::max_side || w * h > overlay::max_pixels)
        return fmt::format(
            "the picture is {} x {} pixels, more than this program opens "
            "({} a side, {} in all)",
            w, h, overlay::max_side, overlay::max_pixels);
    return std::nullopt;
}

// Reads four bytes at `at` as an unsigned big-endian number. The caller must first make sure the
// string reaches at + 4.
std::uint32_t be32(const std::string& b, std::size_t at) {
    return (std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8) |
           std::uint32_t{static_cast<std::uint8_t>(b[at + 3])};
}

// Same as be32, but little-endian: the first byte is the lowest.
std::uint32_t le32(const std::string& b, std::size_t at) {
    return std::uint32_t{static_cast<std::uint8_t>(b[at])} |
           (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 8) |
           (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(b[at + 3])} << 24);
}

// The fewest bytes a BMP of this size holds: its pixel rows (each padded to
// 4 bytes) after the offset its header gives. Run-length coded files, which
// can be smaller, are not read here at all. None when the header is too
// short to say.
std::optional<std::uint64_t> bmp_least_bytes(const std::string& bytes, std::uint64_t w,
                                             std::uint64_t h) {
    // Under 30 bytes, the header does not reach the bits-per-pixel field at bytes 28 and 29.
    if (bytes.size() < 30)
        return std::nullopt;
    // In the BMP file header, the pixel data offset is the 32-bit value at byte 10. For rows: 3
    // pixels at 24 bits is 72 bits, rounded up to 96 bits, which is 12 bytes.
    const std::uint64_t offset = le32(bytes, 10);
    const std::uint64_t bits = static_cast<std::uint8_t>(bytes[28]) |
                               (std::uint64_t{static_cast<std::uint8_t>(bytes[29])} << 8);
    const std::uint64_t row = (bits * w + 31) / 32 * 4;
    return offset + row * h;
}

// Decodes a BMP through stb_image into straight RGBA bytes, or returns a text saying why it could
// not.
std::expected<DecodedImage, std::string> decode_bmp(const std::string& bytes) {
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    // stb_image takes an int length, so a string longer than INT32_MAX bytes is passed in
    // shortened.
    const int len = static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX));
    int w = 0, h = 0, channels = 0;
    // Only the header's size is read first, so too_large and the length check can refuse before
    // any pixel memory is allocated.
    if (!stbi_info_from_memory(data, len, &w, &h, &channels))
        return std::unexpected(std::string("not a BMP picture"));
    if (auto why = too_large(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)))
        return std::unexpected(*why);
    // A header that claims more pixels than the file holds is refused before
    // the canvas is made (as every other decoder does).
    const auto least =
        bmp_least_bytes(bytes, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h));
    // A size that cannot be worked out counts as cut short too.
    if (!least || bytes.size() < *least)
        return std::unexpected(fmt::format(
            "the BMP picture is cut short: its header says {} x {} pixels, its file holds "
            "{} bytes",
            w, h, bytes.size()));
    // Asking for 4 channels makes stb_image return RGBA whatever the file stores, which the byte
    // count two lines down relies on.
    stbi_uc* pixels = stbi_load_from_memory(data, len, &w, &h, &channels, 4);
    if (!pixels)
        return std::unexpected(std::string(stbi_failure_reason()));
    DecodedImage image{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
    // The pixels are copied out and stb's buffer is freed, so the returned image owns its own
    // vector.
    image.rgba.assign(pixels, pixels + std::size_t{image.width} * image.height * 4);
    stbi_image_free(pixels);
    return image;
}

// Lanczos-3 weights of one output coordinate along one axis.
struct Taps {
    std::vector<std::uint32_t> first;  // first source index of each output
    // The number of weights each output uses; it never exceeds `stride`.
    std::vector<std::uint32_t> count;
    std::vector<float> weights;  // `stride` per output
    // The room per output in `weights`: output o's weights start at o * stride, and unused slots
    // stay 0.
    std::size_t stride = 0;
};

// The Lanczos kernel with a = 3. It gives 1 at 0 (the limit of sinc, taken below 1e-9 to avoid
// 0/0) and 0 from 3 on.
double lanczos(double x) {
    x = std::abs(x);
    if (x < 1e-9)
        return 1.0;
    if (x >= 3.0)
        return 0.0;
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

Taps taps(std::uint32_t in, std::uint32_t out) {
    Taps t;
    // When shrinking, the kernel is stretched by the scale, so each output averages over all of
    // its source pixels. Going from 1000 to 250 gives scale 4, a support of 12 source pixels on
    // each side, and a stride of 27.
    const double scale = static_cast<double>(in) / out;
    const double support = 3.0 * std::max(scale, 1.0);
    const double filter_scale = std::max(scale, 1.0);
    t.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 3;
    t.first.resize(out);
    t.count.resize(out);
    t.weights.assign(t.stride * out, 0.0f);
    for (std::uint32_t o = 0; o < out; ++o) {
        // Pixel centres sit at half-integers. At scale 4, output 0 is centred at source 2.0 and
        // spans floor(-10) to ceil(14), clipped to 0..14, which is 14 weights.
        const double centre = (o + 0.5) * scale;
        const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
        const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
        const std::int64_t a = std::max<std::int64_t>(lo, 0);
        const std::int64_t b = std::min<std::int64_t>(hi, in);
        double sum = 0.0;
        std::vector<double> w;
        // Weights past the image edge are dropped rather than mirrored. The rest are divided by
        // their sum, so each output's weights add up to 1 and a flat area keeps its value at the
        // borders too.
        for (std::int64_t i = a; i < b; ++i) {
            w.push_back(lanczos((static_cast<double>(i) + 0.5 - centre) / filter_scale));
            sum += w.back();
        }
        // Clipping to `stride` keeps each output within its slot of `weights`.
        const std::size_t n = std::min(w.size(), t.stride);
        t.first[o] = static_cast<std::uint32_t>(a);
        t.count[o] = static_cast<std::uint32_t>(n);
        for (std::size_t k = 0; k < n; ++k)
            t.weights[o * t.stride + k] = static_cast<float>(sum != 0.0 ? w[k] / sum : 0.0);
    }
    return t;
}

}  // namespace

// Each extension appears in lower and upper case, as *.png and *.PNG.
orvelle::desktop::FileFilter image_filter() {
    orvelle::desktop::FileFilter filter{"Images", {}};
    for (std::string_view ext : extensions) {
        filter.patterns.push_back("*." + std::string(ext));
        std::string upper(ext);
        for (char& c : upper)
            c = static_cast<char>(c - 'a' + 'A');
        filter.patterns.push_back("*." + upper);
    }
    return filter;
}

std::expected<DecodedImage, std::string> load_picture(const std::filesystem::path& path) {
    const std::string ext = orvelle_support::utf8::ascii_lower(
        path.extension().string().substr(path.extension().empty() ? 0 : 1));
    // The format is chosen from the lowercased extension alone, so "a.JPG" gives "jpg". A file
    // with no extension gives an empty string and gets its own message.
    if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end())
        return std::unexpected(ext.empty() ? std::string("the file has no picture extension")
                                           : fmt::format("\".{}\" is not a picture format "
                                                         "this program opens",
                                                         ext));
    // The read is capped at max_file_bytes, and its error text is passed on as it stands.
    auto bytes = orvelle_engine::atomic_file::read_regular_file(path, max_file_bytes);
    if (!bytes)
        return std::unexpected(bytes.error().text);
    if (ext == "bmp")
        return decode_bmp(*bytes);
    // PNG's header says its size: refuse a huge one with its size in the text.
    if (ext == "png" && bytes->size() >= 24 && bytes->compare(12, 4, "IHDR") == 0)
        if (auto why = too_large(be32(*bytes, 16), be32(*bytes, 20)))
            return std::unexpected(*why);
    // Every other accepted extension, and a PNG within the limits, goes to the overlay decoder.
    // Its failure carries no reason, so the message names both possible causes.
    auto image = overlay::decode_picture_bytes(
        {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    if (!image)
        return std::unexpected(
            fmt::format("the file is not a .{} picture this program can read, or it is larger "
                        "than {} pixels a side or {} in all",
                        ext, overlay::max_side, overlay::max_pixels));
    return std::move(*image);
}

std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t max_width) {
    // Only a picture wider than allowed changes. A zero width is returned as it is, so it is never
    // divided by.
    if (width <= max_width || width == 0)
        return {width, height};
    // The height keeps the aspect ratio, rounded down: 4000 x 3000 fitted to a width of 1000 gives
    // 750. A result of 0, as for 10000 x 1 fitted to 100, becomes 1.
    const auto h = static_cast<std::uint32_t>(std::uint64_t{max_width} * height / width);  // floor
    return {max_width, std::max<std::uint32_t>(h, 1)};
}

// Scales in two separable passes, horizontal then vertical, each with taps for its own axis. The
// same size returns a plain copy with no filtering.
DecodedImage lanczos3(const DecodedImage& image, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t iw = image.width, ih = image.height;
    if (width == iw && height == ih)
        return image;
    // Horizontal pass: iw x ih -> width x ih, on premultiplied floats so a
    // transparent pixel's colour weighs nothing. One source row is
    // premultiplied at a time.
    const Taps tx = taps(iw, width);
    std::vector<float> row(std::size_t{iw} * 4);
    std::vector<float> mid(std::size_t{width} * ih * 4);
    for (std::uint32_t y = 0; y < ih; ++y) {
        const std::uint8_t* in = image.rgba.data() + std::size_t{y} * iw * 4;
        for (std::size_t i = 0; i < row.size(); i += 4) {
            // Colour channels are scaled by alpha in 0..1, while the alpha channel itself stays in
            // 0..255.
            const float a = in[i + 3] / 255.0f;
            row[i] = in[i] * a;
            row[i + 1] = in[i + 1] * a;
            row[i + 2] = in[i + 2] * a;
            row[i + 3] = in[i + 3];
        }
        float* out = mid.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            float acc[4] = {0, 0, 0, 0};
            const float* w = tx.weights.data() + x * tx.stride;
            // first[x] plus count[x] never goes past iw, because taps clips each range to the
            // source width.
            const float* src = row.data() + std::size_t{tx.first[x]} * 4;
            for (std::uint32_t k = 0; k < tx.count[x]; ++k)
                for (int c = 0; c < 4; ++c)
                    acc[c] += w[k] * src[k * 4 + c];
            // The intermediate keeps floats, so values pushed outside 0..255 by the kernel's
            // negative lobes carry over into the second pass.
            std::memcpy(out + std::size_t{x} * 4, acc, sizeof acc);
        }
    }
    // Vertical pass: width x ih -> width x height, back to straight bytes.
    const Taps ty = taps(ih, height);
    DecodedImage result{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    std::vector<float> acc(std::size_t{width} * 4);
    // `acc` holds one output row of premultiplied floats, built from the weighted rows of `mid`
    // that this output row draws on.
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = ty.weights.data() + y * ty.stride;
        for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
            const float* src = mid.data() + std::size_t{ty.first[y] + k} * width * 4;
            for (std::size_t i = 0; i < acc.size(); ++i)
                acc[i] += w[k] * src[i];
        }
        std::uint8_t* out = result.rgba.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const float* p = acc.data() + std::size_t{x} * 4;
            // The negative lobes can push sums outside 0..255, so alpha is clamped before it is
            // divided by, and each colour is clamped before rounding.
            const float a = std::clamp(p[3], 0.0f, 255.0f);
            // Multiplying by 255/a undoes the premultiply: colour 100 at alpha 128 was stored as
            // about 50.2, and times 255/128 that gives 100 again. A zero alpha gives black, fully
            // transparent pixels.
            const float unpremultiply = a > 0.0f ? 255.0f / a : 0.0f;
            for (int c = 0; c < 3; ++c)
                out[x * 4 + c] = static_cast<std::uint8_t>(
                    std::lround(std::clamp(p[c] * unpremultiply, 0.0f, 255.0f)));
            out[x * 4 + 3] = static_cast<std::uint8_t>(std::lround(a));
        }
    }
    return result;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const DecodedImage& image) {
    png_image png{};
    // The simplified libpng API needs the version field set. The pixels are read as packed 8-bit
    // RGBA.
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    // One compression pass into room for the largest PNG the picture can
    // give (asking for the size first would compress it twice).
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
    // make_unique_for_overwrite skips zeroing a buffer that libpng fills anyway.
    const auto room = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    // On success, libpng sets `size` to the bytes actually written, and the returned vector keeps
    // just those. A row stride of 0 means the rows follow one another with no gap.
    if (!png_image_write_to_memory(&png, room.get(), &size, 0, image.rgba.data(), 0, nullptr))
        return std::unexpected(std::string(png.message));
    return std::vector<std::uint8_t>(room.get(), room.get() + size);
}

// Standard Base64 with padding: each 3 bytes become 4 characters, and the reserve rounds the last
// group up.
std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One leftover byte gives two characters and "=="; two leftover bytes give three characters
    // and "=". The missing bits are zero.
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2)
            v |= std::uint32_t{bytes[i + 1]} << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Loads the picture, fits it within max_width on both sides, scales it, encodes it as PNG and
// checks that the URL fits max_picture_url_bytes, shrinking and retrying when it does not.
std::expected<std::string, std::string> data_url_of(const std::filesystem::path& path,
                                                    std::uint32_t max_width) {
    auto image = load_picture(path);
    if (!image)
        return std::unexpected("Could not open that image: " + image.error());
    // Both sides within `max_width` (a tall picture as well as a wide one).
    auto [w, h] = fitted_size(image->width, image->height, max_width);
    // Applied again with the sides swapped, this bounds the height as well. With a limit of 1000,
    // 500 x 2000 is unchanged by the first call and becomes 250 x 1000 here.
    const auto [th, tw] = fitted_size(h, w, max_width);
    w = tw, h = th;
    constexpr std::string_view prefix = "data:image/png;base64,";
    // The fitted area, against which each later shrink is measured.
    const std::uint64_t area = std::uint64_t{w} * h;
    // There are at most four encodes. Each one scales from the loaded picture, not from the
    // previous attempt, so the filtering is never applied twice.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::optional<DecodedImage> scaled;
        if (w != image->width || h != image->height)
            scaled = lanczos3(*image, w, h);
        auto png = encode_png(scaled ? *scaled : *image);
        if (!png)
            return std::unexpected(png.error());
        // The Base64 length is worked out from the PNG size, so an oversized URL is never built.
        const std::size_t url_bytes = prefix.size() + (png->size() + 2) / 3 * 4;
        if (url_bytes <= max_picture_url_bytes)
            return std::string(prefix) + base64(*png);
        // Smaller by the area the bytes ask for, with a margin; never below a
        // quarter of the first size.
        const double shrink = std::sqrt(0.9 * static_cast<double>(max_picture_url_bytes) /
                                        static_cast<double>(url_bytes));
        // The area scales with the square of `shrink`. A URL twice the limit gives shrink =
        // sqrt(0.45), about 0.671, so 1000 x 750 becomes 670 x 503.
        const auto nw = static_cast<std::uint32_t>(std::max(1.0, std::floor(w * shrink)));
        const auto nh = static_cast<std::uint32_t>(std::max(1.0, std::floor(h * shrink)));
        // The loop stops once the next size would fall under a quarter of the fitted area, and the
        // refusal below follows.
        if (std::uint64_t{nw} * nh * 4 < area)
            break;
        w = nw, h = nh;
    }
    // The limit is shown in whole MiB, rounded down by the shift.
    return std::unexpected(fmt::format(
        "Could not use that image: it is too detailed to keep in the project, even scaled down "
        "(a picture may take at most {} MiB)",
        max_picture_url_bytes >> 20));
}

}  // namespace orvelle_editor::imgdata
