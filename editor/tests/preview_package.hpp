/*
 * Writes two generated 4 s recordings into `dir`, builds a project on them with `from_recording`,
 * then shapes its scene and saves it as the package in `dir`. The same project is returned so a
 * test can compare against what was saved. The save is checked with EXPECT, not ASSERT, so a
 * failed save fails the test but still returns the project.
 */
#pragma once
// A package for the preview's picture tests: 4 s of numbered 640 x 360
// screen at 30 fps with a camera, two clips joined by a dissolve, a zoom, an
// annotation and a caption.

#include <gtest/gtest.h>

#include <filesystem>

#include "orvelle_core/project/project.hpp"
#include "orvelle_engine/package.hpp"
#include "recorded_media.hpp"

namespace preview_package {

inline orvelle_core::project::Project make(const std::filesystem::path& dir) {
    using orvelle_core::project::Project;
    constexpr std::uint32_t fps = 30;
    Project project;
    recorded_media::write(
        dir / "screen.mp4",
        {.width = 640, .height = 360, .fps = fps, .frames = 4 * fps, .kbps = 1500});
    // The camera file gets the same frame count as the screen, so both last the 4000 ms given in
    // `duration_ms`.
    recorded_media::write(
        dir / "camera.mp4",
        {.width = 320, .height = 240, .fps = fps, .frames = 4 * fps, .number_base = 1000});
    orvelle_core::project::Media media;
    media.width = 640;
    media.height = 360;
    media.bounds = {0, 0, 640, 360};
    media.duration_ms = 4000;
    media.camera = "camera.mp4";
    project = Project::from_recording("pixels", media);
    auto& slices = project.scene.slices.edit();
    slices[0].source_end_ms = 1500;
    // The second slice copies the first to keep its other settings but needs its own id. Source
    // 1500–2000 ms is skipped, so the clips meet at one cut.
    auto second = slices[0];
    second.id = "slice-1";
    second.source_start_ms = 2000;
    second.source_end_ms = 4000;
    second.transition = orvelle_core::project::Transition{"dissolve", 500};
    slices.push_back(second);
    orvelle_core::project::ZoomRegion zoom;
    zoom.id = "zoom-0";
    // 300–1300 ms of source falls inside the first clip, which ends at 1500.
    zoom.source_start_ms = 300;
    zoom.source_end_ms = 1300;
    project.scene.zooms.push_back(zoom);
    orvelle_core::project::Annotation note;
    note.id = "annotation-0";
    note.source_start_ms = 0;
    note.source_end_ms = 4000;
    note.x = 0.1;
    note.y = 0.1;
    note.text = "Preview";
    project.scene.annotations.push_back(note);
    orvelle_core::project::Subtitle caption;
    caption.id = "caption-0";
    caption.source_start_ms = 0;
    caption.source_end_ms = 4000;
    caption.text = "same pixels";
    project.scene.subtitles.push_back(caption);
    EXPECT_TRUE(orvelle_engine::package::Package(dir).save_project(project).has_value());
    return project;
}

}  // namespace preview_package
