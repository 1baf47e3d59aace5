// Playing the project in the editor: play, seek, restarting the sound after a
// change, the playback clock of each frame and the sound preview.
//
// The clock: playback starts from an anchor (an instant and the effective
// output time then). While the sound plays at normal speed the position is
// the anchor plus the samples heard; otherwise the anchor plus the time since
// it, times the rate. Every (re)start of the sound re-anchors at the
// playhead, so the picture never falls back to where playback began.
//
// Building the soundtrack decodes whole files the first time (a microphone
// track is analysed for its gain and speech: seconds for a long recording).
// That runs on a worker, started when the editor opens; a play before it has
// ended moves the picture on the timer clock, and the sound starts at the
// playhead once the preparation is done.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/time_axis.hpp"
#include "orvelle_engine/audio_mix.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/sfx.hpp"
#include "orvelle_engine/soundtrack.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/workers.hpp"

namespace orvelle_editor {

namespace {

constexpr double kTrackFps = 60.0;

// Output ms of the enabled clips: what plays.
double effective_length(std::span<const Slice> slices) {
    return effective_at(slices, std::numeric_limits<double>::infinity());
}

// `v` when it is a finite number above 0, else 0.
double level(double v) {
    return std::isfinite(v) ? std::max(v, 0.0) : 0.0;
}

}  // namespace

void EditorState::seek(double ms) {
    playhead = std::isnan(ms) ? 0.0 : std::clamp(ms, 0.0, timeline_length());
    if (!playing)
        return;
    anchor_time = clock_->now();
    anchor_ms = effective_at(project.scene.slices, playhead);
    restart_audio();
}

void EditorState::play() {
    const auto& slices = project.scene.slices;
    if (slices.empty() || !(effective_length(slices) > 0.0))
        return;
    if (playhead >= timeline_length() - 1.0)
        playhead = 0.0;
    playing = true;
    anchor_time = clock_->now();
    anchor_ms = effective_at(slices, playhead);
    // A stream that failed (the server went away) is opened again.
    if (audio && !audio->alive())
        audio.reset();
    if (!audio)
        audio = playback::AudioPlayback::new_(audio_output);
    restart_audio();
}

void EditorState::stop_playback() {
    playing = false;
    audio_clock = false;
    sound_waiting = false;
    playback_rate = 1.0;
    anchor_time.reset();
    restart_wanted = false;
    if (audio)
        audio->stop();
}

void EditorState::refresh_full_track() {
    if (!track_stale)
        return;
    // A recompute after an edit of a long project starts where the edit can
    // first change a frame, which keeps a slider drag at the frame rate.
    if (track_project)
        orvelle_core::track::update_track(full_track, *track_project, project, input_log,
                                          kTrackFps);
    else
        orvelle_core::track::compute_track_into(full_track, project, input_log, kTrackFps);
    track_project = project;
    track_stale = false;
}

void EditorState::restart_audio() {
    restart_wanted = false;
    refresh_full_track();
    audio_clock = false;
    const auto& slices = project.scene.slices;
    // The clips may have changed under the anchor: it moves to the playhead,
    // now, in the new effective time.
    if (playing) {
        anchor_time = clock_->now();
        anchor_ms = effective_at(slices, playhead);
    }
    if (!audio)
        return;
    audio->stop();
    sound_waiting = false;
    if (!playing)
        return;
    if (!sound_at_hand()) {
        sound_waiting = true;
        return;
    }

    Project effective = project.effective();
    const orvelle_core::track::RenderTrack* track = &full_track;
    if (effective.scene.slices.size() != slices.size()) {
        if (!effective_track)
            effective_track = orvelle_core::track::compute_track(effective, input_log, kTrackFps);
        track = &*effective_track;
    }
    auto soundtrack = orvelle_engine::export_::build_soundtrack(
        orvelle_engine::package::Package(package_path), effective, *track);
    // A recording that cannot be read, or a project without sound: silence
    // on the timer clock; the next restart tries again.
    if (!soundtrack || !*soundtrack)
        return;
    audio->play(std::move(**soundtrack), anchor_ms);
    audio_clock = playback_rate == 1.0;
}

void EditorState::restart_audio_if_wanted() {
    if (restart_wanted)
        restart_audio();
}

bool EditorState::sound_at_hand() {
    if (analysis->sound_ready(package_path, project))
        return true;
    if (sound_prep && sound_prep->package == package_path) {
        // Under way, perhaps for an older project: it is waited for.
        if (!sound_prep->ended.load())
            return false;
        // Ended for this project: the build reads what it did not find.
        if (sound_prep->changes == changes)
            return true;
    }
    // None yet, or one for another name (a rename), or one that ended for an
    // older project without what this one needs.
    if (sound_prep)
        sound_prep->stop.request_stop();
    auto prep = std::make_shared<SoundPrep>();
    prep->package = package_path;
    prep->changes = changes;
    try {
        orvelle_support::app_workers().start(
            "orvelle-sound-prep",
            [prep, analysis = analysis, snapshot = project](std::stop_token program_stop) {
                const std::stop_callback quit(program_stop, [&] { prep->stop.request_stop(); });
                analysis->prepare_sound(prep->package, snapshot, prep->stop.get_token());
                prep->ended = true;
            });
    } catch (const std::system_error&) {
        prep->ended = true;  // no thread: the build decodes, as before
    }
    sound_prep = std::move(prep);
    return sound_prep->ended.load();
}

bool EditorState::advance_playback() {
    if (!playing)
        return false;
    if (sound_waiting && sound_at_hand())
        restart_audio();
    if (anchor_time) {
        const auto& slices = project.scene.slices;
        double position = anchor_ms;
        if (audio && audio->alive() && audio_clock) {
            position += static_cast<double>(audio->played()) / audio->sample_rate() /
                        audio->channels() * 1000.0;
        } else {
            const double since =
                std::chrono::duration<double, std::milli>(clock_->now() - *anchor_time).count();
            position += std::max(since, 0.0) * playback_rate;
        }
        if (position >= effective_length(slices)) {
            stop_playback();
            playhead = timeline_length();
        } else {
            playhead = editing_from_effective(slices, position);
        }
    }
    return true;
}

void EditorState::preview_sound(std::string_view kind, std::string_view style, double volume) {
    namespace sfx = orvelle_engine::sfx;
    namespace audio_mix = orvelle_engine::audio_mix;
    stop_playback();
    const sfx::SoundSet set = sfx::load_set(kind, style);
    audio_mix::Extras extras;
    if (!set.variants.empty()) {
        const sfx::Event hit{0.0, 0};
        extras.hits = sfx::place(set, std::span(&hit, 1));
        const double gain = level(volume) * 2.0 * level(project.config.audio.volume);
        for (sfx::Hit& h : extras.hits)
            h.gain *= static_cast<float>(gain);
    }
    auto soundtrack =
        audio_mix::Soundtrack::new_(project.effective(), {}).with_extras(std::move(extras));
    if (audio && !audio->alive())
        audio.reset();
    if (!audio)
        audio = playback::AudioPlayback::new_(audio_output);
    if (audio) {
        audio->play(std::move(soundtrack), 0.0);
    } else if (!no_output_logged) {
        no_output_logged = true;
        orvelle_support::log_line("no audio output: sound previews are silent");
    }
}

}  // namespace orvelle_editor
