// The top bar (links, projects, the title and its field, undo and redo, the
// updates, raw files, presets and export buttons) and the transport at the
// bottom of the stage.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>

#include "editor/hover.hpp"
#include "orvelle_app/editor_frame.hpp"
#include "orvelle_editor/time_axis.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui/icons.hpp"
#include "orvelle_ui/kit.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::editor {

namespace theme = orvelle_ui::theme;
namespace kit = orvelle_ui::kit;
namespace icons = orvelle_ui::icons;
using orvelle_ui::Anchor;
using orvelle_ui::Color32;
using orvelle_ui::Corners;
using orvelle_ui::Painter;
using orvelle_ui::theme::TextStyle;

namespace {

// The top bar's own colours, taken from the theme's editor-window set.
constexpr Color32 update_green = theme::editor_window::UPDATE;
constexpr Color32 title_hover = theme::editor_window::TITLE_HOVER;
constexpr Color32 zoom_fill = theme::editor_window::ADD_ZOOM;
constexpr Color32 zoom_fill_hover = theme::editor_window::ADD_ZOOM_HOVER;
constexpr Color32 zoom_edge = theme::editor_window::ADD_ZOOM_EDGE;
constexpr Color32 zoom_text = theme::editor_window::ADD_ZOOM_TEXT;
// Used both to measure and to draw the name, so the hover box matches the text.
constexpr float title_size = 13.5f;

orvelle_core::project::Rect anchor_of(const Rect& r) {
    // Converts a min/max rectangle into the x, y, width, height form kept as a menu anchor. The
    // projects menu in seams.cpp is placed 4 points below this anchor's bottom.
    return {r.min.x, r.min.y, r.width(), r.height()};
}

// One icon button of `size` whose top-left is at `at`.
kit::Response icon_button_at(Painter& p, ImVec2 at, icons::Name icon, std::string_view hover,
                             bool enabled, float size, float icon_size) {
    // `icon_btn_sized` lays out at the ImGui cursor, so moving the cursor first is what places the
    // button.
    ImGui::SetCursorScreenPos(at);
    return kit::icon_btn_sized(p, icon, hover, enabled, size, icon_size);
}

void title(EditorState& editor, EditorWindow& window, Painter& p, float x, float cy,
           float bar_width) {
    // While `title_edit` holds text, a 220-point field replaces the name at the same place.
    if (window.title_edit) {
        ImGui::SetCursorScreenPos({x, cy - 14});
        ImGui::SetNextItemWidth(220);
        // `focus_title` is set only by the click that opens the field, so focus is requested once.
        // Requesting it every frame would keep the field from ever deactivating.
        if (window.focus_title) {
            ImGui::SetKeyboardFocusHere();
            window.focus_title = false;
        }
        // The name starts selected, so typing replaces it.
        ImGui::InputText("##title", &*window.title_edit, ImGuiInputTextFlags_AutoSelectAll);
        orvelle_ui::theme::text_cursor();
        // Repeat is off, so a held key acts once.
        const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
        const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                           ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
        // Escape drops the edit without renaming. Enter, or the field losing focus, commits. The
        // text is moved out before the reset so `rename` still receives it.
        if (escape) {
            window.title_edit.reset();
        } else if (enter || ImGui::IsItemDeactivated()) {
            const std::string text = std::move(*window.title_edit);
            window.title_edit.reset();
            editor.rename(text);
        }
        // No name is drawn in a frame where the field shows.
        return;
    }
    const std::string& name = editor.project.name;
    const float text_w = p.text_size(name, TextStyle::Body, 0, title_size).x;
    // The smallest of three widths wins. With a 1000-point bar and a 100-point name, that is
    // min(380, 420, 118) = 118.
    const float w = std::min({0.38f * bar_width, 420.0f, text_w + 18});
    const Rect r{{x, cy - 14}, {x + w, cy + 14}};
    const kit::Response res = kit::cell_response(r, "title");
    if (res.hovered) {
        p.rect_filled(r, title_hover, Corners{0, 6, 6, 0});
        orvelle_ui::request_cursor(orvelle_ui::Cursor::Text);
    }
    // A one-point line at the box's left edge sets the title apart from the projects button.
    p.rect_filled({{r.min.x, r.min.y + 1}, {r.min.x + 1, r.max.y - 1}}, theme::LINE);
    p.text({r.min.x + 9, cy}, Anchor::Left, name, TextStyle::Body, theme::TEXT, title_size);
    // The click copies the name into the field, which appears from the next frame.
    if (res.clicked) {
        window.title_edit = name;
        window.focus_title = true;
    }
}

}  // namespace

void top_bar(EditorState& editor, EditorWindow& window, Painter& p, const Rect& area) {
    const float cy = area.center().y;
    const float left = area.min.x + 8;

    // Right group, from the right edge leftwards.
    ImGui::SetCursorScreenPos({left, area.min.y});
    // Six points between the right group's items. The braces end the row before this is popped.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6, 6});
    {
        kit::Row row(area.height(), true);
        kit::space(6);
        // Sets the same flag that Ctrl+E sets in `handle_keys`.
        if (kit::primary(p, "export", "Export").clicked)
            window.dialog_state.export_.open = true;

        auto& d = window.dialog_state.menus;
        const kit::Response presets =
            kit::pill(p, "sparkle", "Presets", d.presets_open, false, true);
        // A click toggles the menu and re-anchors it. When the menu was opened another way without
        // an anchor, such as `apply_dev_selection`'s "presets", the anchor is taken from the pill
        // here.
        if (presets.clicked) {
            d.presets_open = !d.presets_open;
            d.presets_anchor = anchor_of(presets.rect);
        } else if (d.presets_open && !d.presets_anchor) {
            d.presets_anchor = anchor_of(presets.rect);
        }

        const kit::Response raw = kit::pill(p, "file", "Raw", d.raw_files_open, false, false);
        if (raw.hovered)
            tooltip("Raw recording files");
        // Raw toggles the same way but has no fallback anchor.
        if (raw.clicked) {
            d.raw_files_open = !d.raw_files_open;
            d.raw_files_anchor = anchor_of(raw.rect);
        }

        // With no callback, or nothing found, the pill reads "Updates". Only a newer release
        // changes the text and turns it green.
        const auto found = window.update_found ? window.update_found() : std::nullopt;
        const bool update = found && found->is_newer;
        const kit::Response about =
            kit::pill(p, "info", update ? "Update available" : "Updates", false, false, false,
                      update ? std::optional(update_green) : std::nullopt);
        if (about.hovered)
            tooltip("About, privacy & updates");
        if (about.clicked)
            d.about_open = true;

        const bool can_redo = !editor.redo_stack.empty();
        // Redo is placed before undo because the row runs right to left. The click is also checked
        // against the stack, besides the button being disabled.
        if (kit::icon_btn_sized(p, "redo", "Redo (Shift+Ctrl+Z)", can_redo, 32, 18).clicked &&
            can_redo)
            editor.redo();
        const bool can_undo = !editor.undo_stack.empty();
        const kit::Response undo =
            kit::icon_btn_sized(p, "undo", "Undo (Ctrl+Z)", can_undo, 32, 18);
        if (undo.clicked && can_undo)
            editor.undo();
    }
    ImGui::PopStyleVar();

    // Left group, left to right, 2 points between items.
    float x = left;
    // Each link is a 32-point button with 2 points after it. An empty address is skipped, and
    // `built_in_links` empties any address not starting with "https:". A click opens the link only
    // when an opener is set.
    const std::array<std::pair<const std::string*, std::pair<icons::Name, std::string_view>>, 3>
        links{{{&window.links.social, {icons::Name("x"), "Orvelle on X"}},
               {&window.links.source, {icons::Name("github"), "Orvelle on GitHub"}},
               {&window.links.issues, {icons::Name("bug"), "Report a bug or request a feature"}}}};
    for (const auto& [address, look] : links) {
        if (address->empty())
            continue;
        if (icon_button_at(p, {x, cy - 16}, look.first, look.second, true, 32, 17).clicked &&
            window.opener)
            window.opener->open_url(*address);
        x += 32 + 2;
    }
    // Two more points separate the links from the projects button.
    x += 2;

    const std::string_view projects = "Projects";
    // 44 points wrap the text: 10 before the 16-point icon, 8 after it, and 10 after the text. The
    // text therefore starts at x + 34.
    const float pw = p.text_size(projects, TextStyle::Button, 0, 13).x + 44;
    const Rect pr{{x, cy - 16}, {x + pw, cy + 16}};
    const kit::Response pres = kit::cell_response(pr, "projects");
    if (pres.hovered)
        p.rect_filled(pr, theme::CONTROL_HOVER, theme::control_radius);
    const Color32 content = pres.hovered ? theme::WHITE : theme::OUTLINE_TEXT;
    icons::paint(p, "folder", {{x + 10, cy - 8}, {x + 26, cy + 8}}, content);
    p.text({x + 34, cy}, Anchor::Left, projects, TextStyle::Button, content, 13);
    if (pres.hovered)
        tooltip("Open another project or show this one in the file manager");
    if (pres.clicked) {
        // The anchor set here places the projects menu below the button. It also lets the menu
        // ignore a click on this button when deciding whether to close.
        window.dialog_state.menus.projects_open = !window.dialog_state.menus.projects_open;
        window.dialog_state.menus.projects_anchor = anchor_of(pr);
    }
    // The title starts 8 points after the button. The bar's width is passed less its two 8-point
    // margins.
    x += pw + 2 + 6;

    title(editor, window, p, x, cy, area.width() - 16);
}

void transport(EditorState& editor, Painter& p, const Rect& stage) {
    const float w_add = p.text_size("Add Zoom", TextStyle::Button, 0, 13).x + 46;
    // Layout within the panel: the buttons start at l + 82 and take 32+8+36+8+32+8 = 124, ending
    // at l + 206. Add Zoom starts 76 later at l + 282 and ends at l + 282 + w_add, which leaves 12
    // points to the right edge.
    const float width = w_add + 294, height = 46;
    // The panel is 46 points tall, centred 33 points above the stage's bottom and horizontally on
    // the stage.
    const float cy = stage.max.y - 33;
    const float l = stage.center().x - width / 2;
    const Rect panel{{l, cy - height / 2}, {l + width, cy + height / 2}};
    p.rect_filled(panel, theme::PANEL, theme::window_radius);
    p.rect_stroke(panel, theme::window_radius, {1, theme::LINE_FAINT});

    // The playhead time is centred 43 points in from the panel's left.
    p.text({l + 43, cy}, Anchor::Center, orvelle_editor::time_text(editor.playhead),
           TextStyle::Body, theme::MUTED, 12);

    struct Button {
        icons::Name icon;
        float width;
        std::string_view hover;
    };
    const bool playing = editor.playing;
    // The middle button's icon follows `playing` as read before the loop, so a click acts on the
    // state that was drawn.
    const std::array<Button, 3> buttons{{
        {"start", 32, "Back to start"},
        {playing ? icons::Name("pause") : icons::Name("play"), 36, "Play / Pause (Space)"},
        {"end", 32, "Go to end"},
    }};
    float x = l + 82;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const Button& b = buttons[i];
        const Rect r{{x, cy - 16}, {x + b.width, cy + 16}};
        x += b.width + 8;
        // The id comes from the icon's name, so the play button's id changes to the pause button's
        // when playback starts.
        const std::string id = "tr" + std::string(b.icon.text());
        const kit::Response res = kit::cell_response(r, id);
        const bool main = i == 1;
        // Only the middle button is always filled; the others fill only on hover.
        if (main)
            p.rect_filled(r, res.hovered ? theme::ACCENT : theme::PRIMARY, 8.0f);
        else if (res.hovered)
            p.rect_filled(r, theme::CONTROL_HOVER, theme::control_radius);
        const ImVec2 c = r.center();
        icons::paint(p, b.icon, {{c.x - 9, c.y - 9}, {c.x + 9, c.y + 9}},
                     main || res.hovered ? theme::WHITE : theme::ICON);
        if (res.hovered)
            tooltip(b.hover);
        if (!res.clicked)
            continue;
        // Start and end stop playback before seeking, as Q and E do through `seek_stopped` in
        // frame.cpp.
        if (i == 0) {
            editor.stop_playback();
            editor.seek(0.0);
        } else if (i == 1) {
            if (playing)
                editor.stop_playback();
            else
                editor.play();
        } else {
            editor.stop_playback();
            editor.seek(editor.timeline_length());
        }
    }
    // The row ends after the 8 points that follow its last button.
    const float row_end = x;
    // The timeline's length is centred 31 points past the row's end.
    p.text({row_end + 31, cy}, Anchor::Center, orvelle_editor::time_text(editor.timeline_length()),
           TextStyle::Body, theme::MUTED, 12);

    // Add Zoom starts 76 points past the row, which leaves room for the length text before it.
    const Rect add{{row_end + 76, cy - 15}, {row_end + 76 + w_add, cy + 15}};
    const kit::Response res = kit::cell_response(add, "zoomhere");
    p.rect_filled(add, res.hovered ? zoom_fill_hover : zoom_fill, theme::control_radius);
    p.rect_stroke(add, theme::control_radius, {1, zoom_edge});
    icons::paint(p, "zoom-plus", {{add.min.x + 11, cy - 9}, {add.min.x + 29, cy + 9}}, zoom_text);
    p.text({add.min.x + 35, cy}, Anchor::Left, "Add Zoom", TextStyle::Button, zoom_text, 13);
    if (res.hovered)
        tooltip("Add a zoom on the mouse at the playhead (Z)");
    // Does the same as the Z key.
    if (res.clicked)
        editor.add_zoom_at_playhead();
}

}  // namespace orvelle::editor
