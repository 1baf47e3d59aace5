/*
 * Draws the camera panel: with no camera track it only says so; otherwise it shows a selected
 * layout block's own settings, a prompt to select a block, or the whole-video settings, plus tiles
 * that add blocks. The shared bubble controls read a settings snapshot and turn each changed
 * control into one keyed edit, whose key is a prefix naming the target plus a per-control suffix.
 * Inside that edit, settings_in finds the settings to change, seeding a block's own copy when
 * asked. shape_cell, roundness and padding turn stored values into what the controls show.
 */
#include "orvelle_panels/camera.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "orvelle_editor/ops.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::editor::panels::camera {

namespace kit = orvelle_ui::kit;
namespace theme = orvelle_ui::theme;
using orvelle_core::project::CameraLayoutRegion;
using orvelle_editor::SelKind;

// Picks the shape_ratios cell nearest to aspect_ratio by absolute difference, scanning every cell.
// With cells 1 and 1.5, a ratio of 1.25 is 0.25 from each, and the tie keeps cell 0. An empty
// table gives no cell.
std::optional<std::size_t> shape_cell(double aspect_ratio) {
    std::optional<std::size_t> best;
    double best_gap = 0;
    for (std::size_t i = 0; i < shape_ratios.size(); ++i) {
        const double gap = std::fabs(aspect_ratio - shape_ratios[i]);
        if (!best || gap < best_gap) {  // a tie keeps the earlier cell
            best = i;
            best_gap = gap;
        }
    }
    // A NaN ratio makes every gap NaN, so no later cell could win and cell 0 would be kept; this
    // check reports no cell instead.
    return std::isnan(aspect_ratio) ? std::nullopt : best;
}

std::string roundness(double ratio) {
    return pct(ratio * 2.0);  // ratio x 2 is exact, so this is round(ratio x 200)
}

std::string padding(double ratio) {
    // Two decimals, halves away from zero, without trailing zeros.
    const double hundredths = std::round(ratio * 100.0);
    char text[400];  // the widest double printed with two decimals
    // Adding 0.0 turns a negative zero positive, so -0.001 rounds to -0.0 and prints as 0.00
    // rather than -0.00.
    std::snprintf(text, sizeof text, "%.2f", hundredths / 100.0 + 0.0);
    std::string out(text);
    // Only finite values are trimmed, since inf and nan have no decimals. For example, 1.5 prints
    // as 1.50 and becomes 1.5; 2 prints as 2.00, loses both zeros and then the dot, and stops at
    // 2.
    if (std::isfinite(hundredths))
        while (out.back() == '0' || out.back() == '.') {
            const bool dot = out.back() == '.';
            out.pop_back();
            // Stopping at the dot keeps the integer part; otherwise 10.00 would shrink past 10 to
            // 1 and then to nothing.
            if (dot)
                break;
        }
    return out;
}

namespace {

// The settings a change of the bubble controls writes, in `project`; null
// when there is nowhere to write (a vanished block, or one without settings
// that is not to be seeded).
CameraConfig* settings_in(Project& project, const std::optional<Target>& target) {
    if (!target)
        return &project.config.camera;
    for (CameraLayoutRegion& block : project.scene.camera_layouts.edit()) {
        if (block.id != target->block_id)
            continue;
        // The copy comes from the project being edited, just before set runs on it.
        if (!block.settings && target->seed)
            block.settings = project.config.camera;
        return block.settings ? &*block.settings : nullptr;
    }
    return nullptr;
}

// One change of one bubble control: a single keyed transaction.
template <typename Set>
void edit_cam(EditorState& state, const std::optional<Target>& target, std::string_view prefix,
              std::string_view suffix, Set&& set) {
    // Prefix cam- with suffix size gives cam-size. A block's blk-<id>- prefix keeps each block's
    // keys apart from the whole video's keys and from other blocks' keys.
    std::string key;
    key.reserve(prefix.size() + suffix.size());
    key.append(prefix).append(suffix);
    state.edit_keyed(key, [&](Project& project) {
        // A null result, from a vanished or unseeded block, skips set and writes nothing.
        if (CameraConfig* settings = settings_in(project, target))
            set(*settings);
    });
}

}  // namespace

void bubble_controls(EditorState& state, Painter& p, const CameraConfig& s,
                     const std::optional<Target>& target, std::string_view prefix) {
    auto edit = [&](std::string_view suffix, auto&& set) {
        edit_cam(state, target, prefix, suffix, set);
    };
    // Toggles use their label as the key suffix, so Hide camera under cam- becomes cam-Hide
    // camera; sliders pass a short suffix of their own.
    auto switch_row = [&](std::string_view label, std::optional<std::string_view> hint, bool value,
                          bool CameraConfig::*field) {
        // toggle_row leaves the new state in value, and the setter writes it through the member
        // pointer into the edited settings.
        if (kit::toggle_row(p, label, hint, value))
            edit(label, [&](CameraConfig& c) { c.*field = value; });
    };
    auto slider_row = [&](std::string_view label, std::string_view suffix, Range r, double value,
                          const Formatter& format, double CameraConfig::*field) {
        if (kit::slider(p, label, value, r.min, r.max, r.step, format))
            edit(suffix, [&](CameraConfig& c) { c.*field = value; });
    };

    // Every row reads s, the snapshot passed in, so a change made now shows only when the rows are
    // next drawn. For instance, the Padding row still follows the old edge_flush.
    switch_row("Hide camera", std::nullopt, s.hide, &CameraConfig::hide);
    switch_row("Mirror", std::nullopt, s.mirror, &CameraConfig::mirror);
    slider_row("Size", "size", {0.1, 0.6, 0.01}, s.size_ratio, pct, &CameraConfig::size_ratio);
    slider_row("Roundness", "round", {0, 0.5, 0.01}, s.corner_radius_ratio, roundness,
               &CameraConfig::corner_radius_ratio);
    slider_row("Scale while zoomed", "zs", {0.4, 1, 0.01}, s.zoomed_scale, pct,
               &CameraConfig::zoomed_scale);
    // The highlighted cell is the nearest shape, or none for a NaN ratio; a pick stores that
    // cell's exact ratio.
    if (const auto picked =
            kit::segmented_index(p, "Shape", shape_labels, shape_cell(s.aspect_ratio)))
        edit("shape", [&](CameraConfig& c) { c.aspect_ratio = shape_ratios[*picked]; });
    if (const auto at = kit::pos_grid(p, "Position", s.position.x, s.position.y))
        edit("pos", [&](CameraConfig& c) { c.position = {at->first, at->second}; });
    switch_row("Flush to the frame edge",
               "Ignore the padding and sit right on the edge of the video.", s.edge_flush,
               &CameraConfig::edge_flush);
    if (!s.edge_flush)
        slider_row("Padding", "pad", {0, 2, 0.05}, s.padding_ratio, padding,
                   &CameraConfig::padding_ratio);
    switch_row("Shadow", std::nullopt, s.shadow, &CameraConfig::shadow);
    switch_row("Border", std::nullopt, s.border, &CameraConfig::border);
    if (s.border) {
        // An empty border colour is shown and edited as #ffffff, but it is written only when the
        // row reports a change, so an untouched empty value stays empty.
        std::string text = s.border_color.empty() ? "#ffffff" : s.border_color;
        if (kit::color_row(p, "Border color", text))
            edit("bcol", [&](CameraConfig& c) { c.border_color = std::move(text); });
    }
}

namespace {

// The six layout tiles; a click adds a block of that layout at the playhead.
void add_grid(EditorState& state, Painter& p) {
    const auto clicked =
        kit::grid(p, "addlay", 2, static_cast<int>(add_order.size()), 6, 34,
                  [&](std::size_t i, const orvelle_ui::Rect& tile, const kit::Response&) {
                      p.text(tile.center(), orvelle_ui::Anchor::Center,
                             orvelle_editor::ops::layout_name(add_order[i]), theme::TextStyle::Body,
                             theme::TILE_TEXT, 11);
                  });
    // The clicked tile's index selects from add_order, the same table the tiles were labelled
    // from.
    if (clicked)
        state.add_layout(add_order[*clicked]);
}

void block_view(EditorState& state, Painter& p, const CameraConfig& whole,
                const CameraLayoutRegion& block) {
    kit::h3(p, "Camera block", false);
    // names owns the layout names and labels holds views of them, so both arrays stay alive while
    // segmented_index reads them. chosen stays empty when the block's layout is not in
    // layout_order.
    std::array<std::string, layout_order.size()> names;
    std::array<std::string_view, layout_order.size()> labels;
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < layout_order.size(); ++i) {
        names[i] = orvelle_editor::ops::layout_name(layout_order[i]);
        labels[i] = names[i];
        if (block.layout == layout_order[i])
            chosen = i;
    }
    if (const auto picked = kit::segmented_index(p, "Layout", labels, chosen)) {
        // A plain, unkeyed edit that sets the layout of every block carrying this id.
        state.edit([&](Project& project) {
            for (CameraLayoutRegion& b : project.scene.camera_layouts.edit())
                if (b.id == block.id)
                    b.layout = layout_order[*picked];
        });
    }
    kit::hint(p,
              "Drag the purple block on the Camera track to move it, its ends to trim. "
              "The camera eases between blocks.");
    // Target seeds the block's own settings, and the blk-<id>- prefix keeps this block's keys
    // separate.
    kit::h3(p, "This block's camera", false);
    // A block without settings of its own shows the project-wide ones and
    // takes a copy of them with its first change, in that change's step.
    bubble_controls(state, p, block.settings.value_or(whole), Target{block.id, true},
                    "blk-" + block.id + "-");
    // delete_selected removes the current selection, which is this block, because block_view is
    // drawn only for the selected block.
    if (kit::btn_line_w(p, "Remove this block", true, kit::available_width()).clicked)
        state.delete_selected();
}

}  // namespace

void show(EditorState& state, Painter& p) {
    kit::h3(p, "Camera", true);
    if (!state.project.media.camera) {
        kit::muted(p,
                   "This recording has no camera track. Enable a camera in the recorder "
                   "toolbar before recording.");
        return;
    }
    // Both are copies, so whole and selected, which points into blocks, are unaffected by project
    // edits the controls make during this call.
    const CameraConfig whole = state.project.config.camera;
    const std::vector<CameraLayoutRegion> blocks = state.project.scene.camera_layouts;

    const CameraLayoutRegion* selected = nullptr;
    // Only a Layout selection can pick a block; an id matching no block leaves selected null.
    if (state.selection.kind == SelKind::Layout)
        for (const CameraLayoutRegion& b : blocks)
            if (b.id == state.selection.id) {
                selected = &b;
                break;
            }

    // With a selected block, its view is shown. With blocks but none selected, only a prompt and
    // the add tiles appear. With no blocks, the whole-video settings and the add tiles appear.
    if (selected) {
        block_view(state, p, whole, *selected);
    } else if (!blocks.empty()) {
        kit::muted(p, "Select a purple camera block to edit.");
        kit::h3(p, "Add a block", false);
        kit::muted(p, "Adds a block at the playhead on the Camera track.");
        kit::space(6);
        add_grid(state, p);
    } else {
        kit::h3(p, "Whole video", false);
        bubble_controls(state, p, whole, std::nullopt, "cam-");
        kit::h3(p, "Change it over time", false);
        kit::muted(p,
                   "Show the camera differently for part of the video. Adds a block at the "
                   "playhead on the Camera track; every block gets its own settings.");
        kit::space(6);
        add_grid(state, p);
    }
}

}  // namespace orvelle::editor::panels::camera
