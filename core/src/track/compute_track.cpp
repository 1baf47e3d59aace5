// The render track's time-only questions answered without scanning whole
// lists per frame: sorted boundaries with bisection, painted segments,
// prefix tables and moving indices. Every answer is the one a scan of the
// whole list in list order gives, bit for bit, for any list (unsorted,
// overlapping, reversed spans, NaN and infinite values included): the tests
// hold such a scanning version and compare the two.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

#include "orvelle_core/track/render_track.hpp"
#include "track/track_loop.hpp"

namespace orvelle_core::track {

namespace {

using detail::Grid;

// The number of elements e of the ascending list v[0, n) with time(e) <= x,
// found from `hint` (the previous answer) outwards: consecutive frames ask
// about nearby times, so a few steps usually do where halving would take a
// dozen poorly predicted ones; past those, the search gallops (steps
// doubling) before it halves, as an answer a jump away (a cut, a question
// not asked for a while) is still nearer than most of the list. x is not NaN.
template <typename T, typename Time>
std::size_t count_from(const T* v, std::size_t n, double x, std::size_t& hint, Time time) {
    constexpr std::size_t walk = 8;  // steps taken one by one before galloping
    const auto later = [&](double value, const T& e) { return value < time(e); };
    std::size_t p = std::min(hint, n);
    if (p < n && time(v[p]) <= x) {
        // Every element before p counts; find the first after it that does not.
        std::size_t steps = 0;
        do
            ++p;
        while (p < n && time(v[p]) <= x && ++steps < walk);
        if (p < n && time(v[p]) <= x) {
            std::size_t lo = p + 1;  // v[p] counts
            std::size_t step = walk;
            while (lo + step < n && time(v[lo + step]) <= x) {
                lo += step + 1;
                step *= 2;
            }
            const std::size_t hi = std::min(lo + step, n);
            p = static_cast<std::size_t>(std::upper_bound(v + lo, v + hi, x, later) - v);
        }
    } else if (p > 0 && time(v[p - 1]) > x) {
        // No element from p on counts; find the last before it that does.
        std::size_t steps = 0;
        do
            --p;
        while (p > 0 && time(v[p - 1]) > x && ++steps < walk);
        if (p > 0 && time(v[p - 1]) > x) {
            std::size_t hi = p - 1;  // v[p - 1] does not count
            std::size_t step = walk;
            while (hi > step && time(v[hi - step - 1]) > x) {
                hi -= step + 1;
                step *= 2;
            }
            const std::size_t lo = hi > step ? hi - step : 0;
            p = static_cast<std::size_t>(std::upper_bound(v + lo, v + hi, x, later) - v);
        }
    }
    hint = p;
    return p;
}

std::size_t count_from(const double* v, std::size_t n, double x, std::size_t& hint) {
    return count_from(v, n, x, hint, [](double value) { return value; });
}

// Sorted distinct values that cut the source-time line into segments.
// Segment s (0 <= s <= size) holds the values v with exactly s boundaries
// <= v; a value equal to a boundary lies in the segment that starts there.
class Boundaries {
  public:
    void add(double v) { values_.push_back(v); }  // never NaN
    void finish() {
        std::sort(values_.begin(), values_.end());
        values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
    }
    std::size_t size() const { return values_.size(); }
    // The segment of v (v not NaN), found from the previous answer.
    std::size_t segment_near(double v) {
        return count_from(values_.data(), values_.size(), v, hint_);
    }
    // The index of a boundary that was added.
    std::size_t index_of(double v) const {
        return static_cast<std::size_t>(std::lower_bound(values_.begin(), values_.end(), v) -
                                        values_.begin());
    }
    bool is_boundary(std::size_t segment, double v) const {
        return segment > 0 && values_[segment - 1] == v;
    }

  private:
    std::vector<double> values_;
    std::size_t hint_ = 0;
};

// Paints runs of cells with an owner, the first painter of a cell keeping
// it; each cell is painted at most once, so painting is near linear.
class Painter {
  public:
    explicit Painter(std::size_t cells) : owner_(cells, -1), next_(cells + 1) {
        std::iota(next_.begin(), next_.end(), std::size_t{0});
    }
    void paint(std::size_t from, std::size_t to, std::int32_t owner) {
        for (std::size_t c = find(from); c < to; c = find(c + 1)) {
            owner_[c] = owner;
            next_[c] = c + 1;
        }
    }
    std::vector<std::int32_t> take() { return std::move(owner_); }

  private:
    std::size_t find(std::size_t c) {
        std::size_t root = c;
        while (next_[root] != root)
            root = next_[root];
        while (next_[c] != root) {
            const std::size_t n = next_[c];
            next_[c] = root;
            c = n;
        }
        return root;
    }
    std::vector<std::int32_t> owner_;
    std::vector<std::size_t> next_;
};

// Whether the times of an event list ascend without NaN.
template <typename List>
bool ascending_times(const List& list) {
    double last = -std::numeric_limits<double>::infinity();
    for (const auto& e : list) {
        if (!(last <= e.t))
            return false;
        last = e.t;
    }
    return true;
}

// An event list, for counting the events with t <= T from where the
// previous count ended (consecutive frames ask about nearby times). Used
// only when the list is in ascending t without NaN and T is not NaN: the
// count is then the plain partition point, which is what the halving rule
// gives; in every other case the caller halves on the list.
template <typename Event>
class TimeIndex {
  public:
    TimeIndex(const std::vector<Event>& list, bool ascending)
        : list_(list), ascending_(ascending) {}

    bool usable(double T) const { return ascending_ && !std::isnan(T); }

    std::size_t count(double T, std::size_t& hint) const {
        return count_from(list_.data(), list_.size(), T, hint, [](const Event& e) { return e.t; });
    }

  private:
    const std::vector<Event>& list_;
    bool ascending_;
};

// The order of the log's lists, found anew unless `known` was found for a
// log of the same sizes (update_track is given the same log as before).
LogOrder log_order(const input::InputLog& log, const LogOrder& known) {
    if (known.known && known.moves == log.moves.size() && known.keys == log.keys.size() &&
        known.carets == log.carets.size())
        return known;
    LogOrder order;
    order.known = true;
    order.moves = log.moves.size();
    order.keys = log.keys.size();
    order.carets = log.carets.size();
    order.moves_ascending = ascending_times(log.moves);
    order.keys_ascending = ascending_times(log.keys);
    order.carets_ascending = ascending_times(log.carets);
    return order;
}

std::int32_t to_index(std::size_t i) {
    return static_cast<std::int32_t>(i);
}

class FastLookups {
  public:
    FastLookups(const project::Project& project, const input::InputLog& log, const Grid& grid,
                const LogOrder& order)
        : project_(project),
          log_(log),
          grid_(grid),
          move_times_(log.moves, order.moves_ascending),
          key_times_(log.keys, order.keys_ascending),
          caret_times_(log.carets, order.carets_ascending) {
        prepare_slices();
        prepare_keys();
        prepare_clicks();
        prepare_zooms();
        prepare_layouts();
        prepare_cuts();
    }

    // The first clip with T < its end, or the last one when T reaches its
    // end. Clip ends never fall along the list until a NaN end, after which
    // all are NaN and none qualifies, and T never falls from frame to frame:
    // the answer only moves forward.
    int slice_at(double T) {
        const auto& end = grid_.end;
        while (slice_cursor_ < finite_ends_ && !(T < end[slice_cursor_]))
            ++slice_cursor_;
        if (slice_cursor_ < finite_ends_)
            return to_index(slice_cursor_);
        const std::size_t n = end.size();
        if (n > 0 && T <= end[n - 1])
            return to_index(n - 1);
        return -1;
    }

    bool typed(std::size_t from, std::size_t to) const {
        return typing_before_[to] != typing_before_[from];
    }

    // Clicks are scanned from the first while t <= src: the scan stops at
    // the first click with a NaN time or a time above src, that is where
    // the running maximum of the times first exceeds src.
    bool left_held(double src) {
        if (std::isnan(src))
            return left_down_before_[0];
        return left_down_before_[count_from(click_max_.data(), click_max_.size(), src,
                                            click_hint_)];
    }

    void zoom_at(double src, detail::ZoomSum& sum) {
        const auto& zooms = project_.scene.zooms;
        const auto& anim = project_.config.animations;
        if (std::isnan(src)) {
            // Every comparison with NaN fails, so no region is excluded.
            for (const std::size_t r : zoom_enabled_)
                detail::add_zoom(sum, zooms[r], zoom_log_[r], src, anim);
            return;
        }
        const std::size_t s = zoom_bounds_.segment_near(src);
        if (!(zoom_valid_ && s == zoom_segment_)) {
            if (zoom_valid_ && s == zoom_segment_ + 1)
                step_zoom_segment(s);
            else
                rebuild_zoom_segment(s);
        }
        for (const std::size_t r : zoom_active_)
            detail::add_zoom(sum, zooms[r], zoom_log_[r], src, anim);
    }

    // Cut windows are intervals of frames, found once; frames then sweep
    // them in order, keeping the windows that hold the frame in a heap by
    // clip index.
    int cut_at(std::uint64_t frame, double /*t*/) {
        while (cut_cursor_ < cut_windows_.size() && cut_windows_[cut_cursor_].from <= frame) {
            cut_open_.push(cut_windows_[cut_cursor_]);
            ++cut_cursor_;
        }
        while (!cut_open_.empty() && cut_open_.top().to <= frame)
            cut_open_.pop();
        return cut_open_.empty() ? -1 : cut_open_.top().clip;
    }

    int layout_at(double src) {
        if (std::isnan(src))
            return -1;
        return layout_owner_[layout_bounds_.segment_near(src)];
    }

    // Cells alternate: 2j + 1 is boundary j itself, 2j the open stretch
    // before it.
    int slice_holding(double s) {
        if (std::isnan(s))
            return -1;
        // Events come in the log's order, mostly rising in time.
        const std::size_t seg = span_bounds_.segment_near(s);
        const std::size_t cell = span_bounds_.is_boundary(seg, s) ? 2 * seg - 1 : 2 * seg;
        return span_owner_[cell];
    }

    std::size_t moves_until(double q, detail::Probe probe) {
        if (!move_times_.usable(q))
            return detail::count_until(log_.moves, q);
        return move_times_.count(q, move_hint_[probe == detail::Probe::Pointer ? 0 : 1]);
    }

    std::size_t keys_until(double src) {
        if (!key_times_.usable(src))
            return detail::count_until(log_.keys, src);
        return key_times_.count(src, key_hint_);
    }

    // The answer of InputLog::caret_smooth, found from the previous frame's
    // place in the list.
    std::optional<project::Point> caret_at(double src) {
        const auto& carets = log_.carets;
        if (carets.empty() || !caret_times_.usable(src))
            return log_.caret_smooth(src);
        const std::size_t p = caret_times_.count(src, caret_hint_);
        const auto cx = [](const input::CaretEvent& c) { return c.x + c.w * 0.5; };
        const auto cy = [](const input::CaretEvent& c) { return c.y + c.h * 0.5; };
        if (p > 0 && p < carets.size()) {
            const auto& a = carets[p - 1];
            const auto& b = carets[p];
            const double gap = b.t - a.t;
            if (gap > 0.0 && gap < 700.0) {
                const double s = (src - a.t) / gap;
                return detail::normalised(log_.bounds, cx(a) + (cx(b) - cx(a)) * s,
                                          cy(a) + (cy(b) - cy(a)) * s);
            }
        }
        if (p > 0 && src - carets[p - 1].t <= 2500.0)
            return detail::normalised(log_.bounds, cx(carets[p - 1]), cy(carets[p - 1]));
        if (p < carets.size() && carets[p].t - src <= 2500.0)
            return detail::normalised(log_.bounds, cx(carets[p]), cy(carets[p]));
        return std::nullopt;
    }

  private:
    struct CutWindow {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        int clip = 0;
    };
    struct LaterClip {
        bool operator()(const CutWindow& a, const CutWindow& b) const { return a.clip > b.clip; }
    };

    void prepare_slices() {
        const auto& end = grid_.end;
        finite_ends_ = 0;
        while (finite_ends_ < end.size() && !std::isnan(end[finite_ends_]))
            ++finite_ends_;

        const auto& slices = project_.scene.slices;
        for (const auto& s : slices) {
            if (s.source_start_ms <= s.source_end_ms) {
                span_bounds_.add(s.source_start_ms);
                span_bounds_.add(s.source_end_ms);
            }
        }
        span_bounds_.finish();
        Painter painter(2 * span_bounds_.size() + 1);
        for (std::size_t k = 0; k < slices.size(); ++k) {
            const auto& s = slices[k];
            if (!(s.source_start_ms <= s.source_end_ms))
                continue;
            painter.paint(2 * span_bounds_.index_of(s.source_start_ms) + 1,
                          2 * span_bounds_.index_of(s.source_end_ms) + 2, to_index(k));
        }
        span_owner_ = painter.take();
    }

    void prepare_keys() {
        const auto& keys = log_.keys;
        typing_before_.resize(keys.size() + 1);
        typing_before_[0] = 0;
        for (std::size_t j = 0; j < keys.size(); ++j)
            typing_before_[j + 1] = typing_before_[j] + (detail::is_typing_key(keys[j]) ? 1 : 0);
    }

    void prepare_clicks() {
        const auto& clicks = log_.clicks;
        left_down_before_.assign(1, false);
        double running = -std::numeric_limits<double>::infinity();
        for (const auto& c : clicks) {
            if (std::isnan(c.t))
                break;
            running = std::max(running, c.t);
            click_max_.push_back(running);
            const bool held = c.button == input::Button::Left ? c.down : left_down_before_.back();
            left_down_before_.push_back(held);
        }
    }

    void prepare_zooms() {
        const auto& zooms = project_.scene.zooms;
        zoom_log_.resize(zooms.size());
        for (std::size_t r = 0; r < zooms.size(); ++r) {
            const auto& z = zooms[r];
            if (z.is_disabled)
                continue;
            zoom_enabled_.push_back(r);
            zoom_log_[r] = detail::log_factor(z);
            if (!std::isnan(z.source_start_ms))
                zoom_bounds_.add(z.source_start_ms);
            if (!std::isnan(z.source_end_ms))
                zoom_bounds_.add(z.source_end_ms);
        }
        zoom_bounds_.finish();
        // Region r counts in segments [from, to): a NaN start excludes
        // nothing below, a NaN end nothing above.
        const std::size_t segments = zoom_bounds_.size() + 1;
        zoom_from_.resize(zooms.size());
        zoom_to_.resize(zooms.size());
        std::vector<std::size_t> enter_count(segments + 1, 0);
        std::vector<std::size_t> leave_count(segments + 1, 0);
        for (const std::size_t r : zoom_enabled_) {
            const auto& z = zooms[r];
            zoom_from_[r] =
                std::isnan(z.source_start_ms) ? 0 : zoom_bounds_.index_of(z.source_start_ms) + 1;
            zoom_to_[r] =
                std::isnan(z.source_end_ms) ? segments : zoom_bounds_.index_of(z.source_end_ms) + 1;
            ++enter_count[zoom_from_[r]];
            ++leave_count[zoom_to_[r]];
        }
        fill_lists(enter_count, zoom_enter_at_, zoom_enter_, zoom_from_);
        fill_lists(leave_count, zoom_leave_at_, zoom_leave_, zoom_to_);
    }

    // Groups the enabled regions by a segment number, keeping list order.
    void fill_lists(const std::vector<std::size_t>& count, std::vector<std::size_t>& at,
                    std::vector<std::size_t>& items, const std::vector<std::size_t>& key) const {
        at.assign(count.size() + 1, 0);
        for (std::size_t s = 0; s < count.size(); ++s)
            at[s + 1] = at[s] + count[s];
        items.resize(at.back());
        std::vector<std::size_t> fill(at.begin(), at.end() - 1);
        for (const std::size_t r : zoom_enabled_)
            items[fill[key[r]]++] = r;
    }

    void rebuild_zoom_segment(std::size_t s) {
        zoom_active_.clear();
        for (const std::size_t r : zoom_enabled_) {
            if (zoom_from_[r] <= s && s < zoom_to_[r])
                zoom_active_.push_back(r);
        }
        zoom_segment_ = s;
        zoom_valid_ = true;
    }

    // Moves the active regions from segment s - 1 to s.
    void step_zoom_segment(std::size_t s) {
        for (std::size_t j = zoom_leave_at_[s]; j < zoom_leave_at_[s + 1]; ++j) {
            const std::size_t r = zoom_leave_[j];
            const auto it = std::lower_bound(zoom_active_.begin(), zoom_active_.end(), r);
            if (it != zoom_active_.end() && *it == r)
                zoom_active_.erase(it);
        }
        for (std::size_t j = zoom_enter_at_[s]; j < zoom_enter_at_[s + 1]; ++j) {
            const std::size_t r = zoom_enter_[j];
            if (s < zoom_to_[r])
                zoom_active_.insert(std::lower_bound(zoom_active_.begin(), zoom_active_.end(), r),
                                    r);
        }
        zoom_segment_ = s;
    }

    void prepare_layouts() {
        const auto& regions = project_.scene.camera_layouts;
        const auto valid = [](const project::CameraLayoutRegion& r) {
            return !std::isnan(r.source_start_ms) && !std::isnan(r.source_end_ms);
        };
        for (const auto& r : regions) {
            if (valid(r)) {
                layout_bounds_.add(r.source_start_ms);
                layout_bounds_.add(r.source_end_ms);
            }
        }
        layout_bounds_.finish();
        // The later region in the list wins: paint from the last one.
        Painter painter(layout_bounds_.size() + 1);
        for (std::size_t k = regions.size(); k-- > 0;) {
            const auto& r = regions[k];
            if (valid(r))
                painter.paint(layout_bounds_.index_of(r.source_start_ms) + 1,
                              layout_bounds_.index_of(r.source_end_ms) + 1, to_index(k));
        }
        layout_owner_ = painter.take();
    }

    // The frames in which |t - cut| < half form one run, since t - cut
    // never falls from frame to frame; its ends are found by halving.
    void prepare_cuts() {
        const auto& slices = project_.scene.slices;
        const std::uint64_t frames = grid_.frame_count;
        const double rate = grid_.rate;
        // The first frame in [lo, hi) for which `after` holds (it holds
        // from some frame on).
        const auto first_frame = [](std::uint64_t lo, std::uint64_t hi, auto after) {
            while (lo < hi) {
                const std::uint64_t mid = lo + (hi - lo) / 2;
                if (after(mid))
                    hi = mid;
                else
                    lo = mid + 1;
            }
            return lo;
        };
        for (std::size_t k = 1; k < slices.size(); ++k) {
            if (!slices[k].transition)
                continue;
            const double cut = grid_.start[k];
            const double half = detail::half_window(*slices[k].transition);
            if (std::isnan(cut))
                continue;
            const auto inside = [&](std::uint64_t i) {
                return detail::in_cut_window(detail::frame_time(i, rate), cut, half);
            };
            const std::uint64_t at_cut = first_frame(0, frames, [&](std::uint64_t i) {
                return detail::frame_time(i, rate) - cut >= 0.0;
            });
            const std::uint64_t from = first_frame(0, at_cut, inside);
            const std::uint64_t to =
                first_frame(at_cut, frames, [&](std::uint64_t i) { return !inside(i); });
            if (from < to)
                cut_windows_.push_back({from, to, static_cast<int>(k)});
        }
        std::stable_sort(cut_windows_.begin(), cut_windows_.end(),
                         [](const CutWindow& a, const CutWindow& b) { return a.from < b.from; });
    }

    const project::Project& project_;
    const input::InputLog& log_;
    const Grid& grid_;

    TimeIndex<input::MoveEvent> move_times_;
    TimeIndex<input::KeyEvent> key_times_;
    TimeIndex<input::CaretEvent> caret_times_;
    std::size_t move_hint_[2] = {0, 0};
    std::size_t key_hint_ = 0;
    std::size_t caret_hint_ = 0;

    std::size_t finite_ends_ = 0;
    std::size_t slice_cursor_ = 0;
    Boundaries span_bounds_;
    std::vector<std::int32_t> span_owner_;

    std::vector<std::uint32_t> typing_before_;

    std::vector<double> click_max_;
    std::size_t click_hint_ = 0;
    std::vector<bool> left_down_before_;

    std::vector<std::size_t> zoom_enabled_;
    std::vector<double> zoom_log_;  // log_factor of each region
    Boundaries zoom_bounds_;
    std::vector<std::size_t> zoom_from_, zoom_to_;
    std::vector<std::size_t> zoom_enter_at_, zoom_enter_, zoom_leave_at_, zoom_leave_;
    std::vector<std::size_t> zoom_active_;
    std::size_t zoom_segment_ = 0;
    bool zoom_valid_ = false;

    Boundaries layout_bounds_;
    std::vector<std::int32_t> layout_owner_;

    std::vector<CutWindow> cut_windows_;
    std::size_t cut_cursor_ = 0;
    std::priority_queue<CutWindow, std::vector<CutWindow>, LaterClip> cut_open_;
};

// Source times [lo, hi] (a NaN bound open) that a changed zoom region or
// camera layout covered before or covers now, widened by a millisecond so
// that the track's rounded source times can be tested against them.
struct SourceSpan {
    double lo = 0.0;
    double hi = 0.0;
    bool holds(double src) const { return std::isnan(src) || (lo <= src && src <= hi); }
};

template <typename Region>
void add_span(std::vector<SourceSpan>& spans, const Region& r) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double a = std::isnan(r.source_start_ms) ? -inf : r.source_start_ms;
    const double b = std::isnan(r.source_end_ms) ? inf : r.source_end_ms;
    spans.push_back({std::min(a, b) - 1.0, std::max(a, b) + 1.0});
}

// Adds the spans of the regions at the differing places of two lists: those
// at one index that differ when the lengths agree, else those between the
// common start and the common end; with `all_later` every region from the
// first difference on (a layout's index is part of the track).
template <typename Region>
void changed_spans(std::vector<SourceSpan>& spans, const std::vector<Region>& before,
                   const std::vector<Region>& after, bool all_later) {
    const std::size_t common = std::min(before.size(), after.size());
    std::size_t head = 0;
    while (head < common && before[head] == after[head])
        ++head;
    if (head == before.size() && head == after.size())
        return;
    std::size_t tail = 0;
    if (!all_later)
        while (tail < common - head &&
               before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
            ++tail;
    const bool same_length = before.size() == after.size();
    for (const auto* list : {&before, &after}) {
        for (std::size_t i = head; i < list->size() - tail; ++i)
            if (all_later || !same_length || before[i] != after[i])
                add_span(spans, (*list)[i]);
    }
}

// Where a change between two clip lists first reaches: the first output time
// a differing clip, or the cut window of any clip from there on (whose
// start moves with it), can change; infinite when the clips agree. When the
// first differing clip differs only in its end (a trim of its end, a split),
// its frames up to the nearer end and its own cut stay as they were.
double first_clip_change_ms(const std::vector<project::Slice>& before,
                            const std::vector<project::Slice>& after) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::size_t common = std::min(before.size(), after.size());
    std::size_t k = 0;
    while (k < common && before[k] == after[k])
        ++k;
    if (k == before.size() && k == after.size())
        return inf;
    bool end_only = false;
    if (k < common) {
        project::Slice trimmed = before[k];
        trimmed.source_end_ms = after[k].source_end_ms;
        end_only = trimmed == after[k];
    }
    double from = inf;
    for (const auto* list : {&before, &after}) {
        double start = 0.0;  // summed as the frame grid sums it
        for (std::size_t j = 0; j < list->size(); ++j) {
            const auto& slice = (*list)[j];
            const double end = start + project::output_length(slice);
            if (j >= k) {
                const double half = slice.transition ? detail::half_window(*slice.transition) : 0.0;
                const double reach = j == k && end_only ? end - 1.0 : start - half - 1.0;
                if (std::isnan(reach))
                    return -inf;
                from = std::min(from, reach);
            }
            start = end;
        }
    }
    return from;
}

}  // namespace

void update_track(RenderTrack& track, const project::Project& before, const project::Project& after,
                  const input::InputLog& log, double frame_rate) {
    const double rate = detail::make_grid({}, frame_rate).rate;
    const bool usable = track.frame_rate == rate && !track.resume_points.empty() &&
                        track.source_ms.size() == track.frame_count &&
                        before.config == after.config && before.media == after.media;
    if (!usable) {
        compute_track_into(track, after, log, frame_rate);
        return;
    }
    track.log_order = log_order(log, track.log_order);
    const auto& a = before.scene;
    const auto& b = after.scene;
    // The marks depend only on the clips and the log.
    const bool same_clips = a.slices == b.slices;
    // Frames from this one on may show other clips or cuts.
    const double clip_ms = first_clip_change_ms(a.slices, b.slices);
    std::uint64_t clip_frame = track.frame_count;
    if (clip_ms < detail::frame_time(track.frame_count, rate)) {
        const double f = std::ceil(clip_ms * rate / 1000.0);
        clip_frame = f <= 0.0 ? 0 : std::min(static_cast<std::uint64_t>(f), track.frame_count);
        // The frame grid is rounded: start a frame early.
        clip_frame = clip_frame > 0 ? clip_frame - 1 : 0;
    }
    // Frames that show a moment a changed region covers.
    std::vector<SourceSpan> spans;
    changed_spans(spans, a.zooms.items(), b.zooms.items(), false);
    changed_spans(spans, a.camera_layouts.items(), b.camera_layouts.items(), true);
    const auto reached = [&](std::uint64_t i) {
        const double src = track.source_ms[static_cast<std::size_t>(i)];
        return std::any_of(spans.begin(), spans.end(),
                           [src](const SourceSpan& r) { return r.holds(src); });
    };
    std::uint64_t first = clip_frame;
    if (!spans.empty())
        for (std::uint64_t i = 0; i < clip_frame; ++i)
            if (reached(i)) {
                first = i;
                break;
            }
    // Nothing reaches any frame: only the marks may differ.
    if (first == track.frame_count && clip_frame == track.frame_count) {
        if (!same_clips)
            detail::run_track<FastLookups>(track, after, log, frame_rate, track.frame_count, 0);
        return;
    }
    // With the same clips, the frames after the last one showing a changed
    // moment are computed again only until the carried state settles.
    std::uint64_t settled_after = UINT64_MAX;
    if (clip_frame == track.frame_count) {
        settled_after = first;
        for (std::uint64_t i = track.frame_count; i-- > first;)
            if (reached(i)) {
                settled_after = i;
                break;
            }
    }
    const std::uint64_t from = first / resume_stride * resume_stride;
    detail::run_track<FastLookups>(track, after, log, frame_rate, from, settled_after, same_clips);
}

void compute_track_into(RenderTrack& track, const project::Project& project,
                        const input::InputLog& log, double frame_rate) {
    track.log_order = log_order(log, {});
    detail::run_track<FastLookups>(track, project, log, frame_rate);
}

RenderTrack compute_track(const project::Project& project, const input::InputLog& log,
                          double frame_rate) {
    RenderTrack track;
    compute_track_into(track, project, log, frame_rate);
    return track;
}

}  // namespace orvelle_core::track
