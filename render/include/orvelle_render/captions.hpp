#pragma once
// Captions: which subtitle shows at a source time, how far it has popped in
// or faded out, and which of its words is being spoken. The overlay draws the
// caption from this state on its top picture.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_core/project/subtitle.hpp"

namespace orvelle_render::overlay {

// The caption of one frame.
struct CaptionState {
    std::size_t index = 0;                   // of the subtitle shown, in the list
    std::string text;                        // as drawn (upper case when the style asks for it)
    float alpha = 1.0f;                      // opacity, 0..1
    float scale = 1.0f;                      // pop-in scale about the caption's centre
    std::optional<std::size_t> active_word;  // counted over the whole text
};

// The first subtitle with start <= now < end whose text is not blank, and
// its animation: it pops in over 140 ms (when the style pops) and fades out
// over its last 110 ms, each only where no other caption comes within 120 ms
// before or after it. The spoken word follows the word start times when there
// is one per word, else each word's share of the characters (its length + 1).
std::optional<CaptionState> caption_state(std::span<const orvelle_core::project::Subtitle> list,
                                          const orvelle_core::project::SubtitleStyle& style,
                                          double now);

// Full Unicode upper-casing (root locale): a sharp s becomes "SS". Invalid
// UTF-8 is replaced first.
std::string to_upper(std::string_view text);

// The words of `text`: the runs between white space.
std::vector<std::string_view> words_of(std::string_view text);

}  // namespace orvelle_render::overlay
