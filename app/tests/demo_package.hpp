#pragma once
// The package a program test opens: "Demo.orvelle" in a home of its own
// under TMPDIR, holding a screen recording that recorded_media::write makes,
// and the media record a project of that recording starts from.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "orvelle_core/project/project.hpp"
#include "orvelle_testing/temp_dir.hpp"
#include "recorded_media.hpp"

namespace orvelle_desktop_testing {

// Makes home ("$TMPDIR/orvelle-NAME-XXXXXX", set first, so that a fixture's
// clean-up finds it), package (home / "Demo.orvelle") with "screen.mp4"
// written as `recording` says, and the media record of the recording's size
// and length (its sound tracks are for the test to name). Fails the test when
// any of it cannot be made (call it in ASSERT_NO_FATAL_FAILURE).
inline void make_demo_package(const std::string& name, const recorded_media::Recording& recording,
                              std::filesystem::path& home, std::filesystem::path& package,
                              orvelle_core::project::Media& media) {
    home = orvelle_testing::make_temp_dir(name);
    ASSERT_FALSE(home.empty());
    package = home / "Demo.orvelle";
    std::filesystem::create_directories(package);
    ASSERT_NO_FATAL_FAILURE(recorded_media::write(package / "screen.mp4", recording));
    media.width = recording.width;
    media.height = recording.height;
    media.bounds = {0, 0, double(recording.width), double(recording.height)};
    media.duration_ms = double(recording.frames) * 1000.0 / double(recording.fps);
}

}  // namespace orvelle_desktop_testing
