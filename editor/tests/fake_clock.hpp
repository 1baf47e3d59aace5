/*
 * Supplies a clock that moves only when a test says so, plus small builders for editor tests.
 * FakeClock answers now() and wall_us() from two fields, and advance_ms moves both fields by the
 * same span. with_clock and with_preview each return OpenOptions with one override set. editor_on
 * opens an EditorState on a project through with_clock. clip fills a Slice from source bounds, a
 * speed and a disabled flag.
 */
#pragma once
// A clock the test moves by hand, and an editor on a plain project.

#include <chrono>
#include <memory>

#include "orvelle_editor/editor_state.hpp"

namespace editor_test {

class FakeClock final : public orvelle_editor::Clock {
  public:
    orvelle_editor::SteadyTime now() const override { return now_; }
    std::uint64_t wall_us() const override { return wall_us_; }
    // The steady time keeps fractions of a millisecond, while the wall time is truncated to whole
    // microseconds, so 1.5 ms adds 1500 to wall_us and 0.0004 ms adds nothing.
    void advance_ms(double ms) {
        now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double, std::milli>(ms));
        wall_us_ += static_cast<std::uint64_t>(ms * 1000);
    }

  private:
    // Starts 1000 hours past the steady clock's epoch rather than at it.
    orvelle_editor::SteadyTime now_{std::chrono::hours(1000)};
    std::uint64_t wall_us_ = 0x5f3a000;
};

inline orvelle_editor::OpenOptions with_clock(std::shared_ptr<const orvelle_editor::Clock> clock) {
    orvelle_editor::OpenOptions options;
    options.clock = std::move(clock);
    return options;
}

inline orvelle_editor::OpenOptions with_preview(orvelle_editor::PreviewFactory preview) {
    orvelle_editor::OpenOptions options;
    options.preview = std::move(preview);
    return options;
}

// An editor on `project` with a fake clock.
inline orvelle_editor::EditorState editor_on(orvelle_core::project::Project project,
                                             std::shared_ptr<FakeClock> clock) {
    // Opens on a fixed path under /tmp; nothing here creates a package there.
    return orvelle_editor::EditorState::with_project(std::move(project), {}, "/tmp/none.orvelle",
                                                     with_clock(std::move(clock)));
}

// A clip over [start, end) of source time at `speed`.
inline orvelle_core::project::Slice clip(std::string id, double start, double end,
                                         double speed = 1.0, bool disabled = false) {
    orvelle_core::project::Slice s;
    s.id = std::move(id);
    s.source_start_ms = start;
    s.source_end_ms = end;
    s.time_scale = speed;
    s.disabled = disabled;
    return s;
}

}  // namespace editor_test
