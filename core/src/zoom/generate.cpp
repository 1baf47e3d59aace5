#include "orvelle_core/zoom/generate.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "nan_order.hpp"

namespace orvelle_core::zoom {

namespace {

struct Span {
    double start = 0.0;
    double end = 0.0;
};

// The span around [first, last], clamped to the recording. std::max and
// std::min keep their first argument when the other is NaN.
Span clamped(double first, double last, double pre, double post, double duration_ms) {
    return {std::max(first - pre, 0.0), std::min(last + post, duration_ms)};
}

}  // namespace

std::vector<project::ZoomRegion> generate(const input::InputLog& log, const ZoomParams& params,
                                          double duration_ms) {
    std::vector<Span> spans;
    for (const input::ClickEvent& click : log.clicks) {
        if (click.button == input::Button::Left && click.down)
            spans.push_back(
                clamped(click.t, click.t, params.click_pre, params.click_post, duration_ms));
    }

    std::vector<double> key_times;
    for (const input::KeyEvent& key : log.keys) {
        if (key.down)
            key_times.push_back(key.t);
    }
    std::stable_sort(key_times.begin(), key_times.end(), detail::nan_last_less);

    // Bursts: each key joins the burst of the key before it when the pause
    // between the two is at most key_gap.
    for (std::size_t i = 0; i < key_times.size();) {
        std::size_t last = i;
        while (last + 1 < key_times.size() &&
               key_times[last + 1] - key_times[last] <= params.key_gap)
            ++last;
        spans.push_back(
            clamped(key_times[i], key_times[last], params.type_pre, params.type_post, duration_ms));
        i = last + 1;
    }

    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return detail::nan_last_less(a.start, b.start);
    });

    // A span that starts before the last joined span's end (plus merge_gap)
    // is joined into it; it can lengthen that span, never shorten it.
    std::vector<Span> joined;
    for (const Span& span : spans) {
        if (joined.empty() || span.start > joined.back().end + params.merge_gap)
            joined.push_back(span);
        else
            joined.back().end = std::max(joined.back().end, span.end);
    }

    std::vector<project::ZoomRegion> regions;
    for (const Span& span : joined) {
        if (!(span.end - span.start >= params.min_len))
            continue;
        project::ZoomRegion& region = regions.emplace_back();
        region.id = "zoom-" + std::to_string(regions.size() - 1);
        region.zoom = params.zoom;
        region.kind = project::ZoomKind::FollowCursor;
        region.manual_target_point = {0.5, 0.5};
        region.is_disabled = false;
        region.source_start_ms = span.start;
        region.source_end_ms = span.end;
        region.instant = false;
    }
    return regions;
}

}  // namespace orvelle_core::zoom
