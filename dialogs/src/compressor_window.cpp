// The compressor's window: the preset column on the right, the source,
// settings and estimate cards, the progress card or the message, and the
// buttons along the bottom.

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "orvelle_dialogs/compressor.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui/icons.hpp"
#include "orvelle_ui/kit.hpp"
#include "orvelle_ui/probe.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::compressor {

namespace {

namespace kit = orvelle_ui::kit;
namespace theme = orvelle_ui::theme;
using orvelle_ui::Anchor;
using orvelle_ui::Color32;
using orvelle_ui::Painter;
using orvelle_ui::ProbeKind;
using orvelle_ui::Rect;
using theme::TextStyle;

constexpr Color32 card_fill = theme::PANEL;       // #0F1520
constexpr Color32 card_line = theme::LINE_FAINT;  // #1D2738
constexpr Color32 central_fill = theme::BG_DEEP;  // #090D14
constexpr Color32 row_fill = theme::CONTROL;      // #141C2A
constexpr Color32 source_icon = orvelle_ui::theme::SOFT_ICON;
// Width of the preset column on the right. The frame subtracts it, plus a 26-point margin, to find
// the central area's right edge. For example, a 900-wide window at x 0 gives a right edge of 900 −
// 250 − 26 = 624.
constexpr float column_width = 250;

void note(ProbeKind kind, std::string_view label, const Rect& r, std::string_view value) {
    // Records the control only when the context slots exist and carry a probe; otherwise the call
    // does nothing. The id passed is always 0.
    if (auto* s = orvelle_ui::context_slots(); s && s->probe)
        s->probe->record(kind, label, r, 0, value);
}

// A text of `size` at the layout's cursor, wrapped at the column's width (a
// failure's text may be long).
Rect line(Painter& p, std::string_view text, float size, Color32 color) {
    const float w = kit::available_width();
    // The height is at least one line, ceil(size × 1.25), so even empty text takes room. At size
    // 13 that is ceil(16.25) = 17 points.
    const float h =
        std::max(p.text_size(text, TextStyle::Body, w, size).y, std::ceil(size * 1.25f));
    const Rect r = kit::allocate({w, h});
    p.text_wrapped(r.min, w, text, TextStyle::Body, color, size);
    return r;
}

// The preset column: a header and one row per preset.
void preset_column(Compressor& c, Painter& p, const Rect& panel) {
    // The column is square-cornered. The header sits 20 points down and the first row starts 44
    // points down. Each row is 50 tall with a 2-point gap, so row i's top is panel.min.y + 44 +
    // 52·i.
    p.rect_filled(panel, card_fill, 0);
    const float left = panel.min.x + 12, right = panel.max.x - 12;
    float y = panel.min.y + 20;
    kit::spaced_text(p, "PRESETS", theme::MUTED, left + 8, y + 6, 10, 1.2f);
    y += 22 + 2;
    // Scopes the rows' click ids under one name, so a preset name cannot collide with a widget
    // elsewhere in the window.
    ImGui::PushID("comp-presets");
    for (std::size_t i = 0; i < presets.size(); ++i) {
        const Preset& preset = presets[i];
        const Rect row{{left, y}, {right, y + 50}};
        const kit::Response res = kit::cell_response(row, preset.name);
        // `c.preset` is an optional index. When it is empty it equals no i, so no row is lit.
        const bool lit = c.preset == i;
        note(ProbeKind::Tile, preset.name, row, lit ? "selected" : "");
        if (lit || res.hovered)
            p.rect_filled(row, row_fill, 7);
        if (lit)
            p.rect_filled({row.min, {row.min.x + 2, row.max.y}}, theme::ACCENT, 0);
        p.text({row.min.x + 12, row.min.y + 17}, Anchor::Left, preset.name, TextStyle::Body,
               lit ? theme::WHITE : theme::OUTLINE_TEXT, 13);
        p.text({row.min.x + 12, row.min.y + 35}, Anchor::Left, preset.subtitle, TextStyle::Body,
               theme::MUTED, 12);
        // A click copies the preset's height, frame rate and quality into the settings; Keep audio
        // is left as it is. Changing any of those three in the settings card resets `c.preset`, so
        // a lit row always matches the values shown.
        if (res.clicked) {
            c.preset = i;
            c.target_height = preset.height;
            c.target_fps = preset.fps;
            c.quality = preset.quality;
        }
        y += 50 + 2;
    }
    ImGui::PopID();
}

// What the frame's buttons asked for. These are gathered while drawing and acted on in `frame`
// only after the whole layout is done, so state never changes halfway through a frame.
struct Clicks {
    bool choose = false, compress = false, cancel = false, reveal = false;
};

void source_card(const Compressor& c, Painter& p, Clicks& clicks) {
    card(p, "comp-source", [&] {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const float w = kit::available_width();
        orvelle_ui::icons::paint(p, "captions", {{at.x, at.y + 4}, {at.x + 30, at.y + 34}},
                                 source_icon);
        // The chip at the right end, the texts between.
        float chip_w = 0;
        {
            // The chip goes first, in its own row scope that ends at the brace, so its width is
            // known before the texts are sized to fit beside it.
            kit::Row row(38, true);
            const kit::Response r = kit::pill(p, std::nullopt, "Choose file…", false, false, false);
            clicks.choose = r.clicked;
            chip_w = r.rect.width();
        }
        // The texts start 40 points in, past the 30-wide icon and a 10-point gap.
        ImGui::SetCursorScreenPos({at.x + 40, at.y});
        ImGui::BeginGroup();
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 2});
        ImGui::PushItemWidth(w - 40 - chip_w - 12);
        {
            // The text width is the card width less the icon, the chip and a 12-point gap, and at
            // least 1 so `fit_text` gets a positive width. For example, w 500 and chip 110 give
            // 338.
            const float text_w = std::max(w - 40 - chip_w - 12, 1.0f);
            const auto text_line = [&](std::string_view label, std::string_view text,
                                       Color32 color) {
                // A long name ends in "…" rather than running under the chip.
                const Rect r = kit::allocate({text_w, 17});
                p.text({r.min.x, r.center().y}, Anchor::Left, kit::fit_text(p, text, 13, text_w),
                       TextStyle::Body, color, 13);
                note(ProbeKind::Label, label, r, text);
            };
            // Without a source, two placeholder lines take the same two slots, so the card keeps
            // its height.
            if (c.source) {
                text_line("source", file_name(c.source->path), theme::TEXT);
                text_line("details", details(*c.source), theme::MUTED);
            } else {
                text_line("source", "No video selected", theme::TEXT);
                text_line("details", "Choose an MP4 to compress.", theme::MUTED);
            }
        }
        ImGui::PopItemWidth();
        ImGui::PopStyleVar();
        ImGui::EndGroup();
        // Moves below the text group, or to the chip row's 38-point bottom if that is lower. The
        // zero-size Dummy then extends the card's group to that point.
        ImGui::SetCursorScreenPos({at.x, std::max(ImGui::GetCursorScreenPos().y, at.y + 38)});
        ImGui::Dummy({0, 0});
    });
}

// Shows the current value's label in a 200-wide select. The call returns true only on a frame
// where a choice was picked, and then writes that choice's value.
template <std::size_t N>
bool choice_select(Painter& p, std::string_view id, const std::array<Choice, N>& choices,
                   std::optional<std::uint32_t>& value) {
    std::array<std::string_view, N> labels;
    for (std::size_t i = 0; i < N; ++i)
        labels[i] = choices[i].label;
    const auto picked = kit::select(p, id, choice_label(choices, value), labels, 200);
    if (!picked)
        return false;
    value = choices[*picked].value;
    return true;
}

void settings_card(Compressor& c, Painter& p) {
    card(p, "comp-settings", [&] {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 4});
        const ImVec2 at = ImGui::GetCursorScreenPos();
        // Each column starts at the same top, `at.y`, and only its x differs, so the two selects
        // sit side by side.
        const auto column = [&](float x, std::string_view label, auto&& control) {
            ImGui::SetCursorScreenPos({x, at.y});
            ImGui::BeginGroup();
            kit::muted(p, label);
            control();
            ImGui::EndGroup();
        };
        column(at.x, "Resolution", [&] {
            if (choice_select(p, "comp-h", resolutions, c.target_height))
                c.preset.reset();
        });
        column(at.x + 220, "Frame rate", [&] {
            if (choice_select(p, "comp-f", frame_rates, c.target_fps))
                c.preset.reset();
        });
        // The slider goes 4 points below the last item laid out, which is the Frame rate column's
        // group.
        ImGui::SetCursorScreenPos({at.x, ImGui::GetItemRectMax().y + 4});
        // The slider edits a double copy over 5–100 in steps of 1, labelled as a rounded integer.
        // The float field is written back, and the preset cleared, only when the slider reports a
        // change.
        double q = c.quality;
        if (kit::slider(p, "Quality", q, 5, 100, 1,
                        [](double v) { return fmt::format("{}", std::lround(v)); })) {
            c.quality = float(q);
            c.preset.reset();
        }
        kit::toggle_row(p, "Keep audio",
                        "Opus audio is carried over; other audio formats are left out.",
                        c.keep_audio);
        ImGui::PopStyleVar();
    });
}

void estimate_card(const Compressor& c, Painter& p) {
    // `e` is an optional pair: output bytes first, and a video bitrate second, which is divided by
    // 1e6 to show Mbps. Without an estimate, or when it is zero bytes, both values stay as dashes.
    const auto e = c.estimate();
    std::string size = "—", rate = "—";
    if (e && e->first > 0) {
        // The source size is held at 1 or more so the division cannot be by zero. A saving below
        // zero, meaning a bigger output, shows as 0%. For example, 200 MB in and 50 MB out gives
        // 75% smaller.
        const double orig = std::max(double(c.source->size_bytes), 1.0);
        const auto saving = std::max(std::lround((1 - e->first / orig) * 100), 0L);
        size = fmt::format("{} ({}% smaller)", size_text(e->first), saving);
        rate = fmt::format("{:.2f} Mbps", e->second / 1e6);
    }
    card(p, "comp-estimate", [&] {
        const float w = kit::available_width();
        // 46 points tall: a 17-point label line, a 4-point gap and a 25-point value line.
        const Rect r = kit::allocate({w, 17 + 4 + 25});
        p.text(r.min, Anchor::TopLeft, "Estimated output", TextStyle::Body, theme::MUTED, 13);
        p.text({r.min.x, r.min.y + 21}, Anchor::TopLeft, size, TextStyle::Heading, theme::ACCENT,
               20);
        p.text({r.max.x, r.min.y}, Anchor::TopRight, "Video bitrate", TextStyle::Body, theme::MUTED,
               13);
        p.text({r.max.x, r.min.y + 21}, Anchor::TopRight, rate, TextStyle::Heading, theme::ACCENT,
               20);
        note(ProbeKind::Label, "Estimated output", r, size);
        note(ProbeKind::Label, "Video bitrate", r, rate);
    });
}

void progress_card(const Job& job, Painter& p) {
    // Progress is in thousandths, read from an atomic and capped at 1. For example, 500 gives a
    // half-filled bar and "Compressing… 50%".
    const float f = std::min(float(job.progress.load()) / 1000.0f, 1.0f);
    card(p, "comp-progress", [&] {
        const Rect bar = kit::allocate({kit::available_width(), 6});
        p.rect_filled(bar, theme::LINE, 3);
        // No fill is drawn at zero, so an empty bar shows no rounded stub.
        if (f > 0)
            p.rect_filled({bar.min, {bar.min.x + bar.width() * f, bar.max.y}}, theme::ACCENT, 3);
        const std::string text = fmt::format("Compressing… {}%", std::lround(f * 100));
        note(ProbeKind::Label, "progress", line(p, text, 13, theme::MUTED), text);
    });
}

void buttons(const Compressor& c, Painter& p, Clicks& clicks) {
    kit::Row row(34, true);
    // While a job runs, Cancel is the only button.
    if (c.job) {
        clicks.cancel = kit::pill(p, std::nullopt, "Cancel", false, false, false).clicked;
        return;
    }
    const bool enabled = c.source.has_value();
    ImGui::BeginDisabled(!enabled);
    const kit::Response compress = kit::primary(p, std::nullopt, "Compress…");
    ImGui::EndDisabled();
    // A disabled Compress gets a translucent overlay of the central area's colour on top of it.
    if (!enabled)  // faded: the area's own colour over it
        p.rect_filled(compress.rect, central_fill.faded(0.55f), theme::control_radius);
    // A click counts only when a source is loaded.
    clicks.compress = enabled && compress.clicked;
    // Show in folder appears only after an output exists.
    if (c.last_output)
        clicks.reveal = kit::pill(p, std::nullopt, "Show in folder", false, false, false).clicked;
}

}  // namespace

// The box is sized from the content height stored in the last frame. On a card's first frame that
// height is 0, so the box is only its 32 points of padding until the next frame. There are 16
// points of padding on each side.
void card(Painter& p, std::string_view key, const std::function<void()>& content) {
    // The box is drawn before its content, at the height the content took
    // in the last frame.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // The id is hashed under the current ID stack, so the same key in different scopes keeps
    // separate stored heights.
    const ImGuiID id = ImGui::GetID(key.data(), key.data() + key.size());
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float w = kit::available_width();
    const float last = storage->GetFloat(id, 0);
    p.rect_filled({at, {at.x + w, at.y + last + 32}}, card_fill, 9);
    p.rect_stroke({at, {at.x + w, at.y + last + 32}}, 9, {1, card_line});
    ImGui::SetCursorScreenPos({at.x + 16, at.y + 16});
    ImGui::BeginGroup();
    ImGui::PushItemWidth(w - 32);
    ImGui::PushID(id);
    {
        // Content lays out at the card's inner width.
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        // Narrows the work and content rectangles so that `available_width` and wrapping inside
        // `content` see the card's inner width. Both are restored right after, before any later
        // layout reads them.
        const float old_max = window->WorkRect.Max.x;
        const float old_content = window->ContentRegionRect.Max.x;
        window->WorkRect.Max.x = at.x + w - 16;
        window->ContentRegionRect.Max.x = at.x + w - 16;
        content();
        window->WorkRect.Max.x = old_max;
        window->ContentRegionRect.Max.x = old_content;
    }
    ImGui::PopID();
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    // Height is measured from the inner top to the group's bottom, held at 0 or more, then saved
    // for the next frame's box.
    const float height = std::max(ImGui::GetItemRectMax().y - (at.y + 16), 0.0f);
    storage->SetFloat(id, height);
    // Leaves the cursor below the box. The Dummy as wide as the card makes the layout register the
    // card's full extent.
    ImGui::SetCursorScreenPos({at.x, at.y + height + 32});
    ImGui::Dummy({w, 0});
}

orvelle_ui::WindowId Compressor::window_id() {
    // A hash of a constant string, so every call gives the same id.
    return ImHashStr("compressor");
}

orvelle_ui::WindowSpec Compressor::window_spec() {
    orvelle_ui::WindowSpec spec;
    spec.title = "Compress video";
    spec.size = {900, 640};
    spec.min_size = {760, 560};
    spec.decorated = true;
    spec.resizable = true;
    spec.clear_color = central_fill;
    return spec;
}

bool Compressor::show(orvelle_ui::WindowHost& host) {
    bool open = true;
    // `open` stays true if the host does not run the callback this frame.
    host.show(window_id(), window_spec(), [&](orvelle_ui::Frame& f) { open = draw(f); });
    // The raise request is cleared as it is read, so each request raises the window once.
    if (std::exchange(raise_, false))
        host.raise(window_id());
    return open;
}

bool Compressor::draw(orvelle_ui::Frame& f) {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(f.size());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    // A borderless, unpadded, unmovable window with no background fills the frame. The style
    // pushes are popped right after `Begin`, which has already taken them.
    ImGui::Begin("##compressor", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar(2);
    orvelle_ui::DrawListPainter painter(*ImGui::GetWindowDrawList(), f.fonts());
    const bool open = frame(painter, f.size(), f.close_requested(), f.escape());
    ImGui::End();
    return open;
}

bool Compressor::frame(Painter& p, ImVec2 size, bool close_requested, bool escape) {
    // Finished jobs and chosen files are taken in before drawing, so this frame's cards and
    // buttons show the current state.
    check_job();
    take_file_answer();

    // The central area (on the window's own clear colour), then the preset
    // column along its right edge.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // The central area's right edge is held at least 27 points past the origin so its width stays
    // positive. At the 760-point minimum width it is 760 − 250 − 26 = 484.
    const float right = std::max(origin.x + size.x - column_width - 26, origin.x + 26 + 1);
    Clicks clicks;
    {
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        const float old_max = window->WorkRect.Max.x;
        const float old_content = window->ContentRegionRect.Max.x;
        window->WorkRect.Max.x = right;
        window->ContentRegionRect.Max.x = right;
        ImGui::SetCursorScreenPos({origin.x + 26, origin.y + 22});
        ImGui::BeginGroup();
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 14});
        source_card(*this, p, clicks);
        settings_card(*this, p);
        estimate_card(*this, p);
        if (job)
            progress_card(*job, p);
        // A job clears the message as it starts: what shows beside it is a
        // notice given meanwhile.
        if (!message.empty())
            note(ProbeKind::Label, "message", line(p, message, 13, theme::MUTED), message);
        const float bottom = origin.y + size.y - 20;
        const float y = ImGui::GetCursorScreenPos().y;
        // Pushes the buttons to 46 points above a bottom margin of 20. If the cards already reach
        // lower, the buttons stay right under them.
        ImGui::SetCursorScreenPos({origin.x + 26, y + std::max(bottom - y - 46, 0.0f)});
        ImGui::PopStyleVar();
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 6});
        buttons(*this, p, clicks);
        ImGui::PopStyleVar();
        ImGui::EndGroup();
        window->WorkRect.Max.x = old_max;
        window->ContentRegionRect.Max.x = old_content;
    }
    // The column is drawn after the central area, over the full window height.
    preset_column(
        *this, p,
        {{origin.x + size.x - column_width, origin.y}, {origin.x + size.x, origin.y + size.y}});

    // Opens a chooser only when a file service exists and none is already pending. `asking_` is
    // set only when `ask` accepts the request; while it is set, it blocks a second chooser and the
    // Escape close.
    if (clicks.choose && services_.files && !asking_) {
        desktop::FileRequest request;
        request.kind = desktop::FileRequest::Kind::Open;
        request.title = "Choose a video";
        if (source)
            request.start = source->path.parent_path();
        request.filter = desktop::FileFilter{"Video", {"*.mp4", "*.m4v", "*.mov"}};
        // If the service declines the request, `asking_` stays empty and the next click can try
        // again.
        if (services_.files->ask(request))
            asking_ = request.kind;
    }
    if (clicks.compress)
        start();
    // Cancel only raises the job's flag; the job is examined again by `check_job` on later frames.
    if (clicks.cancel && job)
        job->cancel = true;
    if (clicks.reveal && last_output && services_.reveal)
        services_.reveal(*last_output);

    // A close request cancels a running job and closes the window anyway.
    if (close_requested) {
        if (job)
            job->cancel = true;
        return false;
    }
    // Escape closes an idle window (not while a chooser is up for it).
    return !(escape && !job && !asking_);
}

}  // namespace orvelle::compressor
