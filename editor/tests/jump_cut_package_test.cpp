// Automatic jump cuts on a package written with our encoders: a screen video
// whose Opus microphone track holds tone bursts around known pauses.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "orvelle_editor/editor_state.hpp"
#include "orvelle_engine/package.hpp"
#include "recorded_media.hpp"
#include "temp_dir.hpp"

namespace {

using namespace orvelle_editor;
using orvelle_core::project::Project;

struct Pause {
    double start_ms, end_ms;
};
constexpr Pause pauses[] = {{2000, 3000}, {5000, 6200}, {7600, 8300}};
constexpr double length_ms = 10'000;

// Speech-like: a 220 Hz tone whose loudness wobbles; in the pauses the
// room's noise at about -60 dB (a pause of digital zeros would show the
// codec's fading tail, some 200 ms above the floor, as voice).
float voice(std::size_t frame) {
    const double ms = static_cast<double>(frame) / 48.0;
    for (const Pause& p : pauses) {
        if (ms >= p.start_ms && ms < p.end_ms) {
            const std::uint32_t hash = static_cast<std::uint32_t>(frame) * 2654435761u;
            return 0.002f * (static_cast<float>(hash >> 8) / 16777216.0f - 0.5f);
        }
    }
    const double t = static_cast<double>(frame) / 48'000.0;
    const double wobble = 0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t);
    return static_cast<float>(0.4 * wobble * std::sin(2 * M_PI * 220.0 * t));
}

using JumpCutPackage = orvelle_engine_test::TempDirTest;

TEST_F(JumpCutPackage, PausesAreSwitchedOffWhereTheyWere) {
    ASSERT_NO_FATAL_FAILURE(recorded_media::write(
        dir_ / "screen.mp4", {.fps = 10,
                              .frames = static_cast<std::uint32_t>(length_ms / 100),
                              .audio = {{1, 0.0, voice}}}));
    Project project;
    project.media.duration_ms = length_ms;
    project.media.has_microphone = true;
    project.media.mic_track = 0;
    ASSERT_TRUE(orvelle_engine::package::Package(dir_).save_project(project).has_value());

    auto editor = EditorState::open(dir_);
    ASSERT_TRUE(editor.has_value()) << editor.error();
    const auto done = editor->auto_jump_cuts({450.0, 110.0, 0.5});
    ASSERT_TRUE(done.has_value()) << done.error();

    std::vector<orvelle_core::project::Slice> off;
    double removed = 0;
    for (const auto& s : editor->project.scene.slices) {
        if (s.disabled) {
            off.push_back(s);
            removed += orvelle_core::project::output_length(s);
        }
    }
    ASSERT_EQ(off.size(), std::size(pauses));
    for (std::size_t i = 0; i < off.size(); ++i) {
        SCOPED_TRACE(i);
        // The pause less the kept silence on each side.
        EXPECT_NEAR(off[i].source_start_ms, pauses[i].start_ms + 110, 40);
        EXPECT_NEAR(off[i].source_end_ms, pauses[i].end_ms - 110, 40);
    }
    EXPECT_EQ(done->count, off.size());
    EXPECT_DOUBLE_EQ(done->removed_ms, removed);
    EXPECT_EQ(editor->undo_stack.size(), 1u);
}

}  // namespace
