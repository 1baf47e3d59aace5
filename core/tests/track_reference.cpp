/*
 * Computes the render track by passing ScanLookups to detail::run_track as its lookup type, which
 * fills an empty RenderTrack in place. Every lookup answers its query by scanning a list in the
 * project, the input log or the frame grid from one end. No position is kept between calls, so
 * each answer depends only on its arguments. The three references taken at construction are shared
 * by all lookups and must outlive the object.
 */
#include "track_reference.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "track/track_loop.hpp"

namespace orvelle_core::track::reference {

namespace {

class ScanLookups {
  public:
    ScanLookups(const project::Project& project, const input::InputLog& log,
                const detail::Grid& grid, const LogOrder& /*order*/)
        : project_(project), log_(log), grid_(grid) {}

    // Returns the first slice whose end lies after T, and only the last slice also owns its own
    // end. With starts {0, 1000} and lengths {1000, 1000}, T = 1000 gives 1, T = 2000 gives 1 and
    // T = 2001 gives -1.
    int slice_at(double T) const {
        const std::size_t n = grid_.start.size();
        for (std::size_t k = 0; k < n; ++k) {
            const double end = grid_.start[k] + grid_.length[k];
            if (T < end || (k + 1 == n && T <= end))
                return static_cast<int>(k);
        }
        return -1;
    }

    bool typed(std::size_t from, std::size_t to) const {
        bool any = false;
        for (std::size_t j = from; j < to; ++j)
            any = any || detail::is_typing_key(log_.keys[j]);
        return any;
    }

    // Stops at the first click later than src, and a NaN time stops it too; the last left press or
    // release before that point decides.
    bool left_held(double src) const {
        bool held = false;
        for (const auto& c : log_.clicks) {
            if (!(c.t <= src))
                break;
            if (c.button == input::Button::Left)
                held = c.down;
        }
        return held;
    }

    void zoom_at(double src, detail::ZoomSum& sum) const {
        for (const auto& r : project_.scene.zooms) {
            if (detail::zoom_applies(r, src))
                detail::add_zoom(sum, r, src, project_.config.animations);
        }
    }

    // Slice 0 is never tested, so a transition on the first clip has no effect. Where windows
    // overlap, the lower index wins.
    int cut_at(std::uint64_t /*frame*/, double t) const {
        const auto& slices = project_.scene.slices;
        for (std::size_t k = 1; k < slices.size(); ++k) {
            if (slices[k].transition &&
                detail::in_cut_window(t, grid_.start[k],
                                      detail::half_window(*slices[k].transition)))
                return static_cast<int>(k);
        }
        return -1;
    }

    int layout_at(double src) const {
        const auto& regions = project_.scene.camera_layouts;
        // Counts down from the end so that a later region wins. The post-decrement test reaches 0
        // without wrapping the unsigned index.
        for (std::size_t k = regions.size(); k-- > 0;) {
            if (detail::layout_applies(regions[k], src))
                return static_cast<int>(k);
        }
        return -1;
    }

    int slice_holding(double s) const {
        const auto& slices = project_.scene.slices;
        for (std::size_t k = 0; k < slices.size(); ++k) {
            // Both ends are inclusive, and overlapping clips resolve to the first one in the list.
            if (slices[k].source_start_ms <= s && s <= slices[k].source_end_ms)
                return static_cast<int>(k);
        }
        return -1;
    }

    std::size_t moves_until(double q, detail::Probe /*probe*/) const {
        return detail::count_until(log_.moves, q);
    }

    std::size_t keys_until(double src) const { return detail::count_until(log_.keys, src); }

    std::optional<project::Point> caret_at(double src) const { return log_.caret_smooth(src); }

  private:
    const project::Project& project_;
    const input::InputLog& log_;
    const detail::Grid& grid_;
};

}  // namespace

RenderTrack compute_track(const project::Project& project, const input::InputLog& log,
                          double frame_rate) {
    RenderTrack track;
    detail::run_track<ScanLookups>(track, project, log, frame_rate);
    return track;
}

}  // namespace orvelle_core::track::reference
