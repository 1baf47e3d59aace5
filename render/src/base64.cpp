#include "base64.hpp"

#include <array>

namespace orvelle_render::base64 {

namespace {

constexpr std::uint32_t invalid = 0x100;

// Character to its 6-bit value; `invalid` for every other byte.
constexpr std::array<std::uint32_t, 256> values = [] {
    std::array<std::uint32_t, 256> t{};
    t.fill(invalid);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint32_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}();

std::uint32_t value(char c) {
    return values[static_cast<unsigned char>(c)];
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    if (text.empty())
        return std::vector<std::uint8_t>{};
    size_t padding = 0;
    if (text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    const size_t groups = text.size() / 4;
    std::vector<std::uint8_t> out(groups * 3 - padding);
    const char* in = text.data();
    std::uint8_t* o = out.data();
    // Every full group but the last: any invalid character sets bit 8 or
    // above in `bad`, checked once at the end.
    std::uint32_t bad = 0;
    for (size_t g = 0; g + 1 < groups; ++g, in += 4, o += 3) {
        const std::uint32_t a = value(in[0]), b = value(in[1]), c = value(in[2]), d = value(in[3]);
        bad |= a | b | c | d;
        const std::uint32_t word = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<std::uint8_t>(word >> 16);
        o[1] = static_cast<std::uint8_t>(word >> 8);
        o[2] = static_cast<std::uint8_t>(word);
    }
    if (bad & ~std::uint32_t{0x3F})
        return std::nullopt;
    // The last group, with its padding.
    const std::uint32_t a = value(in[0]), b = value(in[1]);
    const std::uint32_t c = padding >= 2 ? 0 : value(in[2]);
    const std::uint32_t d = padding >= 1 ? 0 : value(in[3]);
    if ((a | b | c | d) & ~std::uint32_t{0x3F})
        return std::nullopt;
    // Canonical form: the bits a shorter group leaves unused are zero.
    if ((padding == 2 && (b & 0x0F) != 0) || (padding == 1 && (c & 0x03) != 0))
        return std::nullopt;
    const std::uint32_t word = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<std::uint8_t>(word >> 16);
    if (padding < 2)
        o[1] = static_cast<std::uint8_t>(word >> 8);
    if (padding < 1)
        o[2] = static_cast<std::uint8_t>(word);
    return out;
}

}  // namespace orvelle_render::base64
