/*
 * Builds the audio page. It shows volume sliders for the master, microphone and device tracks,
 * toggles for click and typing sounds with their style and volume, and the music settings. The
 * music rows cover ducking under the microphone, fades for the selected clip and the music volume.
 * The page reads copies of the audio config, the media flags and the selected clip, taken at the
 * start of the frame. Every row writes to the live project through the panel helpers. A change of
 * sound style also plays one preview hit.
 */
#include "orvelle_panels/audio.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

namespace orvelle::editor::panels::audio {

namespace kit = orvelle_ui::kit;
using orvelle_core::project::AudioConfig;
using orvelle_core::project::MusicClip;

namespace {

constexpr Range volume{0, 1, 0.01};
constexpr Range fade{0, 5, 0.1};

using Choices = std::array<std::pair<std::string, std::string_view>, 3>;

// A volume slider over one field of `config.audio`.
void volume_row(EditorState& state, Painter& p, std::string_view key, std::string_view label,
                double value, double AudioConfig::*field, Range range = volume) {
    // The member pointer lets one helper serve every volume field of the audio config.
    slider(state, p, key, label, range, value, pct,
           [field](Project& project, double v) { project.config.audio.*field = v; });
}

// The sound set's style choice; a pick of another style plays one hit of it
// at the volume of the start of the frame.
void style_row(EditorState& state, Painter& p, std::string_view kind, std::string_view label,
               const Choices& choices, const std::string& before, double volume_before,
               std::string AudioConfig::*field) {
    // `before` is the style copied at the start of the frame. The seg row writes the new pick into
    // the live project.
    seg<std::string>(state, p, label, choices, before, [field](Project& project, std::string v) {
        project.config.audio.*field = std::move(v);
    });
    const std::string& now = state.project.config.audio.*field;
    // The live style differs from the frame's copy only when a pick this frame changed it. That
    // one hit is played at the volume that held at the start of the frame.
    if (now != before)
        state.preview_sound(kind, now, volume_before);
}

// One fade of the clip `id`: the slider in seconds, the field in whole ms.
void fade_row(EditorState& state, Painter& p, std::string_view key, std::string_view label,
              const std::string& id, double ms, double MusicClip::*field) {
    // The slider shows seconds from 0 to 5 in steps of 0.1. The value is stored rounded to whole
    // milliseconds, for example 1.3 s becomes 1300. Every clip with this id is set.
    slider(state, p, key, label, fade, ms / 1000.0, sec1, [&](Project& project, double s) {
        for (MusicClip& clip : project.scene.music_clips.edit())
            if (clip.id == id)
                clip.*field = std::round(s * 1000.0);
    });
}

}  // namespace

void show(EditorState& state, Painter& p) {
    const AudioConfig a = state.project.config.audio;
    const orvelle_core::project::Media media = state.project.media;
    const bool has_clips = !state.project.scene.music_clips.empty();
    std::optional<MusicClip> clip;
    // The clip stays empty when the selection is not music, or when it names a clip that no longer
    // exists.
    if (state.selection.kind == orvelle_editor::SelKind::Music)
        for (const MusicClip& c : state.project.scene.music_clips)
            if (c.id == state.selection.id) {
                clip = c;
                break;
            }

    kit::h3(p, "Audio", true);
    // The notice shows only when there is no mic, microphone or system audio flag at all.
    if (!media.mic && !media.has_microphone && !media.has_system_audio)
        kit::muted(p,
                   "No audio was recorded. Enable the microphone or system audio in the "
                   "recorder toolbar.");
    volume_row(state, p, "a-master", "Master volume", a.volume, &AudioConfig::volume);
    volume_row(state, p, "a-mic", "Microphone", a.mic_volume, &AudioConfig::mic_volume);
    // Without either mic flag, this hint shows under the microphone slider.
    if (!media.mic && !media.mic_track)
        kit::hint(p,
                  "This recording has no separate microphone track (it was recorded before "
                  "microphones were split out), so the Device slider controls everything.");
    volume_row(state, p, "a-dev", "Device audio", a.device_volume, &AudioConfig::device_volume);

    kit::h3(p, "Sound effects", false);
    toggle(state, p, "Mouse click sounds", "Plays a click at every click in the recording.",
           a.click_sounds,
           [](Project& project, bool on) { project.config.audio.click_sounds = on; });
    // The style and volume rows follow the frame's copy, so they appear from the frame after the
    // toggle is switched on.
    if (a.click_sounds) {
        static const Choices clicks = {
            {{"soft", "Soft"}, {"crisp", "Crisp"}, {"classic", "Classic"}}};
        style_row(state, p, "click", "Click style", clicks, a.click_style, a.click_volume,
                  &AudioConfig::click_style);
        volume_row(state, p, "a-clickvol", "Click volume", a.click_volume,
                   &AudioConfig::click_volume);
    }
    toggle(state, p, "Keyboard typing sounds", "Plays a key sound for every key you pressed.",
           a.key_sounds, [](Project& project, bool on) { project.config.audio.key_sounds = on; });
    if (a.key_sounds) {
        static const Choices keys = {
            {{"mechanical", "Mechanical"}, {"soft", "Soft"}, {"thock", "Thock"}}};
        style_row(state, p, "key", "Keyboard style", keys, a.key_style, a.key_volume,
                  &AudioConfig::key_style);
        volume_row(state, p, "a-keyvol", "Typing volume", a.key_volume, &AudioConfig::key_volume);
    }

    kit::h3(p, "Music", false);
    if (has_clips) {
        // Ducking is offered only when a microphone was recorded; the ducked level ranges from 5%
        // to 80%.
        if (media.mic || media.has_microphone) {
            toggle(state, p, "Lower music when I speak", "Ducks the music under your microphone.",
                   a.duck_music,
                   [](Project& project, bool on) { project.config.audio.duck_music = on; });
            if (a.duck_music)
                volume_row(state, p, "duck-level", "Music while speaking", a.duck_level,
                           &AudioConfig::duck_level, {0.05, 0.8, 0.05});
        }
        if (clip) {
            // The keys carry the clip id, so fades of different clips make separate transactions.
            fade_row(state, p, "fade-in-" + clip->id, "Fade in", clip->id, clip->fade_in_ms,
                     &MusicClip::fade_in_ms);
            fade_row(state, p, "fade-out-" + clip->id, "Fade out", clip->id, clip->fade_out_ms,
                     &MusicClip::fade_out_ms);
        }
        volume_row(state, p, "a-music", "Music volume", a.music_volume, &AudioConfig::music_volume);
        kit::hint(p,
                  "Drag a green block to place it, drag its ends to trim, and press S to split "
                  "at the playhead.");
    }
    // Adding music is offered even when there are no clips yet.
    if (kit::btn_line_w(p, "Add music\u2026", false, kit::available_width()).clicked)
        state.add_music();
    // delete_selected removes the current selection, which is this music clip.
    if (clip &&
        kit::btn_line_w(p, "Delete selected music clip", true, kit::available_width()).clicked)
        state.delete_selected();
}

}  // namespace orvelle::editor::panels::audio
