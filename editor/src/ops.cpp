// Default annotations, labels, and the clip operations: idle speed-up,
// speed easing and freeze frames.

#include "orvelle_editor/ops.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

#include "orvelle_editor/time_axis.hpp"

namespace orvelle_editor::ops {

namespace {

std::string label_of(std::span<const Labelled> table, std::string_view id) {
    for (const Labelled& row : table) {
        if (row.id == id)
            return std::string(row.label);
    }
    return std::string(id);
}

}  // namespace

std::string layout_name(std::string_view id) {
    return label_of(layouts, id);
}
std::string note_name(std::string_view kind) {
    return label_of(note_kinds, kind);
}

orvelle_core::project::Annotation new_annotation(std::string_view kind, std::string id,
                                                 double start, double end) {
    orvelle_core::project::Annotation a;
    a.id = std::move(id);
    a.kind = std::string(kind);
    a.space = "content";
    a.source_start_ms = start;
    a.source_end_ms = end;
    a.x = 0.4, a.y = 0.4, a.w = 0.3, a.h = 0.1;
    a.x2 = 0.6, a.y2 = 0.6;
    a.text.clear();
    a.color = "#ffffff";
    a.fill.clear();
    a.font_size = 44;
    a.thickness = 5;
    a.strength = 0.6;
    a.anim = "fade";
    a.anim_ms = 250;
    if (kind == "text") {
        a.space = "screen";
        a.x = 0.1, a.y = 0.8, a.w = 0.6, a.h = 0.1;
        a.text = "Your text";
        a.font_size = 48;
        a.fill = "#000000b3";
    } else if (kind == "box") {
        a.x = 0.35, a.y = 0.35, a.w = 0.3, a.h = 0.2;
        a.color = "#ffd60a";
    } else if (kind == "ellipse") {
        a.x = 0.4, a.y = 0.35, a.w = 0.2, a.h = 0.2;
        a.color = "#ffd60a";
    } else if (kind == "arrow") {
        a.x = 0.3, a.y = 0.3, a.x2 = 0.5, a.y2 = 0.5;
        a.color = "#ff453a";
        a.thickness = 6;
    } else if (kind == "highlight") {
        a.x = 0.3, a.y = 0.4, a.w = 0.4, a.h = 0.06;
        a.color = "#ffe14a";
    } else if (kind == "blur") {
        a.x = 0.3, a.y = 0.4;
        a.strength = 0.7;
        a.anim = "none";
    } else if (kind == "pixelate") {
        a.x = 0.3, a.y = 0.4;
        a.anim = "none";
    } else if (kind == "spotlight") {
        a.x = 0.3, a.y = 0.3, a.w = 0.4, a.h = 0.3;
        a.strength = 0.65;
    }
    return a;
}

double round_speed(double v) noexcept {
    return std::round(v * 1000.0) / 1000.0;
}

namespace {

// One id drawn by apply_idle: the pass (range), where the clip stood in the
// list then, and the piece's place among the pieces made from it.
struct Draw {
    std::size_t range = 0;
    std::size_t clip = 0;      // the original clip the pieces come from
    std::size_t position = 0;  // place among that clip's pieces at this pass
    std::size_t piece = 0;     // 0 left, 1 middle, 2 right
};

// The ranges by start, with the largest end among each one and those before
// it, so that the ranges that can meet a clip are found by bisection instead
// of by trying every range on every clip. Ranges that are not finite are left
// out.
class RangeIndex {
  public:
    explicit RangeIndex(std::span<const orvelle_core::pace::Range> ranges) : ranges_(ranges) {
        for (std::size_t r = 0; r < ranges.size(); ++r) {
            if (std::isfinite(ranges[r].start_ms) && std::isfinite(ranges[r].end_ms))
                by_start_.push_back(r);
        }
        std::sort(by_start_.begin(), by_start_.end(), [&](std::size_t x, std::size_t y) {
            return ranges[x].start_ms < ranges[y].start_ms;
        });
        reach_.resize(by_start_.size());
        for (std::size_t i = 0; i < by_start_.size(); ++i)
            reach_[i] = std::max(i ? reach_[i - 1] : -INFINITY, ranges[by_start_[i]].end_ms);
    }

    // The ranges that can meet source span lo .. hi, in their given order.
    void meeting(double lo, double hi, std::vector<std::size_t>& out) const {
        out.clear();
        const auto first = std::upper_bound(reach_.begin(), reach_.end(), lo) - reach_.begin();
        for (auto i = static_cast<std::size_t>(first);
             i < by_start_.size() && ranges_[by_start_[i]].start_ms < hi; ++i)
            out.push_back(by_start_[i]);
        std::sort(out.begin(), out.end());
    }

  private:
    std::span<const orvelle_core::pace::Range> ranges_;
    std::vector<std::size_t> by_start_;
    std::vector<double> reach_;
};

// The new ids of `draws`, each drawn in the order a pass per range would
// draw it: by range, then place in the list.
std::vector<std::string> draw_names(const std::vector<Draw>& draws, IdSupply& ids) {
    std::vector<std::size_t> order(draws.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const Draw& a = draws[x];
        const Draw& b = draws[y];
        return std::tie(a.range, a.clip, a.position, a.piece) <
               std::tie(b.range, b.clip, b.position, b.piece);
    });
    std::vector<std::string> names(draws.size());
    for (const std::size_t i : order)
        names[i] = ids.next();
    return names;
}

constexpr std::size_t keeps_id = static_cast<std::size_t>(-1);

// A piece of a clip while apply_idle cuts it, and the draw that names it
// (keeps_id: it keeps the clip's id).
struct Piece {
    Slice slice;
    std::size_t draw = keeps_id;
};

// Cuts each of `pieces` by `range` into what lies before it, within it (sped
// up by `factor`) and after it, into `next`; a piece the range does not reach
// by at least 250 ms, or a freeze, passes whole. `at` is the draw's range and
// clip; each new piece's draw is added to `draws`. Returns how many pieces
// were sped up.
std::size_t cut_by_range(std::vector<Piece>& pieces, std::vector<Piece>& next,
                         const orvelle_core::pace::Range& range, Draw at, double factor,
                         std::vector<Draw>& draws) {
    const double a = range.start_ms;
    const double b = range.end_ms;
    std::size_t made = 0;
    next.clear();
    for (std::size_t pos = 0; pos < pieces.size(); ++pos) {
        Piece& c = pieces[pos];
        const Slice& s = c.slice;
        const bool overlaps = a < s.source_end_ms && s.source_start_ms < b;
        const double lo = std::max(a, s.source_start_ms);
        const double hi = std::min(b, s.source_end_ms);
        const double speed = overlaps ? round_speed(factor * clip_speed(s)) : 0.0;
        if (s.freeze || !overlaps || !(hi - lo >= 250.0) || !std::isfinite(speed)) {
            next.push_back(std::move(c));
            continue;
        }
        const auto piece = [&](double from, double to, std::size_t which) {
            Piece p{s, draws.size()};
            draws.push_back({at.range, at.clip, pos, which});
            p.slice.source_start_ms = from;
            p.slice.source_end_ms = to;
            p.slice.freeze = false;
            p.slice.transition.reset();
            return p;
        };
        const bool left = lo > s.source_start_ms + 1.0;
        if (left) {
            next.push_back(piece(s.source_start_ms, lo, 0));
            next.back().slice.transition = s.transition;
        }
        next.push_back(piece(lo, hi, 1));
        next.back().slice.time_scale = speed;
        if (!left)
            next.back().slice.transition = s.transition;
        ++made;
        if (hi < s.source_end_ms - 1.0)
            next.push_back(piece(hi, s.source_end_ms, 2));
    }
    return made;
}

}  // namespace

std::size_t apply_idle(std::vector<Slice>& slices,
                       std::span<const orvelle_core::pace::Range> ranges, double factor,
                       IdSupply& ids) {
    if (!(factor > 0.0) || !std::isfinite(factor))
        return 0;
    // A pass per range over the whole list gives the same pieces as passing
    // each clip's pieces through every range in turn, since a range treats
    // every piece on its own; the clip-by-clip walk moves each clip once
    // instead of once per range. Ids are drawn afterwards in the order the
    // pass per range would draw them: by range, then place in the list.
    const RangeIndex index(ranges);
    std::vector<Draw> draws;
    std::vector<Piece> out;
    out.reserve(slices.size());
    std::vector<Piece> pieces, next;
    std::vector<std::size_t> meeting;  // the ranges that can meet a clip, in given order
    std::size_t made = 0;
    for (std::size_t k = 0; k < slices.size(); ++k) {
        // Pieces never leave their clip's span: only ranges meeting it matter.
        index.meeting(slices[k].source_start_ms, slices[k].source_end_ms, meeting);
        if (meeting.empty() || slices[k].freeze) {
            out.push_back({std::move(slices[k])});
            continue;
        }
        pieces.clear();
        pieces.push_back({std::move(slices[k])});
        for (const std::size_t r : meeting) {
            made += cut_by_range(pieces, next, ranges[r], {r, k}, factor, draws);
            pieces.swap(next);
        }
        for (Piece& p : pieces)
            out.push_back(std::move(p));
    }
    std::vector<std::string> names = draw_names(draws, ids);
    slices.clear();
    for (Piece& p : out) {
        if (p.draw != keeps_id)
            p.slice.id = std::move(names[p.draw]);
        slices.push_back(std::move(p.slice));
    }
    return made;
}

std::size_t ease_speed_changes(std::vector<Slice>& slices, double ease_ms, IdSupply& ids) {
    if (slices.size() < 2 || !(ease_ms > 0.0) || !std::isfinite(ease_ms))
        return 0;
    // The boundaries are visited from the last to the first, each seeing the
    // clips as the later ones left them; the ramps are put in afterwards in
    // one pass, so no clip moves more than once.
    std::vector<std::vector<Slice>> ramps(slices.size());  // ramps[i]: after clip i
    std::size_t eased = 0;
    for (std::size_t i = slices.size() - 1; i-- > 0;) {
        Slice& a = slices[i];
        Slice& b = slices[i + 1];
        if (a.freeze || b.freeze)
            continue;
        const double va = clip_speed(a);
        const double r = clip_speed(b) / va;
        if (!(std::abs(std::log(r)) >= 0.25))
            continue;
        std::array<double, 8> s{};
        for (int k = 0; k < 8; ++k)
            s[static_cast<std::size_t>(k)] = va * std::pow(r, (2.0 * k + 1.0) / 16.0);
        const double head = s[0] + s[1] + s[2] + s[3];
        const double tail = s[4] + s[5] + s[6] + s[7];
        const double d = ease_ms / 8.0;
        const double f = std::min({0.45 * (a.source_end_ms - a.source_start_ms) / (d * head), 1.0,
                                   0.45 * (b.source_end_ms - b.source_start_ms) / (d * tail)});
        if (!(f >= 0.25))
            continue;
        const double step = ease_ms * f / 8.0;
        auto& ramp = ramps[i];
        ramp.reserve(8);
        double at = a.source_end_ms - step * head;
        for (std::size_t k = 0; k < 8; ++k) {
            if (k == 4)
                at = b.source_start_ms;
            const Slice& from = k < 4 ? a : b;
            Slice p;
            p.id = ids.next();
            p.source_start_ms = at;
            p.source_end_ms = at + step * s[k];
            p.time_scale = round_speed(s[k]);
            p.volume = from.volume;
            p.hide_cursor = from.hide_cursor;
            p.disable_smooth_mouse = from.disable_smooth_mouse;
            p.disabled = from.disabled;
            p.ramp = true;
            at = p.source_end_ms;
            ramp.push_back(std::move(p));
        }
        a.source_end_ms -= step * head;
        b.source_start_ms += step * tail;
        ++eased;
    }
    if (eased == 0)
        return 0;
    std::vector<Slice> out;
    out.reserve(slices.size() + 8 * eased);
    for (std::size_t i = 0; i < slices.size(); ++i) {
        out.push_back(std::move(slices[i]));
        for (Slice& step : ramps[i])
            out.push_back(std::move(step));
    }
    slices = std::move(out);
    return eased;
}

std::optional<std::string> freeze_at(std::vector<Slice>& slices, IdSupply& ids, double t,
                                     double hold_ms) {
    const auto at = clip_at(slices, t);
    if (!at || !(hold_ms > 0.0) || !std::isfinite(hold_ms))
        return std::nullopt;
    const Slice c = slices[at->index];
    // A clip under 10 ms of source has no place 5 ms from both ends.
    if (c.freeze || !(c.source_end_ms - c.source_start_ms >= 10.0))
        return std::nullopt;
    std::string freeze_id = ids.next();
    std::string right_id = ids.next();
    const double cut =
        std::min(std::max(at->source_ms, c.source_start_ms + 5.0), c.source_end_ms - 5.0);
    slices[at->index].source_end_ms = cut;

    Slice freeze;
    freeze.id = freeze_id;
    freeze.source_start_ms = cut;
    freeze.source_end_ms = cut + hold_ms / 1000.0;
    freeze.time_scale = 0.001;
    freeze.volume = 0.0;
    freeze.freeze = true;
    freeze.hide_cursor = c.hide_cursor;
    freeze.disable_smooth_mouse = c.disable_smooth_mouse;
    freeze.ramp = c.ramp;
    freeze.disabled = c.disabled;

    Slice right = c;
    right.id = std::move(right_id);
    right.transition.reset();
    right.source_start_ms = cut;
    right.freeze = false;

    const auto where = slices.begin() + static_cast<std::ptrdiff_t>(at->index) + 1;
    slices.insert(where, {std::move(freeze), std::move(right)});
    return freeze_id;
}

}  // namespace orvelle_editor::ops
