#pragma once
// The editor window's frame: one call per frame draws a whole editor window
// (top bar, inspector with its tab rail, timeline area, stage with the
// transport, the error window, the dialogs) after advancing the playback
// clock, collecting what workers delivered and applying the keyboard
// shortcuts. It lives here, above `editor/`, because it calls the inspector
// panels and the dialogs, which stand on the editor.
//
// [SECTION] Pure parts   (layout and clamps, time texts, edit points)
// [SECTION] The window   (what a window keeps besides the editor state)
// [SECTION] Drawing      (ui and its steps)
// [SECTION] The port     (what the application does with an editor)
//
// Geometry is in points with the window's top-left at 0, 0. Everything runs
// on the GUI thread.

#include <imgui.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_desktop/desktop.hpp"
#include "orvelle_desktop/updates.hpp"
#include "orvelle_dialogs/dialogs.hpp"
#include "orvelle_dialogs/export_ui.hpp"
#include "orvelle_dialogs/state.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/stage_view.hpp"
#include "orvelle_panels/state.hpp"
#include "orvelle_ui/painter.hpp"
#include "orvelle_ui/repaint.hpp"
#include "orvelle_ui/window_host.hpp"

namespace orvelle::editor {

using orvelle_editor::EditorState;
using orvelle_ui::Rect;

// [SECTION] Pure parts

inline constexpr float top_bar_height = 48;
inline constexpr float timeline_min = 170, timeline_max = 640;
inline constexpr float side_min = 280, side_max = 560;
// What a window keeps for the stage at least, below the top bar and beside
// the inspector.
inline constexpr float stage_min_height = 200, stage_min_width = 300;

// The four regions of a window of `size` for the stored timeline height and
// inspector width: each held to its range and to what the window leaves the
// stage (never below the range's minimum).
struct Layout {
    Rect top_bar;
    Rect timeline;
    Rect side;
    Rect stage;
};
float timeline_height_in(float stored, float window_height) noexcept;
float side_width_in(float stored, float window_width) noexcept;
Layout layout(ImVec2 size, float timeline_height, float side_width) noexcept;

// The rail's tab `k` (0..8) in an inspector of `side` (its top-left corner
// and width): (width − 36) / 9 wide, 2 apart, from 10 in and 8 down, 38 high.
Rect tab_rect(const Rect& side, int k) noexcept;

// The playhead positions where the timeline's zoom blocks start: the start
// of every piece of every zoom region on the editing timeline (as the
// timeline draws them), ascending, each once.
std::vector<double> edit_points(const orvelle_core::project::Project& project);

// [SECTION] The window

// The addresses of the three link buttons, from the build configuration; a
// button whose address is empty is not drawn. Only "https:" addresses are
// taken.
struct Links {
    std::string social;
    std::string source;
    std::string issues;
};
const Links& built_in_links();

// The menus' and About dialog's services with this build's About links;
// no file manager, no settings store and no update site until the
// application fills them in.
dialogs::Services default_dialog_services();

// Writes the project into its package; the error text on failure. Tests put
// failures here (a root user writes into read-only folders anyway).
using ProjectWriter = orvelle_editor::ProjectWrite;
using orvelle_editor::package_writer;

// The window's texture that shows no picture (tests, a window without GL).
class NoTexture final : public orvelle_editor::stage::PictureTexture {
  public:
    ImTextureID show(const orvelle_editor::preview::RgbaBytes&, std::uint32_t,
                     std::uint32_t) override {
        return ImTextureID{};
    }
};

// What one editor window keeps besides its `EditorState`: the panels' and
// the dialogs' state, the layout and the controls of the frame itself, and
// the services its parts use.
struct EditorWindow {
    panels::PanelsState panel_state;    // the inspector's page, wallpaper previews
    dialogs::DialogState dialog_state;  // menus, About, export, save prompt

    desktop::Opener* opener = nullptr;  // links and "Show in file manager"; may be null
    Links links = built_in_links();
    std::function<std::optional<updates::UpdateInfo>()> update_found = updates::update_found;
    ProjectWriter write = package_writer();
    orvelle_ui::RepaintHandle repaint;  // asks the window for frames
    orvelle_editor::stage::StageView stage;
    orvelle_editor::stage::PictureTexture* texture = nullptr;  // null: NoTexture
    orvelle_editor::preview::PreviewWorker* worker = nullptr;  // null: no preview
    // The export dialog's save panel, engine, worker set and file manager;
    // without a save panel "Export" asks nothing.
    export_ui::Services exports;
    // The menus' and the About dialog's file manager, settings and update
    // service (the opener defaults to `opener`).
    dialogs::Services dialogs = default_dialog_services();
    // State of this window's controls between frames.
    float side_panel_width = 340.0f;        // as dragged; the frame holds it to the window
    float timeline_height = 350.0f;         // as dragged; the frame holds it to the window
    std::optional<std::string> title_edit;  // the title field's text while it is open
    bool focus_title = false;               // the title field takes focus once
    // The Space gesture: when the key went down while it is held, whether the
    // hold switched playback to double speed, and whether it played before.
    std::optional<std::chrono::steady_clock::time_point> hold_since;
    bool hold_fast = false;
    bool hold_was_playing = false;
    std::optional<float> timeline_grab;  // pointer y minus the edge, while dragging
    std::optional<float> side_grab;      // pointer x minus the edge, while dragging
};

// The frame's input beyond ImGui's own.
struct FrameInput {
    ImVec2 size;                                 // the window's inner size, points
    std::span<const orvelle_ui::KeyEvent> keys;  // this frame's key presses and releases
    float pixels_per_point = 1;
};

// A painter that draws into the draw list of whichever ImGui window is
// current at each call, so one painter serves every child region.
class WindowPainter final : public orvelle_ui::Painter {
  public:
    using Painter::Painter;
    void rect_filled(const Rect& r, orvelle_ui::Color32 color, float radius) override;
    void rect_filled(const Rect& r, orvelle_ui::Color32 color, orvelle_ui::Corners radii) override;
    void rect_stroke(const Rect& r, float radius, orvelle_ui::Stroke stroke) override;
    void circle_filled(ImVec2 center, float radius, orvelle_ui::Color32 color) override;
    void circle_stroke(ImVec2 center, float radius, orvelle_ui::Stroke stroke) override;
    void line(ImVec2 a, ImVec2 b, orvelle_ui::Stroke stroke) override;
    void quad_filled(ImVec2 a, ImVec2 b, ImVec2 c, ImVec2 d, orvelle_ui::Color32 color) override;
    void dashed_line(ImVec2 a, ImVec2 b, orvelle_ui::Stroke stroke, float dash, float gap) override;
    Rect text(ImVec2 at, orvelle_ui::Anchor anchor, std::string_view text,
              orvelle_ui::theme::TextStyle style, orvelle_ui::Color32 color,
              float size = 0) override;
    Rect text_wrapped(ImVec2 top_left, float wrap_width, std::string_view text,
                      orvelle_ui::theme::TextStyle style, orvelle_ui::Color32 color,
                      float size = 0) override;
    void image(ImTextureID texture, const Rect& r, orvelle_ui::Color32 tint, ImVec2 uv0,
               ImVec2 uv1) override;
    void push_clip(const Rect& r) override;
    void pop_clip() override;

  private:
    orvelle_ui::DrawListPainter current() const;
};

// [SECTION] Drawing

// One frame of the editor window, in this order: `tick`, `handle_keys`
// (unless a text field has keyboard focus), the top bar, the timeline area,
// the inspector, the stage with the transport, the error window, then the
// export dialog, the menus and dialogs and the unsaved-changes prompt.
// Called between the window's NewFrame and Render; `p` draws (a recording
// painter in tests).
void ui(EditorState& editor, EditorWindow& window, const FrameInput& input, orvelle_ui::Painter& p);

// The playback clock, the music peaks that arrived, and the polls of the
// export and the captions.
void tick(EditorState& editor, EditorWindow& window);

// The editor's shortcuts for this frame's key events. Ctrl stands for
// Command (Super too); the Space tap and hold use the editor's clock.
void handle_keys(EditorState& editor, EditorWindow& window,
                 std::span<const orvelle_ui::KeyEvent> keys);

// The top bar in `area` (its 48-point panel) and the transport at the
// bottom of the stage `area`.
void top_bar(EditorState& editor, EditorWindow& window, orvelle_ui::Painter& p, const Rect& area);
void transport(EditorState& editor, orvelle_ui::Painter& p, const Rect& stage);

// [SECTION] The port

// The window title: the project's name, then " *" while unsaved.
std::string window_title(const EditorState& editor);

// Hands the project to its package's writer thread with `write` and returns
// at once. When the write lands (`tick` takes it) a success clears the unsaved
// flag, unless the project was edited since; a failure's text goes to the
// error message and the flag stays, so the edits are not lost.
void save(EditorState& editor, const ProjectWriter& write);

// Before a window closes: playback stopped and the sound silenced.
void before_close(EditorState& editor);

// The development value of ORVELLE_SELECT (development builds only): "raw",
// "about", "presets" and "export" open that menu or dialog; "zoom:N",
// "slice:N", "layout:N" and "annot:N" select that item (indices read with
// `std::from_chars`; anything else there changes nothing) and show its page;
// "add-annot:KIND" adds an annotation; "jump-cuts" and "jump-cuts-zoom" cut
// the pauses at once with the pace panel's settings and write its result
// line; "auto-zoom" makes the zoom regions afresh; any other word shows the
// inspector page of that name, else the appearance page.
void apply_dev_selection(EditorState& editor, EditorWindow& window, std::string_view value);

}  // namespace orvelle::editor
