// libFuzzer target for the JSON readers: reads arbitrary bytes as
// "project.json", as "input.json" and as an in-memory value (the form the
// style presets keep). Whatever reads must write out in a form that reads
// back and writes out the same bytes again. What reads is then handed to the
// computations that take such files as they come (unsorted lists, reversed
// spans, overlapping regions): the effective project, healing, the render
// track of a short timeline, caret refinement and lookups, automatic zoom
// regions and idle stretches. Any crash, sanitizer report, leak or broken
// round trip is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvelle_core/input/input_log.hpp"
#include "orvelle_core/json/value.hpp"
#include "orvelle_core/jumpcut/jumpcut.hpp"
#include "orvelle_core/pace/idle.hpp"
#include "orvelle_core/project/project.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_core/zoom/generate.hpp"

using namespace orvelle_core;

namespace {

// Timelines up to this long get a render track (at 30 frames per second), so
// one input stays fast.
constexpr double max_track_ms = 20000.0;

void check(bool ok) {
    if (!ok)
        std::abort();
}

void project_round_trip(std::string_view text) {
    const auto project = project::Project::read(text);
    if (!project)
        return;
    std::string first;
    project->write_pretty(first);
    const auto again = project::Project::read(first);
    check(again.has_value());
    std::string second;
    again->write_pretty(second);
    check(first == second);

    // The preset forms of the settings that the project held.
    const auto& config = again->config;
    check(project::Styles::from_value(config.styles.to_value()).has_value());
    check(project::CursorConfig::from_value(config.cursor.to_value()).has_value());
    check(project::CameraConfig::from_value(config.camera.to_value()).has_value());

    auto effective = again->effective();
    jumpcut::heal(effective.scene.slices);
    const double length = project::timeline_length(again->scene.slices);
    if (!again->scene.slices.empty() && length <= max_track_ms)
        (void)track::compute_track(*again, input::InputLog{}, 30.0);
}

void input_log_round_trip(std::string_view text) {
    auto log = input::InputLog::deserialize(text);
    if (!log)
        return;
    const std::string first = log->serialize();
    const auto again = input::InputLog::deserialize(first);
    check(again.has_value());
    check(again->serialize() == first);

    log->refine_carets();
    for (const double t : {-1.0, 0.0, 500.0, 2500.0, 1e9}) {
        (void)log->caret_near(t);
        (void)log->caret_smooth(t);
    }

    project::Media media;
    media.duration_ms = 10000.0;
    const auto project = project::Project::from_recording("fuzz", media);
    (void)track::compute_track(project, *log, 30.0);
    (void)zoom::generate(*log, zoom::ZoomParams{}, media.duration_ms);
    (void)pace::idle_segments(*log, std::nullopt, media.duration_ms, 500.0, 250.0);
}

void value_round_trip(std::string_view text) {
    const auto value = json::read_value(text);
    if (!value)
        return;
    std::string compact;
    json::write_compact(compact, *value);
    check(json::read_value(compact).has_value());
    (void)project::Styles::from_value(*value);
    (void)project::CursorConfig::from_value(*value);
    (void)project::CameraConfig::from_value(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    project_round_trip(text);
    input_log_round_trip(text);
    value_round_trip(text);
    return 0;
}
