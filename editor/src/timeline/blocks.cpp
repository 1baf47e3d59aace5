// Building the timeline's blocks and its geometry.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <utility>

#include "orvelle_core/project/slice.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/ops.hpp"
#include "orvelle_editor/time_axis.hpp"
#include "orvelle_editor/timeline.hpp"
#include "orvelle_support/utf8.hpp"
#include "orvelle_ui/look.hpp"

namespace orvelle_editor::timeline {

namespace {

using orvelle_core::project::Project;
using orvelle_core::project::Slice;
using orvelle_ui::Color32;
namespace utf8 = orvelle_support::utf8;
namespace look = orvelle_ui::theme::timeline;

constexpr Color32 clip_fill = look::CLIP;
constexpr Color32 clip_text = look::CLIP_DARK;
constexpr Color32 disabled_text = look::DISABLED_TEXT;
constexpr Color32 zoom_fill = look::ZOOM;
constexpr Color32 layout_fill = look::LAYOUT;
constexpr Color32 caption_fill = look::CAPTION;
constexpr Color32 music_fill = look::MUSIC;
constexpr Color32 white = orvelle_ui::theme::WHITE;

// Text-note labels are cut to this many scalars.
constexpr std::size_t note_label_chars = 28;
// This limit counts both the kept characters and the single spaces that join words.
constexpr std::size_t caption_label_chars = 40;
// Pieces shorter than this in output time get no block.
constexpr double min_piece_ms = 1.0;

// Unknown kinds get the NOTE_OTHER fill.
Color32 note_fill(std::string_view kind) {
    if (kind == "box" || kind == "arrow" || kind == "ellipse" || kind == "highlight")
        return look::NOTE_SHAPE;
    if (kind == "blur" || kind == "pixelate")
        return look::NOTE_HIDE;
    if (kind == "spotlight")
        return look::NOTE_SPOTLIGHT;
    return look::NOTE_OTHER;
}

// "2.5s": an output length in seconds with one decimal.
std::string seconds_text(double ms) {
    // For example, 2500 gives "2.5s".
    return fmt::format("{:.1f}s", ms / 1000.0);
}

// The words of `text` separated by single spaces, cut to `max` characters.
std::string caption_label(std::string_view text) {
    // Leading and trailing whitespace is dropped and inner runs of whitespace collapse to one
    // space, because a gap is written only before the next word. For example, "  hello   world "
    // becomes "hello world". A piece that does not decode is copied as it is and counts as one
    // character. Text that is empty or all whitespace gives "(empty)".
    std::string out;
    bool gap = false;
    std::size_t chars = 0;
    while (!text.empty() && chars < caption_label_chars) {
        const auto d = utf8::decode_one(text);
        const std::string_view piece = text.substr(0, d.length);
        text.remove_prefix(d.length);
        if (d.valid && utf8::is_white_space(d.scalar)) {
            gap = !out.empty();
            continue;
        }
        if (gap) {
            out += ' ';
            ++chars;
            gap = false;
            // A joining space that reaches the limit ends the label there.
            if (chars == caption_label_chars)
                break;
        }
        out += piece;
        ++chars;
    }
    if (out.empty())
        return "(empty)";
    return out;
}

// The multi-selection as a set once it is large (a select-all of thousands
// of captions would make each lookup a walk over all of them).
class Chosen {
  public:
    // Above 32 ids, the hash set holds string_views into the caller's strings, so those strings
    // must outlive this object. Below that, lookups search the span linearly.
    explicit Chosen(std::span<const std::string> ids) : ids_(ids) {
        if (ids.size() > 32)
            set_.insert(ids.begin(), ids.end());
    }
    bool contains(std::string_view id) const {
        return set_.empty() ? std::ranges::find(ids_, id) != ids_.end() : set_.contains(id);
    }

  private:
    std::span<const std::string> ids_;
    std::unordered_set<std::string_view> set_;
};

// The output pieces of a source-time item that are at least 1 ms long.
struct Pieces {
    // One index over the slices serves every source-time track, and the span buffer is reused
    // between calls.
    ops::SpanIndex index;
    std::vector<ops::Span> spans;

    template <typename Each>
    void operator()(double a, double b, Each&& each) {
        index.spans_out(a, b, spans);
        for (const auto& s : spans)
            if (s.out_end - s.out_start >= min_piece_ms)
                each(s);
    }
};

// A run of consecutive ramp slices becomes one Ramp block: it covers their summed output length,
// records how many clips it holds, shows its first and last speed, and counts as selected if any
// member is. For example, [clip 1000, ramp 500, ramp 700, clip] gives blocks at 0–1000, 1000–2200
// (2 clips) and from 2200. A ramp run always adds a cut at its start unless it is first. A plain
// clip adds a cut only when it and the slice before it are both enabled.
void video_track(Blocks& out, std::span<const Slice> slices, const Sel& sel) {
    const bool clip_selected = sel.kind == SelKind::Slice;
    double at = 0.0;
    for (std::size_t i = 0; i < slices.size();) {
        const Slice& c = slices[i];
        Block b;
        b.track = 0;
        b.index = i;
        b.start = at;
        b.id = c.id;
        b.fill_color = clip_fill;
        b.text_color = clip_text;
        if (c.ramp) {
            std::size_t j = i;
            double length = 0.0;
            bool selected = false;
            while (j < slices.size() && slices[j].ramp) {
                length += orvelle_core::project::output_length(slices[j]);
                selected = selected || (clip_selected && slices[j].id == sel.id);
                ++j;
            }
            b.kind = BlockKind::Ramp;
            b.end = at + length;
            b.clips = j - i;
            b.speed = fmt::format("{} \u2192 {}", speed_text(c.time_scale),
                                  speed_text(slices[j - 1].time_scale));
            b.selected = selected;
            if (i > 0)
                out.cuts.push_back({at, i});
            at = b.end;
            i = j;
        } else {
            const double length = orvelle_core::project::output_length(c);
            b.kind = BlockKind::Clip;
            b.end = at + length;
            b.disabled = c.disabled;
            b.freeze = c.freeze;
            if (c.disabled) {
                b.label = "Jump cut";
                b.detail = seconds_text(length);
                b.text_color = disabled_text;
            } else if (std::abs(c.time_scale - 1.0) > 1e-9 && !c.freeze) {
                b.speed = speed_text(c.time_scale);
            } else {
                b.label = c.freeze ? "Freeze" : "Clip";
                b.detail = seconds_text(length);
            }
            b.selected = clip_selected && c.id == sel.id;
            if (i > 0 && !c.disabled && !slices[i - 1].disabled)
                out.cuts.push_back({at, i});
            at = b.end;
            ++i;
        }
        out.blocks.push_back(std::move(b));
    }
}

}  // namespace

std::string speed_text(double speed) {
    // The 1e-9 keeps values like 1.15, stored just below it, from dropping to 1.14. For example,
    // 1.239 becomes trunc(123.9) / 100 = 1.23, shown as "1.23×".
    const double truncated = std::trunc(speed * 100.0 + 1e-9) / 100.0;
    return fmt::format("{}\u00d7", truncated);
}

std::string ruler_label(double ms) {
    // Rounds to tenths and splits off whole minutes; {:04.1f} pads the seconds to two digits. For
    // example, 62340 gives 623 tenths and "1:02.3". 75000 gives "1:15.0", which becomes "1:15"
    // once the ".0" is dropped.
    const double tenths = std::round(ms / 100.0);
    const auto minutes = static_cast<long long>(std::floor(tenths / 600.0));
    const double seconds = (tenths - static_cast<double>(minutes) * 600.0) / 10.0;
    std::string s = fmt::format("{}:{:04.1f}", minutes, seconds);
    if (s.ends_with(".0"))
        s.resize(s.size() - 2);
    return s;
}

// Picks the smallest step that spans at least 80 px on screen. For example, at 0.05 px/ms, 2000 ms
// is the first step to reach 80 px (100 px), so it is chosen. At densities where no listed step
// reaches 80 px, it returns 300000.
double ruler_step(double px_per_ms) {
    constexpr double steps[] = {100,   200,   500,   1000,  2000,  5000,
                                10000, 15000, 30000, 60000, 120000};
    for (const double step : steps)
        if (step * px_per_ms >= 80)
            return step;
    return 300000;
}

namespace {

// Zoom regions on track 1, one block per piece the cuts leave.
void zoom_track(Blocks& out, Pieces& pieces, const Project& project, const Sel& sel,
                const Chosen& multi) {
    // Each piece of a region left by the cuts becomes a block with the region's id, so one region
    // can show as several blocks. A region counts as selected if it is the primary selection or is
    // in the multi-selection.
    const auto& scene = project.scene;
    for (const auto& z : scene.zooms) {
        const bool selected = (sel.kind == SelKind::Zoom && sel.id == z.id) || multi.contains(z.id);
        const std::string detail =
            fmt::format("{:.1f}\u00d7 \u00b7 {}", z.zoom,
                        z.kind == orvelle_core::project::ZoomKind::Manual ? "Manual" : "Auto");
        pieces(z.source_start_ms, z.source_end_ms, [&](const ops::Span& s) {
            out.blocks.push_back({.id = z.id,
                                  .label = "Zoom",
                                  .detail = detail,
                                  .start = s.out_start,
                                  .end = s.out_end,
                                  .track = 1,
                                  .fill_color = zoom_fill,
                                  .text_color = white,
                                  .selected = selected,
                                  .disabled = z.is_disabled,
                                  .kind = BlockKind::Zoom});
        });
    }
}

// Camera layouts on track 2.
void layout_track(Blocks& out, Pieces& pieces, const Project& project, const Sel& sel) {
    // Layouts take only the single selection into account.
    const auto& scene = project.scene;
    for (const auto& l : scene.camera_layouts) {
        const bool selected = sel.kind == SelKind::Layout && sel.id == l.id;
        const std::string label = ops::layout_name(l.layout);
        pieces(l.source_start_ms, l.source_end_ms, [&](const ops::Span& s) {
            out.blocks.push_back({.id = l.id,
                                  .label = label,
                                  .start = s.out_start,
                                  .end = s.out_end,
                                  .track = 2,
                                  .fill_color = layout_fill,
                                  .text_color = white,
                                  .selected = selected,
                                  .kind = BlockKind::Layout});
        });
    }
}

void notes_track(Blocks& out, Pieces& pieces, const Project& project, const Sel& sel) {
    const auto& scene = project.scene;
    // Notes: the pieces of every annotation by output start, packed into rows
    // where each piece begins no earlier than 1 ms before the row's last end.
    struct NotePiece {
        std::size_t note;
        ops::Span span;
    };
    std::vector<NotePiece> notes;
    for (std::size_t i = 0; i < scene.annotations.size(); ++i) {
        const auto& a = scene.annotations[i];
        // An annotation split by cuts gives one piece per part, and each part is packed on its
        // own.
        pieces(a.source_start_ms, a.source_end_ms, [&](const ops::Span& s) {
            notes.push_back({i, s});
        });
    }
    // The stable sort keeps annotation order among pieces that start together.
    std::ranges::stable_sort(notes, {}, [](const NotePiece& n) { return n.span.out_start; });
    std::vector<double> row_ends;
    for (const auto& n : notes) {
        const auto& a = scene.annotations[n.note];
        std::size_t row = 0;
        // This is first-fit packing. For example, pieces 0–1000, 500–1500 and 1000.5–2000 go to
        // rows 0, 1 and 0: the third piece fits row 0 because 1000 is not more than 1000.5 + 1.
        while (row < row_ends.size() && row_ends[row] > n.span.out_start + 1.0)
            ++row;
        if (row == row_ends.size())
            row_ends.push_back(n.span.out_end);
        else
            row_ends[row] = n.span.out_end;
        std::string label;
        if (a.kind == "text")
            label = fmt::format("\u201c{}\u201d", utf8::cut_scalars(a.text, note_label_chars));
        else
            label = ops::note_name(a.kind);
        out.blocks.push_back({.id = a.id,
                              .label = std::move(label),
                              .start = n.span.out_start,
                              .end = n.span.out_end,
                              .track = 3,
                              .row = row,
                              .fill_color = note_fill(a.kind),
                              .text_color = white,
                              .selected = sel.kind == SelKind::Annotation && sel.id == a.id,
                              .kind = BlockKind::Note});
    }
    // Geometry turns this row count into notes_h, which moves the caption and music tracks down.
    out.note_rows = row_ends.size();
}

// Captions on track 4, labelled once per caption; only the pieces that meet
// `window` (output ms) become blocks, as a project may hold thousands, and
// pieces closer than `pixel_ms` join a narrow block before them.
void caption_track(Blocks& out, Pieces& pieces, const Project& project, const Sel& sel,
                   const Chosen& multi, const std::optional<std::pair<double, double>>& window,
                   double pixel_ms) {
    const auto& scene = project.scene;
    // Blocks from index `first` on are captions, so merging never grows a block from an earlier
    // track.
    const std::size_t first = out.blocks.size();
    for (const auto& c : scene.subtitles) {
        bool labelled = false;
        std::string label;
        bool selected = false;
        pieces(c.source_start_ms, c.source_end_ms, [&](const ops::Span& s) {
            if (window && (s.out_end < window->first || s.out_start > window->second))
                return;
            const bool chosen =
                (sel.kind == SelKind::Caption && sel.id == c.id) || multi.contains(c.id);
            // A piece that is not chosen joins the last caption block when that block is
            // unselected, narrower than 3 pixels, starts no later than the piece, and ends less
            // than a pixel before it. The last block may belong to another caption. For example,
            // with pixel_ms 50, a block at 1000–1100 takes in a piece starting at 1120.
            if (pixel_ms > 0 && !chosen && out.blocks.size() > first) {
                Block& last = out.blocks.back();
                if (!last.selected && last.end - last.start < 3 * pixel_ms &&
                    s.out_start >= last.start && s.out_start - last.end < pixel_ms) {
                    last.end = std::max(last.end, s.out_end);
                    return;
                }
            }
            // The label and the selected flag are set at the caption's first piece that becomes a
            // block, and later pieces reuse them.
            if (!labelled) {
                selected = chosen;
                label = caption_label(c.text);
                labelled = true;
            }
            out.blocks.push_back({.id = c.id,
                                  .label = label,
                                  .start = s.out_start,
                                  .end = s.out_end,
                                  .track = 4,
                                  .fill_color = caption_fill,
                                  .text_color = white,
                                  .selected = selected,
                                  .kind = BlockKind::Caption});
        });
    }
}

// Music clips on track 5, placed on the editing timeline directly.
void music_track(Blocks& out, const Project& project, const Sel& sel, const PeaksLookup& peaks) {
    // A music clip's block runs from offset_ms to offset_ms + dur_ms in editing time. It is not
    // mapped through the slices, so cuts do not split it.
    const auto& scene = project.scene;
    for (const auto& m : scene.music_clips) {
        Block b{.id = m.id,
                .label = fmt::format("\u266a {}", m.name.empty() ? std::string_view("Music")
                                                                 : std::string_view(m.name)),
                .start = m.offset_ms,
                .end = m.offset_ms + m.dur_ms,
                .track = 5,
                .fill_color = music_fill,
                .text_color = white,
                .selected = sel.kind == SelKind::Music && sel.id == m.id,
                .kind = BlockKind::Music};
        if (peaks)
            b.peaks = peaks(m.file);
        // The trim fields are filled only when a peaks lookup was given and it returned data for
        // the file.
        if (b.peaks) {
            b.music_in = m.in_ms;
            b.music_dur = m.dur_ms;
            b.music_file_dur = m.file_dur_ms;
        }
        out.blocks.push_back(std::move(b));
    }
}

}  // namespace

void build_blocks_into(Blocks& out, const Project& project, const Sel& sel,
                       std::span<const std::string> multi_ids, const PeaksLookup& peaks,
                       std::optional<std::pair<double, double>> caption_window,
                       double caption_pixel_ms) {
    // Track order sets the order of blocks. hit() in edit.cpp tests blocks from the back, so a
    // block from a later track wins where two overlap.
    const Chosen multi(multi_ids);
    out.blocks.clear();
    out.cuts.clear();
    const auto& scene = project.scene;
    const std::span<const Slice> slices = scene.slices;
    // Total length is at least 1 ms.
    out.total = std::max(orvelle_core::project::timeline_length(slices), 1.0);

    video_track(out, slices, sel);
    Pieces pieces{ops::SpanIndex(slices), {}};

    zoom_track(out, pieces, project, sel, multi);
    layout_track(out, pieces, project, sel);
    notes_track(out, pieces, project, sel);
    caption_track(out, pieces, project, sel, multi, caption_window, caption_pixel_ms);
    music_track(out, project, sel, peaks);
}

Blocks build_blocks(const Project& project, const Sel& selection,
                    std::span<const std::string> multi, const PeaksLookup& peaks,
                    std::optional<std::pair<double, double>> caption_window,
                    double caption_pixel_ms) {
    Blocks out;
    build_blocks_into(out, project, selection, multi, peaks, caption_window, caption_pixel_ms);
    return out;
}

// [SECTION] Geometry

float Geometry::track_top(std::uint8_t track) const {
    constexpr float tops[] = {30, 74, 118, 162};
    // Tracks 0–3 sit at fixed offsets. Captions (4) and music (5) sit below the notes track, which
    // grows by notes_h. For example, with notes_h 40 the caption track sits 208 below the content
    // top.
    const float offset = track < 4 ? tops[track] : track == 4 ? 168 + notes_h : 212 + notes_h;
    return content_top() + offset;
}

double Geometry::t_clamped(double x_) const {
    const double v = t(x_);
    // NaN maps to 0, and any other value is held to [0, total].
    return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, total);
}

Geometry geometry(float left, float top, float right, float bottom, const View& view,
                  const Blocks& blocks, float scroll_y) {
    return {.left = left,
            .top = top,
            .right = right,
            .bottom = bottom,
            .scroll_y = scroll_y,
            .notes_h = notes_height(blocks.note_rows),
            .scroll_x = view.scroll_x,
            .zoom_factor = view.zoom_factor,
            .total = blocks.total};
}

BlockRect block_rect(const Geometry& g, const Block& b, const std::optional<TimelineDrag>& drag) {
    double start = b.start, end = b.end;
    // While dragging, every non-clip block with the dragged id, including each piece of a split
    // zoom, is drawn at the drag's range. Clip and ramp blocks keep their own range.
    if (drag && b.kind != BlockKind::Clip && b.kind != BlockKind::Ramp && drag->id == b.id) {
        start = drag->start;
        end = drag->end;
    }
    // The minimum widths keep short blocks visible. The 2 px taken off the right end leaves a gap
    // between neighbouring blocks.
    const float min_w = b.kind == BlockKind::Clip ? 4.0f : b.kind == BlockKind::Ramp ? 6.0f : 14.0f;
    BlockRect r;
    r.x0 = static_cast<float>(g.x(start));
    r.x1 = std::max(static_cast<float>(g.x(end)) - 2.0f, r.x0 + min_w);
    if (b.kind == BlockKind::Note) {
        r.y0 = g.track_top(3) + 4 + note_pitch * static_cast<float>(b.row);
        r.y1 = r.y0 + note_height;
    } else {
        r.y0 = g.track_top(b.track);
        r.y1 = r.y0 + track_height;
    }
    return r;
}

// A pending fit resets zoom and scroll first. A NaN or negative scroll then becomes 0, and the
// scroll is capped at max_scroll.
void settle(View& view, float max_scroll) {
    if (view.fit_pending) {
        view.zoom_factor = 1.0;
        view.scroll_x = 0.0f;
        view.fit_pending = false;
    }
    if (!(view.scroll_x >= 0.0f))
        view.scroll_x = 0.0f;
    view.scroll_x = std::min(view.scroll_x, max_scroll);
}

bool follow_playhead(View& view, const Geometry& g, double playhead, bool playing) {
    if (!(view.zoom_factor > 1.0) || !playing)
        return false;
    const double x = g.x(playhead);
    if (!(x > g.right - 20 || x < g.track_x0()))
        return false;
    // The view scrolls so the playhead sits a fifth of the way into the track. For example, at 0.5
    // px/ms and a track width of 1000, a playhead at 10000 gives 5000 − 200 = 4800.
    const double want = playhead * g.px_per_ms() - 0.2 * g.track_w();
    view.scroll_x = static_cast<float>(
        std::clamp(std::isnan(want) ? 0.0 : want, 0.0, static_cast<double>(g.max_scroll())));
    return true;
}

}  // namespace orvelle_editor::timeline
