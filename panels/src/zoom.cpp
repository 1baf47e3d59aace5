/*
 * Draws the zoom panel in one of two faces: project-wide zoom defaults when no existing zoom
 * region is selected, or controls for the selected region or regions. With several regions
 * selected, the first one's values fill the controls, and each control's callback, built by the
 * each helper, writes the new value to every selected region in a single edit. The default ease
 * sliders use the cursor panel's setters, so both panels edit the same animation fields.
 */
#include "orvelle_panels/zoom.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "orvelle_panels/cursor.hpp"

namespace orvelle::editor::panels::zoom {

namespace kit = orvelle_ui::kit;
using orvelle_core::project::ZoomRegion;
using orvelle_editor::SelKind;

// Two decimals, e.g. 1.5 shows as "1.50×".
std::string times2(double value) {
    return fmt::format("{:.2f}\u00d7", value);
}

namespace {

void defaults(EditorState& state, Painter& p) {
    const auto& anim = state.project.config.animations;
    kit::h3(p, "Zoom", true);
    kit::muted(p,
               "Zooms are created automatically from your clicks and typing. Select a zoom "
               "block on the timeline to edit it, or add one at the playhead.");
    // Slider keys differ from the cursor panel's ("ease-in-all") even though both edit ease_in_ms.
    slider(state, p, "zl-default", "Default zoom level", default_level_range, anim.default_zoom,
           times1, [](Project& pr, double v) { pr.config.animations.default_zoom = v; });
    slider(state, p, "ease-in-default", "Default ease in", ease_range, anim.ease_in_ms / 1000, sec2,
           cursor::set_ease_in);
    slider(state, p, "ease-out-default", "Default ease out", ease_range, anim.ease_out_ms / 1000,
           sec2, cursor::set_ease_out);
    const float w = kit::available_width();
    if (kit::btn_line_w(p, "Add zoom at playhead", false, w).clicked)
        state.add_zoom_at_playhead();
    if (kit::btn_line_w(p, "Regenerate from clicks & typing", false, w).clicked)
        state.auto_zoom();
}

// The region face: `shown` is the region the selection names, `ids` every
// selected region; each change is written to all of them in one edit.
void regions(EditorState& state, Painter& p, const ZoomRegion& shown,
             const std::vector<std::string>& ids) {
    // At least 1, so an empty id list still gets the singular heading and "Delete zoom".
    const std::size_t n = std::max<std::size_t>(ids.size(), 1);
    const auto& anim = state.project.config.animations;
    // Copies: the edits below replace the region list the references point into.
    const std::string id = shown.id;
    const double level = shown.zoom;
    // A region without its own ease shows the project's default; touching the slider then stores a
    // value on every selected region.
    const double ease_in = shown.ease_in_ms.value_or(anim.ease_in_ms);
    const double ease_out = shown.ease_out_ms.value_or(anim.ease_out_ms);
    const bool instant = shown.instant, disabled = shown.is_disabled;

    // The change `set` for every selected region.
    auto each = [&ids](auto set) {
        // Returns a slider or toggle callback that checks every zoom against ids and runs set on
        // the matches, so a three-region selection changes all three in one edit.
        return [&ids, set](Project& pr, auto v) {
            for (ZoomRegion& z : pr.scene.zooms.edit())
                if (std::ranges::find(ids, z.id) != ids.end())
                    set(z, v);
        };
    };

    kit::h3(p,
            n <= 1 ? std::string("Zoom region") : fmt::format("Zoom regions \u00b7 {} selected", n),
            true);
    kit::hint(p, n <= 1 ? "Shift-click more zoom blocks to edit several at once."
                        : "Showing the first region\u2019s settings. Changing a control applies it "
                          "to all selected regions.");
    // Keys include the shown region's id, so selecting another region starts a new key.
    slider(state, p, "zl-" + id, "Zoom level", level_range, level, times2,
           each([](ZoomRegion& z, double v) { z.zoom = v; }));
    // Shown in seconds and stored in milliseconds, e.g. 0.4 s becomes 400.
    slider(state, p, "ei-" + id, "Ease in", ease_range, ease_in / 1000, sec2,
           each([](ZoomRegion& z, double s) { z.ease_in_ms = s * 1000; }));
    slider(state, p, "eo-" + id, "Ease out", ease_range, ease_out / 1000, sec2,
           each([](ZoomRegion& z, double s) { z.ease_out_ms = s * 1000; }));
    kit::hint(p, "The camera keeps the cursor centred and follows the text caret while you type.");
    toggle(state, p, "Instant animation", "Apply the zoom immediately without easing.", instant,
           each([](ZoomRegion& z, bool v) { z.instant = v; }));
    toggle(state, p, "Disabled", std::nullopt, disabled,
           each([](ZoomRegion& z, bool v) { z.is_disabled = v; }));
    const std::string del = n <= 1 ? std::string("Delete zoom") : fmt::format("Delete {} zooms", n);
    // Deletes through the editor's selection, so every selected region goes, not only the shown
    // one.
    if (kit::btn_line_w(p, del, true, kit::available_width()).clicked)
        state.delete_selected();
}

}  // namespace

void show(EditorState& state, Painter& p) {
    const auto& zooms = state.project.scene.zooms;
    // Looked up only when the selection is a zoom; a stale id behaves like no selection and shows
    // the defaults.
    const auto shown = state.selection.kind == SelKind::Zoom
                           ? std::ranges::find(zooms, state.selection.id, &ZoomRegion::id)
                           : zooms.end();
    if (shown == zooms.end()) {
        defaults(state, p);
        return;
    }
    // The region is copied before regions draws, since its edits replace the list the iterator
    // points into.
    const ZoomRegion region = *shown;
    regions(state, p, region, state.selected_zoom_ids());
}

}  // namespace orvelle::editor::panels::zoom
