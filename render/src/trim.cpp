#include "trim.hpp"

#include "orvelle_support/utf8.hpp"

namespace orvelle_render::detail {

std::string_view trim_white_space(std::string_view text) {
    using orvelle_support::utf8::decode_one;
    using orvelle_support::utf8::is_white_space;
    while (!text.empty()) {
        auto d = decode_one(text);
        if (!d.valid || !is_white_space(d.scalar))
            break;
        text.remove_prefix(d.length);
    }
    // From the end: back over up to three continuation bytes to the start of
    // the last character.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto d = decode_one(text.substr(start));
        if (!d.valid || d.length != text.size() - start || !is_white_space(d.scalar))
            break;
        text.remove_suffix(d.length);
    }
    return text;
}

}  // namespace orvelle_render::detail
