// The project record: "project.json" read and written (the table templates
// of the whole project are instantiated here, once), the project of a
// finished recording and the effective project an export renders.

#include "orvelle_core/project/project.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "orvelle_support/utf8.hpp"

namespace orvelle_core::project {

json::Result<Project> Project::read(std::string_view text) {
    auto project = json::read<Project>(text);
    if (project && project->name.size() > name_max_bytes)
        project->name =
            std::string(orvelle_support::utf8::cut_bytes(project->name, name_max_bytes));
    return project;
}

std::string window_title(std::string_view name, bool unsaved) {
    std::string title(orvelle_support::utf8::cut_bytes(name, name_max_bytes));
    if (unsaved)
        title += " *";
    return title;
}

void Project::write_pretty(std::string& out) const {
    json::write_pretty(out, *this);
}

Project Project::from_recording(std::string name, Media media) {
    Project project;
    project.name = std::move(name);
    project.media = std::move(media);
    Slice first;  // "slice-0" at speed 1 and volume 1, no flags, no transition
    first.source_end_ms = project.media.duration_ms;
    project.scene.slices.push_back(std::move(first));
    return project;
}

Project Project::talking_head(std::string name, Media media) {
    media.camera_only = true;
    Project project = from_recording(std::move(name), std::move(media));
    project.config.styles.padding_ratio = 0.0;
    project.config.styles.corner_radius = 0.0;
    project.config.styles.shadow.intensity = 0.0;
    project.config.cursor.hide = true;
    return project;
}

namespace {

// Moves an editing-timeline time onto the export timeline: the time inside an
// enabled clip keeps its place relative to that clip; a time inside a
// switched-off clip moves to where that clip was cut out. A time on a clip
// boundary belongs to the later clip; one past the end becomes the export
// timeline's length.
double export_time(std::span<const Slice> slices, double editing_ms) {
    double position = 0.0;
    double mapped = 0.0;
    for (const auto& slice : slices) {
        const double length = output_length(slice);
        if (editing_ms < position + length) {
            if (!slice.disabled)
                mapped += editing_ms - position;
            return mapped;
        }
        if (!slice.disabled)
            mapped += length;
        position += length;
    }
    return mapped;
}

}  // namespace

Project Project::effective() const {
    const auto& slices = scene.slices;
    if (std::none_of(slices.begin(), slices.end(), [](const Slice& s) { return s.disabled; })) {
        return *this;
    }
    Project result = *this;
    for (auto& clip : result.scene.music_clips.edit())
        clip.offset_ms = export_time(slices, clip.offset_ms);
    std::erase_if(result.scene.slices.edit(), [](const Slice& s) { return s.disabled; });
    return result;
}

std::vector<std::string> Project::hold_clips_to_media() {
    // A file without a length (0, negative or NaN: "durationMs" left out of a
    // hand-written file) says nothing to hold the ends to: they stay as
    // written rather than all becoming empty, and only starts before 0 move.
    const double length =
        media.duration_ms > 0.0 ? media.duration_ms : std::numeric_limits<double>::infinity();
    // NaN starts and ends compare false and stay: a NaN span lasts 0.
    const auto held_start = [](const Slice& clip) {
        return clip.source_start_ms < 0.0 ? 0.0 : clip.source_start_ms;
    };
    const auto held_end = [&](const Slice& clip) {
        const double last = clip.freeze ? held_start(clip) + length : length;
        return clip.source_end_ms > last ? last : clip.source_end_ms;
    };
    const auto outside = [&](const Slice& clip) {
        return held_start(clip) != clip.source_start_ms || held_end(clip) != clip.source_end_ms;
    };
    std::vector<std::string> held;
    // The list is shared with copies of the project: it is changed only when
    // a clip reaches outside.
    if (std::none_of(scene.slices.begin(), scene.slices.end(), outside))
        return held;
    for (Slice& clip : scene.slices.edit()) {
        if (!outside(clip))
            continue;
        clip.source_end_ms = held_end(clip);
        clip.source_start_ms = held_start(clip);
        held.push_back(clip.id);
    }
    return held;
}

}  // namespace orvelle_core::project
