#pragma once
// orvelle_core::project::Scene: everything a project places on its timeline.
// (Not the renderer's per-frame Scene.)

#include <optional>

#include "orvelle_core/json/record.hpp"
#include "orvelle_core/project/annotation.hpp"
#include "orvelle_core/project/camera.hpp"
#include "orvelle_core/project/music.hpp"
#include "orvelle_core/project/shared_list.hpp"
#include "orvelle_core/project/slice.hpp"
#include "orvelle_core/project/subtitle.hpp"
#include "orvelle_core/project/zoom.hpp"

namespace orvelle_core::project {

// Every list but music_clips lies in source time; music clip starts lie on the
// editing timeline. The default holds nothing. Copies share each list until
// it is changed (see SharedList).
struct Scene {
    SharedList<Slice> slices;  // the clips, in play order
    SharedList<ZoomRegion> zooms;
    std::optional<MusicTrack> music;  // stored only
    SharedList<MusicClip> music_clips;
    SharedList<Annotation> annotations;
    SharedList<CameraLayoutRegion> camera_layouts;
    SharedList<Subtitle> subtitles;
    friend bool operator==(const Scene&, const Scene&) = default;
};

}  // namespace orvelle_core::project

// JSON forms: every key written in declaration order.

template <>
struct orvelle_core::json::Record<orvelle_core::project::Scene> {
    using T = orvelle_core::project::Scene;
    static constexpr std::string_view name = "Scene";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("slices", &T::slices),
        field("zooms", &T::zooms),
        field("music", &T::music),
        field("musicClips", &T::music_clips),
        field("annotations", &T::annotations),
        field("cameraLayouts", &T::camera_layouts),
        field("subtitles", &T::subtitles),
    };
};
