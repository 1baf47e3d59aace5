#pragma once
// The annotations panel: the add grid of eight kinds, the list of the
// project's annotations, the controls of the selected one, and the shortcut
// display's settings; and the list row the captions panel shares.
//
// Colour texts are read byte by byte as ASCII: only "#" and six ASCII hex
// digits make a colour, only two ASCII hex digits an opacity, so no cut ever
// falls inside a multi-byte character.

#include <string>
#include <string_view>

#include "orvelle_core/project/annotation.hpp"
#include "orvelle_panels/panels.hpp"

namespace orvelle::editor::panels::annotate {

using orvelle_core::project::Annotation;

// One clickable row of a list: 32 points high at the available width, the
// text in 12 points cut (not wrapped) at the row's edge. The caller pushes
// an ImGui id of its own around each row (the item's id) and acts on a click.
orvelle_ui::kit::Response note_row(Painter& p, std::string_view text);

// "#" and the six hex digits `color` starts with, or "#000000" when it does
// not start with "#" and six ASCII hex digits ("#ff000080" gives "#ff0000").
std::string hex6(std::string_view color);
// The opacity of a background text: its last two digits / 255 for "#" and
// eight characters whose last two are ASCII hex digits, else 1.
double opacity_of(std::string_view fill);
// `color` followed by two lower-case hex digits of round(opacity x 255),
// the opacity held to 0..1 ("#abcdef" and 0.5 give "#abcdef80").
std::string with_opacity(std::string_view color, double opacity);
// The list's text of an annotation: "Text · " and the first 26 characters of
// a text annotation's text, the kind's name for every other kind.
std::string row_text(const Annotation& note);

void show(EditorState& state, Painter& p);

}  // namespace orvelle::editor::panels::annotate
