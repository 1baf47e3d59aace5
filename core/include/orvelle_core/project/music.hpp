#pragma once
// Background music: music clips placed on the editing timeline, and the single
// stored-only music track.

#include <string>

#include "orvelle_core/json/record.hpp"

namespace orvelle_core::project {

// A stretch of one audio file placed on the editing timeline. The file name is
// relative to the package folder; resolve it with package_file().
struct MusicClip {
    std::string id;
    std::string file;
    std::string name;          // display name; the timeline shows "Music" when empty
    double offset_ms = 0.0;    // start, output ms of the editing timeline
    double in_ms = 0.0;        // where in the file playing starts
    double dur_ms = 0.0;       // how long the clip plays
    double file_dur_ms = 0.0;  // the whole file's length; 0 when not known
    double fade_in_ms = 0.0;   // linear fade-in; 0 is none
    double fade_out_ms = 0.0;  // linear fade-out; 0 is none
    friend bool operator==(const MusicClip&, const MusicClip&) = default;
};

// One file at one place. Stored, copied, compared and written back only:
// nothing plays, shows or creates it.
struct MusicTrack {
    std::string file;
    std::string name;
    double offset_ms = 0.0;
    double duration_ms = 0.0;
    friend bool operator==(const MusicTrack&, const MusicTrack&) = default;
};

}  // namespace orvelle_core::project

// JSON forms: every key written in declaration order.

template <>
struct orvelle_core::json::Record<orvelle_core::project::MusicClip> {
    using T = orvelle_core::project::MusicClip;
    static constexpr std::string_view name = "MusicClip";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("file", &T::file),
        field("name", &T::name),
        field("offsetMs", &T::offset_ms),
        field("inMs", &T::in_ms),
        field("durMs", &T::dur_ms),
        field("fileDurMs", &T::file_dur_ms),
        field("fadeInMs", &T::fade_in_ms),
        field("fadeOutMs", &T::fade_out_ms),
    };
};

template <>
struct orvelle_core::json::Record<orvelle_core::project::MusicTrack> {
    using T = orvelle_core::project::MusicTrack;
    static constexpr std::string_view name = "MusicTrack";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("file", &T::file),
        field("name", &T::name),
        field("offsetMs", &T::offset_ms),
        field("durationMs", &T::duration_ms),
    };
};
