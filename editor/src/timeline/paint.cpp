// Drawing the timeline panel.
//
// Only the visible range is walked: ruler steps, grid lines, stripes and
// waveform columns start at the panel's left edge, so a timeline of any
// length (the times come from a file) costs what the panel's width costs.
// Every x handed to the painter is first held to a band around the panel.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "orvelle_editor/timeline_view.hpp"
#include "orvelle_ui/kit.hpp"

namespace orvelle_editor::timeline {

namespace {

using orvelle_ui::Anchor;
using orvelle_ui::Color32;
using orvelle_ui::Corners;
using orvelle_ui::Painter;
using orvelle_ui::Rect;
using orvelle_ui::Stroke;
using orvelle_ui::theme::TextStyle;

namespace look = orvelle_ui::theme::timeline;
using look::Stripes;

constexpr Color32 tick_color = look::TICK;
constexpr Color32 grid_color = look::GRID;
constexpr Color32 white = orvelle_ui::theme::WHITE;
constexpr Color32 black_shadow = look::LIFT_SHADOW;
constexpr Color32 grip_shade = look::GRIP_SHADE;
constexpr Color32 clip_dark = look::CLIP_DARK;
constexpr Color32 off_text = look::OFF_TEXT;
constexpr Color32 music_dark = look::MUSIC_DARK;
constexpr Color32 music_green = look::MUSIC;
constexpr Color32 playhead_color = orvelle_ui::theme::ACCENT;
constexpr Color32 thumb_color = look::SCROLL_THUMB;
constexpr Color32 line_color = orvelle_ui::theme::LINE;
constexpr Stripes disabled_stripes = look::DISABLED_STRIPES;
constexpr Stripes freeze_stripes = look::FREEZE_STRIPES;
constexpr Stripes ramp_stripes = look::RAMP_STRIPES;

// Beyond this distance outside the panel nothing shows, so x is held there.
constexpr float margin = 2000;

// Draws the text in the Body style at the given size, colour and anchor, and passes back the
// rectangle the painter returns; the callers in this file ignore that rectangle.
Rect text_box(Painter& p, ImVec2 at, Anchor anchor, std::string_view text, float size,
              Color32 color) {
    return p.text(at, anchor, text, TextStyle::Body, color, size);
}

// Uppercases one byte at a time. Each char is cast to unsigned char before std::toupper, because
// passing a negative value (a byte above 127 on platforms where char is signed) is undefined for
// that function.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Holds references to the painter, the frame and the frame's geometry for a single pass. It is
// built and run inside paint, so the frame must outlive the call to run.
class PanelPainter {
  public:
    PanelPainter(Painter& p, const Frame& f) : p_(p), f_(f), g_(f.g) {}

    // The track labels are drawn before the clip is pushed, because they sit at the panel's left
    // edge. The std::max keeps the clip rectangle from being inverted when right lies left of
    // track_x0. The grid and ruler go under the blocks, and the cut markers and playhead go over
    // them. The scrollbar comes after pop_clip because it lies below the panel bottom.
    void run() {
        labels();
        p_.push_clip({{g_.track_x0(), g_.top}, {std::max(g_.right, g_.track_x0()), g_.bottom}});
        grid();
        ruler();
        hints();
        // A clip being moved floats above its neighbours: drawn last.
        const Block* moving = nullptr;
        // If more than one block counted as lifted, only the last would be remembered. Since
        // lifted requires the drag's id, at most the dragged clip matches.
        for (const Block& b : f_.blocks.blocks) {
            if (lifted(b))
                moving = &b;
            else
                block(b);
        }
        if (moving)
            block(*moving);
        cut_markers();
        if (!f_.has_music)
            add_music();
        playhead();
        p_.pop_clip();
        scrollbar();
    }

  private:
    // Example: with left 0 and right 800, x = 1e9 becomes 2800. NaN is sent to the low bound
    // explicitly, because std::clamp gives no useful answer for it.
    float hold(double x) const {
        const double lo = g_.left - margin, hi = g_.right + margin;
        return static_cast<float>(std::isnan(x) ? lo : std::clamp(x, lo, hi));
    }
    float content_bottom() const { return g_.content_top() + g_.content_height(); }

    // Loops over the six tracks. Each name is uppercased and drawn from the panel's left edge at
    // size 10 with 1.2 spacing, its y being the track's middle less 6.
    void labels() {
        for (std::uint8_t t = 0; t < 6; ++t) {
            const float y = g_.track_top(t) + g_.track_h(t) / 2 - 6;
            orvelle_ui::kit::spaced_text(p_, upper(track_names[t]), orvelle_ui::theme::MUTED,
                                         g_.left, y, 10, 1.2f);
        }
    }

    // Draws vertical lines every 80 points, counted from origin. The first index is the smallest
    // k, never below 0, that puts a line at or right of track_x0 - 1. Example: origin 100 and
    // track_x0 200 give ceil(99 / 80) = 2, so the first line is at 260. The end is the content's
    // end or the panel's right edge, whichever comes first.
    void grid() {
        const double origin = g_.x(0) + 79;
        const double end = std::min<double>(g_.x(0) + g_.content_width(), g_.right);
        const double first = std::max(0.0, std::ceil((g_.track_x0() - 1 - origin) / 80));
        for (double k = first;; ++k) {
            const double x = origin + 80 * k;
            // Written as a negation so that a NaN x also ends the loop.
            if (!(x <= end))
                break;
            for (std::uint8_t t = 0; t < 6; ++t) {
                const float top = g_.track_top(t);
                p_.line({hold(x), top}, {hold(x), top + g_.track_h(t)}, {1, grid_color});
            }
        }
    }

    // The starting step is taken from the time 40 points left of the track area, so a label half
    // cut off at the left edge still shows. It is floored and never below 0.
    void ruler() {
        const double step = ruler_step(g_.px_per_ms());
        const double first = std::max(0.0, std::floor(g_.t(g_.track_x0() - 40.0) / step));
        const float top = g_.content_top();
        // Steps are at least 80 points apart except with the last step on a
        // timeline too long for it; no more labels than the width holds.
        auto steps_left = static_cast<int>((g_.right - g_.track_x0() + 80) / 80) + 4;
        // If t() yields a non-finite value, for example at zero scale, counting starts from step 0
        // instead, and steps_left still bounds the loop.
        for (double k = std::isfinite(first) ? first : 0.0; steps_left-- > 0; ++k) {
            const double t = k * step;
            const double x = g_.x(t);
            // The negated comparisons also stop the loop on NaN. Steps left of track_x0 - 40 are
            // skipped but still use up steps_left.
            if (!(t <= g_.total) || !(x < g_.right + 40))
                break;
            if (!(x > g_.track_x0() - 40))
                continue;
            const float xf = hold(x);
            p_.line({xf, top + 14}, {xf, top + 20}, {1, tick_color});
            text_box(p_, {xf, top}, Anchor::Top, ruler_label(t), 10.5f, orvelle_ui::theme::MUTED);
        }
    }

    // Each hint appears only while its track has nothing in it. Only at.x is used; the notes hint
    // is centred in notes_h, and the other two sit 19 below their track top.
    void hints() {
        const ImVec2 at{g_.track_x0() + 12, 0};
        if (!f_.has_layouts)
            text_box(p_, {at.x, g_.track_top(2) + 19}, Anchor::Left,
                     "Change how the camera looks over time: add a layout from the Camera tab.",
                     11.5f, orvelle_ui::theme::MUTED);
        if (!f_.has_notes)
            text_box(
                p_, {at.x, g_.track_top(3) + g_.notes_h / 2}, Anchor::Left,
                "Text, arrows, blur and spotlight appear here: add them from the Annotate tab.",
                11.5f, orvelle_ui::theme::MUTED);
        if (!f_.has_captions)
            text_box(p_, {at.x, g_.track_top(4) + 19}, Anchor::Left,
                     "Captions go here: add them from the Captions tab, or import an SRT.", 11.5f,
                     orvelle_ui::theme::MUTED);
    }

    // The pressed block's kind and shift while several selected items move together.
    std::optional<double> group_shift(const Block& b) const {
        // Answers only during a group body drag, and only for the other selected blocks of the
        // same kind; the pressed block itself follows the drag directly. Example: pressed at 1000
        // ms and dragged to 1500 ms, the other blocks shift by 500 ms.
        const auto* press = std::get_if<BlockPress>(&f_.view.press);
        if (!press || !press->group || press->edge != Edge::Body || !f_.view.drag ||
            press->kind != b.kind || !b.selected || b.id == press->id)
            return std::nullopt;
        return f_.view.drag->start - press->start;
    }

    // Whether `b` is the clip being moved to a new place.
    bool lifted(const Block& b) const {
        const auto& drag = f_.view.drag;
        // Only clips can be lifted, even when a drag of another kind carries the reorder flag.
        return drag && drag->reorder && drag->id == b.id && b.kind == BlockKind::Clip;
    }

    void block(const Block& b) {
        BlockRect r = block_rect(g_, b, f_.view.drag);
        const bool lifted = this->lifted(b);
        const auto& drag = f_.view.drag;
        // A lifted clip keeps its width and is moved by (drag start − own start) × px_per_ms.
        // Otherwise both edges come from the drag, and the right edge sits 2 points early but is
        // kept at least 8 past x0. Example: start 1000 ms, end 1010 ms at 0.1 px/ms gives x(1010)
        // − 2 = x0 − 1, so the right edge becomes x0 + 8.
        if (drag && drag->id == b.id && b.kind == BlockKind::Clip) {
            if (lifted) {
                const double dx = (drag->start - b.start) * g_.px_per_ms();
                r.x0 = static_cast<float>(r.x0 + dx);
                r.x1 = static_cast<float>(r.x1 + dx);
            } else {
                r.x0 = static_cast<float>(g_.x(drag->start));
                r.x1 = std::max(static_cast<float>(g_.x(drag->end)) - 2, r.x0 + 8);
            }
        } else if (const auto shift = group_shift(b)) {
            const double dx = *shift * g_.px_per_ms();
            r.x0 = static_cast<float>(r.x0 + dx);
            r.x1 = static_cast<float>(r.x1 + dx);
        }
        // The test uses the unheld edges, and its negated form also skips NaN edges.
        if (!(r.x1 >= g_.track_x0() && r.x0 <= g_.right && r.y1 >= g_.top && r.y0 <= g_.bottom))
            return;  // nothing of it shows
        // Only the horizontal edges need holding. w uses the unheld edges, so the grip decision
        // depends on the block's real width.
        const float x0 = hold(r.x0), x1 = hold(r.x1), y0 = r.y0, y1 = r.y1;
        const Rect box{{x0, y0}, {x1, y1}};
        const float w = r.x1 - r.x0;

        // The shadow is 2 points larger on every side and sits 8 points lower.
        if (lifted)
            p_.rect_filled({{x0 - 2, y0 - 2 + 8}, {x1 + 2, y1 + 2 + 8}}, black_shadow, 8.0f);

        // Ramps are always striped. A disabled clip gets the disabled stripes even if it is also
        // frozen. Every other block is filled with its own colour, faded to 0.35 when disabled.
        const Stripes* stripes = b.kind == BlockKind::Ramp                 ? &ramp_stripes
                                 : b.kind == BlockKind::Clip && b.disabled ? &disabled_stripes
                                 : b.kind == BlockKind::Clip && b.freeze   ? &freeze_stripes
                                                                           : nullptr;
        if (stripes) {
            p_.rect_filled(box, lifted ? stripes->base.faded(0.88f) : stripes->base, 6.0f);
            paint_stripes(box, r.x0, *stripes, lifted);
        } else {
            Color32 fill = b.disabled ? b.fill_color.faded(0.35f) : b.fill_color;
            if (lifted)
                fill = fill.faded(0.88f);
            p_.rect_filled(box, fill, 6.0f);
        }

        // Grips and text appear only on blocks at least grip_min_width wide. The text is clipped
        // to the space between the two grip zones.
        if (w >= grip_min_width) {
            if (b.kind != BlockKind::Ramp)
                grips(b, box);
            const Rect text_area{{x0 + grip, y0}, {x1 - grip, y1}};
            p_.push_clip(text_area);
            texts(b, box, text_area);
            p_.pop_clip();
        }
        // The outline is drawn after the fill and text so it stays on top.
        if (b.selected)
            p_.rect_stroke(box, 6, {2, white});
    }

    // Stripes leaning at 45°, every `period` points from x0 - h, clipped to
    // the block; only the periods over the visible range are drawn.
    void paint_stripes(const Rect& box, float x0, const Stripes& s, bool lifted) {
        const float h = box.height();
        const float p = s.period;
        const Color32 color = lifted ? s.stripe.faded(0.88f) : s.stripe;
        p_.push_clip(box);
        const double start = static_cast<double>(x0) - h;
        // skip jumps whole periods past the range that cannot reach the view. A quad starting at
        // xf spans xf + p/2 to xf + p along the top edge and shifts h left at the bottom. Example:
        // start −1000, track_x0 100, h 30, p 20 give floor(1050 / 20) = 52, so drawing begins at x
        // = 40.
        const double skip = std::max(0.0, std::floor((g_.track_x0() - h - p - start) / p));
        const double stop = std::min<double>(box.max.x, g_.right);
        for (double x = start + skip * p; x < stop; x += p) {
            const auto xf = static_cast<float>(x);
            p_.quad_filled({xf + p / 2, box.min.y}, {xf + p, box.min.y}, {xf + p - h, box.max.y},
                           {xf + p / 2 - h, box.max.y}, color);
        }
        p_.pop_clip();
    }

    void grips(const Block& b, const Rect& box) {
        // Each grip zone is shaded with only its outer corners rounded. A 2-by-14 bar in the
        // kind's colour is centred in each zone.
        const Color32 bar = b.kind == BlockKind::Clip    ? (b.disabled ? off_text : clip_dark)
                            : b.kind == BlockKind::Music ? music_dark
                                                         : look::GRIP_BAR;
        const float mid = box.center().y;
        const Rect left{box.min, {box.min.x + grip, box.max.y}};
        const Rect right{{box.max.x - grip, box.min.y}, box.max};
        p_.rect_filled(left, grip_shade, Corners{6, 0, 0, 6});
        p_.rect_filled(right, grip_shade, Corners{0, 6, 6, 0});
        for (const Rect& zone : {left, right}) {
            const float cx = zone.center().x;
            p_.rect_filled({{cx - 1, mid - 7}, {cx + 1, mid + 7}}, bar, 2.0f);
        }
    }

    void texts(const Block& b, const Rect& box, const Rect& text_area) {
        const ImVec2 c = box.center();
        // A speed label replaces every other text. It sits on a pill 18 wider than the text and at
        // least 34 wide.
        if (b.speed) {
            const float tw = p_.text_size(*b.speed, TextStyle::Body, 0, 11).x;
            const float pw = std::max(tw + 18, 34.0f);
            p_.rect_filled({{c.x - pw / 2, c.y - 10}, {c.x + pw / 2, c.y + 10}}, look::SPEED_PILL,
                           10.0f);
            text_box(p_, c, Anchor::Center, *b.speed, 11, b.text_color);
            return;
        }
        if (b.kind == BlockKind::Music) {
            waveform(b, box);
            name_pill(b, box, text_area);
            return;
        }
        // A block with no detail shows one centred label, smaller for notes. With detail, the
        // label sits 7 above the centre and the detail 8 below it.
        if (!b.detail) {
            if (!b.label.empty())
                text_box(p_, c, Anchor::Center, b.label, b.kind == BlockKind::Note ? 11.5f : 12.0f,
                         b.text_color);
            return;
        }
        text_box(p_, {c.x, c.y - 7}, Anchor::Center, b.label, 12, b.text_color);
        const Color32 detail_color = b.kind != BlockKind::Clip ? b.text_color.faded(0.85f)
                                     : b.disabled              ? off_text
                                                               : look::CLIP_DETAIL;
        text_box(p_, {c.x, c.y + 8}, Anchor::Center, *b.detail, 11, detail_color);
    }

    // One bar per visible point column: the loudest of the peaks that fall in it.
    void waveform(const Block& b, const Rect& box) {
        if (!b.peaks || b.peaks->empty())
            return;
        // The file's length comes from music_file_dur when positive; otherwise it is in + dur. a
        // and z are the fractional peak indices of the block's in and out points. Example: 1000
        // peaks, a 10000 ms file, in 2000 and dur 3000 give a = 200 and z = 500.
        const double file = b.music_file_dur > 0 ? b.music_file_dur : b.music_in + b.music_dur;
        if (!(file > 0) || !std::isfinite(file))
            return;
        const auto& peaks = *b.peaks;
        const double n = static_cast<double>(peaks.size());
        const double a = b.music_in / file * n;
        const double z = (b.music_in + b.music_dur) / file * n;
        // The block's own span (not held to the panel) sets the mapping.
        const BlockRect r = block_rect(g_, b, f_.view.drag);
        const double x0 = r.x0, w = static_cast<double>(r.x1) - r.x0;
        if (!std::isfinite(a) || !std::isfinite(z) || !(w > 0) || !std::isfinite(x0))
            return;
        // Truncates toward zero after clamping to [0, n]; NaN maps to 0.
        const auto index = [&](double v) {
            return static_cast<std::size_t>(std::clamp(std::isnan(v) ? 0.0 : v, 0.0, n));
        };
        // Columns begin at the block's left edge or the track area's left edge, whichever is
        // further right, so columns off to the left cost nothing.
        const double first =
            std::max(std::trunc(x0), std::floor(static_cast<double>(g_.track_x0())));
        const double stop = std::min<double>(r.x1, g_.right);
        const float h = box.height();
        const float mid = box.center().y;
        p_.push_clip(box);
        for (double px = first; px < stop; px += 1) {
            // Each point column covers peaks [i0, i1), always at least one and never past the end.
            // Past the last peak the range is empty, so m stays 0 and the bar is drawn 1 point
            // tall.
            const std::size_t i0 = index(a + (z - a) * (px - x0) / w);
            const std::size_t i1 =
                std::min(std::max(index(a + (z - a) * (px + 1 - x0) / w), i0 + 1), peaks.size());
            float m = 0;
            for (std::size_t i = i0; i < i1; ++i)
                m = std::max(m, peaks[i]);
            // A peak of 1 fills 90% of the block's height. Silence still draws a 1-point bar.
            const float bar = std::max(1.0f, h * m * 0.9f);
            const auto xf = static_cast<float>(px);
            p_.rect_filled({{xf, mid - bar / 2}, {xf + 1, mid + bar / 2}}, look::WAVEFORM, 0.0f);
        }
        p_.pop_clip();
    }

    void name_pill(const Block& b, const Rect& box, const Rect& text_area) {
        const float name_w = p_.text_size(b.label, TextStyle::Body, 0, 11).x;
        // The pill is the name's width plus 12, capped at the text area's width less 4, but never
        // under 10. A long name is cut off by the clip pushed in block.
        const float w = std::max(std::min(name_w + 12, text_area.width() - 4), 10.0f);
        const float x = text_area.min.x + 2;
        const Rect pill{{x, box.max.y - 3 - 17}, {x + w, box.max.y - 3}};
        p_.rect_filled(pill, look::NAME_PILL, 4.0f);
        text_box(p_, {x + 6, pill.center().y}, Anchor::Left, b.label, 11, white);
    }

    void cut_markers() {
        // The markers ride on the first track, 19 below its top, and are skipped once more than 12
        // points outside the view. A transition needs the cut's clip index to fall inside slices
        // and that slice to hold a transition.
        const float y = g_.track_top(0) + 19;
        for (const Cut& cut : f_.blocks.cuts) {
            const double x = g_.x(cut.time);
            if (!(x >= g_.track_x0() - 12 && x <= g_.right + 12))
                continue;
            const bool transition =
                cut.clip < f_.slices.size() && f_.slices[cut.clip].transition.has_value();
            const auto xf = static_cast<float>(x);
            p_.circle_filled({xf, y + 2}, 9, look::CUT_SHADOW);
            p_.circle_filled({xf, y}, 9, transition ? white : look::CUT_PLAIN);
            text_box(p_, {xf, y}, Anchor::Center, transition ? "\u25d0" : "+", 10, look::CUT_MARK);
        }
    }

    void add_music() {
        const Rect area = add_music_area(g_);
        // Hovered only when a pointer is present and inside the area. Each side is a dash of 4
        // followed by a gap of 3.
        const bool hovered = f_.pointer && area.contains(*f_.pointer);
        const Color32 border = hovered ? music_green : line_color;
        if (hovered)
            p_.rect_filled(area, look::ADD_MUSIC_HOVER, 6.0f);
        const Stroke s{1, border};
        const ImVec2 a = area.min, c = area.max, b{c.x, a.y}, d{a.x, c.y};
        p_.dashed_line(a, b, s, 4, 3);
        p_.dashed_line(b, c, s, 4, 3);
        p_.dashed_line(c, d, s, 4, 3);
        p_.dashed_line(d, a, s, 4, 3);
        text_box(p_, area.center(), Anchor::Center, "+ Add music", 13,
                 hovered ? look::MUSIC_HOVER_TEXT : orvelle_ui::theme::MUTED);
    }

    void playhead() {
        const double x = g_.x(f_.playhead);
        // Drawn only within 8 points of the visible track range. The line runs from the ruler's
        // bottom to the content's bottom, under a 12-wide head rounded more at its lower corners.
        if (!(x >= g_.track_x0() - 8 && x < g_.right + 8))
            return;
        const auto xf = static_cast<float>(x);
        const float top = g_.content_top();
        p_.line({xf, top + 20}, {xf, content_bottom()}, {2, playhead_color});
        p_.rect_filled({{xf - 6, top + 9}, {xf + 6, top + 21}}, playhead_color,
                       Corners{3, 3, 6, 6});
    }

    void scrollbar() {
        // Shown only when zoomed in past a factor of 1. The bar is drawn 4 points inside the top
        // and bottom of the rectangle scroll_thumb returns.
        if (!(g_.zoom_factor > 1))
            return;
        const Rect thumb = scroll_thumb(g_);
        p_.rect_filled({{thumb.min.x, thumb.min.y + 4}, {thumb.max.x, thumb.max.y - 4}},
                       thumb_color, 4.0f);
    }

    Painter& p_;
    const Frame& f_;
    const Geometry& g_;
};

}  // namespace

void paint(Painter& p, const Frame& f) {
    PanelPainter(p, f).run();
}

// The sixth track's full width and a standard track height. add_music reads it from here to draw
// the area and to test hover.
Rect add_music_area(const Geometry& g) {
    const float top = g.track_top(5);
    return {{g.track_x0(), top}, {g.track_x0() + g.track_w(), top + track_height}};
}

// The thumb's width is tw × tw / content_width, at least 24. max_scroll is taken as no less than 1
// to keep the division defined. Example: tw 800 and content 3200 give a 200-wide thumb with 600 of
// travel; scroll_x 1200 of 2400 places it 300 in. The rectangle reaches 4 points above and below
// the 8-high bar.
Rect scroll_thumb(const Geometry& g) {
    const float tw = g.track_w();
    const float thumb_w =
        std::max(static_cast<float>(static_cast<double>(tw) * tw / g.content_width()), 24.0f);
    const float travel = std::max(tw - thumb_w, 0.0f);
    const float x = g.track_x0() + travel * g.scroll_x / std::max(g.max_scroll(), 1.0f);
    const float y = g.bottom + 2;  // 2 below the body widget, 8 high
    return {{x, y - 4}, {x + thumb_w, y + 8 + 4}};
}

const Block* block_at(const Frame& f, ImVec2 pointer) {
    const auto& blocks = f.blocks.blocks;
    // Searches from the back because later blocks are drawn over earlier ones, so the topmost
    // block under the pointer wins.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
        if (block_rect(f.g, *it, f.view.drag).contains(pointer.x, pointer.y))
            return &*it;
    return nullptr;
}

std::optional<orvelle_ui::Cursor> pointer_shape(const Frame& f, ImVec2 pointer) {
    const Block* b = block_at(f, pointer);
    if (!b)
        return std::nullopt;
    const BlockRect r = block_rect(f.g, *b, f.view.drag);
    // The resize cursor marks the grip zones: within grip of either end of a non-ramp block at
    // least grip_min_width wide. Anywhere else on a block the cursor grabs, and off every block
    // there is no opinion.
    const bool near_end = pointer.x < r.x0 + grip || pointer.x > r.x1 - grip;
    if (b->kind != BlockKind::Ramp && r.width() >= grip_min_width && near_end)
        return orvelle_ui::Cursor::ResizeEW;
    return orvelle_ui::Cursor::Grab;
}

}  // namespace orvelle_editor::timeline
