#pragma once
// The captions panel: a speech-to-text run (model, language, the start
// button and its live status), adding, importing and exporting captions,
// the list of captions in start order, the text of the selected one, and the
// project's caption style. The run itself and its results are the editor's
// (`start_captions`, `CapState`'s poll, `take_caption_results`); the panel
// keeps the model and language chosen (`CaptionChoices`), starts the run
// with them and shows it.
//
// Caption texts and the worker's status texts come from outside: they are
// only ever drawn as text, and list previews are cut on whole code points.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvelle_core/project/slice.hpp"
#include "orvelle_core/project/subtitle.hpp"
#include "orvelle_panels/panels.hpp"

namespace orvelle::editor::panels::captions {

// One speech model the drop-down offers.
struct Model {
    std::string id;
    std::string label;
    bool whisper = false;  // whisper.cpp's; otherwise PocketSphinx's (English only)
};

// The models of this build's speech engines, in list order (read once).
std::span<const Model> built_models();

// Overwrites `style` with the built-in preset `id` ("tiktok", "classic",
// "minimal"; any other id gives "minimal").
void preset(std::string_view id, orvelle_core::project::SubtitleStyle& style);

// The output ms of source time `source_ms`: in the first clip whose span
// holds it (both ends included); nothing when no clip does.
std::optional<double> output_time(std::span<const orvelle_core::project::Slice> slices,
                                  double source_ms);

// A list row's time: "m:ss.t" of the output ms (held at 0 and above), "—"
// for nothing.
std::string time_text(std::optional<double> output_ms);

// A list row's preview: the words joined by single spaces, cut after the
// 34th code point; "(empty)" when there are none.
std::string preview(std::string_view text);
inline constexpr std::size_t preview_length = 34;

// The list shows at most this many captions.
inline constexpr std::size_t max_rows = 60;

// The edit key of the text box of caption `id`.
std::string text_key(std::string_view id);

// The slider ranges of the style.
inline constexpr Range size_range{24, 120, 1};
inline constexpr Range height_range{0.15, 0.95, 0.01};
inline constexpr Range width_range{0.2, 0.95, 0.01};
inline constexpr Range stroke_range{0, 30, 1};

void show(EditorState& state, CaptionChoices& choices, Painter& p);
// The same with the models to offer.
void show(EditorState& state, CaptionChoices& choices, Painter& p, std::span<const Model> models);

}  // namespace orvelle::editor::panels::captions
