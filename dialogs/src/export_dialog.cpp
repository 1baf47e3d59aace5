// The export dialog's window: the dimming area, the form with its estimate
// card, the progress and result views, and what their buttons ask for.

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <utility>

#include "orvelle_dialogs/export_ui.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui/icons.hpp"
#include "orvelle_ui/kit.hpp"
#include "orvelle_ui/probe.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::editor::export_ui {

namespace {

namespace kit = orvelle_ui::kit;
namespace theme = orvelle_ui::theme;
using orvelle_ui::Anchor;
using orvelle_ui::Color32;
using orvelle_ui::Painter;
using orvelle_ui::Rect;
using theme::TextStyle;

// The export window is fixed at 426 points wide through equal size constraints. `margin` is its
// padding, and 270 is the widest the label column gets.
constexpr Color32 dim_color = orvelle_ui::theme::VEIL;
constexpr Color32 failure_red = orvelle_ui::theme::RECORD_RED;
constexpr float dialog_width = 426, margin = 22, label_column = 270;

void note(orvelle_ui::ProbeKind kind, std::string_view label, const Rect& r, ImGuiID id,
          std::string_view value) {
    // Records the control only when a probe is attached. The id ties the record to the control's
    // click id.
    if (auto* s = orvelle_ui::context_slots(); s && s->probe)
        s->probe->record(kind, label, r, id, value);
}

// What the buttons of one frame asked for.
struct Requests {
    bool cancel = false;  // the running job's Cancel
    bool close = false;   // Cancel, Close, Done
    bool save = false;    // Export
};

// A segmented row's cells and the width they take on one line.
template <typename T>
float cells_width(Painter& p, std::span<const std::pair<T, std::string_view>> cells) {
    // Each cell's width is its 13-point text width, unwrapped, plus 25. For example, texts 20 and
    // 30 wide give 95.
    float w = 0;
    for (const auto& c : cells)
        w += p.text_size(c.second, TextStyle::Body, 0, 13).x + 25;
    return w;
}

template <typename T, std::size_t N>
void segmented_row(Painter& p, std::string_view label,
                   const std::array<std::pair<T, std::string_view>, N>& cells, T& value) {
    const std::span<const std::pair<T, std::string_view>> span(cells);
    // The label becomes an id scope, so rows with cells of the same name, such as "Balanced" under
    // both Quality and Compression, keep distinct ids.
    ImGui::PushID(label.data(), label.data() + label.size());
    // The cells' total width is passed as the control width, so the label column narrows to leave
    // them room.
    row(
        p, label, std::nullopt, [&] { kit::segmented(p, std::nullopt, span, value); },
        cells_width(p, span));
    ImGui::PopID();
}

// A full-width line of `text` (wrapped), `height` of it allocated.
void text_block(Painter& p, std::string_view text, Color32 color) {
    const float w = kit::available_width();
    // Allocates exactly the wrapped text's height at 13 points across the full width.
    const float h = p.text_size(text, TextStyle::Body, w, 13).y;
    const Rect r = kit::allocate({w, h});
    p.text_wrapped(r.min, w, text, TextStyle::Body, color, 13);
}

void checkbox(Painter& p, std::string_view key, bool& value) {
    // A 17-point box. It is drawn before the click is applied, so a toggled state shows from the
    // next frame.
    const Rect r = kit::allocate({17, 17});
    const kit::Response res = kit::cell_response(r, key);
    note(orvelle_ui::ProbeKind::Toggle, key, r, res.id, value ? "on" : "off");
    if (value) {
        p.rect_filled(r, theme::PRIMARY, 4);
        p.rect_stroke(r, 4, {1, theme::PRIMARY});
        orvelle_ui::icons::paint(p, "check", r.expanded(-3), theme::WHITE);
    } else {
        p.rect_filled(r, theme::CONTROL, 4);
        p.rect_stroke(r, 4, {1, theme::LINE});
    }
    if (res.clicked)
        value = !value;
}

void form(const EditorState& editor, ExportState& st, Painter& p, Requests& req) {
    segmented_row<ExportFormat, 3>(
        p, "Format",
        {{{ExportFormat::Mp4, "MP4"}, {ExportFormat::WebM, "WebM"}, {ExportFormat::Gif, "GIF"}}},
        st.format);
    // The format decides which rows appear: GIF hides frame rate, quality and motion blur. Codec
    // and compression appear only for MP4.
    const bool gif = st.format == ExportFormat::Gif, mp4 = st.format == ExportFormat::Mp4;
    if (gif) {
        // The GIF export's own size; the video height stays for MP4 and WebM.
        static_assert(gif_height == 540, "the cell says 540p");
        // The GIF row is bound to a local copy, so clicking it can never change `st.height`, which
        // stays kept for MP4 and WebM.
        std::uint32_t shown = gif_height;
        segmented_row<std::uint32_t, 1>(p, "Resolution", {{{gif_height, "540p"}}}, shown);
    } else {
        segmented_row<std::uint32_t, 4>(
            p, "Resolution", {{{720, "720p"}, {1080, "1080p"}, {1440, "1440p"}, {2160, "4K"}}},
            st.height);
    }
    if (!gif)
        segmented_row<std::uint32_t, 2>(p, "Frame rate", {{{30, "30"}, {60, "60"}}}, st.fps);
    if (mp4) {
        const std::array<std::pair<VideoCodec, std::string_view>, 2> codecs{
            {{VideoCodec::H264, "H.264"}, {VideoCodec::Av1, "AV1"}}};
        // A codec not offered for MP4 is reset to H.264, so the segmented row always has a
        // matching cell.
        if (std::ranges::none_of(codecs, [&](const auto& c) { return c.first == st.codec; }))
            st.codec = codecs.front().first;
        segmented_row(p, "Codec", codecs, st.codec);
    }
    if (!gif) {
        segmented_row<ExportQuality, 4>(p, "Quality",
                                        {{{ExportQuality::Small, "Small"},
                                          {ExportQuality::Balanced, "Balanced"},
                                          {ExportQuality::High, "High"},
                                          {ExportQuality::Max, "Max"}}},
                                        st.quality);
        segmented_row<bool, 2>(p, "Motion blur", {{{false, "Off"}, {true, "On"}}}, st.motion_blur);
    }
    // The 36 passed as the control width matches the toggle's 36-point width.
    if (mp4) {
        row(
            p, "Compress after export", "Re-encodes the finished file to make it smaller",
            [&] { toggle(p, st.compress); }, 36);
        // The compression preset and Export both appear only while compression is on. `st.both`
        // keeps its value while hidden.
        if (st.compress) {
            segmented_row<CompressPreset, 3>(p, "Compression",
                                             {{{CompressPreset::Balanced, "Balanced"},
                                               {CompressPreset::Smaller, "Smaller"},
                                               {CompressPreset::Smallest, "Smallest"}}},
                                             st.cpreset);
            row(
                p, "Export both", "Saves “name” and “name compressed” side by side",
                [&] { checkbox(p, "Export both", st.both); }, 17);
        }
    }

    // The estimate card.
    kit::space(14);
    // Original export is always listed. Compressed is listed only when the estimate has a
    // compressed size, and Total on disk only when, in addition, both files are saved.
    const Estimate e = estimate(st, editor.project);
    std::vector<std::pair<std::string, std::string>> lines;
    lines.emplace_back("Original export", fmt::format("≈ {}", size_text(e.original)));
    if (e.compressed) {
        lines.emplace_back("Compressed", fmt::format("≈ {}  ({}% smaller)",
                                                     size_text(*e.compressed), e.saving_percent));
        if (st.both)
            lines.emplace_back("Total on disk",
                               fmt::format("≈ {}", size_text(e.original + *e.compressed)));
    }
    // 24 points per line plus 18. For example, three lines give a 90-point card.
    const Rect card = kit::allocate({kit::available_width(), 24.0f * float(lines.size()) + 18});
    p.rect_filled(card, theme::BG_DEEP, 8);
    p.rect_stroke(card, 8, {1, theme::LINE_FAINT});
    p.rect_filled({card.min, {card.min.x + 3, card.max.y}}, theme::PRIMARY,
                  orvelle_ui::Corners{8, 0, 0, 8});
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Line centres start at 21 points from the card's top and step by 24, so 21, 45, 69.
        const float y = card.min.y + 12 + 24.0f * float(i) + 9;
        p.text({card.min.x + 14, y}, Anchor::Left, lines[i].first, TextStyle::Body, theme::MUTED,
               13);
        p.text({card.max.x - 14, y}, Anchor::Right, lines[i].second, TextStyle::Body, theme::TEXT,
               13);
        note(orvelle_ui::ProbeKind::Label, lines[i].first, card, 0, lines[i].second);
    }

    kit::space(20);
    kit::Row buttons(34, true);
    // While a save panel is pending, Export and Cancel clicks are ignored.
    if (dialog_btn(p, "Export", true) && !st.save_pending)
        req.save = true;
    if (dialog_btn(p, "Cancel", false) && !st.save_pending)
        req.close = true;
}

void progress_view(const ExportJob& job, Painter& p, Requests& req) {
    kit::space(14);
    // Progress is in thousandths; `bar` caps the value at 1 and holds anything not above zero at
    // 0.
    bar(p, float(job.progress()) / 1000.0f);
    kit::space(8);
    text_block(p, job.status(), theme::MUTED);
    kit::space(14);
    kit::Row buttons(34, true);
    // This sets `cancel`, not `close`, so `show` asks the job to stop.
    if (dialog_btn(p, "Cancel", false))
        req.cancel = true;
}

void result_view(const ExportOutcome& outcome, const Services& services, Painter& p,
                 Requests& req) {
    kit::space(14);
    // A failure shows its text in red with only a Close button.
    if (const auto* failure = std::get_if<ExportFailure>(&outcome)) {
        text_block(p, fmt::format("Export failed: {}", failure->text), failure_red);
        kit::space(14);
        kit::Row buttons(34, true);
        if (dialog_btn(p, "Close", true))
            req.close = true;
        return;
    }
    // Past the failure case, the outcome is read as a success, with a full bar, its message, Done
    // and Show in folder.
    const auto& ok = std::get<ExportSuccess>(outcome);
    bar(p, 1.0f);
    kit::space(8);
    text_block(p, ok.message, theme::MUTED);
    kit::space(14);
    kit::Row buttons(34, true);
    if (dialog_btn(p, "Done", true))
        req.close = true;
    // Show in folder does nothing when no reveal service is given.
    if (dialog_btn(p, "Show in folder", false) && services.reveal)
        services.reveal(ok.path);
}

// Where the save panel starts: the settings' export folder, else the
// folder holding the package; none when neither gives a folder.
std::filesystem::path start_folder(const EditorState& editor, const Services& services) {
    // The settings folder wins when the callback exists and returns a non-empty path.
    if (services.export_dir)
        if (auto dir = services.export_dir(); dir && !dir->empty())
            return *dir;
    // A package path with no relative part, such as an empty one, gives an empty start folder.
    return editor.package_path.has_relative_path() ? editor.package_path.parent_path()
                                                   : std::filesystem::path();
}

}  // namespace

void row(Painter& p, std::string_view label, std::optional<std::string_view> hint,
         const std::function<void()>& control, float control_width) {
    kit::space(7);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float w = kit::available_width();
    // The label column keeps to 270 points while the control fits beside it.
    const float column = std::clamp(w - control_width - 12, 80.0f, label_column);
    const float label_h = p.text_size(label, TextStyle::Body, column, 13).y;
    const float hint_h = hint ? p.text_size(*hint, TextStyle::Body, column, 12).y : 0;
    const float text_h = label_h + (hint ? 2 + hint_h : 0);
    // The row is at least one control tall, and the label and hint block is centred vertically
    // within it.
    const float height = std::max(theme::interact_size.y, text_h);
    const float top = at.y + (height - text_h) / 2;
    p.text_wrapped({at.x, top}, column, label, TextStyle::Body, theme::TEXT, 13);
    if (hint)
        p.text_wrapped({at.x, top + label_h + 2}, column, *hint, TextStyle::Body, theme::MUTED, 12);
    {
        // The control is laid out in a strip of the row's height.
        kit::Row strip(height, true);
        control();
    }
    // Moves the cursor to the row's bottom, whatever the control took, and registers a zero-size
    // item there so the layout continues from that point.
    ImGui::SetCursorScreenPos({at.x, at.y + height});
    ImGui::ItemSize({0, 0});
    kit::space(7);
}

bool toggle(Painter& p, bool& value) {
    const Rect r = kit::allocate({36, 20});
    const kit::Response res = kit::cell_response(r, "toggle");
    note(orvelle_ui::ProbeKind::Toggle, "toggle", r, res.id, value ? "on" : "off");
    p.rect_filled(r, value ? theme::PRIMARY : theme::LINE, 6);
    // The 14-point knob sits 3 points in when off, and 19 points in when on, which is 3 points
    // from the right of the 36-wide track.
    const float kx = r.min.x + (value ? 19.0f : 3.0f);
    p.rect_filled({{kx, r.min.y + 3}, {kx + 14, r.min.y + 17}}, theme::WHITE, 4);
    if (res.clicked)
        value = !value;
    // Returns whether the toggle flipped this frame.
    return res.clicked;
}

bool dialog_btn(Painter& p, std::string_view label, bool primary) {
    // A primary button for the main action, a pill otherwise; only the click is returned.
    return (primary ? kit::primary(p, std::nullopt, label)
                    : kit::pill(p, std::nullopt, label, false, false, false))
        .clicked;
}

void bar(Painter& p, float f) {
    kit::space(16);
    const Rect strip = kit::allocate({kit::available_width(), 6});
    p.rect_filled(strip, theme::LINE, 3);
    // NaN holds to 0 as well.
    const float clamped = f > 0 ? std::min(f, 1.0f) : 0.0f;
    if (clamped > 0)
        p.rect_filled({strip.min, {strip.min.x + strip.width() * clamped, strip.max.y}},
                      theme::ACCENT, 3);
}

void show(EditorState& editor, ExportState& st, const Services& services, ImVec2 size, Painter& p) {
    std::optional<std::filesystem::path> chosen;
    // The save panel's answer is collected before anything is drawn. `chosen` is then launched
    // only after this frame's requests, so the panel's path starts the export at the end of the
    // frame.
    if (st.save_pending && services.save.try_answer)
        if (auto answer = services.save.try_answer()) {
            st.save_pending = false;
            chosen = std::move(*answer);
        }
    // The frame shows, and its Escape and buttons act on, the job as it is
    // now: a job that ended since the window's poll is a result here, never
    // a running export whose Cancel would do nothing.
    st.poll();
    // A hidden dialog draws nothing and acts on no keys.
    if (!st.visible())
        return;

    // The dimming area takes every click over the editor.
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin("##export-dim", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground);
    ImGui::PopStyleVar(2);
    // Brought to the front first; the Export window, brought forward after it, ends up above it.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    p.rect_filled({{0, 0}, size}, dim_color, 0);
    // The window's shadow falls outside it, so the dimming area draws it
    // under the window's rectangle of the last frame.
    if (const ImGuiWindow* last = ImGui::FindWindowByName("Export"); last && last->WasActive)
        orvelle_ui::paint_shadow(
            p, {last->Pos, {last->Pos.x + last->Size.x, last->Pos.y + last->Size.y}}, 12,
            {{0, 24}, 70, 0, theme::SHADOW});
    // Covers the whole area to take clicks meant for the editor. It is at least 1 point on each
    // side, since ImGui rejects a zero-size invisible button.
    ImGui::InvisibleButton("export-dim", {std::max(size.x, 1.0f), std::max(size.y, 1.0f)});
    ImGui::End();

    Requests req;
    // Centred through a 0.5 pivot. The width is fixed by equal min and max constraints, and the
    // height follows the content through auto-resize.
    ImGui::SetNextWindowPos({size.x / 2, size.y / 2}, ImGuiCond_Always, {0.5f, 0.5f});
    ImGui::SetNextWindowSizeConstraints({dialog_width, 0}, {dialog_width, FLT_MAX});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {margin, margin});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 0});
    ImGui::Begin("Export", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    {
        // The panel is drawn from the window's current position and size, which the auto-resize
        // has set from the content's size.
        const ImVec2 pos = ImGui::GetWindowPos(), wsize = ImGui::GetWindowSize();
        const Rect frame{pos, {pos.x + wsize.x, pos.y + wsize.y}};
        p.rect_filled(frame, theme::PANEL, 12);
        p.rect_stroke(frame, 12, {1, theme::LINE});
    }
    {
        const float w = kit::available_width();
        const Rect title = kit::allocate({w, 20});
        p.text({title.min.x, title.center().y}, Anchor::Left, "Export", TextStyle::Heading,
               theme::TEXT, 16);
        kit::space(12);
        p.rect_filled(kit::allocate({w, 1}), theme::LINE_FAINT, 0);
        kit::space(4);
    }
    // A running job shows progress; otherwise a result shows, and failing both, the form.
    if (st.job)
        progress_view(*st.job, p, req);
    else if (st.result)
        result_view(*st.result, services, p, req);
    else
        form(editor, st, p, req);
    ImGui::End();
    ImGui::PopStyleVar(3);

    if (req.save) {
        const std::string ext(extension(st.format));
        std::string filter = ext;
        // The panel's filter name is the extension with ASCII letters upper-cased; for example,
        // "mp4" becomes "MP4".
        for (char& c : filter)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        // The dialog marks a save as pending only when there is an `ask` service to show the
        // panel.
        if (services.save.ask) {
            services.save.ask({start_folder(editor, services),
                               suggested_name(editor.project.name, ext), std::move(filter), ext});
            st.save_pending = true;
        }
    }
    if (chosen)
        launch(editor, st, services, *chosen);
    if (req.cancel && st.job)
        st.job->cancel();
    // Escape is ignored while the save panel is up and does not repeat while held.
    const bool escape =
        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) && !st.save_pending;
    // With a job running, Close or Escape only cancels it, and the dialog stays until the job
    // ends. Otherwise the dialog closes and the shown result is dropped.
    if (req.close || escape) {
        if (st.job) {
            st.job->cancel();
        } else {
            st.open = false;
            st.result.reset();
        }
    }
}

bool finishing(Painter& p, ImVec2 size, std::uint32_t per_mille) {
    // Progress is capped at 1000. The percentage rounds to nearest: 994 shows 99 and 995 shows
    // 100.
    const std::uint32_t shown = std::min<std::uint32_t>(per_mille, 1000);
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {margin, margin});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 0});
    ImGui::Begin("##finishing", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground);
    // An opaque panel over the whole frame; the window's own background is off.
    p.rect_filled({{0, 0}, size}, theme::PANEL, 0);
    const Rect title = kit::allocate({kit::available_width(), 20});
    p.text({title.min.x, title.center().y}, Anchor::Left,
           fmt::format("Finishing export... {}%", (shown + 5) / 10), TextStyle::Body, theme::TEXT,
           14);
    bar(p, float(shown) / 1000.0f);
    kit::space(18);
    bool stop = false;
    {
        kit::Row buttons(34, true);
        // Returns whether Stop and quit was clicked this frame.
        stop = dialog_btn(p, "Stop and quit", false);
    }
    ImGui::End();
    ImGui::PopStyleVar(3);
    return stop;
}

}  // namespace orvelle::editor::export_ui
