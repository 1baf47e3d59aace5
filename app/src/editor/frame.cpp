// The editor window's frame: the regions and their splitters, the tab rail,
// the error window, the tick and the keys.

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "editor/hover.hpp"
#include "links_config.hpp"
#include "orvelle_app/editor_frame.hpp"
#include "orvelle_dialogs/dialogs.hpp"
#include "orvelle_editor/stage_handles.hpp"
#include "orvelle_editor/time_axis.hpp"
#include "orvelle_editor/timeline_view.hpp"
#include "orvelle_panels/panels.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui/icons.hpp"
#include "orvelle_ui/kit.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::editor {

namespace theme = orvelle_ui::theme;
namespace kit = orvelle_ui::kit;
using orvelle_ui::Color32;
using orvelle_ui::Corners;
using orvelle_ui::Painter;

namespace {

using namespace std::chrono_literals;

constexpr Color32 tab_idle_icon = theme::editor_window::TAB_ICON;
constexpr float grab_half = 2;
constexpr float inspector_strip = 47;  // the splitters' grab strips are 4 points across
constexpr auto hold_after = 250ms;
constexpr auto hold_repaint = 60ms;
// While playing, the window draws when the preview worker hands over a new
// picture (the worker asks for that frame itself) and at least this often
// for the playhead. Drawing as fast as it can would take the processors the
// worker composes with where the drawing is done in software (llvmpipe).
constexpr auto playing_repaint = 33ms;

struct Tab {
    orvelle_ui::icons::Name icon;
    std::string_view name;
};
constexpr std::array<Tab, 9> tabs{{
    {"appearance", "Appearance"},
    {"cursor", "Cursor & motion"},
    {"camera", "Camera"},
    {"zoom", "Zoom"},
    {"audio", "Audio"},
    {"crop", "Crop"},
    {"annotate", "Annotate"},
    {"captions", "Captions"},
    {"pace", "Pace & transitions"},
}};

// A child region at `r` filled with `fill`, with `padding` inside.
template <typename Body>
void region(const char* id, const Rect& r, Color32 fill, ImVec2 padding, Painter& p, Body&& body) {
    // Filled from the parent: a child window clips its own drawing to half
    // its padding inside its edges. No fill where the content covers it all.
    if (fill.a != 0)
        p.rect_filled(r, fill);
    ImGui::SetCursorScreenPos(r.min);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::BeginChild(id, {std::max(r.width(), 1.0f), std::max(r.height(), 1.0f)}, false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                          ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleVar();
    body();
    ImGui::EndChild();
}

// A splitter of our own: a strip of 4 points across an edge at `edge` (y for
// a horizontal edge, x for a vertical one), taken by a press on it. While
// held, `drag` gets the pointer's position minus where it held the edge;
// while held or hovered the pointer shows the resize shape.
template <typename Drag>
void splitter(std::optional<float>& grab, bool horizontal, float edge, float from, float to,
              Drag&& drag) {
    const ImGuiIO& io = ImGui::GetIO();
    const float along = horizontal ? io.MousePos.x : io.MousePos.y;
    const float across = horizontal ? io.MousePos.y : io.MousePos.x;
    const bool over = along >= from && along < to && std::abs(across - edge) <= grab_half;
    if (!grab && over && io.MouseClicked[0] && !ImGui::IsAnyItemActive())
        grab = across - edge;
    if (grab && !io.MouseDown[0])
        grab.reset();
    if (grab)
        drag(across - *grab);
    if (grab || (over && !ImGui::IsAnyItemActive()))
        orvelle_ui::request_cursor(horizontal ? orvelle_ui::Cursor::ResizeNS
                                              : orvelle_ui::Cursor::ResizeEW);
}

void rail(panels::PanelsState& state, Painter& p, const Rect& side) {
    const int current = static_cast<int>(state.tab);
    for (int k = 0; k < static_cast<int>(tabs.size()); ++k) {
        const Rect r = tab_rect(side, k);
        const kit::Response res = kit::cell_response(r, fmt::format("rail{}", k));
        const Corners top{7, 7, 0, 0};
        if (k == current) {
            p.rect_filled(r, theme::BG_DEEP, top);
            const float inset = r.width() * 0.2f;
            p.rect_filled({{r.min.x + inset, r.max.y - 2}, {r.max.x - inset, r.max.y}},
                          theme::ACCENT, 2.0f);
        } else if (res.hovered) {
            p.rect_filled(r, theme::CONTROL, top);
        }
        const ImVec2 c = r.center();
        orvelle_ui::icons::paint(p, tabs[k].icon,
                                 {{c.x - 9.5f, c.y - 9.5f}, {c.x + 9.5f, c.y + 9.5f}},
                                 k == current || res.hovered ? theme::WHITE : tab_idle_icon);
        if (res.hovered)
            tooltip(tabs[k].name);
        if (res.clicked)
            state.tab = static_cast<orvelle_editor::SideTab>(k);
    }
}

// The pause finder's settings of the timeline's "Auto jump cuts": the pace
// panel's, the shortest silence in whole ms.
orvelle_core::jumpcut::SilenceParams row_pauses(const panels::PaceOpts& pace) {
    orvelle_core::jumpcut::SilenceParams params;
    params.min_silence_ms = std::trunc(pace.silence_s * 1000);
    params.pad_ms = pace.keep_s * 1000;
    params.sensitivity = pace.sensitivity;
    return params;
}

void inspector(EditorState& editor, panels::PanelsState& state, Painter& p, const Rect& side) {
    // A page the timeline asked for this frame shows in the rail at once.
    panels::take_page_request(state, editor);
    const float strip = inspector_strip;
    p.rect_filled({side.min, {side.max.x, side.min.y + strip}}, theme::PANEL);
    p.rect_filled({{side.min.x, side.min.y + strip - 1}, {side.max.x, side.min.y + strip}},
                  theme::LINE_FAINT);
    rail(state, p, side);
    const Rect body{{side.min.x, side.min.y + strip}, side.max};
    p.rect_filled(body, theme::BG_DEEP);
    ImGui::SetCursorScreenPos(body.min);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {18, 16});
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 2});
    ImGui::BeginChild("inspector-scroll",
                      {std::max(body.width(), 1.0f), std::max(body.height(), 1.0f)}, false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoBackground);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::PushItemWidth(width);
    panels::show(editor, state, Rect{at, {at.x + width, body.max.y - 16}});
    ImGui::PopItemWidth();
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
}

void error_window(EditorState& editor, ImVec2 size) {
    if (!editor.error_message)
        return;
    bool open = true;
    ImGui::SetNextWindowPos({size.x / 2, size.y / 2}, ImGuiCond_Appearing, {0.5f, 0.5f});
    ImGui::SetNextWindowSizeConstraints({280, 0}, {std::max(280.0f, size.x - 80), size.y - 80});
    ImGui::Begin("Something went wrong", &open,
                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings);
    // In front of the dialogs and their veils, which come to the front in
    // every frame, so that it is seen and its close button takes the click.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    const std::string& text = *editor.error_message;
    ImGui::PushTextWrapPos(std::max(280.0f, std::min(size.x - 120, 560.0f)));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::End();
    if (!open)
        editor.error_message.reset();
}

bool command(int mods) {
    return (mods & (GLFW_MOD_CONTROL | GLFW_MOD_SUPER)) != 0;
}

void space_released(EditorState& editor, EditorWindow& window) {
    if (window.hold_fast) {
        editor.playback_rate = 1.0;
        // The sound played on at normal speed through the hold: starting it
        // again at the playhead puts picture and sound together and turns
        // the audio clock back on.
        if (window.hold_was_playing && editor.playing)
            editor.restart_audio();
        else
            editor.stop_playback();
    } else if (editor.playing) {
        editor.stop_playback();
    } else {
        editor.play();
    }
    window.hold_since.reset();
    window.hold_fast = false;
    window.hold_was_playing = false;
}

void space_held(EditorState& editor, EditorWindow& window) {
    const auto now = editor.clock().now();
    window.repaint.request_after(hold_repaint);
    if (!window.hold_fast && now - *window.hold_since > hold_after) {
        window.hold_fast = true;
        if (!editor.playing)
            editor.play();
        if (editor.playing) {
            editor.playback_rate = 2.0;
            editor.audio_clock = false;
        }
    }
    if (window.hold_fast && editor.playing) {
        editor.anchor_time = now;
        editor.anchor_ms =
            orvelle_editor::effective_at(editor.project.scene.slices, editor.playhead);
    }
}

void seek_stopped(EditorState& editor, double ms) {
    editor.stop_playback();
    editor.seek(ms);
}

}  // namespace

// [SECTION] Pure parts

float timeline_height_in(float stored, float window_height) noexcept {
    const float room = std::max(timeline_min, window_height - top_bar_height - stage_min_height);
    const float h = std::isfinite(stored) ? stored : 350.0f;
    return std::clamp(h, timeline_min, std::min(timeline_max, room));
}

float side_width_in(float stored, float window_width) noexcept {
    const float room = std::max(side_min, window_width - stage_min_width);
    const float w = std::isfinite(stored) ? stored : 340.0f;
    return std::clamp(w, side_min, std::min(side_max, room));
}

Layout layout(ImVec2 size, float timeline_height, float side_width) noexcept {
    const float th = timeline_height_in(timeline_height, size.y);
    const float sw = side_width_in(side_width, size.x);
    const float bottom = std::max(top_bar_height, size.y - th);
    return {
        .top_bar = {{0, 0}, {size.x, top_bar_height}},
        .timeline = {{0, bottom}, {size.x, size.y}},
        .side = {{0, top_bar_height}, {sw, bottom}},
        .stage = {{sw, top_bar_height}, {size.x, bottom}},
    };
}

Rect tab_rect(const Rect& side, int k) noexcept {
    const float w = (side.width() - 36) / 9;
    const float x = side.min.x + 10 + static_cast<float>(k) * (w + 2);
    const float y = side.min.y + 8;
    return {{x, y}, {x + w, y + 38}};
}

std::vector<double> edit_points(const orvelle_core::project::Project& project) {
    std::vector<double> points;
    const orvelle_editor::ops::SpanIndex index(project.scene.slices);
    std::vector<orvelle_editor::ops::Span> spans;
    for (const auto& z : project.scene.zooms) {
        index.spans_out(z.source_start_ms, z.source_end_ms, spans);
        for (const auto& piece : spans)
            points.push_back(piece.out_start);
    }
    std::ranges::sort(points);
    const auto repeated = std::ranges::unique(points);
    points.erase(repeated.begin(), repeated.end());
    return points;
}

const Links& built_in_links() {
    static const Links links = [] {
        const auto https = [](std::string_view link) {
            return link.starts_with("https:") ? std::string(link) : std::string();
        };
        return Links{https(links_config::social), https(links_config::source),
                     https(links_config::issues)};
    }();
    return links;
}

dialogs::Services default_dialog_services() {
    dialogs::Services s;
    const auto https = [](std::string_view link) {
        return link.starts_with("https:") ? std::string(link) : std::string();
    };
    s.links.website = https(links_config::website);
    s.links.source = https(links_config::source);
    const std::string_view licence = links_config::licence;
    s.links.source_label =
        licence.empty() ? std::string("Source code") : fmt::format("Source code ({})", licence);
    s.links.notices = links_config::notices;
    return s;
}

// [SECTION] Drawing

void tick(EditorState& editor, EditorWindow& window) {
    if (editor.advance_playback())
        window.repaint.request_after(playing_repaint);
    if (editor.take_peaks())
        window.repaint.request();
    editor.take_saves();
    window.dialog_state.export_.poll(window.repaint);
    // A chooser's answer or an import's result continues its command; a
    // finished caption run becomes captions.
    if (editor.take_file_answers())
        window.repaint.request();
    if (editor.caption_run.poll(window.repaint))
        window.repaint.request();
    editor.take_caption_results();
}

void handle_keys(EditorState& editor, EditorWindow& window,
                 std::span<const orvelle_ui::KeyEvent> keys) {
    for (const orvelle_ui::KeyEvent& k : keys) {
        if (k.key != GLFW_KEY_SPACE)
            continue;
        if (k.down && !window.hold_since) {
            window.hold_since = editor.clock().now();
            window.hold_fast = false;
            window.hold_was_playing = editor.playing;
        } else if (!k.down && window.hold_since) {
            space_released(editor, window);
        }
    }
    if (window.hold_since)
        space_held(editor, window);

    // The first press of `key` this frame whose Ctrl (or Super) state is
    // `with_command`; any state when it is none.
    const auto pressed = [&](int key,
                             std::optional<bool> with_command) -> const orvelle_ui::KeyEvent* {
        for (const orvelle_ui::KeyEvent& k : keys)
            if (k.down && k.key == key && (!with_command || command(k.mods) == *with_command))
                return &k;
        return nullptr;
    };
    const auto shift = [](const orvelle_ui::KeyEvent* k) {
        return (k->mods & GLFW_MOD_SHIFT) != 0;
    };

    if (pressed(GLFW_KEY_S, false))
        editor.split_at_playhead();
    if (pressed(GLFW_KEY_X, false))
        editor.toggle_jump_cut();
    if (pressed(GLFW_KEY_Z, false))
        editor.add_zoom_at_playhead();
    if (pressed(GLFW_KEY_D, true))
        editor.duplicate_selected();
    if (pressed(GLFW_KEY_Q, false))
        seek_stopped(editor, 0.0);
    if (pressed(GLFW_KEY_E, false))
        seek_stopped(editor, editor.timeline_length());
    if (pressed(GLFW_KEY_A, false)) {
        const auto points = edit_points(editor.project);
        const double before = editor.playhead - 30;
        const auto it = std::ranges::lower_bound(points, before);
        if (it != points.begin())
            seek_stopped(editor, *std::prev(it));
    }
    if (pressed(GLFW_KEY_D, false)) {
        const auto points = edit_points(editor.project);
        const auto it = std::ranges::upper_bound(points, editor.playhead + 30);
        if (it != points.end())
            seek_stopped(editor, *it);
    }
    if (pressed(GLFW_KEY_DELETE, std::nullopt) || pressed(GLFW_KEY_BACKSPACE, std::nullopt))
        editor.delete_selected();
    for (const int key : {GLFW_KEY_LEFT, GLFW_KEY_RIGHT})
        if (const auto* k = pressed(key, std::nullopt)) {
            const double step = shift(k) ? 1000.0 : 1000.0 / 30.0;
            seek_stopped(editor, editor.playhead + (key == GLFW_KEY_LEFT ? -step : step));
        }
    if (pressed(GLFW_KEY_A, true))
        editor.select_all(window.panel_state.tab == orvelle_editor::SideTab::Captions);
    if (const auto* k = pressed(GLFW_KEY_Z, true)) {
        if (shift(k))
            editor.redo();
        else
            editor.undo();
    }
    if (pressed(GLFW_KEY_E, true))
        window.dialog_state.export_.open = true;
    if (pressed(GLFW_KEY_S, true))
        save(editor, window.write);
}

void ui(EditorState& editor, EditorWindow& window, const FrameInput& input, Painter& p) {
    // The editor's threads (music peaks, jump cuts) ask this window for frames.
    editor.repaint = window.repaint;
    editor.timeline_view.zoom_factor = std::max(editor.timeline_view.zoom_factor, 1.0);
    tick(editor, window);
    // The export dialog is modal: its own keys only while it shows.
    if (!ImGui::GetIO().WantTextInput && !window.dialog_state.export_.visible())
        handle_keys(editor, window, input.keys);

    const ImVec2 size = input.size;
    const Layout at = layout(size, window.timeline_height, window.side_panel_width);

    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::Begin("##editor", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar(3);

    region("editor-top", at.top_bar, theme::PANEL, {8, 0}, p,
           [&] { top_bar(editor, window, p, at.top_bar); });
    p.rect_filled({{0, top_bar_height}, {size.x, top_bar_height + 1}}, theme::LINE_FAINT);

    // The timeline: its tools row, then the body down to 10 points above the
    // window's bottom.
    region("editor-timeline", at.timeline, theme::PANEL, {16, 0}, p, [&] {
        const Rect& t = at.timeline;
        auto& pace = window.panel_state.pace;
        orvelle_editor::timeline::tools(editor, p,
                                        {{t.min.x + 16, t.min.y}, {t.max.x - 16, t.min.y + 42}},
                                        row_pauses(pace), pace.jump_result);
        orvelle_editor::timeline::body(
            editor, p, {{t.min.x + 16, t.min.y + 42}, {t.max.x - 16, t.max.y - 10}});
    });
    // The inspector fills its strip and scroll area itself, and the stage
    // draws its own background: nothing is filled twice.
    region("editor-side", at.side, {}, {0, 0}, p,
           [&] { inspector(editor, window.panel_state, p, at.side); });
    region("editor-stage", at.stage, {}, {0, 0}, p, [&] {
        NoTexture none;
        window.stage.crop_page = window.panel_state.tab == orvelle_editor::SideTab::Crop;
        orvelle_editor::stage::draw_stage(
            editor, window.stage, window.worker, window.texture ? *window.texture : none, p,
            {at.stage.min.x, at.stage.min.y, at.stage.width(), at.stage.height()},
            input.pixels_per_point);
        orvelle_editor::stage::handles::stage_handles(editor, window.stage, p);
        transport(editor, p, at.stage);
    });

    // The splitters: the stored sizes keep what the pointer asked for
    // (within the ranges); the window's own size limits only what is shown.
    splitter(window.timeline_grab, true, at.timeline.min.y, 0, size.x, [&](float y) {
        window.timeline_height = std::clamp(size.y - y, timeline_min, timeline_max);
    });
    splitter(window.side_grab, false, at.side.max.x, at.side.min.y, at.side.max.y,
             [&](float x) { window.side_panel_width = std::clamp(x, side_min, side_max); });
    ImGui::End();

    window.exports.repaint = window.repaint;
    if (window.opener && !window.exports.reveal)
        window.exports.reveal = [opener = window.opener](const std::filesystem::path& file) {
            opener->reveal(file);
        };
    if (!window.exports.write)
        window.exports.write = window.write;
    export_ui::show(editor, window.dialog_state.export_, window.exports, size, p);
    window.dialogs.repaint = window.repaint;
    if (!window.dialogs.opener)
        window.dialogs.opener = window.opener;
    dialogs::show(editor, window.dialog_state, window.dialogs, size, p);
    dialogs::save_prompt(editor, window.dialog_state.prompt, size, p);
    // Last: an error may come from a dialog (its "Show in folder").
    error_window(editor, size);
    editor.restart_audio_if_wanted();
}

}  // namespace orvelle::editor
