#pragma once
// Captions (Subtitle), the caption look shared by all captions (SubtitleStyle)
// and the caption style presets.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_core/json/record.hpp"

namespace orvelle_core::project {

struct Subtitle {
    std::string id;
    double source_start_ms = 0.0;  // inclusive
    double source_end_ms = 0.0;    // exclusive
    std::string text;
    std::vector<double> word_starts;  // source time of each word's start
    friend bool operator==(const Subtitle&, const Subtitle&) = default;
};

// The default equals the "tiktok" preset. Sizes are pixels of a 1080-high output.
struct SubtitleStyle {
    std::string style = "tiktok";           // id of the preset last applied
    double size = 70.0;                     // text size; 0 or less reads as 56
    std::string color = "#ffffff";          // empty reads as "#ffffff"
    std::string outline_color = "#000000";  // empty reads as "#000000"
    double outline_width = 7.0;             // 0 or less: no outline
    std::string background;                 // box colour; empty: no box
    bool uppercase = true;                  // drawn in capitals
    double y = 0.8;                         // vertical centre, fraction of the output height
    double width = 0.6;                 // wrap width, fraction of the output width; 0 or less 0.34
    bool pop = true;                    // captions after a pause pop in
    std::string highlight = "#ffe14a";  // spoken word colour; empty: none
    friend bool operator==(const SubtitleStyle&, const SubtitleStyle&) = default;
};

// One caption preset as the captions panel offers it.
struct CaptionPreset {
    std::string_view id;
    std::string_view label;
};

// "tiktok" "TikTok", "classic" "Classic", "minimal" "Minimal", in panel order.
std::span<const CaptionPreset> caption_presets() noexcept;

// Writes the preset's values into `style` and sets `style.style` to its id.
// "classic" and "minimal" leave y and width as they were; an unknown id
// applies "minimal".
void apply_caption_preset(SubtitleStyle& style, std::string_view preset_id);

}  // namespace orvelle_core::project

// JSON forms: every key written in declaration order.

template <>
struct orvelle_core::json::Record<orvelle_core::project::Subtitle> {
    using T = orvelle_core::project::Subtitle;
    static constexpr std::string_view name = "Subtitle";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("sourceStartMs", &T::source_start_ms),
        field("sourceEndMs", &T::source_end_ms),
        field("text", &T::text),
        field("wordStarts", &T::word_starts),
    };
};

template <>
struct orvelle_core::json::Record<orvelle_core::project::SubtitleStyle> {
    using T = orvelle_core::project::SubtitleStyle;
    static constexpr std::string_view name = "SubtitleStyle";
    static constexpr Missing missing = Missing::RecordDefault;
    static constexpr auto fields = std::tuple{
        field("style", &T::style),
        field("size", &T::size),
        field("color", &T::color),
        field("outlineColor", &T::outline_color),
        field("outlineWidth", &T::outline_width),
        field("background", &T::background),
        field("uppercase", &T::uppercase),
        field("y", &T::y),
        field("width", &T::width),
        field("pop", &T::pop),
        field("highlight", &T::highlight),
    };
};
