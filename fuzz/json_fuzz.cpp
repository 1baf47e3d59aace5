// libFuzzer target for the JSON readers: reads arbitrary bytes as
// "project.json", as "input.json" and as an in-memory value (the form the
// style presets keep). Whatever reads must write out in a form that reads
// back and writes out the same bytes again. What reads is then handed to the
// computations that take such files as they come (unsorted lists, reversed
// spans, overlapping regions): the effective project, healing, the render
// track of a short timeline, caret refinement and lookups, automatic zoom
// regions and idle stretches. Any crash, sanitizer report, leak or broken
// round trip is a finding.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "orvelle_core/input/input_log.hpp"
#include "orvelle_core/json/value.hpp"
#include "orvelle_core/jumpcut/jumpcut.hpp"
#include "orvelle_core/pace/idle.hpp"
#include "orvelle_core/project/project.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_core/zoom/generate.hpp"
#include "orvelle_render/scene.hpp"

using namespace orvelle_core;

namespace {

// Timelines up to this long get a render track (at 30 frames per second), so
// one input stays fast.
constexpr double max_track_ms = 20000.0;

void check(bool ok) {
    if (!ok)
        std::abort();
}

// Whether every number in a JSON value lies within +-1e9.
bool moderate(const json::Value& value) {
    const auto& data = value.data();
    if (const auto* u = std::get_if<std::uint64_t>(&data))
        return *u <= 1'000'000'000;
    if (const auto* i = std::get_if<std::int64_t>(&data))
        return *i >= -1'000'000'000;
    if (const auto* d = std::get_if<double>(&data))
        return std::abs(*d) <= 1e9;
    if (const auto* array = std::get_if<json::Value::Array>(&data)) {
        for (const auto& v : *array) {
            if (!moderate(v))
                return false;
        }
    }
    if (const auto* object = std::get_if<json::Value::Object>(&data)) {
        for (const auto& [key, v] : *object) {
            if (!moderate(v))
                return false;
        }
    }
    return true;
}

bool finite(std::initializer_list<float> values) {
    for (const float v : values) {
        if (!std::isfinite(v))
            return false;
    }
    return true;
}

bool finite(const orvelle_render::overlay::RectF& r) {
    return finite({r.x, r.y, r.w, r.h});
}

bool finite(const orvelle_render::wallpapers::Color& c) {
    return finite({c.r, c.g, c.b, c.a});
}

// Every number of a scene but its overlay layers.
bool finite(const orvelle_render::scene::Scene& s) {
    bool ok = finite(s.frame) && finite(s.screen) && finite(s.screen_now) &&
              finite(s.shadow_rect) && finite(s.crop) && finite(s.cam_rect) && finite(s.bg_from) &&
              finite(s.bg_to) && finite(s.halo_color) && finite(s.ripple_color) &&
              finite(s.cam_border_color) &&
              finite({s.shadow_offset.x, s.shadow_offset.y, s.cam_alpha,
                      s.cam_radius,      s.cam_shadow,      s.cam_border,
                      s.cam_mirror,      s.cam_dissolve,    s.screen_alpha,
                      s.shadow_radius,   s.dissolve,        s.bg_blur,
                      s.radius,          s.shadow_blur,     s.shadow_strength,
                      s.view_center.x,   s.view_center.y,   s.zoom,
                      s.gradient_angle,  s.time_s,          s.halo_radius,
                      s.halo_strength,   s.pt_px,           s.line_px});
    for (std::size_t i = 0; i < 3; ++i)
        ok = ok && finite(s.blob_colors[i]) && finite({s.blobs[i].x, s.blobs[i].y, s.blobs[i].r});
    for (const auto& r : s.ripples)
        ok = ok && finite({r.x, r.y, r.progress});
    if (s.cursor) {
        const auto& c = *s.cursor;
        ok = ok && finite({c.x, c.y, c.size, c.rotation, c.alpha, c.press_scale});
    }
    if (s.transition)
        ok = ok && std::isfinite(s.transition->progress);
    return ok;
}

// Scenes of the first, middle and last frames and one past the end, at the
// project's own output shape, and one between frames.
void scenes(const project::Project& project, const track::RenderTrack& track, bool check_finite) {
    namespace scene = orvelle_render::scene;
    const auto size = scene::output_size(project, 360);
    const scene::SceneBuilder builder(project, track);
    const std::uint64_t n = track.frame_count;
    for (const std::uint64_t f : {std::uint64_t{0}, n / 2, n == 0 ? 0 : n - 1, n + 3}) {
        const auto s = builder.build_without_layers(f, size.width, size.height);
        check(s.ripples.size() <= 4);
        if (check_finite)
            check(finite(s));
    }
    const auto between = builder.build_without_layers(n / 2, size.width, size.height,
                                                      scene::CamOverride::at(track, n / 2));
    if (check_finite)
        check(finite(between));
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
    jumpcut::heal(effective.scene.slices.edit());
    const double length = project::timeline_length(again->scene.slices);
    if (!again->scene.slices.empty() && length <= max_track_ms) {
        const auto t = track::compute_track(*again, input::InputLog{}, 30.0);
        const auto value = json::read_value(first);  // the fields the project holds
        scenes(*again, t, value && moderate(*value));
    }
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
    auto project = project::Project::from_recording("fuzz", media);
    project.config.cursor.click_effect = project::ClickEffect::Ripple;
    const auto t = track::compute_track(project, *log, 30.0);
    const auto value = json::read_value(first);
    scenes(project, t, value && moderate(*value));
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
