// libFuzzer target for the JSON readers: reads arbitrary bytes as
// "project.json", as "input.json" and as an in-memory value (the form the
// style presets keep). Whatever reads must write out in a form that reads
// back and writes out the same bytes again; a log that reads also has its
// carets refined and looked up. Any crash, sanitizer report, leak or broken
// round trip is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvelle_core/input/input_log.hpp"
#include "orvelle_core/json/value.hpp"
#include "orvelle_core/project/project.hpp"

using namespace orvelle_core;

namespace {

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
    check(project::Styles::deserialize(config.styles.serialize()).has_value());
    check(project::CursorConfig::deserialize(config.cursor.serialize()).has_value());
    check(project::CameraConfig::deserialize(config.camera.serialize()).has_value());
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
}

void value_round_trip(std::string_view text) {
    const auto value = json::parse_value(text);
    if (!value)
        return;
    std::string compact;
    json::write_compact(compact, *value);
    check(json::parse_value(compact).has_value());
    (void)project::Styles::deserialize(*value);
    (void)project::CursorConfig::deserialize(*value);
    (void)project::CameraConfig::deserialize(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    project_round_trip(text);
    input_log_round_trip(text);
    value_round_trip(text);
    return 0;
}
