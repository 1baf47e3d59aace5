#include "orvelle_recorder/area.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numbers>

#include "orvelle_capture/screen.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_support/start_clock.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::recorder {

namespace {

using orvelle_capture::DisplayInfo;
using orvelle_capture::PointRect;
using orvelle_ui::Anchor;
using orvelle_ui::Color32;
using orvelle_ui::Corners;
using orvelle_ui::Rect;
using orvelle_ui::Stroke;
using orvelle_ui::theme::TextStyle;

constexpr float kMinSide = 24;
const ImVec2 kNoDisplaySize{1440, 900};
constexpr Color32 kSelectBlue = orvelle_ui::theme::ACCENT;
constexpr Color32 kLabelBlue = orvelle_ui::theme::PRIMARY;
constexpr Color32 kRecRed = orvelle_ui::theme::RECORD_RED;
constexpr Color32 kWhite = orvelle_ui::theme::WHITE;
constexpr float kDash = 6, kGap = 4;

constexpr Color32 black(std::uint8_t alpha) {
    return {0, 0, 0, alpha};
}

orvelle_ui::WindowId hash_id(std::string_view a, std::string_view b = {}) {
    // FNV-1a over both parts with a separator.
    std::uint64_t h = 1469598103934665603ull;
    auto feed = [&h](std::string_view s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ull;
        }
    };
    feed(a);
    feed("\x1f");
    feed(b);
    return h;
}

// The rectangles of `w` outside `a` (up to four), held in place: a frame
// asks for them every time it draws.
struct Outside {
    std::array<Rect, 4> rects{};
    std::size_t count = 0;
    const Rect* begin() const { return rects.data(); }
    const Rect* end() const { return rects.data() + count; }
};

Outside outside(const Rect& w, const Rect& a) {
    const float top = std::clamp(a.min.y, w.min.y, w.max.y);
    const float bottom = std::clamp(a.max.y, w.min.y, w.max.y);
    const float left = std::clamp(a.min.x, w.min.x, w.max.x);
    const float right = std::clamp(a.max.x, w.min.x, w.max.x);
    Outside out;
    const auto add = [&out](const Rect& r) { out.rects[out.count++] = r; };
    if (top > w.min.y)
        add({w.min, {w.max.x, top}});
    if (bottom < w.max.y)
        add({{w.min.x, bottom}, w.max});
    if (left > w.min.x && bottom > top)
        add({{w.min.x, top}, {left, bottom}});
    if (right < w.max.x && bottom > top)
        add({{right, top}, {w.max.x, bottom}});
    return out;
}

void dim_outside(orvelle_ui::Painter& p, const Rect& w, const Rect& a, Color32 color) {
    for (const Rect& r : outside(w, a))
        p.rect_filled(r, color);
}

ImVec4 mark_of(const Rect& r) {
    return {r.min.x, r.min.y, r.max.x, r.max.y};
}

// The four edges of `r` clockwise from the top-left corner.
std::array<std::pair<ImVec2, ImVec2>, 4> edges(const Rect& r) {
    return {{{r.min, {r.max.x, r.min.y}},
             {{r.max.x, r.min.y}, r.max},
             {r.max, {r.min.x, r.max.y}},
             {{r.min.x, r.max.y}, r.min}}};
}

void dashed_outline(orvelle_ui::Painter& p, const Rect& r) {
    for (auto [a, b] : edges(r))
        p.dashed_line(a, b, {2, kSelectBlue}, kDash, kGap);
}

// The rectangles covered by the dashes of `dashed_outline` (width 2 about the edge).
void dash_shape(const Rect& r, std::vector<ImVec4>& out) {
    for (auto [a, b] : edges(r)) {
        const float len = std::hypot(b.x - a.x, b.y - a.y);
        if (len <= 0)
            continue;
        const ImVec2 dir{(b.x - a.x) / len, (b.y - a.y) / len};
        for (float s = 0; s < len; s += kDash + kGap) {
            const float e = std::min(s + kDash, len);
            const ImVec2 p0{a.x + dir.x * s, a.y + dir.y * s}, p1{a.x + dir.x * e, a.y + dir.y * e};
            out.push_back({std::min(p0.x, p1.x) - 1, std::min(p0.y, p1.y) - 1,
                           std::max(p0.x, p1.x) + 1, std::max(p0.y, p1.y) + 1});
        }
    }
}

// The strips of a `width` border inside `r`.
void border_shape(const Rect& r, float width, std::vector<ImVec4>& out) {
    out.push_back({r.min.x, r.min.y, r.max.x, r.min.y + width});
    out.push_back({r.min.x, r.max.y - width, r.max.x, r.max.y});
    out.push_back({r.min.x, r.min.y, r.min.x + width, r.max.y});
    out.push_back({r.max.x - width, r.min.y, r.max.x, r.max.y});
}

ImVec2 origin_of(const std::optional<DisplayInfo>& d) {
    return d ? ImVec2{static_cast<float>(d->x), static_cast<float>(d->y)} : ImVec2{0, 0};
}
ImVec2 size_of(const std::optional<DisplayInfo>& d) {
    return d ? ImVec2{static_cast<float>(d->w), static_cast<float>(d->h)} : kNoDisplaySize;
}

orvelle_ui::WindowSpec overlay_spec(std::string title, const std::optional<DisplayInfo>& d) {
    orvelle_ui::WindowSpec spec;
    spec.title = std::move(title);
    spec.position = origin_of(d);
    spec.size = size_of(d);
    spec.decorated = false;
    spec.transparent = true;
    spec.resizable = false;
    spec.overlay = true;
    spec.clear_color = {0, 0, 0, 0};
    return spec;
}

// `rects` less `hole`: each rectangle that overlaps it gives way to its
// parts outside it (up to four).
void cut(std::vector<ImVec4>& rects, const ImVec4& hole) {
    for (std::size_t i = 0; i < rects.size();) {
        const ImVec4 r = rects[i];
        const float x0 = std::max(r.x, hole.x), y0 = std::max(r.y, hole.y);
        const float x1 = std::min(r.z, hole.z), y1 = std::min(r.w, hole.w);
        if (x1 <= x0 || y1 <= y0) {
            ++i;
            continue;
        }
        rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(i));
        const ImVec4 parts[] = {
            {r.x, r.y, r.z, y0}, {r.x, y1, r.z, r.w}, {r.x, y0, x0, y1}, {x1, y0, r.z, y1}};
        for (const ImVec4& part : parts)
            if (part.z > part.x && part.w > part.y)
                rects.insert(rects.begin() + static_cast<std::ptrdiff_t>(i++), part);
    }
}

}  // namespace

// ---- geometry ----

ImVec2 drag_point(ImVec2 start, ImVec2 pointer, std::optional<float> ratio) {
    if (!ratio || *ratio <= 0)
        return pointer;
    const float r = *ratio;
    const float dx = pointer.x - start.x, dy = pointer.y - start.y;
    float w = std::fabs(dx), h;
    if (dy == 0) {
        h = w / r;
    } else if (w / std::max(std::fabs(dy), 1.0f) <= r) {
        h = w / r;
    } else {
        w = r * std::fabs(dy);
        h = std::fabs(dy);
    }
    // A zero difference counts as positive.
    return {start.x + (dx < 0 ? -w : w), start.y + (dy < 0 ? -h : h)};
}

Rect span_rect(ImVec2 a, ImVec2 b) {
    return {{std::min(a.x, b.x), std::min(a.y, b.y)}, {std::max(a.x, b.x), std::max(a.y, b.y)}};
}

std::optional<PointRect> picked_area(const Rect& s, ImVec2 origin) {
    if (s.width() < kMinSide || s.height() < kMinSide)
        return std::nullopt;
    return PointRect{static_cast<double>(s.min.x) + origin.x,
                     static_cast<double>(s.min.y) + origin.y, s.width(), s.height()};
}

std::string size_label(const Rect& s) {
    return fmt::format("{} × {}", std::lround(s.width()), std::lround(s.height()));
}

float size_label_top(float selection_top) {
    return std::max(selection_top - 26, 2.0f);
}

float badge_top(float area_top) {
    return std::max(area_top - 28, 4.0f);
}

float pulse_alpha(double t) {
    const double a = 0.55 + 0.45 * (0.5 + 0.5 * std::cos(2 * std::numbers::pi * t / 1.6));
    return static_cast<float>(std::clamp(a, 0.0, 1.0));
}

std::optional<DisplayInfo> frame_display(const PointRect& rect,
                                         std::span<const DisplayInfo> displays) {
    if (displays.empty())
        return std::nullopt;
    const double cx = rect.x + rect.w / 2, cy = rect.y + rect.h / 2;
    for (const DisplayInfo& d : displays)
        if (cx >= d.x && cx < d.x + d.w && cy >= d.y && cy < d.y + d.h)
            return d;
    return displays.front();
}

// ---- picker ----

std::optional<orvelle_ui::Image> grab_display(const std::optional<DisplayInfo>& display) {
    using namespace std::chrono_literals;
    orvelle_capture::backend_x11::PlatformCapturer capturer;
    auto [tx, rx] = orvelle_support::channel::bounded<orvelle_capture::Event>(2);
    orvelle_capture::CaptureRequest request;
    request.target = orvelle_capture::CaptureTarget::display(display ? std::optional(display->id)
                                                                     : std::nullopt);
    request.fps = 10;
    if (!capturer.start(request, orvelle_support::start_clock_now(), std::move(tx)))
        return std::nullopt;
    std::optional<orvelle_ui::Image> image;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!image) {
        auto event = rx.recv_for(deadline - std::chrono::steady_clock::now());
        if (!event)
            break;
        if (auto* video = std::get_if<orvelle_capture::Event::Video>(&event->value)) {
            orvelle_ui::Image out{static_cast<int>(video->width), static_cast<int>(video->height),
                                  std::move(video->bgra)};
            for (std::size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
                std::swap(out.rgba[i], out.rgba[i + 2]);
                out.rgba[i + 3] = 255;
            }
            image = std::move(out);
        } else if (std::holds_alternative<orvelle_capture::Event::End>(event->value)) {
            break;
        }
    }
    rx.reset();  // a capture thread blocked on a full queue goes on
    capturer.stop();
    return image;
}

Picker::Picker(std::optional<DisplayInfo> display, std::optional<float> aspect,
               std::optional<orvelle_ui::Image> backdrop)
    : display_(std::move(display)), aspect_(aspect), backdrop_(std::move(backdrop)) {}

Picker::~Picker() {
    if (host_ && backdrop_texture_)
        host_->delete_texture(*backdrop_texture_);
}

orvelle_ui::WindowId Picker::window_id() {
    return hash_id("area-picker");
}

std::optional<PointRect> Picker::pointer(bool pressed, bool down, bool released, ImVec2 position) {
    // The selection stays on the display the drag began on (the window
    // covers that display alone, so a pointer that left it is held to its
    // edge; one that is not a number counts as its origin).
    const ImVec2 size = size_of(display_);
    position = {std::isnan(position.x) ? 0.0f : std::clamp(position.x, 0.0f, size.x),
                std::isnan(position.y) ? 0.0f : std::clamp(position.y, 0.0f, size.y)};
    if (pressed) {
        drag_ = {true, position, position};
    } else if ((down || released) && drag_.active) {
        // The release's own frame moves the corner too: a last move and the
        // release can arrive in one frame, and the area ends where the button
        // went up.
        drag_.current = drag_point(drag_.start, position, aspect_);
    }
    if (released && drag_.active) {
        drag_.active = false;
        return picked_area(span_rect(drag_.start, drag_.current), origin_of(display_));
    }
    return std::nullopt;
}

void Picker::paint(orvelle_ui::Painter& p, const Rect& r) const {
    if (backdrop_texture_)
        p.image(*backdrop_texture_, r);
    if (!drag_.active) {
        p.rect_filled(r, black(89));
    } else {
        const Rect s = span_rect(drag_.start, drag_.current);
        dim_outside(p, r, s, black(115));
        dashed_outline(p, s);
        const std::string label = size_label(s);
        const float text_w = p.text_size(label, TextStyle::Body, 0, 12).x;
        const float top = std::max(s.min.y - 26, r.min.y + 2);
        const Rect box{{s.min.x, top}, {s.min.x + text_w + 16, top + 22}};
        p.rect_filled(box, kLabelBlue, 4);
        p.text(box.center(), Anchor::Center, label, TextStyle::Body, kWhite, 12);
    }
    const std::string_view hint = aspect_ ? "Drag to select a vertical (9:16) area · Esc to cancel"
                                          : "Drag to select the area to record · Esc to cancel";
    const float w = p.text_size(hint, TextStyle::Body, 0, 12).x + 28;
    const float left = r.min.x + (r.width() - w) / 2;
    const Rect box{{left, r.min.y + 24}, {left + w, r.min.y + 58}};
    p.rect_filled(box, orvelle_ui::theme::PANEL, 8);
    p.rect_stroke(box, 8, {1, orvelle_ui::theme::LINE});
    p.rect_filled({box.min, {box.min.x + 3, box.max.y}}, kLabelBlue, Corners{8, 0, 0, 8});
    p.text(box.center(), Anchor::Center, hint, TextStyle::Body, orvelle_ui::theme::TEXT, 12);
}

PickOutcome Picker::show(orvelle_ui::WindowHost& host) {
    if (backdrop_ && !backdrop_texture_) {
        host_ = &host;
        backdrop_texture_ = host.upload_texture(*backdrop_);
        backdrop_.reset();
    }
    PickOutcome outcome{PickOutcome::Pending{}};
    host.show(window_id(), overlay_spec("Select area", display_), [&](orvelle_ui::Frame& frame) {
        orvelle_ui::request_cursor(orvelle_ui::Cursor::Crosshair);
        const ImGuiIO& io = ImGui::GetIO();
        const bool known = ImGui::IsMousePosValid(&io.MousePos);
        const auto selected = pointer(known && ImGui::IsMouseClicked(ImGuiMouseButton_Left),
                                      ImGui::IsMouseDown(ImGuiMouseButton_Left),
                                      ImGui::IsMouseReleased(ImGuiMouseButton_Left),
                                      known ? io.MousePos : drag_.current);
        orvelle_ui::DrawListPainter painter(*ImGui::GetBackgroundDrawList(), frame.fonts());
        paint(painter, {{0, 0}, frame.size()});
        if (selected)
            outcome.what = PickOutcome::Selected{*selected};
        // Escape or a close request wins over a selection of the same frame.
        if (frame.escape() || frame.close_requested())
            outcome.what = PickOutcome::Cancelled{};
    });
    // Answered: the window goes now. It covers the display and takes every
    // click, and the rest of this frame (a frame window made for the area)
    // may take a while on a busy machine; a click on the bar meanwhile would
    // land on the picker and be lost with it.
    if (!std::holds_alternative<PickOutcome::Pending>(outcome.what))
        host.hide(window_id());
    return outcome;
}

// ---- frame ----

orvelle_ui::WindowId frame_window_id(std::string_view) {
    // One window for every label: the area's "sel" frame turns into the
    // "rec" frame as Record is clicked, and a window of its own for each
    // label would be a new GL window (hundreds of milliseconds, seconds on a
    // busy machine) standing between the click and the countdown.
    return hash_id("frame");
}

std::vector<ImVec4> paint_frame(orvelle_ui::Painter& p, const Rect& w, const Rect& a,
                                std::string_view label, double t, bool dim,
                                std::span<const Rect> keep_off) {
    std::vector<ImVec4> marks;
    const std::uint8_t dimming = label == "rec" ? 46 : label == "hl" ? 0 : 77;
    if (dim && dimming > 0) {
        for (const Rect& r : outside(w, a)) {
            p.rect_filled(r, black(dimming));
            marks.push_back(mark_of(r));
        }
    }
    if (label == "rec") {
        const auto alpha = static_cast<std::uint8_t>(std::floor(pulse_alpha(t) * 255));
        p.rect_stroke(a, 3, {2, orvelle_ui::theme::at_alpha(kRecRed, alpha)});
        border_shape(a, 2, marks);
        const float top = badge_top(a.min.y);
        const Rect badge{{a.min.x, top}, {a.min.x + 52, top + 22}};
        p.rect_filled(badge, kRecRed, 6);
        p.circle_filled({a.min.x + 12, top + 11}, 3.5f, kWhite);
        p.text({a.min.x + 22, top + 11}, Anchor::Left, "REC", TextStyle::Small, kWhite, 11);
        marks.push_back(mark_of(badge));
    } else if (label == "hl") {
        p.rect_filled(a, orvelle_ui::theme::area::HIGHLIGHT_FILL, 6);
        p.rect_stroke(a, 6, {3, kSelectBlue});
        // The tint shows only where windows can be see-through (the stroke
        // and its smoothing reach about 2.5 beyond the edge).
        if (dim)
            marks.push_back({a.min.x - 3, a.min.y - 3, a.max.x + 3, a.max.y + 3});
        else
            border_shape(a, 3, marks);
    } else {
        dashed_outline(p, a);
        dash_shape(a, marks);
    }
    // The shape keeps the whole frame off the program's own windows.
    for (const Rect& ours : keep_off)
        cut(marks, mark_of(ours));
    return marks;
}

namespace {

orvelle_ui::WindowSpec frame_spec(const std::optional<DisplayInfo>& display) {
    auto spec = overlay_spec("frame", display);
    spec.click_through = true;
    return spec;
}

}  // namespace

void make_frame_window(orvelle_ui::WindowHost& host) {
    // Over no display yet: its first frame places it over the one it marks.
    host.make_ahead(frame_window_id("rec"), frame_spec(std::nullopt));
}

void draw_frame(orvelle_ui::WindowHost& host, const PointRect& rect, std::string_view label,
                std::span<const DisplayInfo> displays) {
    const std::optional<DisplayInfo> display = frame_display(rect, displays);
    const ImVec2 origin = origin_of(display);
    const bool composited = host.compositor_running();
    const auto spec = frame_spec(display);
    const orvelle_ui::WindowId id = frame_window_id(label);
    std::vector<Rect> ours = host.application_rects();
    for (Rect& r : ours)
        r = {{r.min.x - origin.x, r.min.y - origin.y}, {r.max.x - origin.x, r.max.y - origin.y}};
    std::vector<ImVec4> marks;
    host.show(id, spec, [&](orvelle_ui::Frame& frame) {
        const Rect w{{0, 0}, frame.size()};
        const Rect a{{static_cast<float>(rect.x - origin.x), static_cast<float>(rect.y - origin.y)},
                     {static_cast<float>(rect.x - origin.x + rect.w),
                      static_cast<float>(rect.y - origin.y + rect.h)}};
        orvelle_ui::DrawListPainter painter(*ImGui::GetBackgroundDrawList(), frame.fonts());
        marks = paint_frame(painter, w, a, label, ImGui::GetTime(), composited, ours);
    });
    if (label == "rec")
        host.repaint_handle().request_after(std::chrono::milliseconds(60));

    // The window covers only what it draws, with or without a compositor:
    // clicks pass everywhere else, and the recording (which leaves our
    // windows out) takes no more from beneath it than that.
    host.set_shape(id, std::span<const ImVec4>(marks));
}

}  // namespace orvelle::recorder
