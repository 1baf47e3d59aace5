#pragma once
// The constant-frame-rate pacer: turns irregularly timed pictures into one
// picture per slot of a fixed grid. Slot n stands for `origin` + n x
// `interval`; it is filled with the latest picture that arrived no later than
// half an interval after that time. A picture replaced before any slot needs
// it is never emitted; a long gap repeats the held picture once per slot.
// Pictures are handles (shared pointers): repeated slots share one picture.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orvelle_capture::cfr {

template <typename Frame>
struct Cfr {
    std::optional<std::uint64_t> origin;  // ns of the first picture pushed
    double interval = 0.0;                // slot length in ns
    std::uint64_t next = 0;               // index of the next slot to fill
    std::optional<Frame> held;            // the latest picture, waiting for a slot

    using Slots = std::vector<std::pair<std::uint64_t, Frame>>;

    explicit Cfr(double interval_ns) : interval(interval_ns) {}

    // Places the held picture in every slot whose half-interval mark lies
    // strictly before `time_ns`, then holds `frame`. Times before the origin
    // count as the origin. The first push emits nothing.
    Slots push(std::uint64_t time_ns, Frame frame) {
        Slots out;
        double r = 0.0;
        if (!origin)
            origin = time_ns;
        else
            r = relative(time_ns);
        if (!held) {
            next = 0;
        } else {
            while (interval * static_cast<double>(next) + interval * 0.5 < r) {
                out.emplace_back(next, *held);
                ++next;
            }
        }
        held = std::move(frame);
        return out;
    }

    // Fills the grid up to `end_ns`: at least one slot, and every slot whose
    // half-interval mark is at or before the end. The held picture stays.
    Slots finish(std::uint64_t end_ns) {
        Slots out;
        if (!held || !origin)
            return out;
        const double r = relative(end_ns);
        do {
            out.emplace_back(next, *held);
            ++next;
        } while (interval * 0.5 + interval * static_cast<double>(next) <= r);
        return out;
    }

  private:
    double relative(std::uint64_t time_ns) const {
        return time_ns > *origin ? static_cast<double>(time_ns - *origin) : 0.0;
    }
};

}  // namespace orvelle_capture::cfr
