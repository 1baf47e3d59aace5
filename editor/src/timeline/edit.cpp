// Pointer editing on the timeline: wheel, press, drag, release and commit.

#include <algorithm>
#include <cmath>

#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/time_axis.hpp"
#include "orvelle_editor/timeline_edit.hpp"

namespace orvelle_editor::timeline {

namespace {

using orvelle_core::project::Project;
using orvelle_core::project::Slice;

// Shortest clip or item range a drag or trim may leave.
constexpr double min_clip_ms = 200;
// Shortest zoom region a drag may leave.
constexpr double min_zoom_ms = 300;
// When a trim moves a linked neighbour's edge, the neighbour keeps at least this much source.
constexpr double linked_keep_ms = 40;

// clamp(v, lo, hi), or `keep` when the range is empty or v is not a number.
double clamp_or(double v, double lo, double hi, double keep) {
    // For example, clamp_or(5, 10, 3, 7) gives 7, because the range 10..3 is empty.
    if (!(lo <= hi) || std::isnan(v))
        return keep;
    return std::clamp(v, lo, hi);
}

SelKind sel_kind(BlockKind k) {
    switch (k) {
        case BlockKind::Clip:
        case BlockKind::Ramp:
            return SelKind::Slice;
        case BlockKind::Zoom:
            return SelKind::Zoom;
        case BlockKind::Layout:
            return SelKind::Layout;
        case BlockKind::Note:
            return SelKind::Annotation;
        case BlockKind::Caption:
            return SelKind::Caption;
        case BlockKind::Music:
            return SelKind::Music;
    }
    return SelKind::None;
}

template <typename List>
auto find_id(List& list, std::string_view id) {
    return std::ranges::find_if(list, [&](const auto& item) { return item.id == id; });
}

const Block* hit(const Blocks& blocks, const Geometry& g, const std::optional<TimelineDrag>& drag,
                 float x, float y) {
    // Walking from the back tests the last-built block first. Hit rects use the drag preview, so a
    // dragged block is hit where it is drawn.
    for (auto it = blocks.blocks.rbegin(); it != blocks.blocks.rend(); ++it)
        if (block_rect(g, *it, drag).contains(x, y))
            return &*it;
    return nullptr;
}

// Toggle, or range with Shift on captions: the new id list, the primary first.
void change_multi(EditorState& editor, const Block& b, Sample s) {
    const bool zoom = b.kind == BlockKind::Zoom;
    std::vector<std::string> ids =
        zoom ? editor.selected_zoom_ids() : editor.selected_caption_ids();
    // Shift without Ctrl on a caption selects a range in source-start order, from the current
    // primary to the clicked caption, inclusive and in either direction. For example, with order A
    // B C D E and C as primary, clicking A gives C, B, A. If either caption is not found, only the
    // clicked one is selected. Any other case toggles the clicked id.
    if (!zoom && s.shift && !s.toggle) {
        if (ids.empty()) {
            ids.push_back(b.id);
        } else {
            std::vector<const orvelle_core::project::Subtitle*> by_start;
            for (const auto& c : editor.project.scene.subtitles)
                by_start.push_back(&c);
            std::ranges::stable_sort(by_start, {},
                                     [](const auto* c) { return c->source_start_ms; });
            const auto pos = [&](std::string_view id) {
                return std::ranges::find_if(by_start, [&](const auto* c) { return c->id == id; }) -
                       by_start.begin();
            };
            const auto anchor = pos(ids.front());
            const auto clicked = pos(b.id);
            const auto n = static_cast<std::ptrdiff_t>(by_start.size());
            ids.clear();
            if (anchor < n && clicked < n) {
                const std::ptrdiff_t step = clicked >= anchor ? 1 : -1;
                for (std::ptrdiff_t i = anchor;; i += step) {
                    ids.push_back(by_start[static_cast<std::size_t>(i)]->id);
                    if (i == clicked)
                        break;
                }
            } else {
                ids.push_back(b.id);
            }
        }
    } else if (const auto at = std::ranges::find(ids, b.id); at != ids.end()) {
        ids.erase(at);
    } else {
        ids.push_back(b.id);
    }
    if (ids.empty()) {
        editor.select(Sel::none());
        editor.multi_selection.clear();
        return;
    }
    // The first id becomes the primary selection. A multi-selection is kept only when it has at
    // least two ids.
    editor.select(Sel::of(zoom ? SelKind::Zoom : SelKind::Caption, ids.front()));
    if (ids.size() >= 2)
        editor.multi_selection = std::move(ids);
    else
        editor.multi_selection.clear();
}

// The preview of a block press moved by d output ms.
TimelineDrag preview(const EditorState& editor, const Blocks& blocks, const Geometry& g,
                     const BlockPress& press, double d, float pointer_x) {
    TimelineDrag drag{.id = press.id, .start = press.start, .end = press.end};
    const auto& scene = editor.project.scene;
    const double total = blocks.total;
    switch (press.kind) {
        case BlockKind::Clip: {
            const auto clip = find_id(scene.slices, press.id);
            if (clip == scene.slices.end())
                break;
            const double ts = clip_speed(*clip);
            // For a freeze frame, the grips change its output length directly, down to a minimum
            // of 200 ms.
            if (clip->freeze && press.edge != Edge::Body) {
                // A freeze frame's grips change its hold in output time.
                const double length = press.end - press.start;
                if (press.edge == Edge::End)
                    drag.end = press.start + std::max(min_clip_ms, length + d);
                else
                    drag.start = press.end - std::max(min_clip_ms, length - d);
            } else if (press.edge == Edge::End) {
                // The end moves by d output ms times the speed in source, and is held between
                // start + 200 and the media duration. For example, with speed 2, source 1000–3000,
                // output start 0 and d = 300, e = 3600, so the preview ends at 2600 / 2 = 1300.
                const double e =
                    clamp_or(clip->source_end_ms + d * ts, clip->source_start_ms + min_clip_ms,
                             editor.project.media.duration_ms, clip->source_end_ms);
                drag.end = press.start + (e - clip->source_start_ms) / ts;
            } else if (press.edge == Edge::Start) {
                const double st =
                    clamp_or(clip->source_start_ms + d * ts, 0, clip->source_end_ms - min_clip_ms,
                             clip->source_start_ms);
                drag.start = press.end - (clip->source_end_ms - st) / ts;
            } else {
                // The target index counts the clips in every other video block whose centre lies
                // left of the pointer; a ramp block adds all its clips. That gives the insert
                // position after the pressed clip is removed.
                drag.reorder = true;
                for (const Block& b : blocks.blocks)
                    if ((b.kind == BlockKind::Clip || b.kind == BlockKind::Ramp) &&
                        b.id != press.id && (g.x(b.start) + g.x(b.end)) / 2 < pointer_x)
                        drag.target += b.clips;
                drag.start = press.start + d;
                drag.end = press.end + d;
            }
            break;
        }
        case BlockKind::Ramp:
            break;
        case BlockKind::Zoom:
        case BlockKind::Layout:
        case BlockKind::Note:
        case BlockKind::Caption: {
            // These ranges are in output time, held inside [0, total], with a minimum length of
            // 300 ms for zooms and 200 ms otherwise. A body move keeps the length.
            const double m = press.kind == BlockKind::Zoom ? min_zoom_ms : min_clip_ms;
            if (press.edge == Edge::End) {
                drag.end = clamp_or(press.end + d, press.start + m, total, press.end);
            } else if (press.edge == Edge::Start) {
                drag.start = clamp_or(press.start + d, 0, press.end - m, press.start);
            } else {
                const double length = press.end - press.start;
                drag.start = clamp_or(press.start + d, 0, total - length, press.start);
                drag.end = drag.start + length;
            }
            break;
        }
        case BlockKind::Music: {
            drag.music = true;
            drag.offset = press.offset;
            drag.in = press.in;
            drag.dur = press.dur;
            const auto clip = find_id(scene.music_clips, press.id);
            // Without a known file length, the file is taken to end where the clip ends in it.
            const double file = clip != scene.music_clips.end() && clip->file_dur_ms > 0
                                    ? clip->file_dur_ms
                                    : press.in + press.dur;
            if (press.edge == Edge::End) {
                // A file with less than 200 ms after the clip's start leaves
                // nothing to trim to: the range counts as empty.
                drag.dur = clamp_or(press.dur + d, min_clip_ms, file - press.in, press.dur);
            } else if (press.edge == Edge::Start) {
                // A start trim moves offset and in together by k, so the audio under the rest of
                // the clip stays in place. The lower bound stops both at 0, and the upper bound
                // leaves at least 200 ms.
                const double k =
                    clamp_or(d, -std::min(press.offset, press.in), press.dur - min_clip_ms, 0);
                drag.offset = press.offset + k;
                drag.in = press.in + k;
                drag.dur = press.dur - k;
            } else {
                drag.offset =
                    clamp_or(press.offset + d, 0, std::max(total - min_clip_ms, 0.0), press.offset);
            }
            drag.start = drag.offset;
            drag.end = drag.offset + drag.dur;
            break;
        }
    }
    return drag;
}

bool finite(double v) {
    return std::isfinite(v);
}

bool trim_clip(std::vector<Slice>& clips, std::size_t i, const BlockPress& press,
               const TimelineDrag& drag, double duration) {
    Slice& c = clips[i];
    // For a freeze, the source end is the source start plus the output hold times 0.001.
    if (c.freeze) {
        const double hold = std::max(min_clip_ms, drag.end - drag.start);
        const double end = c.source_start_ms + hold * 0.001;
        if (!finite(end))
            return false;
        c.source_end_ms = end;
        return true;
    }
    const double ts = clip_speed(c);
    double start = c.source_start_ms, end = c.source_end_ms;
    Slice* linked = nullptr;
    if (press.edge == Edge::End) {
        end = c.source_start_ms + (drag.end - press.start) * ts;
        if (i + 1 < clips.size()) {
            Slice& next = clips[i + 1];
            // A neighbour is linked when it touches this clip in source within 1 ms, has the other
            // disabled state and is not a freeze. Its shared edge then follows the trim. For
            // example, trimming the end of source 1000–3000 (speed 1, press.start 5000) to
            // drag.end 5500 gives end 1500, and a linked disabled clip at 3000–6000 then starts at
            // 1500.
            if (std::abs(c.source_end_ms - next.source_start_ms) < 1 &&
                next.disabled != c.disabled && !next.freeze) {
                end = std::min(end, next.source_end_ms - linked_keep_ms);
                linked = &next;
            }
        }
    } else {
        start = c.source_end_ms - (press.end - drag.start) * ts;
        if (i > 0) {
            Slice& prev = clips[i - 1];
            if (std::abs(prev.source_end_ms - c.source_start_ms) < 1 &&
                prev.disabled != c.disabled && !prev.freeze) {
                start = std::max(start, prev.source_start_ms + linked_keep_ms);
                linked = &prev;
            }
        }
    }
    // Only the dragged edge is held: a clip already under 200 ms keeps its
    // other edge, and a range that is empty keeps the dragged one.
    if (press.edge == Edge::Start)
        start = clamp_or(start, 0, end - min_clip_ms, c.source_start_ms);
    else
        end = clamp_or(end, start + min_clip_ms, duration, c.source_end_ms);
    // A non-finite result leaves both clips unchanged.
    if (!finite(start) || !finite(end))
        return false;
    c.source_start_ms = start;
    c.source_end_ms = end;
    if (linked && press.edge == Edge::End)
        linked->source_start_ms = end;
    else if (linked)
        linked->source_end_ms = start;
    return true;
}

}  // namespace

bool on_wheel(View& view, const Geometry& g, std::optional<float> pointer_x, float dx, float dy,
              bool shift, bool control, float& scroll_y) {
    const float tw = g.track_w();
    if (control && dy != 0) {
        // With Ctrl, the zoom is anchored at the pointer (or the track centre when there is none),
        // so the content under it stays put. For example, at zoom 1 with scroll 0, anchor 200 and
        // dy 100: z = e ≈ 2.718 and scroll ≈ 2.718 × 200 − 200 ≈ 344. This branch returns true
        // every time.
        const float a = pointer_x ? *pointer_x - g.left - label_column : tw / 2;
        const double old = view.zoom_factor;
        const double z = std::clamp(old * std::exp(0.01 * dy), View::min_zoom, View::max_zoom);
        const double scroll = z * tw * (a + view.scroll_x) / (std::max(old, 1.0) * tw) - a;
        view.zoom_factor = z;
        view.scroll_x = static_cast<float>(clamp_or(scroll, 0, z * tw - tw, 0));
        return z != old || true;
    }
    bool changed = false;
    const float max_scroll = static_cast<float>(std::max(view.zoom_factor * tw - tw, 0.0));
    // Horizontal wheel input, or Shift with the vertical wheel, scrolls along the time axis, with
    // dx taking precedence.
    if (dx != 0 || (shift && dy != 0)) {
        view.scroll_x = std::clamp(view.scroll_x - (dx != 0 ? dx : dy), 0.0f, max_scroll);
        changed = true;
    }
    const float body_h = g.bottom - g.top;
    // The plain vertical wheel scrolls vertically only when the content is taller than the body.
    if (dy != 0 && !shift && !control && g.content_height() > body_h) {
        scroll_y = std::clamp(scroll_y - dy, 0.0f, g.content_height() - body_h);
        changed = true;
    }
    return changed;
}

void drag_thumb(View& view, const Geometry& g, float pointer_x) {
    const float tw = g.track_w();
    // The thumb width is in proportion to the visible share of the content, at least 24 px. For
    // example, a track of 1000 and content of 4000 give a 250 px thumb and 750 px of travel, and a
    // thumb 375 px along gives half of max_scroll.
    const float thumb_w =
        std::max(static_cast<float>(static_cast<double>(tw) * tw / g.content_width()), 24.0f);
    const float travel = tw - thumb_w;
    const auto* thumb = std::get_if<ThumbPress>(&view.press);
    // Without a recorded grab point, the pointer is taken to hold the thumb's centre.
    const float grab = thumb ? thumb->grab : thumb_w / 2;
    if (!(travel > 0))
        return;
    const float p = std::clamp(pointer_x - g.track_x0() - grab, 0.0f, travel);
    view.scroll_x = std::clamp(g.max_scroll() * p / travel, 0.0f, g.max_scroll());
}

PressAction on_press(EditorState& editor, const Blocks& blocks, const Geometry& g, Sample s) {
    View& view = editor.timeline_view;
    // A press already in progress, or a press in the label column, starts nothing.
    if (!std::holds_alternative<NoPress>(view.press) || s.x < g.track_x0())
        return PressAction::None;
    const auto& scene = editor.project.scene;
    const float top = g.content_top();
    // 1. The "+ Add music" area.
    if (scene.music_clips.empty() && s.x <= g.track_x0() + g.track_w() &&
        s.y > g.track_top(5) - 1 && s.y <= g.track_top(5) + track_height)
        return PressAction::AddMusic;
    // 2. A cut marker: select the clip after it, show the pace tab.
    if (s.y >= top + ruler_band) {
        // A cut marker is hit within cut_hit_radius of its point, 19 px below the top of the video
        // track. Markers are tested before blocks, so they win over the clip underneath.
        const float my = g.track_top(0) + 19;
        for (const Cut& cut : blocks.cuts) {
            const double dx = g.x(cut.time) - s.x;
            const double dy = my - s.y;
            if (dx * dx + dy * dy <= cut_hit_radius * cut_hit_radius &&
                cut.clip < scene.slices.size()) {
                editor.select(Sel::of(SelKind::Slice, scene.slices[cut.clip].id));
                editor.show_tab = SideTab::Pace;
                return PressAction::None;
            }
        }
    }
    // 3. The ruler or empty space: scrub.
    const Block* b = s.y < top + ruler_band ? nullptr : hit(blocks, g, view.drag, s.x, s.y);
    if (!b) {
        editor.select(Sel::none());
        editor.multi_selection.clear();
        // Scrubbing pauses playback, and on_release resumes it if it was playing.
        const bool was_playing = editor.playing;
        if (was_playing)
            editor.stop_playback();
        view.press = ScrubPress{was_playing};
        editor.seek(g.t_clamped(s.x));
        return PressAction::None;
    }
    // 4. A block.
    const BlockRect r = block_rect(g, *b, view.drag);
    // Ramps never get grips, and neither do blocks narrower than grip_min_width, so a press on
    // them is always a body press.
    const bool grips = r.width() >= grip_min_width && b->kind != BlockKind::Ramp;
    const Edge edge = grips && s.x < r.x0 + grip   ? Edge::Start
                      : grips && s.x > r.x1 - grip ? Edge::End
                                                   : Edge::Body;
    bool group = false;
    const SelKind kind = sel_kind(b->kind);
    switch (b->kind) {
        case BlockKind::Clip:
        case BlockKind::Ramp:
            editor.select(Sel::of(kind, b->id));
            break;
        case BlockKind::Layout:
            editor.select(Sel::of(kind, b->id));
            editor.show_tab = SideTab::Camera;
            break;
        case BlockKind::Note:
            editor.select(Sel::of(kind, b->id));
            editor.show_tab = SideTab::Annotate;
            break;
        case BlockKind::Music:
            editor.select(Sel::of(kind, b->id));
            editor.show_tab = SideTab::Audio;
            break;
        case BlockKind::Zoom:
        case BlockKind::Caption: {
            editor.show_tab = b->kind == BlockKind::Zoom ? SideTab::Zoom : SideTab::Captions;
            const bool changes = s.toggle || s.shift;
            if (!changes) {
                // A plain press on a member of a multi-selection of two or more keeps the group,
                // so a body drag moves the whole group.
                if (editor.is_selected(Sel::of(kind, b->id)) && editor.multi_selection.size() >= 2)
                    group = true;
                else
                    editor.select(Sel::of(kind, b->id));
            } else {
                // Ctrl or Shift changes the selection only and starts no drag.
                change_multi(editor, *b, s);
                return PressAction::None;
            }
            break;
        }
    }
    BlockPress press{.id = b->id,
                     .start = b->start,
                     .end = b->end,
                     .x = s.x,
                     .group = group,
                     .edge = edge,
                     .kind = b->kind};
    if (b->kind == BlockKind::Music)
        if (const auto m = find_id(scene.music_clips, b->id); m != scene.music_clips.end()) {
            press.offset = m->offset_ms;
            press.in = m->in_ms;
            press.dur = m->dur_ms;
        }
    view.press = std::move(press);
    return PressAction::None;
}

void on_drag(EditorState& editor, const Blocks& blocks, const Geometry& g, Sample s) {
    View& view = editor.timeline_view;
    if (std::holds_alternative<ScrubPress>(view.press)) {
        editor.seek(g.t_clamped(s.x));
        return;
    }
    if (std::holds_alternative<ThumbPress>(view.press)) {
        drag_thumb(view, g, s.x);
        return;
    }
    auto* press = std::get_if<BlockPress>(&view.press);
    if (!press)
        return;
    // Nothing previews until the pointer has moved drag_threshold px; after that, every move
    // previews.
    if (!press->moved && std::abs(s.x - press->x) < drag_threshold)
        return;
    press->moved = true;
    // A non-finite offset, such as from a zero px_per_ms, is treated as no movement.
    const double d = (static_cast<double>(s.x) - press->x) / g.px_per_ms();
    view.drag = preview(editor, blocks, g, *press, std::isfinite(d) ? d : 0.0, s.x);
}

void on_release(EditorState& editor, const Blocks&, const Geometry& g, Sample s) {
    View& view = editor.timeline_view;
    // Press and drag are cleared first, so every return below leaves the view idle.
    const TimelinePress press = std::exchange(view.press, NoPress{});
    const std::optional<TimelineDrag> drag = std::exchange(view.drag, std::nullopt);
    if (const auto* scrub = std::get_if<ScrubPress>(&press)) {
        if (scrub->was_playing)
            editor.play();
        return;
    }
    const auto* b = std::get_if<BlockPress>(&press);
    if (!b)
        return;
    // A click without a drag seeks only on clip and ramp blocks.
    if (!b->moved) {
        if (b->kind == BlockKind::Clip || b->kind == BlockKind::Ramp)
            editor.seek(g.t_clamped(s.x));
        return;
    }
    if (!drag || b->kind == BlockKind::Ramp)
        return;
    auto& scene = editor.project.scene;
    const bool group_kind = b->kind == BlockKind::Zoom || b->kind == BlockKind::Caption;
    if (group_kind && b->group && b->edge == Edge::Body) {
        // The group moves by the source-time shift of the pressed block's start. Each selected
        // item keeps its length and is held inside [0, duration − length]; an item whose result is
        // not finite is left where it was.
        const double delta =
            source_at(scene.slices, drag->start) - source_at(scene.slices, b->start);
        const bool zoom = b->kind == BlockKind::Zoom;
        const auto ids = zoom ? editor.selected_zoom_ids() : editor.selected_caption_ids();
        const double duration = editor.project.media.duration_ms;
        editor.edit([&](Project& p) {
            const auto move = [&](auto& item) {
                if (std::ranges::find(ids, item.id) == ids.end())
                    return;
                const double length = item.source_end_ms - item.source_start_ms;
                const double start = std::min(std::max(item.source_start_ms + delta, 0.0),
                                              std::max(duration - length, 0.0));
                if (!std::isfinite(start) || !std::isfinite(start + length))
                    return;
                item.source_start_ms = start;
                item.source_end_ms = start + length;
            };
            if (zoom)
                std::ranges::for_each(p.scene.zooms.edit(), move);
            else
                std::ranges::for_each(p.scene.subtitles.edit(), move);
        });
        return;
    }
    // Resizing with a grip affects only the pressed item, so the selection narrows to it.
    if (group_kind && b->group)
        editor.select(Sel::of(sel_kind(b->kind), b->id));  // a grip resizes one: it alone
    const auto next = editor.with_ids("zoom", 8, [&](orvelle_core::project::IdSupply& ids) {
        return committed(editor.project, *b, *drag, ids);
    });
    if (next)
        editor.edit([&](Project& p) { p = std::move(*next); });
}

std::optional<Project> committed(const Project& project, const BlockPress& press,
                                 const TimelineDrag& drag, orvelle_core::project::IdSupply& ids) {
    // Edits are made on a copy, and an empty result means the edit is not applied.
    Project p = project;
    auto& scene = p.scene;
    switch (press.kind) {
        case BlockKind::Clip: {
            auto& slices = scene.slices.edit();
            const auto it = find_id(slices, press.id);
            if (it == slices.end())
                return std::nullopt;
            const auto i = static_cast<std::size_t>(it - slices.begin());
            if (drag.reorder) {
                // A reorder to the clip's own position changes nothing. Otherwise the clip is
                // removed and inserted at the target, capped at the list end. For example, with
                // [A, B, C], moving A with target 2 gives [B, C, A].
                if (drag.target == i)
                    return std::nullopt;
                Slice moved = std::move(*it);
                slices.erase(it);
                const std::size_t at = std::min(drag.target, slices.size());
                slices.insert(slices.begin() + static_cast<std::ptrdiff_t>(at), std::move(moved));
                return p;
            }
            if (press.edge == Edge::Body || !trim_clip(slices, i, press, drag, p.media.duration_ms))
                return std::nullopt;
            return p;
        }
        case BlockKind::Ramp:
            return std::nullopt;
        case BlockKind::Music: {
            auto& clips = scene.music_clips.edit();
            const auto it = find_id(clips, press.id);
            if (it == clips.end() || !finite(drag.offset) || !finite(drag.in) || !finite(drag.dur))
                return std::nullopt;
            it->offset_ms = drag.offset;
            it->in_ms = drag.in;
            it->dur_ms = drag.dur;
            return p;
        }
        default:
            break;
    }
    // Non-video items store source time, so the dragged output ends are mapped back through the
    // slices.
    const double start = source_at(scene.slices, drag.start);
    const double end = source_at(scene.slices, drag.end);
    if (!finite(start) || !finite(end))
        return std::nullopt;
    const auto place = [&](auto& list) -> bool {
        const auto it = find_id(list, press.id);
        if (it == list.end())
            return false;
        it->source_start_ms = start;
        it->source_end_ms = end;
        return true;
    };
    switch (press.kind) {
        case BlockKind::Layout:
            return place(scene.camera_layouts.edit()) ? std::optional(p) : std::nullopt;
        case BlockKind::Note:
            return place(scene.annotations.edit()) ? std::optional(p) : std::nullopt;
        case BlockKind::Caption:
            return place(scene.subtitles.edit()) ? std::optional(p) : std::nullopt;
        default:
            break;
    }
    // A zoom region: the pieces not dragged stay where they were as regions
    // of their own, under fresh ids, right after the dragged one.
    auto& zooms = scene.zooms.edit();
    const auto it = find_id(zooms, press.id);
    if (it == zooms.end())
        return std::nullopt;
    if (it->ease_in_ms == 1.0)
        it->ease_in_ms.reset();
    if (it->ease_out_ms == 1.0)
        it->ease_out_ms.reset();
    // The pieces are taken from the region's range before it is moved. The dragged piece is the
    // one whose output ends are both within 2 ms of the press; if none match, the first piece is
    // used. For example, a zoom over source 1000–5000 with 2000–3000 cut out has pieces 1000–2000
    // and 3000–5000. Dragging the second moves the region, and 1000–2000 stays behind under a
    // fresh id.
    const auto pieces = ops::spans_out(scene.slices, it->source_start_ms, it->source_end_ms);
    std::vector<orvelle_core::project::ZoomRegion> rest;
    if (pieces.size() > 1) {
        std::size_t dragged = 0;
        for (std::size_t k = 0; k < pieces.size(); ++k)
            if (std::abs(pieces[k].out_start - press.start) <= 2 &&
                std::abs(pieces[k].out_end - press.end) <= 2) {
                dragged = k;
                break;
            }
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            if (k == dragged)
                continue;
            auto copy = *it;
            copy.id = ids.next();
            copy.source_start_ms = pieces[k].source_start;
            copy.source_end_ms = pieces[k].source_end;
            rest.push_back(std::move(copy));
        }
    }
    it->source_start_ms = start;
    it->source_end_ms = end;
    zooms.insert(it + 1, std::make_move_iterator(rest.begin()),
                 std::make_move_iterator(rest.end()));
    return p;
}

}  // namespace orvelle_editor::timeline
