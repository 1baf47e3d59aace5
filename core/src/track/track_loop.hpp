#pragma once
// The frame loop of the render track and the per-frame dynamics it carries
// (pointer smoothing, press spring, opacity, zoom, view centre, layout blend).
//
// The frames are computed in runs of resume_stride. For each frame of a
// run, frame_inputs first gathers what depends only on its time (frame_at:
// its output time, source time and clip; the raw pointer, the zoom regions'
// sum, the follow target, cut_step: the cut transition and dissolve; the
// layout region); then the carried state is stepped through the run:
// cursor_step (the pointer, whose smoothed position the view may follow),
// zoom_and_centre and layout_step (the camera layout's blend). add_marks
// places the clicks and keys after the last frame. State carried between
// frames lives in PointerState, CameraState and LayoutState
// (render_track.hpp, which keeps it every resume_stride frames so that a
// recompute can resume there).
//
// The loop is written once and parameterised by a Lookups type that answers
// the questions whose answers depend only on the frame's time, never on the
// carried state: which clip plays, whether the left button is held, which
// zoom regions apply, which cut transition runs, which layout region is
// current, and which clip holds an event for the marks. The library answers
// them with sorted arrays and moving indices; the tests keep a version that
// scans every list for every frame, and the two must give identical tracks.
//
// A Lookups type is constructed from (project, log, Grid, LogOrder) and
// provides, with the frame index rising by one from one call of each
// per-frame question to the next:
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
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "orvelle_core/input/input_log.hpp"
#include "orvelle_core/project/project.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_support/saturate.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvelle_core::track::detail {

// The larger and the smaller of two values with a NaN operand giving the
// other one, and equal values (0.0 and -0.0 too) giving the first, in every
// build. The C library's fmax and fmin leave the sign of a zero result open:
// a call gives the first, while g++ at -O2 and above computes them inline
// and gives the second, so the track uses these instead (they are also
// cheaper than the calls in the frame loop).
inline double max_num(double a, double b) {
    if (std::isnan(b))
        return a;
    if (std::isnan(a))
        return b;
    return a >= b ? a : b;
}
inline double min_num(double a, double b) {
    if (std::isnan(b))
        return a;
    if (std::isnan(a))
        return b;
    return a <= b ? a : b;
}

// The one NaN the track stores. Which NaN an operation on NaNs gives
// (its sign, its payload) depends on the order of the operands, which the
// compiler may swap in one build and not in another (x86 keeps the first
// operand's NaN and makes a negative one for 0 * inf), so every stored value
// that is not a number becomes this one.
inline constexpr double stored_nan = std::numeric_limits<double>::quiet_NaN();

// std::round (halves away from zero, the sign kept, -0.3 giving -0.0) done
// inline and without branches: the library call, or a branch on which side
// of a half the fraction lies, is a sizeable part of the frame loop. Below
// 2^52, adding and taking away 2^52 rounds the magnitude to the nearest
// whole number, a half going to the even one; the difference from the
// magnitude is exact, and where it is exactly one half the even neighbour
// was the lower one, so one is added. From 2^52 on every double is whole,
// and infinities come back as they are; NaN comes back as stored_nan.
inline double round_half_away(double x) {
    constexpr double two52 = 4503599627370496.0;
    const double a = std::fabs(x);
    const double nearest = (a + two52) - two52;
    const double away = nearest + (a - nearest == 0.5 ? 1.0 : 0.0);
    if (a < two52)
        return std::copysign(away, x);
    return x == x ? x : stored_nan;
}

// Stored values keep 4 decimals, halves away from zero.
inline double round4(double v) {
    return round_half_away(v * 10000.0) / 10000.0;
}

// round4 of every value in [first, last), two at a time where SSE2 does
// the same operations on pairs (the compiler does not vectorise the
// selects itself while floating-point traps are to be kept).
inline void round4_in_place(double* first, double* last) {
#if defined(__SSE2__)
    const __m128d scale = _mm_set1_pd(10000.0);
    const __m128d two52 = _mm_set1_pd(4503599627370496.0);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d nan = _mm_set1_pd(stored_nan);
    for (; last - first >= 2; first += 2) {
        const __m128d x = _mm_mul_pd(_mm_loadu_pd(first), scale);
        const __m128d a = _mm_andnot_pd(sign, x);
        const __m128d nearest = _mm_sub_pd(_mm_add_pd(a, two52), two52);
        const __m128d up = _mm_and_pd(_mm_cmpeq_pd(_mm_sub_pd(a, nearest), half), one);
        // nearest + up is never negative: its sign becomes x's.
        const __m128d away = _mm_or_pd(_mm_add_pd(nearest, up), _mm_and_pd(sign, x));
        const __m128d small = _mm_cmplt_pd(a, two52);
        const __m128d rounded = _mm_or_pd(_mm_and_pd(small, away), _mm_andnot_pd(small, x));
        // x / 10000 of a NaN x may keep its sign: stored_nan instead.
        const __m128d odd = _mm_cmpunord_pd(x, x);
        const __m128d divided = _mm_div_pd(rounded, scale);
        _mm_storeu_pd(first, _mm_or_pd(_mm_and_pd(odd, nan), _mm_andnot_pd(odd, divided)));
    }
#endif
    for (; first != last; ++first)
        *first = round4(*first);
}

// round4 for a list whose value often stays the same from frame to frame
// (the zoom, the press scale, the opacity, the transition, the layout
// blend): the same value, bit for bit, gets the last answer without the
// division.
class Rounded {
  public:
    double operator()(double v) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        if (bits != bits_) {
            bits_ = bits;
            rounded_ = round4(v);
        }
        return rounded_;
    }

  private:
    std::uint64_t bits_ = 0;  // of +0.0, which rounds to itself
    double rounded_ = 0.0;
};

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
    g.rate = frame_rate >= 1.0 ? min_num(frame_rate, 240.0) : 1.0;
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
        std::isfinite(g.duration_ms) ? min_num(g.duration_ms, max_track_ms) : 0.0;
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
    return clip_start + (source - s.source_start_ms) / max_num(s.time_scale, 0.001);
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
        : omega(2.0 / max_num(smooth_ms / 1000.0, 0.001)), dt(step) {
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
    // At rest on the target nothing moves (the velocity settles to +0, as
    // the last check below would make it).
    if (x == target && v == 0.0) {
        v = 0.0;
        return;
    }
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

// x / y limited to [0, 1], for y at least 1 (not NaN). Once x reaches a
// finite y the quotient rounds to 1 or more, so the answer is 1 without the
// division: inside a zoom region both ratios are 1 for most frames.
inline double unit_ratio(double x, double y) {
    if (x >= y && y < std::numeric_limits<double>::infinity())
        return 1.0;
    return min_num(max_num(x / y, 0.0), 1.0);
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

// The weighted log of a region's factor is its weight times log_factor,
// the log of its factor (at least 1), which stays the same for every frame.
inline double log_factor(const project::ZoomRegion& r) {
    return std::log(max_num(r.zoom, 1.0));
}

inline void add_zoom(ZoomSum& sum, const project::ZoomRegion& r, double log_zoom, double src,
                     const project::Animations& anim) {
    double w = 1.0;
    if (r.instant) {
        sum.instant = true;
    } else {
        const double ein = max_num(r.ease_in_ms.value_or(anim.ease_in_ms), 1.0);
        const double a = unit_ratio(src - r.source_start_ms, ein);
        const double eout = max_num(r.ease_out_ms.value_or(anim.ease_out_ms), 1.0);
        const double b = unit_ratio(r.source_end_ms - src, eout);
        w = min_num(ease(a), ease(b));
    }
    sum.acc = max_num(sum.acc, w * log_zoom);
    if (r.kind == project::ZoomKind::Manual && w > sum.best) {
        sum.mx = r.manual_target_point.x;
        sum.my = r.manual_target_point.y;
        sum.best = w;
    }
}

inline void add_zoom(ZoomSum& sum, const project::ZoomRegion& r, double src,
                     const project::Animations& anim) {
    add_zoom(sum, r, log_factor(r), src, anim);
}

inline bool layout_applies(const project::CameraLayoutRegion& r, double src) {
    return r.source_start_ms <= src && src < r.source_end_ms;
}

// Half the window of the transition into a clip, at least 1 ms.
inline double half_window(const project::Transition& tr) {
    return max_num(tr.duration_ms * 0.5, 1.0);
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

// Half the visible width and height at zoom zn, worked out again only when
// zn changes (it stays the same while the zoom rests).
class HalfView {
  public:
    void at(double zn, const project::Rect& crop) {
        const auto bits = std::bit_cast<std::uint64_t>(zn);
        if (bits != zn_bits_) {
            zn_bits_ = bits;
            x = (crop.width / zn) * 0.5;
            y = (crop.height / zn) * 0.5;
        }
    }
    double x = 0.0;
    double y = 0.0;

  private:
    // zn is never NaN, so the first call always works them out.
    std::uint64_t zn_bits_ = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
};

// The stored centre along one axis: the follow centre eased towards the
// manual target, kept so the visible area (half of it `half` wide) stays
// inside [lo_edge, hi_edge].
inline double stored_centre(double c, double best, double m, double lo_edge, double half,
                            double hi_edge) {
    if (hi_edge - lo_edge > 2.0 * half) {
        const double lo = lo_edge + half;
        const double hi = hi_edge - half;
        return min_num(max_num(c + best * (m - c), lo), hi);
    }
    return (lo_edge + hi_edge) * 0.5;
}

// Dead-zone shift along one axis: how far the target lies outside the zone.
inline double dead_zone_shift(double d, double half) {
    if (std::fabs(d) > half)
        return d - half * (std::signbit(d) ? -1.0 : 1.0);
    return 0.0;
}

// ---- one computation ---------------------------------------------------------

// What stays fixed through one computation: the settings read, the clip
// grid, the smoothing constants and the codes of the transitions and layouts.
struct Setup {
    const project::Project& project;
    const input::InputLog& log;
    const Grid& grid;
    project::Rect crop;
    double right;
    double bottom;
    Smoother pointer_smooth;
    Smoother zoom_smooth;
    Smoother follow_smooth;
    Smoother typing_smooth;
    int substeps;
    bool edge_follow;
    std::vector<std::uint8_t> transition_codes;  // per clip
    std::vector<std::uint8_t> layout_codes;      // per layout region

    Setup(const project::Project& p, const input::InputLog& l, const Grid& g)
        : project(p),
          log(l),
          grid(g),
          crop(view_crop(p.config.crop)),
          right(crop.x + crop.width),
          bottom(crop.y + crop.height),
          pointer_smooth(p.config.animations.cursor_smooth_ms, g.dt),
          zoom_smooth(140.0, g.dt),
          follow_smooth(p.config.animations.follow_smooth_ms, g.dt),
          typing_smooth(p.config.animations.typing_smooth_ms, g.dt),
          substeps(
              std::max(orvelle_support::saturate_cast<int>(std::ceil(g.dt / (1.0 / 240.0))), 1)),
          edge_follow(p.config.animations.follow == "edge") {
        const auto& slices = p.scene.slices;
        transition_codes.resize(slices.size());
        for (std::size_t k = 0; k < slices.size(); ++k)
            transition_codes[k] =
                slices[k].transition ? project::transition_code(slices[k].transition->kind) : 0;
        const auto& layouts = p.scene.camera_layouts;
        layout_codes.resize(layouts.size());
        for (std::size_t r = 0; r < layouts.size(); ++r)
            layout_codes[r] = project::layout_code(layouts[r].layout);
    }
};

// One output frame: its time, the moment of the recording it shows and the
// flags of its clip.
struct Frame {
    std::uint64_t index = 0;
    bool first = false;
    double t = 0.0;    // output ms
    double src = 0.0;  // source ms, unrounded
    bool hide_in_clip = false;
    bool unsmoothed = false;  // the clip has smooth movement switched off
};

// Frame grid and source time: the clip frame i falls in and the source time
// it shows there. Without clips, source time 0 and no clip flags.
template <typename Lookups>
Frame frame_at(const Setup& s, Lookups& lookups, std::uint64_t i) {
    Frame f;
    f.index = i;
    f.first = i == 0;
    f.t = frame_time(i, s.grid.rate);
    const auto& slices = s.project.scene.slices;
    if (slices.empty())
        return f;
    const project::Slice* slice = &slices.front();
    const double T = min_num(f.t, s.grid.duration_ms);
    const int k = lookups.slice_at(T);
    if (k >= 0) {
        slice = &slices[static_cast<std::size_t>(k)];
        f.src = source_time(*slice, s.grid.start[static_cast<std::size_t>(k)], T);
    }
    f.hide_in_clip = slice->hide_cursor;
    f.unsmoothed = slice->disable_smooth_mouse;
    return f;
}

// This frame's cut transition and dissolve, before rounding.
struct Cut {
    std::uint8_t kind = 0;
    double progress = 0.0;
    double dissolve_source_ms = 0.0;
    double dissolve_weight = 0.0;
};

// Transitions and dissolves: the cut whose window holds the frame, its
// signed progress, and for a dissolve the other clip's moment and weight.
template <typename Lookups>
Cut cut_step(const Setup& s, Lookups& lookups, const Frame& f) {
    const auto& slices = s.project.scene.slices;
    const double t = f.t;
    Cut out;
    out.dissolve_source_ms = f.src;
    if (slices.size() < 2)
        return out;
    const int k = lookups.cut_at(f.index, t);
    if (k < 1)
        return out;
    const auto ku = static_cast<std::size_t>(k);
    const project::Transition& trn = *slices[ku].transition;
    const double cut = s.grid.start[ku];
    const double half = half_window(trn);
    out.kind = s.transition_codes[ku];
    const double p = 1.0 - std::fabs(t - cut) / half;
    out.progress = t < cut ? p : -p;
    if (trn.kind == "dissolve") {
        const double u =
            min_num(max_num((t - (cut - half)) / max_num(trn.duration_ms, 1.0), 0.0), 1.0);
        const double w = u * u * (3.0 - 2.0 * u);
        if (t < cut) {
            const auto& next = slices[ku];
            out.dissolve_source_ms =
                max_num(next.source_start_ms + (t - cut) * max_num(next.time_scale, 0.001), 0.0);
            out.dissolve_weight = w;
        } else {
            const auto& before = slices[ku - 1];
            out.dissolve_source_ms =
                min_num(before.source_end_ms + (t - cut) * max_num(before.time_scale, 0.001),
                        s.project.media.duration_ms);
            out.dissolve_weight = 1.0 - w;
        }
    }
    return out;
}

// What a frame needs that depends only on its time, never on the carried
// state: the raw pointer, the keys and button up to its moment, the zoom
// regions' sum, the follow target, the cut and the layout region. The loop
// asks the lookups for these for a run of frames before it steps the state
// through them, so that the lookups of consecutive frames, which do not wait
// on one another, overlap.
struct FrameInputs {
    Frame f;
    double rx = 0.5, ry = 0.5;  // the raw pointer ahead of the source time
    std::uint8_t kind = 0;
    std::size_t keys_done = 0;
    bool left_held = false;
    ZoomSum zoom;
    bool caret = false;       // the target is the caret
    bool has_target = false;  // the caret or the pointer ahead give a target
    double target_x = 0.0, target_y = 0.0;
    Cut cut;
    std::int32_t layout_region = -1;
    std::uint8_t layout_kind = 0;
};

template <typename Lookups>
void frame_inputs(const Setup& s, Lookups& lookups, std::uint64_t i, FrameInputs& in) {
    const auto& anim = s.project.config.animations;
    const auto& crop = s.crop;
    in.f = frame_at(s, lookups, i);
    const Frame& f = in.f;
    const double src = f.src;

    const double q = f.unsmoothed ? src : src + anim.cursor_smooth_ms;
    if (const auto sample = pointer_sample(s.log, q, lookups.moves_until(q, Probe::Pointer))) {
        in.rx = sample->at.x;
        in.ry = sample->at.y;
        in.kind = static_cast<std::uint8_t>(sample->kind);
    } else {
        in.rx = 0.5;
        in.ry = 0.5;
        in.kind = 0;
    }
    in.keys_done = lookups.keys_until(src);
    in.left_held = lookups.left_held(src);

    in.zoom = ZoomSum{};
    in.zoom.mx = crop.x + crop.width * 0.5;
    in.zoom.my = crop.y + crop.height * 0.5;
    lookups.zoom_at(src, in.zoom);

    // Caret focus while typing, else the pointer ahead of src.
    const auto& keys = s.log.keys;
    const std::size_t keys_done = in.keys_done;
    std::optional<project::Point> caret;
    if (!keys.empty()) {
        const bool near_key = (keys_done > 0 && src - keys[keys_done - 1].t <= 1500.0) ||
                              (keys_done < keys.size() && keys[keys_done].t - src <= 900.0);
        if (near_key)
            caret = lookups.caret_at(src);
    }
    in.caret = caret.has_value();
    in.has_target = in.caret;
    if (caret) {
        in.target_x = caret->x;
        in.target_y = caret->y;
    } else if (const double ahead_ms = src + 0.7 * anim.follow_smooth_ms;
               const auto ahead =
                   pointer_sample(s.log, ahead_ms, lookups.moves_until(ahead_ms, Probe::Follow))) {
        in.has_target = true;
        in.target_x = ahead->at.x;
        in.target_y = ahead->at.y;
    }

    in.cut = cut_step(s, lookups, f);
    in.layout_region = lookups.layout_at(src);
    in.layout_kind =
        in.layout_region >= 0 ? s.layout_codes[static_cast<std::size_t>(in.layout_region)] : 0;
}

// This frame's camera values, before rounding.
struct View {
    double zoom = 1.0;
    double center_x = 0.0;
    double center_y = 0.0;
};

// Zoom and view centre: the zoom the active regions ask for, smoothed; the
// caret or the pointer ahead as the target (else the smoothed pointer); the
// follow centre smoothed towards it; the stored centre eased to a manual
// target and kept inside the crop. Runs after the pointer step, whose
// smoothed position it may follow.
inline View zoom_and_centre(const Setup& s, const FrameInputs& in, const PointerState& p,
                            CameraState& c, HalfView& half) {
    const auto& crop = s.crop;
    const Frame& f = in.f;
    const ZoomSum& zs = in.zoom;
    // Most frames lie in no region: e^0 is exactly 1; inside a region the
    // sum stays the same from frame to frame once its ease is done.
    if (zs.acc != c.acc) {
        c.acc = zs.acc;
        c.z_target = zs.acc == 0.0 ? 1.0 : std::exp(zs.acc);
    }
    const double z_target = c.z_target;
    if (f.first || zs.instant) {
        c.z = z_target;
        c.vz = 0.0;
    } else {
        s.zoom_smooth.step(c.z, c.vz, z_target);
    }
    const double zn = max_num(c.z, 1.0);
    half.at(zn, crop);

    const double target_x = in.has_target ? in.target_x : p.x;
    const double target_y = in.has_target ? in.target_y : p.y;
    const double tx = min_num(max_num(target_x, crop.x), s.right);
    const double ty = min_num(max_num(target_y, crop.y), s.bottom);

    if (f.first) {
        c.cx = tx;
        c.cy = ty;
    } else if (s.edge_follow) {
        const double hx = half.x * 0.6;
        const double hy = half.y * 0.6;
        const double gx = c.cx + dead_zone_shift(tx - c.cx, hx);
        const double gy = c.cy + dead_zone_shift(ty - c.cy, hy);
        s.follow_smooth.step(c.cx, c.vcx, gx);
        s.follow_smooth.step(c.cy, c.vcy, gy);
    } else {
        const Smoother& smooth = in.caret ? s.typing_smooth : s.follow_smooth;
        smooth.step(c.cx, c.vcx, tx);
        smooth.step(c.cy, c.vcy, ty);
    }
    return {zn, stored_centre(c.cx, zs.best, zs.mx, crop.x, half.x, s.right),
            stored_centre(c.cy, zs.best, zs.my, crop.y, half.y, s.bottom)};
}

// Cursor: the raw pointer's smoothing, movement, typing, the press spring
// and the opacity.
template <typename Lookups>
void cursor_step(const Setup& s, Lookups& lookups, const FrameInputs& in, PointerState& p) {
    const auto& cursor = s.project.config.cursor;
    const Frame& f = in.f;
    const double rx = in.rx;
    const double ry = in.ry;
    p.kind = in.kind;
    if (f.first || f.unsmoothed) {
        p.x = rx;
        p.y = ry;
        p.vx = 0.0;
        p.vy = 0.0;
    } else {
        s.pointer_smooth.step(p.x, p.vx, rx);
        s.pointer_smooth.step(p.y, p.vy, ry);
    }
    const double moved = std::fabs(rx - p.prev_raw_x) + std::fabs(ry - p.prev_raw_y);
    if (moved > 0.0001)
        p.last_move_ms = f.t;
    p.prev_raw_x = rx;
    p.prev_raw_y = ry;

    p.keys_done = in.keys_done;
    if (p.keys_done > p.key_index && lookups.typed(p.key_index, p.keys_done))
        p.typing = true;
    p.key_index = p.keys_done;

    const double press_target = in.left_held ? 0.78 : 1.0;
    if (!(f.first || moved <= 0.0015))
        p.typing = false;
    spring_step(p.press, p.press_v, press_target, 500.0, 30.0, s.grid.dt, s.substeps);

    const bool hidden = cursor.hide || f.hide_in_clip ||
                        (cursor.hide_not_moving_after_ms &&
                         f.t - p.last_move_ms > *cursor.hide_not_moving_after_ms) ||
                        p.typing;
    const double alpha_target = hidden ? 0.0 : 1.0;
    const double dt = s.grid.dt;
    p.alpha = alpha_target > p.alpha ? min_num(p.alpha + 2.0 * dt, alpha_target)
                                     : max_num(p.alpha - 2.0 * dt, alpha_target);
}

// Camera layouts: the current region, and the blend from the region left.
inline void layout_step(const Setup& s, const FrameInputs& in, LayoutState& l) {
    const std::int32_t region = in.layout_region;
    const std::uint8_t kind = in.layout_kind;
    if (in.f.first) {
        l.prev_region = region;
        l.prev_kind = kind;
    } else if (region == l.region) {
        l.blend = min_num(l.blend + 2.0 * s.grid.dt, 1.0);
    } else {
        l.blend = 0.0;
        l.prev_region = l.region;
        l.prev_kind = l.kind;
    }
    l.region = region;
    l.kind = kind;
}

// Marks: clicks, then labelled keys, then keys, in the log's order, each at
// the output time of the first clip holding it; an event outside every clip
// makes none.
template <typename Lookups>
void add_marks(const Setup& s, Lookups& lookups, RenderTrack& tr) {
    const auto& slices = s.project.scene.slices;
    const auto& log = s.log;
    tr.click_marks.clear();
    tr.key_marks.clear();
    tr.combo_marks.clear();
    const auto output_of = [&](double source) -> std::optional<double> {
        const int k = lookups.slice_holding(source);
        if (k < 0)
            return std::nullopt;
        const auto ku = static_cast<std::size_t>(k);
        return output_time(slices[ku], s.grid.start[ku], source);
    };
    for (const auto& c : log.clicks) {
        if (!c.down)
            continue;
        if (const auto out = output_of(c.t)) {
            const auto at = normalised(log.bounds, c.x, c.y);
            tr.click_marks.push_back({round4(*out), round4(at.x), round4(at.y)});
        }
    }
    for (const auto& key : log.keys) {
        if (!key.down || key.label.empty())
            continue;
        if (const auto out = output_of(key.t))
            tr.combo_marks.push_back({key.label, round4(*out), key.mods});
    }
    for (const auto& key : log.keys) {
        if (!key.down)
            continue;
        if (const auto out = output_of(key.t))
            tr.key_marks.push_back({round4(*out), key_sound(key.key)});
    }
}

// Sizes every per-frame list of the track to `frames` elements, keeping its
// storage (a list of that size already is left as it is: each element is
// written by the loop).
inline void size_track(RenderTrack& tr, std::uint64_t frames) {
    const auto n = static_cast<std::size_t>(frames);
    const auto size = [n](auto&... lists) { (lists.resize(n), ...); };
    size(tr.source_ms, tr.zoom_scale, tr.center_x, tr.center_y, tr.cursor_x, tr.cursor_y,
         tr.cursor_kind, tr.cursor_scale, tr.cursor_alpha, tr.cursor_angle, tr.transition_kind,
         tr.transition_progress, tr.dissolve_source_ms, tr.dissolve_weight, tr.layout_kind,
         tr.prev_layout_kind, tr.layout_blend, tr.layout_region, tr.prev_layout_region);
}

// Where the loop writes: the lists' elements, held as plain pointers so that
// no list's size is read back or stored for every element.
struct TrackOut {
    double* source_ms;
    double* zoom_scale;
    double* center_x;
    double* center_y;
    double* cursor_x;
    double* cursor_y;
    std::uint8_t* cursor_kind;
    double* cursor_scale;
    double* cursor_alpha;
    double* cursor_angle;
    std::uint8_t* transition_kind;
    double* transition_progress;
    double* dissolve_source_ms;
    double* dissolve_weight;
    std::uint8_t* layout_kind;
    std::uint8_t* prev_layout_kind;
    double* layout_blend;
    std::int32_t* layout_region;
    std::int32_t* prev_layout_region;

    explicit TrackOut(RenderTrack& tr)
        : source_ms(tr.source_ms.data()),
          zoom_scale(tr.zoom_scale.data()),
          center_x(tr.center_x.data()),
          center_y(tr.center_y.data()),
          cursor_x(tr.cursor_x.data()),
          cursor_y(tr.cursor_y.data()),
          cursor_kind(tr.cursor_kind.data()),
          cursor_scale(tr.cursor_scale.data()),
          cursor_alpha(tr.cursor_alpha.data()),
          cursor_angle(tr.cursor_angle.data()),
          transition_kind(tr.transition_kind.data()),
          transition_progress(tr.transition_progress.data()),
          dissolve_source_ms(tr.dissolve_source_ms.data()),
          dissolve_weight(tr.dissolve_weight.data()),
          layout_kind(tr.layout_kind.data()),
          prev_layout_kind(tr.prev_layout_kind.data()),
          layout_blend(tr.layout_blend.data()),
          layout_region(tr.layout_region.data()),
          prev_layout_region(tr.prev_layout_region.data()) {}
};

// Whether two carried states are the same bit for bit (a NaN equal to
// itself, 0.0 and -0.0 told apart), so that every later frame computed from
// either is the same.
inline bool same_state(const ResumePoint& a, const ResumePoint& b) {
    const auto same = [](double x, double y) {
        return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    };
    const PointerState& p = a.pointer;
    const PointerState& q = b.pointer;
    const CameraState& c = a.camera;
    const CameraState& d = b.camera;
    const LayoutState& l = a.layout;
    const LayoutState& m = b.layout;
    return same(p.x, q.x) && same(p.y, q.y) && same(p.vx, q.vx) && same(p.vy, q.vy) &&
           same(p.prev_raw_x, q.prev_raw_x) && same(p.prev_raw_y, q.prev_raw_y) &&
           same(p.last_move_ms, q.last_move_ms) && p.typing == q.typing &&
           p.key_index == q.key_index && same(p.press, q.press) && same(p.press_v, q.press_v) &&
           same(p.alpha, q.alpha) && p.kind == q.kind && p.keys_done == q.keys_done &&
           same(c.z, d.z) && same(c.vz, d.vz) && same(c.acc, d.acc) &&
           same(c.z_target, d.z_target) && same(c.cx, d.cx) && same(c.cy, d.cy) &&
           same(c.vcx, d.vcx) && same(c.vcy, d.vcy) && same(l.blend, m.blend) &&
           l.region == m.region && l.kind == m.kind && l.prev_region == m.prev_region &&
           l.prev_kind == m.prev_kind;
}

// The state before frame 0.
inline ResumePoint first_state(const Setup& s) {
    ResumePoint state;
    state.camera.cx = s.crop.x + s.crop.width * 0.5;
    state.camera.cy = s.crop.y + s.crop.height * 0.5;
    return state;
}

// Computes frames `from` (a multiple of resume_stride whose resume point
// `tr` holds) to the last into `tr`, whose lists are already sized, and
// keeps the resume points. Past frame `settled_after` a resume point equal
// to the one `tr` held ends the loop: every later frame is what it was.
template <typename Lookups>
void run_frames(RenderTrack& tr, const Setup& s, Lookups& lookups, std::uint64_t from,
                std::uint64_t settled_after) {
    const std::uint64_t frames = s.grid.frame_count;
    const std::size_t points =
        static_cast<std::size_t>((frames + resume_stride - 1) / resume_stride);
    const std::size_t held = std::min(tr.resume_points.size(), points);
    tr.resume_points.resize(points);
    if (from >= frames)
        return;
    ResumePoint state = from == 0 ? first_state(s) : tr.resume_points[from / resume_stride];
    PointerState& pointer = state.pointer;
    CameraState& camera = state.camera;
    LayoutState& layout = state.layout;
    const TrackOut out(tr);
    Rounded zoom_scale, cursor_scale, cursor_alpha, progress, dissolve_weight, layout_blend;
    HalfView half_view;

    std::array<FrameInputs, resume_stride> inputs;

    // A run of resume_stride frames at a time: their inputs, then the state
    // stepped through them.
    for (std::uint64_t run = from; run < frames; run += resume_stride) {
        const auto point = static_cast<std::size_t>(run / resume_stride);
        if (run > from && run > settled_after && point < held &&
            same_state(state, tr.resume_points[point]))
            return;
        tr.resume_points[point] = state;
        const std::uint64_t end = std::min(run + resume_stride, frames);
        for (std::uint64_t i = run; i < end; ++i)
            frame_inputs(s, lookups, i, inputs[i - run]);

        for (std::uint64_t i = run; i < end; ++i) {
            const FrameInputs& in = inputs[i - run];
            cursor_step(s, lookups, in, pointer);
            const View view = zoom_and_centre(s, in, pointer, camera, half_view);

            // The values that change in most frames are rounded after the run.
            out.source_ms[i] = in.f.src;
            out.zoom_scale[i] = zoom_scale(view.zoom);
            out.center_x[i] = view.center_x;
            out.center_y[i] = view.center_y;
            out.cursor_x[i] = pointer.x;
            out.cursor_y[i] = pointer.y;
            out.cursor_kind[i] = pointer.kind;
            out.cursor_scale[i] = cursor_scale(pointer.press);
            out.cursor_alpha[i] = cursor_alpha(pointer.alpha);
            // The tilt's spring has no input, so it rests at 0.
            out.cursor_angle[i] = 0.0;

            const Cut& cut = in.cut;
            out.transition_kind[i] = cut.kind;
            out.transition_progress[i] = progress(cut.progress);
            out.dissolve_source_ms[i] = cut.dissolve_source_ms;
            out.dissolve_weight[i] = dissolve_weight(cut.dissolve_weight);

            layout_step(s, in, layout);
            out.layout_kind[i] = layout.kind;
            out.prev_layout_kind[i] = layout.prev_kind;
            out.layout_region[i] = layout.region;
            out.prev_layout_region[i] = layout.prev_region;
            out.layout_blend[i] = layout_blend(layout.blend);
        }
        // In loops of their own, where the divisions of consecutive frames
        // run side by side.
        for (double* list : {out.source_ms, out.center_x, out.center_y, out.cursor_x, out.cursor_y,
                             out.dissolve_source_ms})
            round4_in_place(list + run, list + end);
    }
}

// Computes the frames from `from` (a multiple of resume_stride; 0 computes
// the whole track) into `tr`, replacing what it held there, and the marks
// unless `keep_marks` (the clips and the log are those they were placed
// with). Every per-frame list is written frame by frame into the storage it
// already has when that is large enough.
template <typename Lookups>
void run_track(RenderTrack& tr, const project::Project& project, const input::InputLog& log,
               double frame_rate, std::uint64_t from = 0, std::uint64_t settled_after = UINT64_MAX,
               bool keep_marks = false) {
    const Grid grid = make_grid(project.scene.slices, frame_rate);
    Lookups lookups(project, log, grid, tr.log_order);
    const Setup s(project, log, grid);
    size_track(tr, grid.frame_count);
    run_frames(tr, s, lookups, from, settled_after);
    if (!keep_marks)
        add_marks(s, lookups, tr);

    tr.frame_rate = grid.rate;
    tr.output_duration_ms = std::isnan(grid.duration_ms) ? stored_nan : grid.duration_ms;
    tr.frame_count = grid.frame_count;
}

}  // namespace orvelle_core::track::detail
