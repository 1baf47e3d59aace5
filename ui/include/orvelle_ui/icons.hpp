#pragma once
// The interface's line icons: fifty names (48 drawings) as SVG markup on a
// 24 x 24 grid, drawn by our SVG subset reader (svg.hpp) and kept as one
// texture per icon, colour and pixel size.
//
// `paint` finds the cache through the current context's slots (the window
// host and the test harness set one); without a cache it paints nothing.
// Rasterising happens once per key; painting is then one image draw.

#include <imgui.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orvelle_ui/color.hpp"
#include "orvelle_ui/image.hpp"
#include "orvelle_ui/painter.hpp"

namespace orvelle_ui::icons {

// Every icon name, aliases included; icons.cpp draws each of them (checked
// when it compiles).
inline constexpr std::string_view all_names[] = {
    "back",     "chev",       "undo",        "redo",        "info",   "file",      "folder",
    "play",     "pause",      "stop",        "start",       "end",    "zoom",      "zoom-minus",
    "crop",     "pace",       "area",        "plus",        "check",  "close",     "gear",
    "split",    "duplicate",  "trash",       "audio",       "music",  "mic",       "camera",
    "monitor",  "window",     "cursor",      "captions",    "chart",  "export",    "download",
    "sparkle",  "bug",        "appearance",  "a-arrow",     "a-box",  "a-ellipse", "a-text",
    "a-blur",   "a-pixelate", "a-highlight", "a-spotlight", "github", "x",         "zoom-plus",
    "annotate",
};

consteval bool is_name(std::string_view name) {
    for (const std::string_view n : all_names)
        if (n == name)
            return true;
    return false;
}

// An icon's name, checked when the program is compiled: a text that names
// no icon does not compile, so no icon silently draws nothing. Empty (the
// default, or `std::nullopt`) stands for no icon.
class Name {
  public:
    constexpr Name() = default;
    constexpr Name(std::nullopt_t) {}
    consteval Name(const char* text) : text_(text) {
        if (!is_name(text_))
            throw "not an icon name";  // an error at compile time
    }
    constexpr std::string_view text() const { return text_; }
    constexpr explicit operator bool() const { return !text_.empty(); }
    friend constexpr bool operator==(Name, Name) = default;

  private:
    std::string_view text_;
};

// Every name, aliases included.
std::span<const std::string_view> names();

// The icon's markup; empty for a name not in the table.
std::string_view markup(std::string_view name);

// The colour text of a painter colour: "#" and its stored (premultiplied)
// red, green and blue as lower-case digits.
std::string color_text(Color32 c);

// The whole SVG document: the common frame around the markup, with
// currentColor replaced by the colour text.
std::string document(std::string_view name, Color32 color);

// "bytes://icon-{name}-{rrggbb}.svg", the picture's name.
std::string cache_name(std::string_view name, Color32 color);

// The icon drawn at `width` x `height` pixels in `color` (alpha ignored);
// an unknown name gives an empty (transparent) picture.
std::expected<Image, std::string> rasterize(std::string_view name, Color32 color, int width,
                                            int height);

// The rectangle snapped to physical pixels, and the picture size requested for it.
Rect snap(const Rect& r, float pixels_per_point);
std::array<int, 2> pixel_size(const Rect& r, float pixels_per_point);

// Textures by icon, colour and pixel size.
struct Key {
    std::array<char, 16> name{};
    std::uint32_t rgb = 0;
    std::uint16_t width = 0, height = 0;
    friend bool operator==(const Key&, const Key&) = default;
};
struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
};

class Cache {
  public:
    using Upload = std::function<ImTextureID(const Image&)>;
    using Release = std::function<void(ImTextureID)>;
    Cache(Upload upload, Release release)
        : upload_(std::move(upload)), release_(std::move(release)) {}
    ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // The texture of the icon at this colour and size, made on first use;
    // null for an unknown name or a failed drawing.
    ImTextureID texture(std::string_view name, Color32 color, int width, int height);
    size_t size() const { return textures_.size(); }
    // Number of pictures drawn so far (cache misses).
    size_t rasterized() const { return rasterized_; }

  private:
    Upload upload_;
    Release release_;
    std::unordered_map<Key, ImTextureID, KeyHash> textures_;
    size_t rasterized_ = 0;
};

// Paints the icon so that its grid fills `r`, tinted white at the colour's
// alpha. Needs a cache in the current context's slots; no icon paints nothing.
void paint(Painter& p, Name name, const Rect& r, Color32 color);

}  // namespace orvelle_ui::icons
