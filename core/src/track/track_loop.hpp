#pragma once
// The frame loop of the render track and the per-frame dynamics it carries
// (pointer smoothing, press spring, opacity, zoom, view centre, layout blend).
//
// The loop is written once and parameterised by a Lookups type that answers
// the questions whose answers depend only on the frame's time, never on the
// carried state: which clip plays, whether the left button is held, which
// zoom regions apply, which cut transition runs, which layout region is
// current, and which clip holds an event for the marks. The library answers
// them with sorted arrays and moving indices; the tests keep a version that
// scans every list for every frame, and the two must give identical tracks.
//
// A Lookups type is constructed from (project, log, Grid) and provides, with
// the frame index rising by one on every call of the per-frame questions:
//   int slice_at(double T)                 clip index or -1 (T never falls)
//   bool typed(size_t from, size_t to)     a typing key in keys[from, to)
//   bool left_held(double src)
//   void zoom_at(double src, ZoomSum&)     add_zoom() for each region that
//                                          applies, in list order
//   int cut_at(uint64_t frame, double t)   clip index of the cut, or -1
//   int layout_at(double src)              region index or -1
//   int slice_holding(double s)            first clip whose source span
//                                          holds s (ends included), or -1
//   size_t moves_until(double q, Probe)    count_until(log.moves, q); the
//                                          probe tells the two pointer
//                                          lookups of a frame apart
//   size_t keys_until(double src)          count_until(log.keys, src)
//   optional<Point> caret_at(double src)   log.caret_smooth(src)

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orvelle_core/input/input_log.hpp"
#include "orvelle_core/project/project.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_support/saturate.hpp"

namespace orvelle_core::track::detail {

// Stored values keep 4 decimals; std::round takes halves away from zero.
inline double round4(double v) {
    return std::round(v * 10000.0) / 10000.0;
}

// Output lengths and starts of the clips, summed in list order. end[k] is
// start[k] + length[k], which is also start[k + 1].
struct Grid {
    std::vector<double> length;
    std::vector<double> start;
    std::vector<double> end;
    double duration_ms = -0.0;
    double rate = 1.0;
    double dt = 1.0;
    std::uint64_t frame_count = 1;
};

inline double frame_time(std::uint64_t frame, double rate) {
    return (static_cast<double>(frame) * 1000.0) / rate;
}

inline Grid make_grid(const std::vector<project::Slice>& slices, double frame_rate) {
    Grid g;
    // Limited as the export limits its rate; 0 and NaN count as 1.
    g.rate = frame_rate >= 1.0 ? std::fmin(frame_rate, 240.0) : 1.0;
    g.dt = 1.0 / g.rate;
    const std::size_t n = slices.size();
    g.length.reserve(n);
    g.start.reserve(n);
    g.end.reserve(n);
    double start = 0.0;
    for (const auto& slice : slices) {
        const double length = project::output_length(slice);
        g.length.push_back(length);
        g.start.push_back(start);
        start = start + length;
        g.end.push_back(start);
        g.duration_ms += length;
    }
    // A hand-edited project must not make the frame grid unbounded.
    const double covered_ms =
        std::isfinite(g.duration_ms) ? std::fmin(g.duration_ms, max_track_ms) : 0.0;
    const double frames = g.rate * (covered_ms / 1000.0);
    g.frame_count =
        (frames >= 0.0 ? orvelle_support::saturate_cast<std::uint64_t>(std::floor(frames)) : 0) + 1;
    return g;
}

// Source time shown at output time T inside clip k.
inline double source_time(const project::Slice& s, double clip_start, double T) {
    return s.source_start_ms + (T - clip_start) * s.time_scale;
}

// Output time of source time s inside clip k.
inline double output_time(const project::Slice& s, double clip_start, double source) {
    return clip_start + (source - s.source_start_ms) / std::fmax(s.time_scale, 0.001);
}

using input::count_until;

using input::normalised;

struct PointerSample {
    project::Point at;
    input::CursorKind kind = input::CursorKind::Arrow;
};

// The two pointer lookups of a frame: the drawn pointer and the view's
// follow point.
enum class Probe { Pointer, Follow };

// The pointer at source time q, between the two recorded moves around it;
// p is count_until(log.moves, q).
inline std::optional<PointerSample> pointer_sample(const input::InputLog& log, double q,
                                                   std::size_t p) {
    const auto& moves = log.moves;
    if (moves.empty())
        return std::nullopt;
    const input::MoveEvent* m = nullptr;
    if (p == 0)
        m = &moves.front();
    else if (p == moves.size())
        m = &moves.back();
    if (m != nullptr)
        return PointerSample{normalised(log.bounds, m->x, m->y), m->cursor};
    const auto& a = moves[p - 1];
    const auto& b = moves[p];
    const double s = b.t > a.t ? (q - a.t) / (b.t - a.t) : 0.0;
    return PointerSample{normalised(log.bounds, a.x + (b.x - a.x) * s, a.y + (b.y - a.y) * s),
                         a.cursor};
}

// The damped smoothing step's constants for one smoothing time.
struct Smoother {
    double omega = 0.0;
    double dt = 0.0;
    double e = 0.0;

    Smoother(double smooth_ms, double step)
        : omega(2.0 / std::fmax(smooth_ms / 1000.0, 0.001)), dt(step) {
        const double x = omega * dt;
        e = 1.0 / (1.0 + x + 0.48 * (x * x) + 0.235 * (x * x * x));
    }

    // Moves value c with velocity v towards g.
    void step(double& c, double& v, double g) const {
        const double change = c - g;
        const double temp = (v + omega * change) * dt;
        v = (v - omega * temp) * e;
        c = g + (change + temp) * e;
    }
};

// The sub-stepped spring of the pointer's press scale: a crossing of the
// target snaps onto it, and it settles when close and slow.
inline void spring_step(double& x, double& v, double target, double stiffness, double damping,
                        double dt, int substeps) {
    const double h = dt / substeps;
    for (int i = 0; i < substeps; ++i) {
        const double d = x - target;
        v = v + h * (-stiffness * d - damping * v);
        x = x + h * v;
        if (d != 0.0) {
            const double d2 = x - target;
            if (d2 != 0.0 && std::signbit(d2) != std::signbit(d)) {
                x = target;
                v = 0.0;
            }
        }
    }
    if (std::fabs(x - target) < 0.001 && std::fabs(v) < 0.01) {
        x = target;
        v = 0.0;
    }
}

inline double ease(double t) {
    return t * t * t * (t * (6.0 * t - 15.0) + 10.0);
}

// Whether a zoom region counts at source time src (a NaN bound never
// excludes).
inline bool zoom_applies(const project::ZoomRegion& r, double src) {
    return !r.is_disabled && !(src < r.source_start_ms) && !(src >= r.source_end_ms);
}

// What the zoom regions that count at one source time add up to.
struct ZoomSum {
    double acc = 0.0;  // largest weighted log of a factor
    bool instant = false;
    double best = 0.0;  // largest weight of a manual region
    double mx = 0.0;    // that region's target
    double my = 0.0;
};

inline void add_zoom(ZoomSum& sum, const project::ZoomRegion& r, double src,
                     const project::Animations& anim) {
    double w = 1.0;
    if (r.instant) {
        sum.instant = true;
    } else {
        const double ein = std::fmax(r.ease_in_ms.value_or(anim.ease_in_ms), 1.0);
        const double a = std::fmin(std::fmax((src - r.source_start_ms) / ein, 0.0), 1.0);
        const double eout = std::fmax(r.ease_out_ms.value_or(anim.ease_out_ms), 1.0);
        const double b = std::fmin(std::fmax((r.source_end_ms - src) / eout, 0.0), 1.0);
        w = std::fmin(ease(a), ease(b));
    }
    sum.acc = std::fmax(sum.acc, w * std::log(std::fmax(r.zoom, 1.0)));
    if (r.kind == project::ZoomKind::Manual && w > sum.best) {
        sum.mx = r.manual_target_point.x;
        sum.my = r.manual_target_point.y;
        sum.best = w;
    }
}

inline bool layout_applies(const project::CameraLayoutRegion& r, double src) {
    return r.source_start_ms <= src && src < r.source_end_ms;
}

// Half the window of the transition into a clip, at least 1 ms.
inline double half_window(const project::Transition& tr) {
    return std::fmax(tr.duration_ms * 0.5, 1.0);
}

inline bool in_cut_window(double t, double cut_ms, double half) {
    return std::fabs(t - cut_ms) < half;
}

// Whether a key press shows the user typing: pressed with no Command,
// Option or Control (Shift alone is allowed).
inline bool is_typing_key(const input::KeyEvent& k) {
    return k.down && (k.mods & (input::mod_command | input::mod_option | input::mod_control)) == 0;
}

inline std::uint8_t key_sound(std::string_view key) {
    if (key == "49")
        return 1;
    if (key == "36" || key == "76")
        return 2;
    if (key == "51" || key == "117")
        return 3;
    if (key == "48")
        return 4;
    return 0;
}

// The crop the view stays inside; a crop with a negative or NaN size (or
// NaN corner) has no inside and counts as the whole picture.
inline project::Rect view_crop(const project::Rect& crop) {
    const bool valid = crop.width >= 0.0 && crop.height >= 0.0 && crop.x <= crop.x + crop.width &&
                       crop.y <= crop.y + crop.height;
    return valid ? crop : project::Rect{0.0, 0.0, 1.0, 1.0};
}

// The stored centre along one axis: the follow centre eased towards the
// manual target, kept so the visible area stays inside [lo_edge, hi_edge].
inline double stored_centre(double c, double best, double m, double lo_edge, double extent,
                            double hi_edge, double zn) {
    const double half = (extent / zn) * 0.5;
    if (hi_edge - lo_edge > 2.0 * half) {
        const double lo = lo_edge + half;
        const double hi = hi_edge - half;
        return std::fmin(std::fmax(c + best * (m - c), lo), hi);
    }
    return (lo_edge + hi_edge) * 0.5;
}

// Dead-zone shift along one axis: how far the target lies outside the zone.
inline double dead_zone_shift(double d, double half) {
    if (std::fabs(d) > half)
        return d - half * (std::signbit(d) ? -1.0 : 1.0);
    return 0.0;
}

template <typename Lookups>
RenderTrack run_track(const project::Project& project, const input::InputLog& log,
                      double frame_rate) {
    const auto& slices = project.scene.slices;
    const auto& layouts = project.scene.camera_layouts;
    const auto& anim = project.config.animations;
    const auto& cursor = project.config.cursor;
    const project::Rect crop = view_crop(project.config.crop);
    const double right = crop.x + crop.width;
    const double bottom = crop.y + crop.height;
    const auto& keys = log.keys;

    const Grid grid = make_grid(slices, frame_rate);
    Lookups lookups(project, log, grid);
    const double dt = grid.dt;
    const std::uint64_t frames = grid.frame_count;

    RenderTrack tr;
    // Every per-frame list gets its frameCount elements up front; frame i
    // writes element i.
    const auto size_all = [frames](auto&... lists) { (lists.resize(frames), ...); };
    size_all(tr.source_ms, tr.zoom_scale, tr.center_x, tr.center_y, tr.cursor_x, tr.cursor_y,
             tr.cursor_kind, tr.cursor_scale, tr.cursor_alpha, tr.cursor_angle, tr.transition_kind,
             tr.transition_progress, tr.dissolve_source_ms, tr.dissolve_weight, tr.layout_kind,
             tr.prev_layout_kind, tr.layout_blend, tr.layout_region, tr.prev_layout_region);

    const Smoother pointer_smooth(anim.cursor_smooth_ms, dt);
    const Smoother zoom_smooth(140.0, dt);
    const Smoother follow_smooth(anim.follow_smooth_ms, dt);
    const Smoother typing_smooth(anim.typing_smooth_ms, dt);
    const int substeps =
        std::max(orvelle_support::saturate_cast<int>(std::ceil(dt / (1.0 / 240.0))), 1);
    const bool edge_follow = anim.follow == "edge";

    std::vector<std::uint8_t> transition_codes(slices.size());
    for (std::size_t k = 0; k < slices.size(); ++k)
        transition_codes[k] =
            slices[k].transition ? project::transition_code(slices[k].transition->kind) : 0;
    std::vector<std::uint8_t> layout_codes(layouts.size());
    for (std::size_t r = 0; r < layouts.size(); ++r)
        layout_codes[r] = project::layout_code(layouts[r].layout);

    // Pointer state.
    double px = 0.0, py = 0.0, pvx = 0.0, pvy = 0.0;
    double prev_rx = 0.0, prev_ry = 0.0, last_move_ms = 0.0;
    bool typing = false;
    std::size_t key_index = 0;
    double press = 1.0, press_v = 0.0;
    double alpha = 1.0;
    // Camera state.
    double z = 1.0, vz = 0.0;
    double cx = crop.x + crop.width * 0.5, cy = crop.y + crop.height * 0.5;
    double vcx = 0.0, vcy = 0.0;
    // Layout state.
    double blend = 1.0;
    std::int32_t last_region = -1, stored_prev_region = -1;
    std::uint8_t last_kind = 0, stored_prev_kind = 0;

    for (std::uint64_t i = 0; i < frames; ++i) {
        const bool first = i == 0;
        const double t = frame_time(i, grid.rate);

        // Source time and the frame's clip.
        double src = 0.0;
        const project::Slice* slice = nullptr;
        if (!slices.empty()) {
            const double T = std::fmin(t, grid.duration_ms);
            const int k = lookups.slice_at(T);
            if (k >= 0) {
                slice = &slices[static_cast<std::size_t>(k)];
                src = source_time(*slice, grid.start[static_cast<std::size_t>(k)], T);
            } else {
                slice = &slices.front();
            }
        }
        const bool hide_in_clip = slice != nullptr && slice->hide_cursor;
        const bool unsmoothed = slice != nullptr && slice->disable_smooth_mouse;

        // Pointer: raw sample ahead of src, smoothed.
        const double q = unsmoothed ? src : src + anim.cursor_smooth_ms;
        double rx = 0.5, ry = 0.5;
        std::uint8_t kind = 0;
        if (const auto sample = pointer_sample(log, q, lookups.moves_until(q, Probe::Pointer))) {
            rx = sample->at.x;
            ry = sample->at.y;
            kind = static_cast<std::uint8_t>(sample->kind);
        }
        if (first || unsmoothed) {
            px = rx;
            py = ry;
            pvx = 0.0;
            pvy = 0.0;
        } else {
            pointer_smooth.step(px, pvx, rx);
            pointer_smooth.step(py, pvy, ry);
        }
        const double moved = std::fabs(rx - prev_rx) + std::fabs(ry - prev_ry);
        if (moved > 0.0001)
            last_move_ms = t;
        prev_rx = rx;
        prev_ry = ry;

        const std::size_t keys_done = lookups.keys_until(src);
        if (keys_done > key_index && lookups.typed(key_index, keys_done))
            typing = true;
        key_index = keys_done;

        const double press_target = lookups.left_held(src) ? 0.78 : 1.0;
        if (!(first || moved <= 0.0015))
            typing = false;
        spring_step(press, press_v, press_target, 500.0, 30.0, dt, substeps);

        const bool hidden = cursor.hide || hide_in_clip ||
                            (cursor.hide_not_moving_after_ms &&
                             t - last_move_ms > *cursor.hide_not_moving_after_ms) ||
                            typing;
        const double alpha_target = hidden ? 0.0 : 1.0;
        alpha = alpha_target > alpha ? std::fmin(alpha + 2.0 * dt, alpha_target)
                                     : std::fmax(alpha - 2.0 * dt, alpha_target);

        // Zoom.
        ZoomSum zs;
        zs.mx = crop.x + crop.width * 0.5;
        zs.my = crop.y + crop.height * 0.5;
        lookups.zoom_at(src, zs);
        const double z_target = std::exp(zs.acc);
        if (first || zs.instant) {
            z = z_target;
            vz = 0.0;
        } else {
            zoom_smooth.step(z, vz, z_target);
        }
        const double zn = std::fmax(z, 1.0);

        // Caret focus while typing, else the pointer ahead of src.
        std::optional<project::Point> caret;
        if (!keys.empty()) {
            const bool near_key = (keys_done > 0 && src - keys[keys_done - 1].t <= 1500.0) ||
                                  (keys_done < keys.size() && keys[keys_done].t - src <= 900.0);
            if (near_key)
                caret = lookups.caret_at(src);
        }
        project::Point target{px, py};
        if (caret)
            target = *caret;
        else if (const double ahead_ms = src + 0.7 * anim.follow_smooth_ms;
                 const auto ahead =
                     pointer_sample(log, ahead_ms, lookups.moves_until(ahead_ms, Probe::Follow)))
            target = ahead->at;
        const double tx = std::fmin(std::fmax(target.x, crop.x), right);
        const double ty = std::fmin(std::fmax(target.y, crop.y), bottom);

        if (first) {
            cx = tx;
            cy = ty;
        } else if (edge_follow) {
            const double hx = (crop.width / zn) * 0.5 * 0.6;
            const double hy = (crop.height / zn) * 0.5 * 0.6;
            const double gx = cx + dead_zone_shift(tx - cx, hx);
            const double gy = cy + dead_zone_shift(ty - cy, hy);
            follow_smooth.step(cx, vcx, gx);
            follow_smooth.step(cy, vcy, gy);
        } else {
            const Smoother& s = caret ? typing_smooth : follow_smooth;
            s.step(cx, vcx, tx);
            s.step(cy, vcy, ty);
        }

        tr.source_ms[i] = round4(src);
        tr.zoom_scale[i] = round4(zn);
        tr.center_x[i] = round4(stored_centre(cx, zs.best, zs.mx, crop.x, crop.width, right, zn));
        tr.center_y[i] = round4(stored_centre(cy, zs.best, zs.my, crop.y, crop.height, bottom, zn));
        tr.cursor_x[i] = round4(px);
        tr.cursor_y[i] = round4(py);
        tr.cursor_kind[i] = kind;
        tr.cursor_scale[i] = round4(press);
        tr.cursor_alpha[i] = round4(alpha);
        // The tilt's spring has no input, so it rests at 0.
        tr.cursor_angle[i] = 0.0;

        // Cut transition and dissolve.
        std::uint8_t tkind = 0;
        double progress = 0.0, dsrc = src, dweight = 0.0;
        if (slices.size() >= 2) {
            const int k = lookups.cut_at(i, t);
            if (k >= 1) {
                const auto ku = static_cast<std::size_t>(k);
                const project::Transition& trn = *slices[ku].transition;
                const double cut = grid.start[ku];
                const double half = half_window(trn);
                tkind = transition_codes[ku];
                const double p = 1.0 - std::fabs(t - cut) / half;
                progress = t < cut ? p : -p;
                if (trn.kind == "dissolve") {
                    const double u = std::fmin(
                        std::fmax((t - (cut - half)) / std::fmax(trn.duration_ms, 1.0), 0.0), 1.0);
                    const double w = u * u * (3.0 - 2.0 * u);
                    if (t < cut) {
                        const auto& next = slices[ku];
                        dsrc = std::fmax(
                            next.source_start_ms + (t - cut) * std::fmax(next.time_scale, 0.001),
                            0.0);
                        dweight = w;
                    } else {
                        const auto& before = slices[ku - 1];
                        dsrc = std::fmin(
                            before.source_end_ms + (t - cut) * std::fmax(before.time_scale, 0.001),
                            project.media.duration_ms);
                        dweight = 1.0 - w;
                    }
                }
            }
        }
        tr.transition_kind[i] = tkind;
        tr.transition_progress[i] = round4(progress);
        tr.dissolve_source_ms[i] = round4(dsrc);
        tr.dissolve_weight[i] = round4(dweight);

        // Camera layout.
        const std::int32_t region = lookups.layout_at(src);
        const std::uint8_t lkind = region >= 0 ? layout_codes[static_cast<std::size_t>(region)] : 0;
        if (first) {
            stored_prev_region = region;
            stored_prev_kind = lkind;
        } else if (region == last_region) {
            blend = std::fmin(blend + 2.0 * dt, 1.0);
        } else {
            blend = 0.0;
            stored_prev_region = last_region;
            stored_prev_kind = last_kind;
        }
        last_region = region;
        last_kind = lkind;
        tr.layout_kind[i] = lkind;
        tr.prev_layout_kind[i] = stored_prev_kind;
        tr.layout_region[i] = region;
        tr.prev_layout_region[i] = stored_prev_region;
        tr.layout_blend[i] = round4(blend);
    }

    // Marks, in the log's order; an event outside every clip makes none.
    const auto output_of = [&](double source) -> std::optional<double> {
        const int k = lookups.slice_holding(source);
        if (k < 0)
            return std::nullopt;
        const auto ku = static_cast<std::size_t>(k);
        return output_time(slices[ku], grid.start[ku], source);
    };
    for (const auto& c : log.clicks) {
        if (!c.down)
            continue;
        if (const auto out = output_of(c.t)) {
            const auto at = normalised(log.bounds, c.x, c.y);
            tr.click_marks.push_back({round4(*out), round4(at.x), round4(at.y)});
        }
    }
    for (const auto& key : keys) {
        if (!key.down || key.label.empty())
            continue;
        if (const auto out = output_of(key.t))
            tr.combo_marks.push_back({key.label, round4(*out), key.mods});
    }
    for (const auto& key : keys) {
        if (!key.down)
            continue;
        if (const auto out = output_of(key.t))
            tr.key_marks.push_back({round4(*out), key_sound(key.key)});
    }

    tr.frame_rate = grid.rate;
    tr.output_duration_ms = grid.duration_ms;
    tr.frame_count = frames;
    return tr;
}

}  // namespace orvelle_core::track::detail
