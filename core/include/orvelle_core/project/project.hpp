#pragma once
// Project: the root record of one project package, stored as "project.json".
// Media: the recorded files and the facts of the recording.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_core/json/record.hpp"
#include "orvelle_core/project/config.hpp"
#include "orvelle_core/project/geometry.hpp"
#include "orvelle_core/project/scene.hpp"

namespace orvelle_core::project {

// File names are relative to the package folder; resolve them with
// package_file(). The default media is 1920 x 1080 with no camera and no audio.
struct Media {
    std::string screen = "screen.mp4";  // screen video (camera picture in a camera-only recording)
    std::optional<std::string> camera;  // camera video beside the screen, e.g. "camera.mp4"
    std::string input = "input.json";   // input log
    double duration_ms = 0.0;           // source time runs from 0 to this
    std::uint32_t width = 1920;         // pixel size of the screen video
    std::uint32_t height = 1080;
    Rect bounds{0.0, 0.0, 1920.0, 1080.0};  // recorded area in display points
    double camera_offset_ms = 0.0;  // camera picture for t is the camera video's at t + this
    bool has_system_audio = false;
    bool has_microphone = false;
    std::optional<std::string> mic;  // separate microphone file
    double mic_offset_ms = 0.0;
    std::optional<std::uint32_t> system_track;  // system-audio track of the screen video
    std::optional<std::uint32_t> mic_track;     // microphone track of the screen video
    bool camera_only = false;                   // a camera-only (talking-head) recording
    friend bool operator==(const Media&, const Media&) = default;
};

inline constexpr const char* project_version = "1.0.0";

// A project's name as read keeps at most this many bytes, cut at a character
// boundary: a folder's name, which the name becomes, holds no more, and
// whatever shows the name (a window title, a list) is spared a file's
// megabytes.
inline constexpr std::size_t name_max_bytes = 255;

// A default-constructed Project is the default project: version "1.0.0",
// named "Untitled", empty id and creation time, the default media, an empty
// timeline and the default settings. Copies behave as deep ones: large
// picture texts are shared immutably, and the timeline's lists until one
// side changes them. == compares every field, floats as numbers, so a NaN
// makes a project unequal to its copy, except in a list the two still share.
struct Project {
    std::string version = project_version;
    std::string id;  // recording start, ms since the epoch, lower-case hex
    std::string name = "Untitled";
    std::string created_at;  // the same start time in decimal
    Media media;
    Scene scene;
    Config config;
    friend bool operator==(const Project&, const Project&) = default;

    // Reads a whole "project.json": the project, or the failure whose to_string()
    // callers report. The name is cut to `name_max_bytes`.
    static json::Result<Project> read(std::string_view text);
    // Appends the pretty form of "project.json" (no final line feed).
    void write_pretty(std::string& out) const;

    // The project of a finished screen recording: one clip "slice-0" over the
    // whole recording, everything else default.
    static Project from_recording(std::string name, Media media);
    // The project of a finished camera-only recording: as from_recording with
    // media.camera_only set, no padding, square corners, no shadow and the
    // pointer hidden.
    static Project talking_head(std::string name, Media media);
    // The project an export renders: switched-off clips removed, each music
    // clip's start moved from the editing timeline to the export timeline.
    Project effective() const;
    // Holds every clip's span of source time to the recording, as a project
    // read from a file needs before anything is timed from it: a start
    // before 0 moves to 0, an end past media.duration_ms moves back to it. A
    // freeze-frame clip may reach past the end (its picture stands still
    // there) by at most the recording's length. Clips as the editor makes
    // them stay as they are, and so does every clip of a project without a
    // length; the ids of the clips changed are returned.
    std::vector<std::string> hold_clips_to_media();
};

// The title of a window that shows a project named `name`: the name cut at a
// character boundary to `name_max_bytes` (an X server refuses a title past
// its request size, whatever the name came from), with " *" while unsaved.
std::string window_title(std::string_view name, bool unsaved);

}  // namespace orvelle_core::project

// JSON forms: every key written in declaration order.

template <>
struct orvelle_core::json::Record<orvelle_core::project::Media> {
    using T = orvelle_core::project::Media;
    static constexpr std::string_view name = "Media";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("screen", &T::screen),
        field("camera", &T::camera),
        field("input", &T::input),
        field("durationMs", &T::duration_ms),
        field("width", &T::width),
        field("height", &T::height),
        field("bounds", &T::bounds),
        field("cameraOffsetMs", &T::camera_offset_ms),
        field("hasSystemAudio", &T::has_system_audio),
        field("hasMicrophone", &T::has_microphone),
        field("mic", &T::mic),
        field("micOffsetMs", &T::mic_offset_ms),
        field("systemTrack", &T::system_track),
        field("micTrack", &T::mic_track),
        field("cameraOnly", &T::camera_only),
    };
};

template <>
struct orvelle_core::json::Record<orvelle_core::project::Project> {
    using T = orvelle_core::project::Project;
    static constexpr std::string_view name = "Project";
    static constexpr Missing missing = Missing::RecordDefault;
    static constexpr auto fields = std::tuple{
        field("version", &T::version),      field("id", &T::id),       field("name", &T::name),
        field("createdAt", &T::created_at), field("media", &T::media), field("scene", &T::scene),
        field("config", &T::config),
    };
};
