// The unsaved-changes prompt, and the veil and box it shares with the About
// dialog.

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

#include "modal.hpp"
#include "orvelle_dialogs/dialogs.hpp"
#include "orvelle_ui/kit.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::editor::dialogs {

namespace kit = orvelle_ui::kit;
namespace theme = orvelle_ui::theme;
using orvelle_ui::Anchor;
using orvelle_ui::Color32;
using orvelle_ui::Painter;
using orvelle_ui::Rect;
using theme::TextStyle;

namespace detail {

// Covers the whole display with a dimmed, undecorated window at the origin and reports whether it
// was clicked. An invisible button the size of the display takes every click there, so widgets in
// windows below it never see them. The veil is brought to the front here. The box is brought to
// the front after it in the same frame, so the box ends up above it.
bool veil(const char* id, ImVec2 size, Color32 dim, Painter& p, const char* box_name, float radius,
          const theme::Shadow& shadow) {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin(fmt::format("##{}", id).c_str(), nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground);
    // The padding and border only need to hold while the window begins, so they are popped right
    // after Begin.
    ImGui::PopStyleVar(2);
    // Brought to the front so the dim covers every window drawn before it.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    p.rect_filled({{0, 0}, size}, dim, 0);
    // The box's shadow falls outside it: the veil draws it under the box's
    // rectangle of the last frame.
    if (const ImGuiWindow* last = ImGui::FindWindowByName(box_name); last && last->WasActive)
        orvelle_ui::paint_shadow(
            p, {last->Pos, {last->Pos.x + last->Size.x, last->Pos.y + last->Size.y}}, radius,
            shadow);
    // Each side is at least 1 point, since a zero display size would give a zero-sized button,
    // which ImGui does not accept.
    const bool clicked =
        ImGui::InvisibleButton(id, {std::max(size.x, 1.0f), std::max(size.y, 1.0f)});
    ImGui::End();
    return clicked;
}

// Draws a rounded, bordered panel window centred on the display and runs body inside it; size is
// the display size, so half of it is the centre. A scrolling box is capped at 40 points less than
// the display but never below 100: a 900-point display allows 860, a 120-point one allows 100.
void box(const char* name, ImVec2 size, const BoxLook& look, Painter& p,
         const std::function<void()>& body) {
    ImGui::SetNextWindowPos({size.x / 2, size.y / 2}, ImGuiCond_Always, {0.5f, 0.5f});
    // The width as given; the height fits the contents every frame (held
    // 40 points below the window's for a box that scrolls).
    ImGui::SetNextWindowSize({look.width, 0});
    ImGui::SetNextWindowSizeConstraints(
        {look.width, 0}, {look.width, look.scrolls ? std::max(size.y - 40, 100.0f) : FLT_MAX});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, look.margin);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, look.item_spacing);
    ImGui::Begin(name, nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoScrollbar);
    // Brought to the front after the veil of the same frame, so the box lies above the dim.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    const ImVec2 pos = ImGui::GetWindowPos(), wsize = ImGui::GetWindowSize();
    const Rect frame{pos, {pos.x + wsize.x, pos.y + wsize.y}};
    // The frame is the window's whole rectangle, outside its content clip.
    ImGui::PushClipRect(frame.min, frame.max, false);
    // Fill and border are drawn before body runs, so the contents paint over them.
    p.rect_filled(frame, look.fill, look.radius);
    p.rect_stroke(frame, look.radius, {1, look.border});
    ImGui::PopClipRect();
    body();
    ImGui::End();
    ImGui::PopStyleVar(3);
}

// The repeat flag is off, so a held Escape counts only in the frame it went down.
bool escape_pressed() {
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
}

}  // namespace detail

namespace {
constexpr Color32 save_dim = orvelle_ui::theme::dialogs::SAVE_VEIL;
}

// Draws the prompt only while a request is pending. It writes prompt.answer only when a button or
// Escape chose one in this frame, and leaves an earlier answer for the caller to clear.
void save_prompt(const EditorState& editor, SavePrompt& prompt, ImVec2 size, Painter& p) {
    if (std::holds_alternative<std::monostate>(prompt.pending))
        return;
    // A click on the veil answers nothing: the question stays.
    detail::veil("save-dim", size, save_dim, p, "##save-ask", 12, {{0, 20}, 60, 0, theme::SHADOW});

    // Filled in by the box body below and by Escape, then copied out only if one of them set it.
    std::optional<SaveAnswer> answer;
    // The box's name must equal the box_name given to the veil, or the veil finds no last-frame
    // window to shade.
    detail::box("##save-ask", size, {350, {20, 20}, theme::PANEL, theme::LINE, 12, {8, 6}}, p, [&] {
        const float w = kit::available_width();
        // The name is drawn as text: quotes and "%" stay as typed.
        const std::string question =
            fmt::format("Save changes to \u201c{}\u201d?", editor.project.name);
        // Measuring first lets allocate reserve exactly the wrapped height of 15-point text in the
        // available width; the hint below does the same at 12.5.
        const float qh = p.text_size(question, TextStyle::Heading, w, 15).y;
        p.text_wrapped(kit::allocate({w, qh}).min, w, question, TextStyle::Heading, theme::TEXT,
                       15);
        const std::string_view hint = "Your edits will be lost if you don't save them.";
        const float hh = p.text_size(hint, TextStyle::Body, w, 12.5f).y;
        p.text_wrapped(kit::allocate({w, hh}).min, w, hint, TextStyle::Body, theme::MUTED, 12.5f);
        kit::space(10);
        // Both button rows start at this point: the second row is laid over the first row's line,
        // and the cursor then returns below the first row so later layout continues from there.
        const ImVec2 row_start = ImGui::GetCursorScreenPos();
        {
            kit::Row row(32);
            if (kit::pill(p, std::nullopt, "Don't Save", false, false, false).clicked)
                answer = SaveAnswer::DontSave;
        }
        const ImVec2 after = ImGui::GetCursorScreenPos();
        ImGui::SetCursorScreenPos(row_start);
        {
            kit::Row row(32, true);
            if (kit::primary(p, std::nullopt, "Save").clicked)
                answer = SaveAnswer::Save;
            if (kit::pill(p, std::nullopt, "Cancel", false, false, false).clicked)
                answer = SaveAnswer::Cancel;
        }
        ImGui::SetCursorScreenPos(after);
    });
    // Checked after the box, so Escape overrides any button answered in the same frame and gives
    // Cancel.
    if (detail::escape_pressed())
        answer = SaveAnswer::Cancel;
    if (answer)
        prompt.answer = answer;
}

}  // namespace orvelle::editor::dialogs
