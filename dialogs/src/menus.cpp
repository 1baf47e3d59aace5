// The top bar's popovers: the projects, presets and raw-files menus, their
// frame and closing rule, and the dispatcher that draws them with the About
// dialog.

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "modal.hpp"
#include "orvelle_dialogs/dialogs.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_support/utf8.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui/icons.hpp"
#include "orvelle_ui/kit.hpp"
#include "orvelle_ui/probe.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::editor::dialogs {

namespace fs = std::filesystem;
namespace kit = orvelle_ui::kit;
namespace theme = orvelle_ui::theme;
using orvelle_core::project::Rect;
using orvelle_ui::Anchor;
using orvelle_ui::Color32;
using orvelle_ui::Painter;
using theme::TextStyle;
using URect = orvelle_ui::Rect;

namespace {

using namespace std::chrono_literals;

// recent_projects stops after this many rows.
constexpr std::size_t recent_count = 8;
// Counted in Unicode scalars, not bytes, so a name in any script gets the same length limit.
constexpr std::size_t name_field_chars = 40;

// Converts x, y, width, height into min/max corners: {60, 40, 90, 32} becomes (60, 40)–(150, 72).
URect ui_rect(const Rect& r) {
    return {{static_cast<float>(r.x), static_cast<float>(r.y)},
            {static_cast<float>(r.x + r.width), static_cast<float>(r.y + r.height)}};
}

// The range is half-open: a point exactly on the max edge counts as outside.
bool contains(const URect& r, ImVec2 at) {
    return at.x >= r.min.x && at.y >= r.min.y && at.x < r.max.x && at.y < r.max.y;
}

// Records a row in the frame's probe, so tests aim at it by its label.
void note(std::string_view label, const URect& r, ImGuiID id) {
    // Records only when the context has a probe installed; otherwise it does nothing.
    if (orvelle_ui::ContextSlots* s = orvelle_ui::context_slots(); s && s->probe)
        s->probe->record(orvelle_ui::ProbeKind::Button, label, r, id);
}

// A flat button across `r`: "Save Preset" and "Done".
bool flat_button(Painter& p, const URect& r, std::string_view id, std::string_view label) {
    const kit::Response res = kit::cell_response(r, id);
    note(label, r, res.id);
    p.rect_filled(r, res.hovered ? theme::LINE_FAINT : theme::CONTROL_HOVER, 6.0f);
    p.text(r.center(), Anchor::Center, label, TextStyle::Body, theme::TEXT, 13);
    return res.clicked;
}

// The package's media file `name`, or the error text naming why not.
std::expected<fs::path, std::string> media_file(const EditorState& editor, std::string_view name) {
    // Any lookup that yields nothing gives the same fixed error text, whatever the cause.
    if (auto file = orvelle_engine::package::file_inside(editor.package_path, name))
        return *file;
    return std::unexpected("the recording file is missing");
}

// The preferences service's folder wins when present. Otherwise the preferences are loaded from
// env, and a non-empty recordings override is resolved against cwd and used instead of the loaded
// folder.
fs::path recordings_folder(const Services& services) {
    if (services.prefs)
        return services.prefs->recordings_dir();
    prefs::Prefs loaded = prefs::Prefs::load(services.env);
    if (services.env.recordings_override && !services.env.recordings_override->empty())
        return paths::absolute_from(*services.env.recordings_override, services.env.cwd);
    return loaded.recordings_dir;
}

void reveal(const Services& services, const fs::path& file) {
    if (services.opener)
        services.opener->reveal(file);
}

// --- Projects menu -----------------------------------------------------------------------

// Reads on a worker what a menu lists, once each time it opens, and takes
// it when it arrives; a closed menu forgets it, so the next opening reads
// afresh. `read` runs on the worker.
template <typename T, typename Read>
void load_on_open(bool open, std::optional<T>& value,
                  std::optional<orvelle_support::channel::Receiver<T>>& rx,
                  const Services& services, const char* thread, Read read) {
    // A closed menu drops both the value and any pending receiver, so a result arriving later is
    // never read and the next opening reads afresh.
    if (!open) {
        value.reset();
        rx.reset();
        return;
    }
    // A read starts only when there is neither a value nor a pending receiver, which gives one
    // read per opening.
    if (!value && !rx) {
        auto [tx, receiver] = orvelle_support::channel::unbounded<T>();
        try {
            // The worker sends first, then requests a repaint, so a frame runs and the try_recv
            // below picks up the value.
            services.spawn(thread, [tx, read, repaint = services.repaint](std::stop_token) {
                (void)tx.send(read());
                repaint.request();
            });
            rx = std::move(receiver);
        } catch (const std::system_error&) {
            // If spawning fails, the read runs synchronously on this thread and rx stays empty.
            value = read();  // no thread to be had: read here
        }
    }
    // Empty means the read is still pending. Any other receive error ends the wait with a default
    // T, so the menu stops showing the loading row.
    if (rx)
        if (auto got = rx->try_recv();
            got || got.error() != orvelle_support::channel::RecvError::Empty) {
            value = got ? std::move(*got) : T{};
            rx.reset();
        }
}

void projects_menu(EditorState& editor, DialogState& state, const Services& services, Painter& p) {
    auto& d = state.menus;
    const Rect anchor = anchor_or_default(MenuKind::Projects, d.projects_anchor);
    const fs::path recordings = recordings_folder(services);
    load_on_open(true, d.projects, d.projects_rx, services, "orvelle-projects",
                 [recordings] { return recent_projects(recordings); });
    // The static empty list gives rows something valid to refer to while the read is still
    // pending.
    static const std::vector<ProjectRow> none;
    const std::vector<ProjectRow>& rows = d.projects ? *d.projects : none;
    std::optional<fs::path> chosen;
    bool show_this = false, open_folder = false;
    const URect area =
        popover(p, "projects-menu", menu_position(MenuKind::Projects, anchor), 260, 320, [&] {
            Menu m(p);
            m.header("Recent Projects");
            for (std::size_t i = 0; i < rows.size(); ++i) {
                // Pushing the index as the ID keeps two projects with the same label from sharing
                // a widget id.
                ImGui::PushID(static_cast<int>(i));
                if (m.item(rows[i].label))
                    chosen = rows[i].folder;
                ImGui::PopID();
            }
            // The loading row is clickable but sets nothing.
            if (!d.projects)
                m.item("Loading\u2026");
            else if (rows.empty())
                m.item("No projects yet");
            m.hr();
            show_this = m.item("Show this project in the file manager");
            open_folder = m.item("Open recordings folder");
        });

    // Any action, or a press outside both the menu and its anchor, closes the menu.
    const bool close = chosen || show_this || open_folder || outside_press(area, anchor);
    if (chosen)
        state.folder_to_open = std::move(chosen);
    if (show_this) {
        // Reveals the project's screen media file; if it is missing, the reason goes to the
        // editor's error window.
        if (auto file = media_file(editor, editor.project.media.screen))
            reveal(services, *file);
        else
            editor.error_message = fmt::format("Could not show the project: {}", file.error());
    }
    // The open_url result is ignored. Without an opener the menu still closes, with nothing
    // opened.
    if (open_folder && services.opener)
        (void)services.opener->open_url(orvelle_support::utf8::to_valid(recordings.string()));
    if (close)
        d.projects_open = false;
}

// --- Presets menu ------------------------------------------------------------------------

struct PresetRequests {
    // Collects one frame's clicks inside the popover body; presets_menu acts on them after the
    // popover ends.
    std::optional<Value> chosen;
    bool save = false;
    bool toggle_view = false;
    std::optional<std::string> remove;
    std::optional<std::pair<std::string, std::string>> rename;
};

void preset_list(Painter& p, Menu& m, const Presets& user, PresetRequests& req) {
    for (Preset& b : builtin())
        if (m.item(b.name))
            req.chosen = std::move(b.patch);
    if (!user.empty()) {
        m.hr();
        // The separate ID scope keeps a user preset named like a built-in one from sharing that
        // one's widget id.
        ImGui::PushID("user");
        for (const Preset& u : user)
            if (m.item(u.name))
                req.chosen = u.patch;
        ImGui::PopID();
    }
    m.hr();
    const URect row = kit::allocate({kit::available_width(), 32});
    // The save button spans the row minus 40 px; the gear takes the last 34 px, leaving a 6 px gap
    // between them.
    req.save = flat_button(p, {row.min, {row.max.x - 40, row.max.y}}, "save", "Save Preset");
    const URect gear{{row.max.x - 34, row.min.y}, row.max};
    const kit::Response g = kit::cell_response(gear, "gear");
    note("Rename or delete your presets", gear, g.id);
    p.rect_stroke(gear, 6, {1, g.hovered ? theme::ACCENT : theme::LINE});
    const ImVec2 c = gear.center();
    orvelle_ui::icons::paint(p, "gear", {{c.x - 8, c.y - 8}, {c.x + 8, c.y + 8}}, theme::ICON);
    if (g.hovered)
        ImGui::SetTooltip("%s", "Rename or delete your presets");
    req.toggle_view = g.clicked;
}

void preset_names_view(Menus& d, Painter& p, Menu& m, const Presets& user, PresetRequests& req) {
    m.header("Your presets");
    if (user.empty()) {
        kit::space(4);
        const std::string_view none = "No saved presets yet. Use Save Preset first.";
        const float w = kit::available_width();
        const float h = p.text_size(none, TextStyle::Body, w, 12).y;
        p.text_wrapped(kit::allocate({w, h}).min, w, none, TextStyle::Body, theme::MUTED, 12);
        kit::space(4);
    }
    for (const Preset& u : user) {
        ImGui::PushID(u.name.c_str());
        // try_emplace seeds the edit buffer with the current name only the first time. The buffer
        // then persists across frames until a rename or delete erases it.
        auto [field, _] = d.preset_names.try_emplace(u.name, u.name);
        std::string& text = field->second;
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6, 0});
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {8, 6});
        // focus_preset is set right after a save and cleared each frame in presets_menu, so
        // keyboard focus moves to the new preset's field for one frame only.
        if (d.focus_preset == u.name)
            ImGui::SetKeyboardFocusHere();
        ImGui::SetNextItemWidth(150);
        ImGui::InputText("##name", &text);
        // The text is cut back to 40 scalars after every edit, so the field can never hold a
        // longer name.
        if (orvelle_support::utf8::count_scalars(text) > name_field_chars)
            text = std::string(orvelle_support::utf8::cut_scalars(text, name_field_chars));
        if (ImGui::IsItemHovered())
            orvelle_ui::request_cursor(orvelle_ui::Cursor::Text);
        // When editing ends, a blank name or the unchanged name restores the buffer; any other
        // text becomes a rename request with surrounding white space trimmed.
        if (ImGui::IsItemDeactivated()) {
            const std::string_view trimmed = orvelle_support::utf8::trim_white_space(text);
            if (trimmed.empty() || trimmed == u.name)
                text = u.name;
            else
                req.rename = {u.name, std::string(trimmed)};
        }
        ImGui::SameLine();
        if (kit::icon_btn_sized(p, "trash", "Delete preset", true, 28, 15).clicked)
            req.remove = u.name;
        ImGui::PopStyleVar(2);
        kit::space(2);
        ImGui::PopID();
    }
    m.hr();
    // Done switches back from the names view to the preset list.
    req.toggle_view = flat_button(p, kit::allocate({kit::available_width(), 32}), "done", "Done");
}

// After a write the menu shows the list written, or reads the file again
// when the write failed; a message goes to the editor's error window.
void presets_written(EditorState& editor, Menus& d, Presets list,
                     std::optional<std::string> message) {
    // A message with this prefix marks a failed write: the list is dropped so that load_on_open
    // reads the file again. Any other message keeps the written list.
    if (message && message->starts_with("Could not save presets"))
        d.user_presets.reset();
    else
        d.user_presets = std::move(list);
    if (message)
        editor.error_message = std::move(message);
}

// Saves the look of a "Save Preset" click as a new preset once the list it
// joins has been read; the new preset's name, or none while the list is
// still on its way (or nothing waits).
std::optional<std::string> save_waiting_preset(EditorState& editor, Menus& d,
                                               const Services& services) {
    // Needs both a captured look waiting to be saved and the loaded list; otherwise nothing is
    // saved yet.
    if (!d.preset_to_save || !d.user_presets)
        return std::nullopt;
    std::string name = new_preset_name(*d.user_presets);
    Presets more = *d.user_presets;
    // The waiting capture is cleared before the write, so a failed write is reported once and
    // never retried.
    more.push_back({name, std::move(*d.preset_to_save)});
    d.preset_to_save.reset();
    auto message = save_user_presets(more, services.env);
    presets_written(editor, d, std::move(more), std::move(message));
    return name;
}

void presets_menu(EditorState& editor, Menus& d, const Services& services, Painter& p) {
    const Rect anchor = anchor_or_default(MenuKind::StylePresets, d.presets_anchor);
    load_on_open(true, d.user_presets, d.presets_rx, services, "orvelle-presets",
                 [env = services.env] { return *user_presets(env); });
    static const Presets none;
    // The built-in presets show at once; the user's join them when read.
    const Presets& user = d.user_presets ? *d.user_presets : none;
    PresetRequests req;
    const URect area =
        popover(p, "presets-menu", menu_position(MenuKind::StylePresets, anchor), 210, 260, [&] {
            Menu m(p);
            if (d.presets_manage)
                preset_names_view(d, p, m, user, req);
            else
                preset_list(p, m, user, req);
        });
    // The outside test runs right after the popover so it uses the frame just drawn.
    const bool outside = outside_press(area, anchor);

    d.focus_preset.reset();
    if (req.chosen)
        editor.edit([&](orvelle_core::project::Project& project) {
            apply_preset(project.config, *req.chosen);
        });
    // The file is written only once what it holds has been read: a write
    // before would drop the presets not read yet.
    const auto written = [&](Presets list, std::optional<std::string> message) {
        presets_written(editor, d, std::move(list), std::move(message));
    };
    // A click before the list arrived is carried out when it does.
    if (req.save)
        d.preset_to_save = capture_preset(editor.project.config);
    if (auto name = save_waiting_preset(editor, d, services)) {
        // After a save the menu switches to the names view with the new preset's field focused.
        d.presets_manage = true;
        d.focus_preset = std::move(*name);
    }
    // Delete and rename act only once the list is loaded; a request made earlier is dropped.
    if (req.remove && d.user_presets) {
        Presets rest = user;
        auto message = delete_user_preset(rest, *req.remove, services.env);
        written(std::move(rest), std::move(message));
        // The edit buffer under the old name is dropped so it cannot be reused.
        d.preset_names.erase(*req.remove);
    }
    if (req.rename && d.user_presets) {
        std::optional<std::string> message;
        Presets renamed = *d.user_presets;
        rename_user_preset(renamed, req.rename->first, req.rename->second, services.env, message);
        written(std::move(renamed), std::move(message));
        d.preset_names.erase(req.rename->first);
    }
    if (req.toggle_view)
        d.presets_manage = !d.presets_manage;
    // Choosing a preset or pressing outside closes the menu, leaves the names view and forgets the
    // anchor, so the next opening falls back to the default anchor unless a new one is recorded.
    if (req.chosen || outside) {
        d.presets_open = false;
        d.presets_manage = false;
        d.presets_anchor.reset();
    }
}

// --- Raw-files menu ----------------------------------------------------------------------

// The copy starts once the chooser answers, in the tick of this window,
// which holds `menus` beside the editor for as long as the chooser can answer.
void save_raw_copy(EditorState& editor, Menus& menus, const Services& services, bool camera) {
    const std::string media =
        camera ? editor.project.media.camera.value_or("") : editor.project.media.screen;
    if (auto source = media_file(editor, media); !source) {
        editor.error_message = fmt::format("Could not copy: {}", source.error());
        return;
    }
    const std::string name = raw_copy_name(editor.project.name, media, camera);
    // The name ends in '.' plus the extension raw_copy_name chose, so substr(1) drops just the
    // dot.
    const std::string ext = fs::path(name).extension().string().substr(1);
    std::string filter = ext;
    // The filter label is the extension in ASCII upper case: "mp4" becomes "MP4".
    std::ranges::transform(filter, filter.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    orvelle::desktop::FileRequest request{
        .kind = orvelle::desktop::FileRequest::Kind::Save,
        .title = camera ? "Save raw camera video" : "Save raw screen video",
        .start = editor.package_path.parent_path() / name,
        .filter = orvelle::desktop::FileFilter{filter, {"*." + ext}},
    };
    editor.choose_file(
        request, [services, media, menus = &menus](EditorState& e, const fs::path& destination) {
            start_raw_copy(e, *menus, services, media, destination);
        });
}

void raw_menu(EditorState& editor, DialogState& state, const Services& services, Painter& p) {
    auto& d = state.menus;
    const Rect anchor = anchor_or_default(MenuKind::Raw, d.raw_files_anchor);
    std::optional<int> action;
    // The camera row shows only when the project has camera media.
    const bool camera = editor.project.media.camera.has_value();
    const URect area = popover(p, "raw-menu", menu_position(MenuKind::Raw, anchor), 210, 260, [&] {
        Menu m(p);
        m.header("Raw recording files");
        if (m.item("Save raw screen video as\u2026"))
            action = 0;
        if (camera && m.item("Save raw camera video as\u2026"))
            action = 1;
        m.hr();
        if (m.item("Open raw video in compressor\u2026"))
            action = 3;
        if (m.item("Show raw files in folder"))
            action = 2;
    });
    // The menu closes before the action runs, on any action or outside press.
    if (action || outside_press(area, anchor))
        d.raw_files_open = false;
    if (!action)
        return;
    if (*action == 0 || *action == 1) {
        save_raw_copy(editor, d, services, *action == 1);
        return;
    }
    // Both remaining actions work on the screen recording.
    auto screen = media_file(editor, editor.project.media.screen);
    if (!screen) {
        editor.error_message =
            *action == 3 ? fmt::format("Could not open the compressor: {}", screen.error())
                         : fmt::format("Could not show the files: {}", screen.error());
        return;
    }
    if (*action == 3)
        state.file_to_compress = std::move(*screen);
    else
        reveal(services, *screen);
}

// While a raw copy runs: its progress where the raw-files menu opens.
void copying(const Menus& d, Painter& p) {
    const auto& copy = *d.raw_copy;
    const Rect anchor = anchor_or_default(MenuKind::Raw, d.raw_files_anchor);
    // Progress is clamped to 0–1 and floored, so 99.9 % shows as 99, not 100.
    const double f = std::clamp(copy.progress->load(), 0.0, 1.0);
    popover(p, "raw-copying", menu_position(MenuKind::Raw, anchor), 210, 260, [&] {
        Menu m(p);
        m.header(fmt::format("Copying\u2026 {}%", static_cast<int>(std::floor(f * 100))));
    });
}

// Takes a finished raw copy's outcome.
void poll_raw_copy(EditorState& editor, Menus& d, const Services& services) {
    if (!d.raw_copy)
        return;
    auto got = d.raw_copy->done.try_recv();
    // An empty channel means the copy is still running; a repaint in 100 ms keeps the progress
    // moving without user input.
    if (!got && got.error() == orvelle_support::channel::RecvError::Empty) {
        services.repaint.request_after(100ms);
        return;
    }
    // Cleared on every finished case: a result, a copy error, or a sender gone without a result.
    d.raw_copy.reset();
    if (!got)
        editor.error_message = "Could not copy: the copy stopped unexpectedly";
    else if (!*got)
        editor.error_message = fmt::format("Could not copy: {}", got->error());
    else
        reveal(services, **got);
}

}  // namespace

// --- Shared parts --------------------------------------------------------------------------

Rect anchor_or_default(MenuKind kind, const std::optional<Rect>& a) {
    // A recorded anchor wins; otherwise each kind gets a fixed x, y, width, height rectangle.
    if (a)
        return *a;
    switch (kind) {
        case MenuKind::Projects:
            return {60, 40, 90, 32};
        case MenuKind::StylePresets:
            return {900, 40, 100, 32};
        case MenuKind::Raw:
            return {820, 40, 60, 32};
    }
    return {};
}

ImVec2 menu_position(MenuKind kind, const Rect& anchor) {
    // Menus open 6 px below the anchor. Projects aligns with the anchor's left edge; the others
    // place their left edge 230 px left of the anchor's right edge. The default presets anchor
    // {900, 40, 100, 32} gives (770, 78).
    const auto bottom = static_cast<float>(anchor.y + anchor.height + 6);
    if (kind == MenuKind::Projects)
        return {static_cast<float>(anchor.x), bottom};
    return {static_cast<float>(anchor.x + anchor.width - 230), bottom};
}

bool outside_press(const URect& menu, const Rect& anchor) {
    const ImGuiIO& io = ImGui::GetIO();
    bool pressed = false;
    // Any mouse button clicked this frame counts as a press.
    for (const bool clicked : io.MouseClicked)
        pressed = pressed || clicked;
    // A press on the anchor does not close the menu here, so the anchor's own click can decide
    // whether to toggle it.
    return pressed && !contains(menu, io.MousePos) && !contains(ui_rect(anchor), io.MousePos);
}

URect popover(Painter& p, const char* id, ImVec2 at, float min_width, float max_width,
              const std::function<void()>& body) {
    ImGui::SetNextWindowPos(at);
    // The extra 12 px covers the 6 px window padding on each side.
    ImGui::SetNextWindowSizeConstraints({min_width + 12, 0}, {max_width + 12, FLT_MAX});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {6, 6});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
    ImGui::Begin(fmt::format("##{}", id).c_str(), nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoBackground);
    // Brought to the front every frame so the popover draws above other windows.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    const URect frame{pos, {pos.x + size.x, pos.y + size.y}};
    // The shadow falls outside the window: drawn without its clip.
    ImGui::PushClipRect({0, 0}, ImGui::GetIO().DisplaySize, false);
    orvelle_ui::paint_shadow(p, frame, theme::popup_radius, theme::popup_shadow);
    ImGui::PopClipRect();
    // The window is created without a background, so this painted frame with the theme radius is
    // the only background.
    p.rect_filled(frame, theme::CONTROL, theme::popup_radius);
    p.rect_stroke(frame, theme::popup_radius, {1, theme::LINE});
    // The rows span the body's width, at least the minimum.
    ImGui::Dummy({min_width, 0});
    body();
    ImGui::End();
    ImGui::PopStyleVar(3);
    return frame;
}

void Menu::header(std::string_view title) {
    const URect r = kit::allocate({kit::available_width(), 22});
    // Only ASCII letters are upper-cased; other bytes, including UTF-8 sequences, pass through
    // unchanged.
    std::string upper(title);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    kit::spaced_text(p_, upper, theme::MUTED, r.min.x + 10, r.min.y + 6, 10, 1);
}

bool Menu::item(std::string_view label) {
    const URect r = kit::allocate({kit::available_width(), 30});
    // The label is the widget id, so callers push an ID scope wherever labels can repeat.
    const kit::Response res = kit::cell_response(r, label);
    note(label, r, res.id);
    if (res.hovered)
        p_.rect_filled(r, theme::CONTROL_HOVER, 6.0f);
    p_.text({r.min.x + 10, r.center().y}, Anchor::Left, label, TextStyle::Body, theme::TEXT, 13);
    return res.clicked;
}

void Menu::hr() {
    kit::space(5);
    p_.rect_filled(kit::allocate({kit::available_width(), 1}), theme::LINE, 0);
    kit::space(5);
}

std::vector<ProjectRow> recent_projects(const fs::path& recordings) {
    std::vector<ProjectRow> rows;
    // Rows follow list_packages' order, and only the first recent_count entries are taken.
    for (const auto& entry : orvelle_engine::package::list_packages(recordings)) {
        if (rows.size() == recent_count)
            break;
        const fs::path& folder = entry.package.path();
        std::string label;
        // A project that loads gives its name as the label; otherwise the folder's stem, made
        // valid UTF-8, is used.
        if (auto project = entry.package.load_project())
            label = std::move(project->name);
        else
            label = orvelle_support::utf8::to_valid(folder.stem().string());
        rows.push_back({folder, std::move(label)});
    }
    return rows;
}

// For example, project "Demo" with media "screen.mkv" and camera false gives "Demo (raw
// screen).mkv". An empty extension, or one holding ':', '\\' or control bytes, falls back to
// "mp4".
std::string raw_copy_name(std::string_view project_name, std::string_view media, bool camera) {
    const std::string file = fs::path(media).filename().string();
    std::string ext = "mp4";
    if (const auto dot = file.rfind('.'); dot != std::string::npos) {
        const std::string_view after = std::string_view(file).substr(dot + 1);
        const bool plain = std::ranges::none_of(after, [](char c) {
            return c == ':' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        });
        if (!after.empty() && plain && orvelle_support::utf8::is_valid(after))
            ext = after;
    }
    return export_ui::suggested_name(
        fmt::format("{} {}", project_name, camera ? "(raw camera)" : "(raw screen)"), ext);
}

void show(EditorState& editor, DialogState& state, const Services& services, ImVec2 size,
          Painter& p) {
    auto& d = state.menus;
    // Polling runs every frame, so a copy's result is taken even while its menu is closed.
    poll_raw_copy(editor, d, services);
    if (d.projects_open)
        projects_menu(editor, state, services, p);
    else
        load_on_open(false, d.projects, d.projects_rx, services, "",
                     [] { return std::vector<ProjectRow>{}; });
    if (d.presets_open) {
        presets_menu(editor, d, services, p);
    } else if (d.preset_to_save) {
        // Closed before its list arrived: the save still waits for the read
        // it started, then the list is forgotten like any closed menu's.
        load_on_open(true, d.user_presets, d.presets_rx, services, "orvelle-presets",
                     [env = services.env] { return *user_presets(env); });
        (void)save_waiting_preset(editor, d, services);
    } else {
        load_on_open(false, d.user_presets, d.presets_rx, services, "", [] { return Presets{}; });
    }
    if (d.raw_files_open)
        raw_menu(editor, state, services, p);
    else if (d.raw_copy)
        copying(d, p);
    // check_started is cleared for as long as the About dialog is closed.
    if (d.about_open)
        about(d, services, size, p);
    else
        d.check_started = false;
}

}  // namespace orvelle::editor::dialogs
