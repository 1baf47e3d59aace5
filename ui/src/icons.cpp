/*
 * Turns icon names into SVG drawings on a 24 by 24 grid and then into cached textures. A name goes
 * through the alias list and the table to its markup. document() wraps the markup in an svg frame
 * that sets stroke, colour and line style, and rasterize() parses that frame into an Image. Cache
 * keys textures by name, opaque colour and pixel size, and uploads each new picture once through
 * its upload callback. paint() snaps the target rectangle to device pixels, asks the context's
 * cache for a texture of exactly that pixel size, and draws it tinted by the colour's alpha.
 */
#include "orvelle_ui/icons.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvelle_support/saturate.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui/svg.hpp"

namespace orvelle_ui::icons {

namespace {

// One drawable icon: its lookup name and the inner SVG elements that go inside the shared frame
// built by document().
struct Entry {
    std::string_view name;
    std::string_view markup;
};

// The drawings on the 24 x 24 grid. Lines unless a shape fills itself with
// currentColor; the frame gives stroke width 1.8 and round caps and joins.
constexpr Entry table[] = {
    {"back", R"(<path d="M15 5l-7 7 7 7"/>)"},
    {"chev", R"(<path d="M6 9l6 6 6-6"/>)"},
    {"undo", R"(<path d="M9 14L4 9l5-5"/><path d="M4 9h10a6 6 0 010 12h-3"/>)"},
    {"redo", R"(<path d="M15 14l5-5-5-5"/><path d="M20 9H10a6 6 0 000 12h3"/>)"},
    {"info", R"(<circle cx="12" cy="12" r="9"/><path d="M12 11v6M12 7.5v.01"/>)"},
    {"file", R"(<path d="M14 3H7a2 2 0 00-2 2v14a2 2 0 002 2h10a2 2 0 002-2V8zM14 3v5h5"/>)"},
    {"folder",
     R"(<path d="M3 7a2 2 0 012-2h4l2 2h8a2 2 0 012 2v8a2 2 0 01-2 2H5a2 2 0 01-2-2z"/>)"},
    {"play", R"(<path d="M7 4l13 8-13 8z" fill="currentColor" stroke="none"/>)"},
    {"pause", R"(<path d="M7 4h4v16H7zM13 4h4v16h-4z" fill="currentColor" stroke="none"/>)"},
    {"stop",
     R"(<rect x="6" y="6" width="12" height="12" rx="2" fill="currentColor" stroke="none"/>)"},
    {"start", R"(<path d="M6 5v14M18 5l-9 7 9 7z"/>)"},
    {"end", R"(<path d="M18 5v14M6 5l9 7-9 7z"/>)"},
    {"zoom", R"(<circle cx="11" cy="11" r="6"/><path d="M21 21l-5-5M11 8v6M8 11h6"/>)"},
    {"zoom-minus", R"(<circle cx="11" cy="11" r="6"/><path d="M21 21l-5-5M8 11h6"/>)"},
    {"crop", R"(<path d="M6 2v14a2 2 0 002 2h14M2 6h14a2 2 0 012 2v14"/>)"},
    {"pace", R"(<path d="M13 2L4 14h7l-1 8 9-12h-7z"/>)"},
    {"area", R"(<path d="M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5"/>)"},
    {"plus", R"(<path d="M12 5v14M5 12h14"/>)"},
    {"check", R"(<path d="M5 12l5 5 9-10"/>)"},
    {"close", R"(<path d="M6 6l12 12M18 6L6 18"/>)"},
    {"gear",
     R"(<circle cx="12" cy="12" r="3"/><circle cx="12" cy="12" r="6.5"/>)"
     R"(<path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9L7 7M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1"/>)"},
    {"split", R"(<circle cx="6" cy="6" r="3"/><circle cx="6" cy="18" r="3"/>)"
              R"(<path d="M20 4L8.1 15.9M14.5 14.5L20 20M8.1 8.1L12 12"/>)"},
    {"duplicate", R"(<rect x="8" y="8" width="12" height="12" rx="2"/>)"
                  R"(<path d="M16 8V6a2 2 0 00-2-2H6a2 2 0 00-2 2v8a2 2 0 002 2h2"/>)"},
    {"trash", R"(<path d="M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3"/>)"},
    {"audio", R"(<path d="M4 9v6h4l5 4V5L8 9z"/><path d="M16.5 8.5a5 5 0 010 7"/>)"},
    {"music",
     R"(<path d="M9 18V5l12-2v13"/><circle cx="6" cy="18" r="3"/><circle cx="18" cy="16" r="3"/>)"},
    {"mic",
     R"(<rect x="9" y="2" width="6" height="12" rx="3"/><path d="M5 10v1a7 7 0 0014 0v-1M12 18v4M8 22h8"/>)"},
    {"camera",
     R"(<rect x="3" y="7" width="13" height="10" rx="2"/><path d="M16 11l5-3v8l-5-3z"/>)"},
    {"monitor", R"(<rect x="2" y="3" width="20" height="14" rx="2"/><path d="M8 21h8M12 17v4"/>)"},
    {"window",
     R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M3 9h18M6.5 6.5h.01M9 6.5h.01"/>)"},
    {"cursor", R"(<path d="M5 3l6.5 17 2.5-7 7-2.5z"/>)"},
    {"captions",
     R"(<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M7 10h6M15 10h2M7 14h2M11 14h6"/>)"},
    {"chart", R"(<path d="M3 21h18M7 17v-5M12 17V7M17 17v-8"/>)"},
    {"export", R"(<path d="M12 16V4M7 9l5-5 5 5M4 20h16"/>)"},
    {"download", R"(<path d="M12 4v12M7 11l5 5 5-5M4 20h16"/>)"},
    {"sparkle", R"(<path d="M12 3l2 7 7 2-7 2-2 7-2-7-7-2 7-2z"/>)"},
    {"bug",
     R"(<ellipse cx="12" cy="14" rx="5" ry="6"/>)"
     R"(<path d="M12 8v12M9 5l1.5 2M15 5l-1.5 2M7 11H3M21 11h-4M7 15H3M21 15h-4M7.5 18.5L4 21M16.5 18.5L20 21"/>)"},
    {"appearance",
     R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M3 17l5-5 4 4 3-3 6 6"/>)"
     R"(<circle cx="15.5" cy="8.5" r="1.5"/>)"},
    {"a-arrow", R"(<path d="M6 18L18 6M9 6h9v9"/>)"},
    {"a-box", R"(<rect x="4" y="6" width="16" height="12" rx="2"/>)"},
    {"a-ellipse", R"(<ellipse cx="12" cy="12" rx="8" ry="6"/>)"},
    {"a-text", R"(<path d="M5 5h14M12 5v14M9 19h6"/>)"},
    {"a-blur",
     R"(<circle cx="12" cy="12" r="3"/><circle cx="12" cy="12" r="7" stroke-dasharray="2 3"/>)"},
    {"a-pixelate",
     R"(<rect x="4" y="4" width="16" height="16" rx="1"/><path d="M12 4v16M4 12h16"/>)"
     R"(<path d="M4 4h8v8H4zM12 12h8v8h-8z" fill="currentColor" stroke="none"/>)"},
    {"a-highlight", R"(<path d="M14 4l5 5-8 8H6v-5zM4 21h16"/>)"},
    {"a-spotlight",
     R"(<rect x="3" y="3" width="18" height="18" rx="2"/><circle cx="12" cy="12" r="5"/>)"},
    // Plain generic glyphs for the two service links: a filled round badge
    // and a filled letter X.
    {"github", R"(<circle cx="12" cy="12" r="9.5" fill="currentColor" stroke="none"/>)"},
    {"x",
     R"(<path d="M4 3h4.5l11.5 18h-4.5zM20 3h-2.6l-5.5 6.3 1.3 2zM4 21h2.6l5.5-6.3-1.3-2z" fill="currentColor" stroke="none"/>)"},
};

// Names that draw another name's picture.
constexpr std::pair<std::string_view, std::string_view> aliases[] = {
    {"zoom-plus", "zoom"},
    {"annotate", "a-text"},
};

// Built at compile time: every table name in table order, then every alias, so the array holds
// each name paint() or markup() can draw.
constexpr auto all_names = [] {
    std::array<std::string_view, std::size(table) + std::size(aliases)> out{};
    size_t i = 0;
    for (const Entry& e : table)
        out[i++] = e.name;
    for (const auto& a : aliases)
        out[i++] = a.first;
    return out;
}();

// 48 table entries plus 2 aliases; adding or removing an entry stops compilation until this count
// and the header's list are brought along.
static_assert(all_names.size() == 50);
// The header's list of names is this table's, in the same order.
static_assert(std::ranges::equal(all_names, icons::all_names));

// Only one step of aliasing is followed, and aliases are checked first, so an alias spelled like a
// table name would hide that entry; any other name passes through unchanged. Example: "zoom-plus"
// gives "zoom".
std::string_view resolve(std::string_view name) {
    for (const auto& [alias, target] : aliases)
        if (name == alias)
            return target;
    return name;
}

// Copies `text`, putting `to` in place of each non-overlapping `from`, searching left to right
// from just past the previous hit.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0;;) {
        const size_t hit = text.find(from, at);
        // When nothing more is found, hit is npos, so hit - at is huge and substr keeps the whole
        // remaining tail before returning.
        out.append(text.substr(at, hit - at));
        if (hit == std::string_view::npos)
            return out;
        out.append(to);
        // Resuming after the replaced text means a `to` that contains `from` is never scanned
        // again.
        at = hit + from.size();
    }
}

}  // namespace

std::span<const std::string_view> names() {
    // The span views the header's static array, which the static_assert above ties to this file's
    // list, so it stays valid for the program's life.
    return icons::all_names;
}

// Returns an empty view for an unknown name; Cache::texture uses that emptiness to refuse names
// before rasterizing.
std::string_view markup(std::string_view name) {
    const std::string_view target = resolve(name);
    for (const Entry& e : table)
        if (e.name == target)
            return e.markup;
    return {};
}

// Formats the red, green and blue bytes as lowercase hex and ignores alpha; for example (255, 128,
// 0) gives "#ff8000".
std::string color_text(Color32 c) {
    return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b);
}

std::string document(std::string_view name, Color32 color) {
    const std::string text = color_text(color);
    // The frame sets stroke and the color attribute to the same hex, and literal currentColor in
    // filled shapes is also replaced by it. Either way every part of the drawing carries the
    // requested colour as plain text. An unknown name yields a frame with nothing inside.
    return fmt::format(
        R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="{0}" )"
        R"(stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" color="{0}">{1}</svg>)",
        text, replace_all(markup(name), "currentColor", text));
}

std::string cache_name(std::string_view name, Color32 color) {
    return fmt::format("bytes://icon-{}-{}.svg", name, color_text(color).substr(1));
}

std::expected<Image, std::string> rasterize(std::string_view name, Color32 color, int width,
                                            int height) {
    auto drawing = svg::parse(document(name, color));
    // A parse failure is prefixed with the icon name, as in "icon play: <parser message>";
    // rasterizing errors pass through unchanged.
    if (!drawing)
        return std::unexpected(fmt::format("icon {}: {}", name, drawing.error()));
    return svg::rasterize(*drawing, width, height);
}

Rect snap(const Rect& r, float ppp) {
    // Rounds each coordinate to the nearest device pixel and converts back to points. Example with
    // ppp 2: 10.3 becomes round(20.6) / 2 = 10.5.
    auto s = [ppp](float v) { return std::round(v * ppp) / ppp; };
    return {{s(r.min.x), s(r.min.y)}, {s(r.max.x), s(r.max.y)}};
}

std::array<int, 2> pixel_size(const Rect& r, float ppp) {
    using orvelle_support::saturate_cast;
    // Rounds the rectangle's size in device pixels and saturates into int range. Example: 9 points
    // at ppp 1.5 is 13.5, which gives 14.
    return {saturate_cast<int>(std::round(r.width() * ppp)),
            saturate_cast<int>(std::round(r.height() * ppp))};
}

size_t KeyHash::operator()(const Key& k) const noexcept {
    // The name is read as a C string from the start of the fixed array, so only its bytes up to
    // the first zero count.
    size_t h = std::hash<std::string_view>{}(std::string_view(k.name.data()));
    // On a 64-bit size_t the shifts put the 24-bit colour in bits 1 to 24, a width of at most 4096
    // in bits 25 to 37 and a height in bits 41 to 53, so these fields do not overlap one another.
    h ^= (static_cast<size_t>(k.rgb) << 1) ^ (static_cast<size_t>(k.width) << 25) ^
         (static_cast<size_t>(k.height) << 41);
    return h;
}

Cache::~Cache() {
    // Entries holding nullptr record failed rasterizations or uploads and are skipped; without a
    // release callback nothing is handed back.
    if (release_)
        for (const auto& [key, texture] : textures_)
            if (texture)
                release_(texture);
}

ImTextureID Cache::texture(std::string_view name, Color32 color, int width, int height) {
    // The 4096 limit keeps sizes within the uint16 fields of the key. The length test keeps at
    // least one byte of the fixed name array past the copied name.
    if (width <= 0 || height <= 0 || width > 4096 || height > 4096 ||
        name.size() >= Key{}.name.size())
        return nullptr;
    Key key;
    std::memcpy(key.name.data(), name.data(), name.size());
    // Packs the colour as 0xRRGGBB, for example (0x12, 0x34, 0x56) gives 0x123456; alpha is left
    // out, and paint() always passes it as 255.
    key.rgb = static_cast<std::uint32_t>(color.r) << 16 | static_cast<std::uint32_t>(color.g) << 8 |
              color.b;
    key.width = static_cast<std::uint16_t>(width);
    key.height = static_cast<std::uint16_t>(height);
    if (const auto it = textures_.find(key); it != textures_.end())
        return it->second;
    // An unknown name returns before anything is stored, so the map holds only names the table can
    // draw.
    if (markup(name).empty())
        return nullptr;  // unknown: nothing to draw, nothing kept
    // Counts every rasterization attempt, including ones that then fail.
    ++rasterized_;
    auto picture = rasterize(name, color, width, height);
    // A failed rasterize is stored as nullptr too, so the same key returns null from the map later
    // without another attempt.
    ImTextureID texture = picture ? upload_(*picture) : nullptr;
    textures_.emplace(key, texture);
    return texture;
}

void paint(Painter& p, Name name, const Rect& r, Color32 color) {
    ContextSlots* slots = context_slots();
    // Does nothing without a name, outside a host or harness context, or when the context has no
    // icon cache.
    if (!name || !slots || !slots->icons)
        return;
    // A zero or negative scale falls back to one device pixel per point.
    const float ppp = slots->pixels_per_point > 0 ? slots->pixels_per_point : 1;
    const Rect snapped = snap(r, ppp);
    // The size comes from the snapped rectangle, so the texture maps one texel to one device pixel
    // when drawn there.
    const auto [w, h] = pixel_size(snapped, ppp);
    // The picture is drawn from the opaque colour; alpha comes as a tint.
    const Color32 opaque{color.r, color.g, color.b, 255};
    // The opaque colour is what the cache keys on, so one texture serves every alpha of the same
    // colour.
    ImTextureID texture = slots->icons->texture(name.text(), opaque, w, h);
    if (!texture)
        return;
    // Each channel of the tint is the alpha, which scales the opaque picture down to that alpha.
    // Example: alpha 128 gives a tint of (128, 128, 128, 128).
    p.image(texture, snapped, Color32{color.a, color.a, color.a, color.a});
}

}  // namespace orvelle_ui::icons
