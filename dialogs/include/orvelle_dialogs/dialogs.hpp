#pragma once
// The editor window's menus and small dialogs: the style presets and their
// file, the projects, presets and raw-files menus under the top bar, the
// About dialog with the update check, and the unsaved-changes prompt.
//
// [SECTION] Services      (what the menus and the About dialog use outside the editor)
// [SECTION] Menus         (show, popover, Menu, the three menus' pure parts)
// [SECTION] Raw copy      (a recording copied beside the user's files on a worker)
// [SECTION] About         (the update section and the privacy card)
// [SECTION] Save prompt
//
// Everything runs on the GUI thread inside the editor's frame, except the
// raw copy and the update check and download, which run on the application's
// worker set and answer through channels the window's `DialogState` holds.

#include <imgui.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_core/json/value.hpp"
#include "orvelle_core/project/config.hpp"
#include "orvelle_desktop/desktop.hpp"
#include "orvelle_desktop/paths.hpp"
#include "orvelle_desktop/prefs.hpp"
#include "orvelle_desktop/updates.hpp"
#include "orvelle_dialogs/export_ui.hpp"
#include "orvelle_dialogs/presets.hpp"
#include "orvelle_dialogs/state.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_ui/painter.hpp"
#include "orvelle_ui/repaint.hpp"

namespace orvelle::editor::dialogs {

using orvelle_core::json::Value;
using orvelle_editor::EditorState;

// [SECTION] Services

// The update service as the About dialog uses it; tests put fakes here.
struct UpdateService {
    // Whether the build names an update site: without one the dialog checks
    // nothing and shows no switch.
    bool configured = false;
    std::string host;  // the update site's host, for the privacy card
    std::function<updates::UpdateInfo()> fetch;
    std::function<std::expected<std::filesystem::path, std::string>(
        const updates::UpdateInfo&, const std::function<void(float)>& progress)>
        download;
    std::function<void(const updates::UpdateInfo&)> remember;
    std::function<void(std::string_view version)> dismiss;
    // Whether a release page link from the manifest may be opened.
    std::function<bool(std::string_view link)> on_site;
};
// The build's own: `built_in_sites`, the user's Downloads folder, the store
// for "Later" (may be null: nothing is remembered as put off).
UpdateService built_in_updates(std::shared_ptr<desktop::Opener> opener, prefs::PrefsStore* store,
                               const paths::Environment& env);

// The About dialog's links; an empty address is not shown.
struct AboutLinks {
    std::string website;            // "https://…": "Privacy policy", "What is stored and where"
    std::string source;             // the source repository's page
    std::string source_label;       // e.g. "Source code (GPL-2.0-or-later)"
    std::filesystem::path notices;  // the installed third-party notices file
    std::string model_host;         // where speech models come from; empty: no downloads
};

// Everything the menus and the About dialog use outside the editor.
struct Services {
    desktop::Opener* opener = nullptr;   // reveal and open_url; null: nothing opens
    prefs::PrefsStore* prefs = nullptr;  // the switch and the recordings folder
    paths::Environment env = paths::Environment::current();  // the data folder
    UpdateService updates;
    AboutLinks links;
    export_ui::Spawn spawn = export_ui::spawn_in(orvelle_support::app_workers());
    orvelle_ui::RepaintHandle repaint;
};

// [SECTION] Menus

// One frame of the open menus and the About dialog, in this order: the
// projects, presets and raw-files menus, then the About dialog; also takes
// a finished raw copy's outcome.
void show(EditorState& editor, DialogState& state, const Services& services, ImVec2 size,
          orvelle_ui::Painter& p);

// Where a menu opens: the projects menu under its button's left edge, the
// others under their button's right part; each has a default anchor.
enum class MenuKind : std::uint8_t { Projects, StylePresets, Raw };
orvelle_core::project::Rect anchor_or_default(MenuKind kind,
                                              const std::optional<orvelle_core::project::Rect>& a);
ImVec2 menu_position(MenuKind kind, const orvelle_core::project::Rect& anchor);

// Whether a menu closes on this frame's input: a press outside its own
// rectangle and outside its anchor (the button's own toggle handles that).
bool outside_press(const orvelle_ui::Rect& menu, const orvelle_core::project::Rect& anchor);

// Draws `body` in the popover frame at `at` in a foreground area `id`
// between `min_width` and `max_width` wide; returns the area's rectangle.
orvelle_ui::Rect popover(orvelle_ui::Painter& p, const char* id, ImVec2 at, float min_width,
                         float max_width, const std::function<void()>& body);

// The menu rows.
class Menu {
  public:
    explicit Menu(orvelle_ui::Painter& p) : p_(p) {}
    void header(std::string_view title);
    bool item(std::string_view label);
    void hr();

  private:
    orvelle_ui::Painter& p_;
};

// The eight newest packages of `recordings`, each under its project's name
// or, when "project.json" does not load, its folder name.
std::vector<ProjectRow> recent_projects(const std::filesystem::path& recordings);

// The raw copy's suggested file name: "{name} (raw screen).{ext}" with the
// name cleaned as for exports, `ext` the media name's extension when it is
// UTF-8, else "mp4".
std::string raw_copy_name(std::string_view project_name, std::string_view media, bool camera);

// [SECTION] Raw copy

// Copies `source` to `destination` through a pending file that takes the
// name only when complete; `progress` gets 0..1. A copy onto the source
// itself does nothing. Errors are the system's text.
std::expected<void, std::string> copy_file(const std::filesystem::path& source,
                                           const std::filesystem::path& destination,
                                           const std::function<void(double)>& progress);

// What follows the save dialog's answer: the copy of the package's media
// file `media` starts on the worker set; its outcome arrives in `show`
// (revealed, or "Could not copy: {}" in the error window).
void start_raw_copy(EditorState& editor, Menus& menus, const Services& services,
                    std::string_view media, const std::filesystem::path& destination);

// [SECTION] About

void about(Menus& menus, const Services& services, ImVec2 size, orvelle_ui::Painter& p);
// Takes what the About dialog's workers sent (also while it is closed:
// a finished download's note waits for it).
void poll_updates(Menus& menus, const Services& services);

void h2(orvelle_ui::Painter& p, std::string_view title);
void para(orvelle_ui::Painter& p, std::string_view text);
bool small_btn(orvelle_ui::Painter& p, std::string_view label, bool enabled);
void card(orvelle_ui::Painter& p, orvelle_ui::Color32 border, orvelle_ui::Color32 fill,
          const std::function<void()>& contents);

// The status line of the update section and whether it is an error.
std::pair<std::string, bool> update_status(const Menus& d);

// [SECTION] Save prompt

// While a close or a project switch waits, the question over the editor:
// the veil, "Save changes to “{name}”?" and the three answers; the answer
// of this frame goes to `prompt.answer` (Escape answers Cancel, whatever was
// clicked in the same frame).
void save_prompt(const EditorState& editor, SavePrompt& prompt, ImVec2 size,
                 orvelle_ui::Painter& p);

}  // namespace orvelle::editor::dialogs
