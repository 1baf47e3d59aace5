#include "orvelle_render/images.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base64.hpp"
#include "orvelle_render/assets.hpp"
#include "orvelle_render/picture_cache.hpp"
#include "picture_writers.hpp"
#include "siphash.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Part of every sanitizer's runtime; g++ ships no header declaring it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
#define ORVELLE_ALLOCATION_HOOKS 1
#endif

namespace {

using orvelle_core::project::SharedText;
using orvelle_render::overlay::content_key;
using orvelle_render::overlay::decode_image;
using orvelle_render::overlay::DecodedImage;
namespace testing_ = orvelle_render::testing;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- Base64

TEST(Base64, StrictStandardForm) {
    const struct {
        std::string text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
        {"Zh==", std::nullopt},  // low bits of the last character set
        {"Zm9=", std::nullopt},
        {"Zg=", std::nullopt},  // padding missing
        {"Zg", std::nullopt},
        {"Zg==Zg==", std::nullopt},  // padding inside
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zm9v\nYmFy", std::nullopt},  // no white space inside
        {"Zm9 v", std::nullopt},
        {"Zm9-", std::nullopt},  // URL-safe alphabet
        {"Zm9_", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = orvelle_render::base64::decode(c.text);
        if (!c.decoded) {
            EXPECT_FALSE(got.has_value()) << c.text;
        } else {
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(std::string(got->begin(), got->end()), *c.decoded) << c.text;
        }
    }
    // Every byte value round-trips through the test's encoder.
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<size_t>(i)] = static_cast<std::uint8_t>(i);
    for (size_t n : {255u, 256u, 254u})
        EXPECT_EQ(
            orvelle_render::base64::decode(testing_::base64(Bytes(all.begin(), all.begin() + n))),
            Bytes(all.begin(), all.begin() + n));
}

// ---------------------------------------------------------------- keys

TEST(ContentKey, SipHashReferenceAndPieces) {
    // The reference vector of the SipHash paper (SipHash-2-4, key 00..0f,
    // message 00..0e), fed whole and in pieces.
    std::array<std::uint8_t, 15> message;
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<std::uint8_t>(i);
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    orvelle_render::detail::SipHasher<2, 4> whole(k0, k1);
    whole.write(message.data(), message.size());
    EXPECT_EQ(whole.finish(), 0xa129ca6149be45e5ULL);
    orvelle_render::detail::SipHasher<2, 4> pieces(k0, k1);
    pieces.write(message.data(), 3);
    pieces.write(message.data() + 3, 9);
    pieces.write(message.data() + 12, 3);
    EXPECT_EQ(pieces.finish(), 0xa129ca6149be45e5ULL);

    // The key sees the length, the head and the tail only.
    const std::string a = std::string(5000, 'a') + "X" + std::string(5000, 'b');
    const std::string b = std::string(5000, 'a') + "Y" + std::string(5000, 'b');
    EXPECT_EQ(content_key(a), content_key(b));
    EXPECT_NE(content_key(a), content_key(a + "b"));
    EXPECT_NE(content_key("abc"), content_key("abd"));
}

// ---------------------------------------------------------------- decoding

// An 8 x 8 picture of four colour quarters; `alpha` sets the top-right one.
Bytes quarters(std::uint8_t alpha) {
    Bytes rgba(8 * 8 * 4);
    const std::array<std::array<std::uint8_t, 4>, 4> colors{
        {{200, 30, 40, 255}, {20, 180, 60, alpha}, {10, 20, 230, 255}, {250, 250, 250, 255}}};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const auto& c = colors[static_cast<size_t>((y / 4) * 2 + x / 4)];
            std::copy(c.begin(), c.end(), rgba.begin() + (y * 8 + x) * 4);
        }
    return rgba;
}

// Compares all four channels, the colour only where the expected pixel is not
// fully transparent.
void expect_picture(const std::optional<DecodedImage>& got, const Bytes& want, int tolerance,
                    const std::string& what) {
    ASSERT_TRUE(got.has_value()) << what;
    ASSERT_EQ(got->width, 8u) << what;
    ASSERT_EQ(got->height, 8u) << what;
    ASSERT_EQ(got->rgba.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i - i % 4 + 3] == 0 && i % 4 != 3)
            continue;
        EXPECT_NEAR(got->rgba[i], want[i], tolerance) << what << " byte " << i;
    }
}

TEST(DecodeImage, EveryFormatToStraightRgba) {
    const Bytes translucent = quarters(128);
    const Bytes opaque = quarters(255);
    const Bytes cut_out = quarters(0);
    // GIF: palette indices of the same quarters, index 4 transparent.
    Bytes indices(64);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            indices[static_cast<size_t>(y * 8 + x)] =
                static_cast<std::uint8_t>((y / 4) * 2 + x / 4 == 1 ? 4 : (y / 4) * 2 + x / 4);
    const std::vector<std::uint32_t> palette{0xC81E28, 0x14B43C, 0x0A14E6, 0xFAFAFA, 0x123456};

    const struct {
        std::string name;
        std::string url;
        const Bytes* expected;
        int tolerance;
    } cases[] = {
        {"png", testing_::data_url("image/png", testing_::write_png(8, 8, translucent)),
         &translucent, 0},
        {"jpeg", testing_::data_url("image/jpeg", testing_::write_jpeg(8, 8, opaque)), &opaque, 3},
        {"webp", testing_::data_url("image/webp", testing_::write_webp_lossless(8, 8, translucent)),
         &translucent, 0},
        {"animated webp: first frame",
         testing_::data_url("image/webp",
                            testing_::write_webp_animation(8, 8, {opaque, cut_out, translucent})),
         &opaque, 0},
        {"gif", testing_::data_url("image/gif", testing_::write_gif(8, 8, indices, palette, 4)),
         &cut_out, 0},
        {"interlaced gif",
         testing_::data_url("image/gif", testing_::write_gif(8, 8, indices, palette, 4, true)),
         &cut_out, 0},
        {"tiff", testing_::data_url("image/tiff", testing_::write_tiff(8, 8, translucent)),
         &translucent, 1},
        {"ends trimmed",
         "  \n" + testing_::data_url("image/png", testing_::write_png(8, 8, opaque)) + " \r\n",
         &opaque, 0},
        {"any prefix", "base64," + testing_::base64(testing_::write_png(8, 8, opaque)), &opaque, 0},
    };
    for (const auto& c : cases)
        expect_picture(decode_image(c.url), *c.expected, c.tolerance, c.name);
}

TEST(DecodeImage, NothingForTextsThatAreNotPictures) {
    const std::string png = testing_::base64(testing_::write_png(8, 8, quarters(255)));
    std::string broken_line = "data:image/png;base64," + png;
    broken_line.insert(40, "\n");
    Bytes truncated = testing_::write_png(8, 8, quarters(255));
    truncated.resize(truncated.size() / 2);
    const std::string cases[] = {
        "",
        "/home/user/picture.png",
        "https://example.com/picture.png",
        "data:image/png," + png,  // no "base64,"
        broken_line,
        "data:image/png;base64,",
        "data:image/png;base64," + testing_::base64(truncated),
        "data:image/png;base64," + testing_::base64(Bytes{'B', 'M', 0, 0, 0, 0}),
        "data:image/gif;base64," + testing_::base64(Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0}),
    };
    for (const auto& text : cases)
        EXPECT_FALSE(decode_image(text).has_value()) << text.substr(0, 60);
}

std::uint32_t crc32(const std::uint8_t* data, size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// A real PNG whose header claims another size (CRC made to match).
[[maybe_unused]] Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
    Bytes png = testing_::write_png(8, 8, quarters(255));
    // Signature (8), IHDR length and type (8), then width and height.
    put_be32(png.data() + 16, width);
    put_be32(png.data() + 20, height);
    put_be32(png.data() + 29, crc32(png.data() + 12, 17));
    return png;
}

[[maybe_unused]] Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height) {
    Bytes jpeg = testing_::write_jpeg(8, 8, quarters(255));
    for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            break;
        }
    }
    return jpeg;
}

[[maybe_unused]] Bytes gif_claiming(std::uint16_t width, std::uint16_t height) {
    Bytes indices(64, 0);
    Bytes gif = testing_::write_gif(8, 8, indices, {0xFF0000, 0x00FF00}, -1);
    gif[6] = static_cast<std::uint8_t>(width);
    gif[7] = static_cast<std::uint8_t>(width >> 8);
    gif[8] = static_cast<std::uint8_t>(height);
    gif[9] = static_cast<std::uint8_t>(height >> 8);
    return gif;
}

#ifdef ORVELLE_ALLOCATION_HOOKS
std::atomic<bool> tracking{false};
std::atomic<size_t> largest{0};

void on_malloc(const volatile void*, size_t size) {
    if (!tracking.load(std::memory_order_relaxed))
        return;
    size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
}
void on_free(const volatile void*) {}

// Decodes the bytes as a picture, expecting nothing, while the largest
// allocation stays under 1 MiB.
void expect_refused_without_allocating(const Bytes& bytes, const std::string& name) {
    const std::string url = testing_::data_url("image/x", bytes);
    largest = 0;
    tracking = true;
    auto image = decode_image(url);
    tracking = false;
    EXPECT_FALSE(image.has_value()) << name;
    EXPECT_LT(largest.load(), size_t{1} << 20) << name << ": largest allocation";
}
#endif

TEST(DecodeImage, OversizedHeadersRefusedBeforeAllocating) {
#ifndef ORVELLE_ALLOCATION_HOOKS
    GTEST_SKIP() << "needs the sanitizer build's allocation hooks to watch allocations";
#else
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    ASSERT_TRUE(installed);
    const struct {
        std::string name;
        Bytes bytes;
    } cases[] = {
        {"png 100000 x 100000", png_claiming(100000, 100000)},
        {"png 16385 wide", png_claiming(16385, 1)},
        {"png over 64 megapixels", png_claiming(8192, 8193)},
        {"jpeg 20000 x 20000", jpeg_claiming(20000, 20000)},
        {"gif 20000 x 20000", gif_claiming(20000, 20000)},
    };
    // The hooks do see a picture's allocation: 1024 x 1024 pixels take 4 MiB.
    const std::string control =
        testing_::data_url("image/png", testing_::write_png(1024, 1024, Bytes(1024 * 1024 * 4, 7)));
    largest = 0;
    tracking = true;
    EXPECT_TRUE(decode_image(control).has_value());
    tracking = false;
    EXPECT_GE(largest.load(), size_t{4} << 20);
    for (const auto& c : cases)
        expect_refused_without_allocating(c.bytes, c.name);
#endif
}

// A 54-byte GIF whose screen and frame claim 16384 x 4096 (the most pixels
// allowed) with 21 bytes of image data: the image fuzzer's seed
// "truncated_canvas.gif", once its slowest input.
[[maybe_unused]] Bytes gif_54_bytes() {
    // clang-format off
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0x00, 0x40, 0x00, 0x10, 0x80, 0, 0,  // screen
                 0, 0, 0, 255, 255, 255,                                            // 2 colours
                 0x2C, 0, 0, 0, 0, 0x00, 0x40, 0x00, 0x10, 0,                       // frame
                 2, 21};                                                            // LZW, block
    // clang-format on
    for (int i = 0; i < 21; ++i)
        gif.push_back(static_cast<std::uint8_t>(0x4C + i));
    gif.push_back(0);
    gif.push_back(0x3B);
    return gif;
}

// A little-endian TIFF directory for a `width` x `height` 8-bit grey
// picture stored uncompressed in one strip that starts past the file's end.
[[maybe_unused]] Bytes tiff_claiming(std::uint32_t width, std::uint32_t height) {
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto u16 = [&](std::uint16_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const std::uint32_t entries[][2] = {
        {256, width},  {257, height},         {258, 8}, {259, 1}, {262, 1}, {273, 200}, {277, 1},
        {278, height}, {279, width * height},
    };
    u16(static_cast<std::uint16_t>(std::size(entries)));
    for (const auto& [tag, value] : entries) {
        u16(static_cast<std::uint16_t>(tag));
        u16(4);  // LONG
        u32(1);
        u32(value);
    }
    u32(0);  // no next directory
    return b;
}

// A lossless WebP of 8 x 8 whose header claims `width` x `height`, cut after
// its first 40 bytes.
[[maybe_unused]] Bytes webp_truncated(std::uint32_t width, std::uint32_t height) {
    Bytes webp = testing_::write_webp_lossless(8, 8, quarters(255));
    // After "RIFF" size "WEBP" "VP8L" size and the 0x2F signature: 14 bits
    // of width - 1, 14 of height - 1.
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i)
        bits |= static_cast<std::uint32_t>(webp[21 + static_cast<size_t>(i)]) << (8 * i);
    bits = (bits & 0xF0000000u) | (width - 1) | (height - 1) << 14;
    for (int i = 0; i < 4; ++i)
        webp[21 + static_cast<size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    webp.resize(40);
    return webp;
}

TEST(DecodeImage, TruncatedPicturesRefusedBeforeAllocating) {
#ifndef ORVELLE_ALLOCATION_HOOKS
    GTEST_SKIP() << "needs the sanitizer build's allocation hooks to watch allocations";
#else
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    ASSERT_TRUE(installed);
    // Headers within the size limits, data of a few dozen bytes: each would
    // take a canvas of 256 MiB before finding out.
    Bytes png = png_claiming(8000, 8000);
    Bytes jpeg = jpeg_claiming(8000, 8000);
    const struct {
        std::string name;
        Bytes bytes;
    } cases[] = {
        {"png", png},
        {"jpeg", jpeg},
        {"gif: screen larger than its frame's data", gif_claiming(8000, 8000)},
        {"gif: 54 bytes", gif_54_bytes()},
        {"tiff: strip past the end", tiff_claiming(8000, 8000)},
        {"webp", webp_truncated(8000, 8000)},
    };
    ASSERT_EQ(gif_54_bytes().size(), 54u);
    for (const auto& c : cases)
        expect_refused_without_allocating(c.bytes, c.name);
#endif
}

TEST(DecodeImage, PicturesCompressedAsFarAsTheFormatGoesStillDecode) {
    // One colour all over: the data is as short as each format makes it.
    const std::uint32_t side = 2048;
    const Bytes grey(std::size_t{side} * side * 4, 200);
    const struct {
        std::string name;
        Bytes bytes;
    } cases[] = {
        {"png", testing_::write_png(side, side, grey, {.compression_level = 9})},
        {"jpeg", testing_::write_jpeg(side, side, grey, 10)},
        {"gif",
         testing_::write_gif(side, side, Bytes(std::size_t{side} * side, 0), {0xC8C8C8}, -1)},
        {"webp", testing_::write_webp_lossless(side, side, grey)},
    };
    for (const auto& c : cases) {
        const auto image = decode_image(testing_::data_url("image/x", c.bytes));
        ASSERT_TRUE(image.has_value()) << c.name << ", " << c.bytes.size() << " bytes";
        EXPECT_EQ(image->width, side) << c.name;
        EXPECT_NEAR(image->rgba[4 * (std::size_t{side} * side - 1)], 200, 3) << c.name;
    }
}

TEST(DecodeImage, SideLimitIsInclusive) {
    Bytes row(16384 * 4, 255);
    auto image = decode_image(testing_::data_url("image/png", testing_::write_png(16384, 1, row)));
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 16384u);
}

// ---------------------------------------------------------------- caches

// Two PNG data URLs of equal length whose only difference, one pixel, lies in
// the middle: stored without compression and with bytes after the end chunk,
// so their first and last 4096 characters match.
std::pair<std::string, std::string> same_length_head_and_tail() {
    Bytes a(64 * 64 * 4, 90), b;
    b = a;
    b[(32 * 64 + 32) * 4] = 10;
    auto url = [](const Bytes& rgba) {
        Bytes png =
            testing_::write_png(64, 64, rgba, {.compression_level = 0, .filter_rows = false});
        png.insert(png.end(), 4096, 0);
        return testing_::data_url("image/png", png);
    };
    return {url(a), url(b)};
}

TEST(BgImage, DecodesOnceAndNeverMixesPicturesUp) {
    namespace assets = orvelle_render::assets;
    const auto [first_text, second_text] = same_length_head_and_tail();
    ASSERT_EQ(first_text.size(), second_text.size());
    ASSERT_EQ(content_key(first_text), content_key(second_text));

    const auto before = assets::bg_cache_stats().decodes;
    const SharedText first(first_text);
    auto a = assets::bg_image(first);
    auto again = assets::bg_image(SharedText(first_text));  // same bytes, another copy
    EXPECT_EQ(assets::bg_cache_stats().decodes, before + 1);
    EXPECT_EQ(a.get(), again.get());
    auto b = assets::bg_image(SharedText(second_text));
    EXPECT_EQ(assets::bg_cache_stats().decodes, before + 2);
    ASSERT_TRUE(a && b);
    const size_t middle = (32 * 64 + 32) * 4;
    EXPECT_EQ(a->rgba[middle], 90);
    EXPECT_EQ(b->rgba[middle], 10);

    // A broken text is decoded once as well, and stays absent.
    const SharedText broken("data:image/png;base64,AAAA");
    EXPECT_EQ(assets::bg_image(broken), nullptr);
    EXPECT_EQ(assets::bg_image(broken), nullptr);
    EXPECT_EQ(assets::bg_cache_stats().decodes, before + 3);
}

TEST(ImagePicture, Premultiplied) {
    Bytes rgba(4, 0);
    rgba = {200, 100, 50, 128};
    auto picture = orvelle_render::overlay::image_picture(
        SharedText(testing_::data_url("image/png", testing_::write_png(1, 1, rgba))));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->pixel(0, 0), (orvelle_render::skia::Rgba8{100, 50, 25, 128}));
}

struct CountingCache {
    std::atomic<int> decodes{0};
    orvelle_render::PictureCache<std::string> cache;
    explicit CountingCache(size_t budget)
        : cache(
              budget,
              [this](std::string_view text) -> std::optional<std::string> {
                  ++decodes;
                  if (text == "bad")
                      return std::nullopt;
                  return std::string(text) + "!";
              },
              [](const std::string& s) { return s.size(); }) {}
};

TEST(PictureCache, BudgetEvictsLeastRecentlyUsed) {
    // Each entry costs its text (10) and its picture (11): 21 bytes.
    CountingCache c(50);
    const SharedText a("aaaaaaaaaa"), b("bbbbbbbbbb"), d("dddddddddd");
    auto held = c.cache.get(a);
    c.cache.get(b);
    c.cache.get(a);  // a is now the most recent
    c.cache.get(d);  // over budget: b goes
    EXPECT_EQ(c.cache.stats().entries, 2u);
    EXPECT_EQ(c.cache.stats().bytes, 42u);
    EXPECT_EQ(c.decodes, 3);
    c.cache.get(a);
    EXPECT_EQ(c.decodes, 3);
    c.cache.get(b);  // decoded again; d is the oldest now and goes
    EXPECT_EQ(c.decodes, 4);
    c.cache.get(a);
    EXPECT_EQ(c.decodes, 4);
    c.cache.get(d);
    EXPECT_EQ(c.decodes, 5);
    // What a caller holds outlives its eviction.
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, "aaaaaaaaaa!");

    // An entry over the whole budget is still kept on its own.
    const SharedText huge(std::string(100, 'h'));
    EXPECT_EQ(c.cache.get(huge)->size(), 101u);
    EXPECT_EQ(c.cache.stats().entries, 1u);
    c.cache.get(huge);
    EXPECT_EQ(c.decodes, 6);
}

TEST(PictureCache, ConcurrentAsksDecodeOnce) {
    CountingCache c(1 << 20);
    const SharedText text("the same picture");
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 100; ++k)
                if (c.cache.get(text))
                    ++found;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(c.decodes, 1);
    EXPECT_EQ(found, 800);
}

}  // namespace
