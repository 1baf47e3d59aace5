#pragma once
// Text the renderer draws itself (annotation labels, the keystroke overlay,
// captions): one glyph per character from one font file, advances only (no
// shaping, kerning or fallback font), outlines turned into paths. The weight
// is set through the font's variable weight axis.
//
// Fonts are read once per process: the first readable file of Inter (the
// variable roman face) and DejaVu Sans. With Inter both the regular and the
// bold entry hold the same file; with DejaVu Sans the bold entry holds
// DejaVu Sans Bold. Without any font nothing is drawn and nothing fails.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_render/skia.hpp"

namespace orvelle_render::text {

// One font file in memory.
struct FontFile {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::string path;
};

// The regular and bold entries; both absent when no font could be read.
struct Fonts {
    std::optional<FontFile> regular;
    std::optional<FontFile> bold;  // used for weights of 600 and more
};

// A regular font and the bold file that goes with it (empty: the same file).
struct FontChoice {
    std::string regular;
    std::string bold;
};

// The files tried on this system, in order.
std::span<const FontChoice> default_font_choices();

// Reads the first choice whose regular file can be read (its bold file too,
// when it has one that can be read). Read errors are ignored.
Fonts load(std::span<const FontChoice> choices);

// The process's fonts, loaded on first use from `default_font_choices` and
// kept (never reloaded).
const Fonts& fonts();

// Horizontal advance of one character at the text size in use.
using AdvanceFn = std::function<float(char32_t)>;

// Greedy line breaking: paragraphs at each line feed, each cut into runs of
// white space and of other characters; a run joins the line while the line
// stays within `max_width`, else the line ends (trailing white space
// dropped) and the run, without leading white space, starts the next. A word
// wider than `max_width` stands alone on its line.
std::vector<std::string> wrap(std::string_view text, float max_width, const AdvanceFn& advance);

struct Metrics {
    float ascent = 0.0f;   // above the baseline, positive
    float descent = 0.0f;  // below the baseline, positive
};

// One face of a font file at one weight. Made per use, cheap; used by one
// thread at a time.
class Font {
  public:
    // The face for `weight` (clamped to 100..900): the bold entry from 600
    // on when there is one, else the regular entry; nothing without fonts.
    static std::optional<Font> at_weight(float weight);
    static std::optional<Font> at_weight(const Fonts& fonts, float weight);

    Font(Font&&) noexcept;
    Font& operator=(Font&&) noexcept;
    ~Font();

    float advance(char32_t c, float size) const;
    Metrics metrics(float size) const;
    // The glyph outlines of `text` from pen position (x, baseline), or
    // nothing when no outline was drawn.
    std::optional<skia::Path> path(std::string_view text, float x, float baseline,
                                   float size) const;
    std::vector<std::string> wrap(std::string_view text, float size, float max_width) const;
    // Sum of the advances of the characters.
    float width(std::string_view text, float size) const;

    // The weight axis value in use (nothing for a face without that axis),
    // and the file the face comes from.
    std::optional<float> weight_axis() const;
    const std::string& file() const;

  private:
    struct Face;
    explicit Font(std::unique_ptr<Face> face);
    std::unique_ptr<Face> face_;
};

// Outline of text: stroked first in its colour at `width` (round caps and
// joins, miter limit 2) under the fill, so half of it shows.
struct Outline {
    skia::Color color;
    float width = 0.0f;
};

// Fills `path` (non-zero winding) with `fill` through `transform`, over the
// outline when one is given. Colours are clamped as `skia::paint` does.
void fill_text_path(skia::Pixmap& picture, const skia::Path& path, skia::Color fill,
                    const std::optional<Outline>& outline,
                    const skia::Transform& transform = skia::Transform{});

}  // namespace orvelle_render::text
