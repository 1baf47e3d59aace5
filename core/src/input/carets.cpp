// Caret lookup and refinement. Every search by time is a bisection for the
// partition point, which stays in bounds and defined on lists that are not
// in ascending order and on non-finite times (it then answers by the
// partition rule, not as a nearest-in-time search).

#include <algorithm>
#include <cmath>
#include <string_view>

#include "orvelle_core/input/input_log.hpp"

namespace orvelle_core::input {

namespace {

constexpr double near_ms = 2500.0;
constexpr double smooth_gap_ms = 700.0;
constexpr double typing_lead_ms = 1500.0;

// p(T): the number of leading samples with t <= T.
std::size_t samples_until(const std::vector<CaretEvent>& carets, double t_ms) {
    return count_until(carets, t_ms);
}

double centre_x(const CaretEvent& c) {
    return c.x + c.w * 0.5;
}
double centre_y(const CaretEvent& c) {
    return c.y + c.h * 0.5;
}

// A text-field frame rather than a caret: wider than 40 and at most 80 high.
bool is_box(const CaretEvent& c) {
    return c.w > 40.0 && !(c.h > 80.0);
}

bool same_rect(const CaretEvent& a, const CaretEvent& b) {
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

// The net count of typed characters after one more key.
int apply_key(int count, std::string_view key) {
    if (key == "51")
        return std::max(count - 1, 0);  // Delete
    static constexpr std::string_view unchanged[] = {
        "36",  "76",                // Return, keypad Enter
        "48",                       // Tab
        "53",                       // Escape
        "117",                      // Forward Delete
        "123", "124", "125", "126"  // arrows
    };
    for (const auto u : unchanged) {
        if (key == u)
            return count;
    }
    return count + 1;
}

}  // namespace

std::optional<project::Point> InputLog::caret_near(double t_ms) const {
    if (carets.empty())
        return std::nullopt;
    const std::size_t p = samples_until(carets, t_ms);
    if (p > 0 && t_ms - carets[p - 1].t <= near_ms) {
        const auto& c = carets[p - 1];
        return normalised(bounds, centre_x(c), centre_y(c));
    }
    if (p < carets.size() && carets[p].t - t_ms <= near_ms) {
        const auto& c = carets[p];
        return normalised(bounds, centre_x(c), centre_y(c));
    }
    return std::nullopt;
}

std::optional<project::Point> InputLog::caret_smooth(double t_ms) const {
    if (carets.empty())
        return std::nullopt;
    const std::size_t p = samples_until(carets, t_ms);
    if (p > 0 && p < carets.size()) {
        const auto& a = carets[p - 1];
        const auto& b = carets[p];
        const double gap = b.t - a.t;
        if (gap > 0.0 && gap < smooth_gap_ms) {
            const double s = (t_ms - a.t) / gap;
            return normalised(bounds, centre_x(a) + (centre_x(b) - centre_x(a)) * s,
                              centre_y(a) + (centre_y(b) - centre_y(a)) * s);
        }
    }
    return caret_near(t_ms);
}

void InputLog::refine_carets() {
    const std::size_t n = carets.size();
    const std::size_t k = keys.size();
    std::size_t i = 0;
    while (i < n) {
        const CaretEvent box = carets[i];
        if (!is_box(box)) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < n && same_rect(carets[j], box))
            ++j;

        // The estimated width of one character and the span the caret may
        // walk. fmax/fmin keep a NaN height or edge from spreading.
        const double clamped_height = std::clamp(box.h, 10.0, 24.0);
        const double step = std::fmax(clamped_height * 0.38, 6.0);
        const double left = box.x + 6.0;
        const double right = box.x + box.w - 4.0;

        const double first_key_ms = box.t - typing_lead_ms;
        std::size_t q = count_before(keys, first_key_ms);
        int count = 0;
        for (std::size_t m = i; m < j; ++m) {
            while (q < k && keys[q].t <= carets[m].t) {
                count = apply_key(count, keys[q].key);
                ++q;
            }
            CaretEvent& c = carets[m];
            c.x = std::fmin(left + step * count, right);
            c.y = box.y;
            c.w = 2.0;
            c.h = box.h;
        }
        i = j;
    }
}

}  // namespace orvelle_core::input
