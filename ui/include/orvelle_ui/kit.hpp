#pragma once
// The widget kit: the program's own buttons, rows, texts and choice
// controls, painted through a `Painter` with the theme's colours and sensing
// through ImGui ids (`ItemAdd`, `ButtonBehavior`), so ImGui keeps hover and
// press state by id and the kit keeps none of its own.
//
// Every widget takes the painter first and lays itself out in the current
// ImGui window at the cursor: a rectangle is allocated (`allocate`), ImGui's
// item spacing (8 across, 6 down) follows it, and `space(n)` adds gaps.
// `Row` lays items side by side (optionally from the right edge leftwards),
// `Column` makes each item span the available width.
//
// Overlap: ImGui gives hover and clicks to the first submitted item under the
// pointer, while the kit's widgets are drawn on top of what is behind them.
// A background that senses drags (a canvas under kit buttons) calls
// `ImGui::SetItemAllowOverlap()` right after its own item, so that the widgets
// submitted after it take the pointer where they lie; elsewhere the
// background keeps it.
//
// Texts (labels, hints, tooltips) are always drawn as text, never used as a
// format.

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelle_ui/icons.hpp"
#include "orvelle_ui/painter.hpp"
#include "orvelle_ui/probe.hpp"

namespace orvelle_ui::kit {

// What a widget reports about the pointer in this frame.
struct Response {
    bool clicked = false;  // released over it after a press on it
    bool hovered = false;
    bool held = false;  // the primary button is down on it (drag)
    Rect rect{};
    ImGuiID id = 0;
};

// [SECTION] Layout adapter
float available_width();
void space(float n);
// A rectangle of `size` at the layout's cursor (spanning a justified column).
Rect allocate(ImVec2 size);

class Row {
  public:
    // Items side by side, vertically centred in `height`; right_to_left
    // starts at the right edge and places each further item to the left.
    explicit Row(float height = 28, bool right_to_left = false);
    ~Row();
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;
};

class Column {
  public:
    Column();  // justified: every allocated rectangle spans the available width
    ~Column();
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
};

// Records a widget in the frame's probe, when a test set one: controls drawn
// by hand report like the kit's own.
void note(ProbeKind kind, std::string_view label, const Rect& r, ImGuiID id,
          std::string_view value = {});

// A clickable cell: the rectangle (clipped for pointer tests) under an id
// made from the current id stack and `key`; hand cursor while hovered.
Response cell_response(const Rect& r, std::string_view key);
Response cell_response(const Rect& r, ImGuiID id);

// [SECTION] Buttons and rows
Response btn_line_w(Painter& p, std::string_view label, bool warning, float width);
Response primary(Painter& p, icons::Name icon, std::string_view label);
Response pill(Painter& p, icons::Name icon, std::string_view label, bool active, bool compact,
              bool chevron, std::optional<Color32> text_color = std::nullopt);
Response icon_btn_sized(Painter& p, icons::Name icon, std::string_view tooltip, bool enabled,
                        float size, float icon_size);
bool toggle_row(Painter& p, std::string_view title, std::optional<std::string_view> hint,
                bool& value);
bool color_row(Painter& p, std::string_view label, std::string& color_text);
void field_label(Painter& p, std::string_view label, std::optional<std::string_view> value);
void h3(Painter& p, std::string_view text, bool first);
void hint(Painter& p, std::string_view text);
void muted(Painter& p, std::string_view text);
// Each character laid out alone from (x, y), `spacing` after each; returns
// the whole advance.
float spaced_text(Painter& p, std::string_view text, Color32 color, float x, float y, float size,
                  float spacing);
// The text, or its longest stem (whole code points, trailing blanks
// removed) followed by "…", that fits `max_width` at `size`.
std::string fit_text(const Painter& p, std::string_view text, float size, float max_width);

// [SECTION] Choice controls
struct Cell {
    std::string_view label;
    float width;  // the label at 13 points plus 25
};

// The cells packed greedily into rows of at most `width` (a cell wider than
// the width takes a row of its own); each row holds cell indices.
std::vector<std::vector<size_t>> wrap_cells(std::span<const Cell> cells, float width);

// Returns the index clicked when it was not already selected.
std::optional<size_t> segmented_index(Painter& p, std::optional<std::string_view> label,
                                      std::span<const std::string_view> labels,
                                      std::optional<size_t> selected);

template <typename T>
bool segmented(Painter& p, std::optional<std::string_view> label,
               std::span<const std::pair<T, std::string_view>> choices, T& value) {
    std::vector<std::string_view> labels;
    std::optional<size_t> selected;
    labels.reserve(choices.size());
    for (size_t i = 0; i < choices.size(); ++i) {
        labels.push_back(choices[i].second);
        if (!selected && choices[i].first == value)
            selected = i;
    }
    const auto clicked = segmented_index(p, label, labels, selected);
    if (!clicked)
        return false;
    value = choices[*clicked].first;
    return true;
}

using Formatter = std::function<std::string(double)>;
bool slider(Painter& p, std::string_view label, double& value, double min, double max, double step,
            const Formatter& format);

// The rail's pure step: the value for pointer x on a rail from x0 to x1, or
// nothing when the rail is too short to hold the knob (no change).
std::optional<double> slider_value(float pointer_x, float x0, float x1, double min, double max,
                                   double step);

using TilePainter = std::function<void(size_t index, const Rect& tile, const Response& r)>;
std::optional<size_t> grid(Painter& p, std::string_view salt, int columns, int tiles, float gap,
                           float tile_height, const TilePainter& paint_tile);

std::optional<size_t> select(Painter& p, std::string_view salt, std::string_view selected,
                             std::span<const std::string_view> options, float width);

std::optional<std::pair<double, double>> pos_grid(Painter& p, std::string_view label, double x,
                                                  double y);

}  // namespace orvelle_ui::kit
