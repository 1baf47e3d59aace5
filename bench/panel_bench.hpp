#pragma once
// What the panels' benchmarks share: a clock that moves on at each reading,
// an editor on a project with that clock, and the large project: 500 clips,
// 3,000 captions with word starts, 2,000 annotations (every other one a
// text) and an 8 MB background data URL, built once and never destroyed.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hour_project.hpp"
#include "orvelle_editor/editor_state.hpp"

namespace bench {

using orvelle_core::project::Project;
using orvelle_editor::EditorState;

// A clock that moves on by `step` at each reading.
class SteppingClock final : public orvelle_editor::Clock {
  public:
    explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
    orvelle_editor::SteadyTime now() const override { return at_ += step_; }
    std::uint64_t wall_us() const override { return 1; }

  private:
    std::chrono::milliseconds step_;
    mutable orvelle_editor::SteadyTime at_{};
};

inline const Project& large_project() {
    static const Project* const p = [] {
        auto* out = new Project;
        constexpr double step = 7200.0;
        out->media.duration_ms = 500 * step;
        for (int k = 0; k < 500; ++k) {
            orvelle_core::project::Slice s;
            s.id = "slice-" + std::to_string(k);
            s.source_start_ms = k * step;
            s.source_end_ms = k * step + 7000.0;
            out->scene.slices.push_back(std::move(s));
        }
        for (int c = 0; c < 3000; ++c) {
            const double start = c * 1200.0;
            std::vector<double> words;
            for (int w = 0; w < 8; ++w)
                words.push_back(start + 140.0 * w);
            out->scene.subtitles.push_back({"cap-" + std::to_string(c), start, start + 1150.0,
                                            "eight words spoken here, about one caption line",
                                            std::move(words)});
        }
        for (int a = 0; a < 2000; ++a) {
            orvelle_core::project::Annotation note;
            note.id = "annot-" + std::to_string(a);
            note.kind = a % 2 ? "box" : "text";
            note.text = a % 2 ? "" : "Look here";
            note.source_start_ms = a * 1800.0;
            note.source_end_ms = note.source_start_ms + 3500.0;
            out->scene.annotations.push_back(std::move(note));
        }
        out->config.styles.background.kind = "image";
        out->config.styles.background.image =
            orvelle_core::project::SharedText(data_url(8'000'000));
        return out;
    }();
    return *p;
}

inline EditorState editor_on(const Project& project, std::chrono::milliseconds clock_step) {
    orvelle_editor::OpenOptions options;
    options.clock = std::make_shared<SteppingClock>(clock_step);
    return EditorState::with_project(project, {}, "/tmp/bench.orvelle", std::move(options));
}

}  // namespace bench
