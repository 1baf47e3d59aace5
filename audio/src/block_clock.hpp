#pragma once
// The time of each block of one input stream, from the stream's own timing.
//
// A stream's samples are contiguous: a block that follows the previous one
// without a discontinuity starts exactly where that one ended, counted in
// the stream's own samples from the start of its run. Arrival times only
// bound the truth (a sample is never delivered before it was captured), and
// devices deliver late and in bursts (a source may hand over two seconds at
// once, arriving as several blocks within a millisecond), so no block is
// stamped from its own arrival alone:
//
// - A run starts at the first block and after every discontinuity the layer
//   reports (an overrun, a hole, a restart): that block is stamped with its
//   arrival minus its length.
// - The lag of a block is its arrival minus the end its stamp gives it: the
//   delay of its delivery less the error of its stamp. Over each window of
//   `window_ns` of arrivals, the least lag belongs to the promptest block.
//   The run's first window, half a second, sets the baseline: how far ahead
//   of or behind the clock this stream delivers. When its promptest block
//   came before its stamped end, the run began with a block delivered late
//   and moves earlier by as much, up to `late_start_ns`; a stream further
//   ahead is a synthetic source rendering ahead of the clock, whose own
//   sample clock is the only time there is. When a later window's least
//   lag moves away from
//   that baseline by more than `drift_ns`, the run moves by as much: later
//   when the stream fell behind the clock (a gap it did not report, a device
//   clock running slow), earlier when it ran ahead (a device clock running
//   fast). The aligner turns such a move into a smooth drift correction, or
//   into silence or a skip when it is beyond its own tolerance.
//
// Not thread-safe: one stream's callbacks call it, one at a time.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace orvelle_audio::capture::detail {

class BlockClock {
  public:
    static constexpr std::int64_t first_window_ns = 500'000'000;
    static constexpr std::int64_t window_ns = 3'000'000'000;
    static constexpr std::int64_t drift_ns = 5'000'000;
    static constexpr std::int64_t late_start_ns = 250'000'000;

    // The time of the first sample of a block of `frames` frames at `rate`
    // that arrived at `arrival_ns` (ns since the start clock).
    std::uint64_t stamp(std::uint64_t arrival_ns, std::uint64_t frames, std::uint32_t rate,
                        bool discontinuity) {
        rate = std::max<std::uint32_t>(rate, 1);
        const auto duration = static_cast<std::int64_t>(frames * 1'000'000'000ull / rate);
        const auto arrival = static_cast<std::int64_t>(arrival_ns);
        if (!run_ || discontinuity || rate != rate_) {
            run_ = Run{std::max<std::int64_t>(arrival - duration, 0), 0, std::nullopt};
            rate_ = rate;
            window_start_ = arrival;
            least_lag_ = std::numeric_limits<std::int64_t>::max();
        }
        const std::int64_t start = run_->anchor_ns + offset_ns(run_->frames);
        least_lag_ = std::min(least_lag_, arrival - (start + duration));
        run_->frames += frames;
        if (arrival - window_start_ >= (run_->baseline_ns ? window_ns : first_window_ns)) {
            // The next block continues from the moved run.
            if (!run_->baseline_ns) {
                const bool late_start = least_lag_ < 0 && least_lag_ >= -late_start_ns;
                if (late_start)
                    run_->anchor_ns += least_lag_;
                run_->baseline_ns = late_start ? 0 : least_lag_;
            } else {
                const std::int64_t moved = least_lag_ - *run_->baseline_ns;
                if (moved > drift_ns || moved < -drift_ns)
                    run_->anchor_ns += moved;
            }
            window_start_ = arrival;
            least_lag_ = std::numeric_limits<std::int64_t>::max();
        }
        return static_cast<std::uint64_t>(std::max<std::int64_t>(start, 0));
    }

  private:
    struct Run {
        std::int64_t anchor_ns = 0;               // the time of the run's first sample
        std::uint64_t frames = 0;                 // frames of the run stamped so far
        std::optional<std::int64_t> baseline_ns;  // the least lag of its first window
    };

    std::int64_t offset_ns(std::uint64_t frames) const {
        __extension__ typedef unsigned __int128 U128;
        return static_cast<std::int64_t>(U128{frames} * 1'000'000'000u / rate_);
    }

    std::optional<Run> run_;
    std::uint32_t rate_ = 1;
    std::int64_t window_start_ = 0;
    std::int64_t least_lag_ = 0;
};

}  // namespace orvelle_audio::capture::detail
