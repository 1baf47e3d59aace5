// The audio panel in the harness: what each section shows for the recording
// and the selection, the keys and fields of its sliders, the fades in
// seconds, and the style preview heard on a fake audio output.

#include "orvelle_panels/audio.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "orvelle_support/log.hpp"
#include "panel_rig.hpp"

namespace {

using namespace panels_test;
using orvelle_core::project::AudioConfig;
using orvelle_core::project::MusicClip;
using orvelle_editor::Sel;
using orvelle_editor::SelKind;
namespace audio = panels::audio;

// Ranges passed to drag for the volume sliders and the fade sliders; the fade range is in seconds,
// so its top of 5 is stored as 5000 ms, as the Fade out drag below shows.
constexpr panels::Range volume{0, 1, 0.01};
constexpr panels::Range fade{0, 5, 0.1};

// Builds a clip on a fixed file with an 8000 ms duration; the fades default to zero, so only tests
// that set them see other values on the Fade sliders.
MusicClip music(std::string id, double fade_in_ms = 0, double fade_out_ms = 0) {
    MusicClip c;
    c.id = std::move(id);
    c.file = "music/song.m4a";
    c.dur_ms = 8000;
    c.fade_in_ms = fade_in_ms;
    c.fade_out_ms = fade_out_ms;
    return c;
}

// A recording with a separate microphone file and device audio, and
// `clips` music clips "music-0", "music-1", ...
Project recorded(int clips = 0) {
    // Both sources are flagged and a microphone file is set, so the default rig shows neither the
    // no-audio message nor the no-track hint.
    Project p = one_clip();
    p.media.mic = "mic.m4a";
    p.media.has_microphone = true;
    p.media.has_system_audio = true;
    for (int i = 0; i < clips; ++i)
        p.scene.music_clips.push_back(music("music-" + std::to_string(i)));
    return p;
}

// Draws only the audio panel, in a 320 by 1300 area, on every frame, and draws once in the
// constructor so the probe has entries before the first check. The probe describes the last drawn
// frame, so tests call frame() after a click before looking for rows the click reveals.
struct AudioRig : Rig {
    explicit AudioRig(Project p = recorded(),
                      std::shared_ptr<editor_test::FakeDevice> device = nullptr)
        : Rig(std::move(p), {320, 1300}, std::move(device)) {
        gui = [this] { audio::show(editor, h.painter()); };
        frame();
    }
    const AudioConfig& config() const { return editor.project.config.audio; }
    bool has(ProbeKind kind, std::string_view label) const { return h.probe().find(kind, label); }
    // Collects heading labels in the order the panel drew them, for comparing the order of the
    // sections.
    std::vector<std::string> headings() const {
        std::vector<std::string> out;
        for (const ProbeEntry& e : h.probe().entries())
            if (e.kind == ProbeKind::Heading)
                out.push_back(e.label);
        return out;
    }
    // What the probe lists after the "Music" heading.
    std::vector<std::string> music_section() const {
        std::vector<std::string> out;
        bool in = false;
        // The Music heading's own entry is tested before `in` turns true, so it is not collected.
        // Labels are skipped, and every later entry of any other kind is kept, so a section drawn
        // after Music would show up here too.
        for (const ProbeEntry& e : h.probe().entries()) {
            if (in && e.kind != ProbeKind::Label)
                out.push_back(e.label);
            in = in || (e.kind == ProbeKind::Heading && e.label == "Music");
        }
        return out;
    }
};

// The painter is searched for these texts verbatim, so any change to the panel's wording must be
// copied here.
constexpr const char* no_audio =
    "No audio was recorded. Enable the microphone or system audio in the recorder toolbar.";
constexpr const char* no_mic_track =
    "This recording has no separate microphone track (it was recorded before microphones were "
    "split out), so the Device slider controls everything.";

TEST(AudioPanel, WhatTheRecordingHolds) {
    // Each row sets the microphone file, the microphone track and the two source flags, then says
    // what should be drawn. In the table, ducking follows has_mic. The hint appears when there is
    // neither a microphone file nor a track. The no-audio text appears only when both flags are
    // false.
    struct Case {
        const char* name;
        bool mic_file, mic_track, has_mic, has_device;
        bool no_audio_text, no_track_hint, ducking;
    };
    const Case cases[] = {
        {"mic file", true, false, true, true, false, false, true},
        {"mic track", false, true, true, false, false, false, true},
        {"device only", false, false, false, true, false, true, false},
        {"mic flag, no track", false, false, true, false, false, true, true},
        {"nothing", false, false, false, false, true, true, false},
    };
    for (const Case& c : cases) {
        Project p = recorded(1);
        // recorded() always sets a microphone file, so it is cleared first and set again only for
        // the case that wants it.
        p.media.mic.reset();
        if (c.mic_file)
            p.media.mic = "mic.m4a";
        if (c.mic_track)
            p.media.mic_track = 1;
        p.media.has_microphone = c.has_mic;
        p.media.has_system_audio = c.has_device;
        // One music clip is needed because without any clip the Music section has no ducking
        // toggle, as SectionsAndTheirRows shows.
        AudioRig r(p);
        EXPECT_EQ(r.h.painter().find_text(no_audio) != nullptr, c.no_audio_text) << c.name;
        EXPECT_EQ(r.h.painter().find_text(no_mic_track) != nullptr, c.no_track_hint) << c.name;
        EXPECT_EQ(r.has(ProbeKind::Toggle, "Lower music when I speak"), c.ducking) << c.name;
        // The volumes are drawn whatever was recorded.
        for (const char* slider : {"Master volume", "Microphone", "Device audio", "Music volume"})
            EXPECT_TRUE(r.has(ProbeKind::Slider, slider)) << c.name << " " << slider;
    }
}

TEST(AudioPanel, SectionsAndTheirRows) {
    // Click and typing sounds start off, so their volume sliders are absent on the first frame.
    AudioRig r;
    EXPECT_EQ(r.headings(), (std::vector<std::string>{"Audio", "Sound effects", "Music"}));
    EXPECT_EQ(r.music_section(), (std::vector<std::string>{"Add music\u2026"}));
    EXPECT_FALSE(r.has(ProbeKind::Slider, "Click volume"));
    EXPECT_FALSE(r.has(ProbeKind::Slider, "Typing volume"));

    // A switch shows its rows from the next frame on.
    r.click(ProbeKind::Toggle, "Mouse click sounds");
    // The click writes the config at once, but the probe still holds the frame drawn before the
    // click, so the slider appears only after the next frame.
    EXPECT_TRUE(r.config().click_sounds);
    EXPECT_FALSE(r.has(ProbeKind::Slider, "Click volume"));
    r.frame();
    EXPECT_TRUE(r.has(ProbeKind::Segment, "Crisp"));
    EXPECT_TRUE(r.has(ProbeKind::Slider, "Click volume"));
    r.click(ProbeKind::Toggle, "Keyboard typing sounds");
    r.frame();
    // Turning typing sounds on shows Mechanical as the selected typing style without any click on
    // it.
    EXPECT_EQ(r.find(ProbeKind::Segment, "Mechanical").value, "selected");
    EXPECT_TRUE(r.has(ProbeKind::Slider, "Typing volume"));

    // Clips, none selected: ducking and the volume; one selected: its fades and delete.
    AudioRig clips(recorded(2));
    EXPECT_EQ(clips.music_section(), (std::vector<std::string>{"Lower music when I speak",
                                                               "Music volume", "Add music\u2026"}));
    clips.editor.select(Sel::of(SelKind::Music, "music-1"));
    clips.frame();
    EXPECT_EQ(
        clips.music_section(),
        (std::vector<std::string>{"Lower music when I speak", "Fade in", "Fade out", "Music volume",
                                  "Add music\u2026", "Delete selected music clip"}));
    // A selection naming a clip that is gone is none.
    clips.editor.select(Sel::of(SelKind::Music, "music-9"));
    clips.frame();
    EXPECT_FALSE(clips.has(ProbeKind::Slider, "Fade in"));
    EXPECT_FALSE(clips.has(ProbeKind::Button, "Delete selected music clip"));
}

TEST(AudioPanel, VolumeSlidersWriteTheirFieldUnderTheirKey) {
    // field points at the AudioConfig member the slider should write, so one loop checks every
    // slider against its own field and edit key.
    struct Case {
        const char* label;
        const char* key;
        double AudioConfig::*field;
    };
    const Case cases[] = {
        {"Master volume", "a-master", &AudioConfig::volume},
        {"Microphone", "a-mic", &AudioConfig::mic_volume},
        {"Device audio", "a-dev", &AudioConfig::device_volume},
        {"Click volume", "a-clickvol", &AudioConfig::click_volume},
        {"Typing volume", "a-keyvol", &AudioConfig::key_volume},
        {"Music volume", "a-music", &AudioConfig::music_volume},
    };
    Project p = recorded(1);
    // Both sound switches are on so that the click and typing volume sliders are drawn.
    p.config.audio.click_sounds = p.config.audio.key_sounds = true;
    for (const Case& c : cases) {
        // Each case gets a fresh rig from the same project, so an earlier case's drag cannot show
        // up as a changed field in a later one.
        AudioRig r(p);
        r.drag(c.label, volume, {0.5, 0.42});
        EXPECT_DOUBLE_EQ(r.config().*c.field, 0.42) << c.label;
        EXPECT_EQ(r.editor.last_edit_key, c.key) << c.label;
        r.frame();
        // The slider shows the ratio as a whole percentage: 0.42 reads 42%.
        EXPECT_EQ(r.find(ProbeKind::Slider, c.label).value, "42%") << c.label;
        // The expected config is the original with only the dragged field replaced, so a slider
        // that also wrote another field fails this comparison.
        AudioConfig others = p.config.audio;
        others.*c.field = r.config().*c.field;
        EXPECT_EQ(r.config(), others) << c.label;
    }
}

TEST(AudioPanel, FadesInSecondsOnTheSelectedClip) {
    Project p = recorded(2);
    p.scene.music_clips.edit()[1].fade_in_ms = 1500;
    p.scene.music_clips.edit()[1].fade_out_ms = 400;
    AudioRig r(p);
    r.editor.select(Sel::of(SelKind::Music, "music-1"));
    r.frame();
    // Fades are stored in milliseconds and shown in seconds with one decimal: 1500 ms reads 1.5 s
    // and 400 ms reads 0.4 s.
    EXPECT_EQ(r.find(ProbeKind::Slider, "Fade in").value, "1.5 s");
    EXPECT_EQ(r.find(ProbeKind::Slider, "Fade out").value, "0.4 s");
    // Two drags on the same slider 500 ms apart share the key fade-in-music-1 and end in one undo
    // step. The second drag passes 2.6 s and returns, leaving 2.3 s, which is stored as 2300.
    r.drag("Fade in", fade, {1.5, 2.0, 2.3});
    r.clock->advance_ms(500);
    r.drag("Fade in", fade, {2.3, 2.6, 2.3});
    const auto& clips = r.editor.project.scene.music_clips;
    EXPECT_EQ(clips[1].fade_in_ms, 2300);  // whole milliseconds
    EXPECT_EQ(clips[1].fade_out_ms, 400);
    // Only the selected clip changes; music-0 stays equal to the project's.
    EXPECT_EQ(clips[0], p.scene.music_clips[0]);
    EXPECT_EQ(r.editor.last_edit_key, "fade-in-music-1");
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    // Fade out has its own key, so it opens a second undo step right after the fade-in drag. The
    // top of the fade range, 5 s, becomes 5000 ms.
    r.drag("Fade out", fade, {0.4, 5});
    EXPECT_EQ(clips[1].fade_out_ms, 5000);
    EXPECT_EQ(r.editor.last_edit_key, "fade-out-music-1");
    EXPECT_EQ(r.editor.undo_stack.size(), 2u);

    // Delete removes the selected clip, music-1, and leaves music-0.
    r.click(ProbeKind::Button, "Delete selected music clip");
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].id, "music-0");
}

TEST(AudioPanel, DuckingOffKeepsItsLevel) {
    Project p = recorded(1);
    p.config.audio.duck_music = true;
    p.config.audio.duck_level = 0.35;
    AudioRig r(p);
    EXPECT_EQ(r.find(ProbeKind::Slider, "Music while speaking").value, "35%");
    // The level slider runs from 0.05 to 0.8, and the result is compared within a tolerance rather
    // than exactly.
    r.drag("Music while speaking", {0.05, 0.8, 0.05}, {0.35, 0.6});
    EXPECT_EQ(r.editor.last_edit_key, "duck-level");
    EXPECT_NEAR(r.config().duck_level, 0.6, 1e-12);
    const double level = r.config().duck_level;
    // Turning ducking off leaves duck_level as it was; only the slider goes away, from the next
    // frame.
    r.click(ProbeKind::Toggle, "Lower music when I speak");
    EXPECT_FALSE(r.config().duck_music);
    EXPECT_EQ(r.config().duck_level, level);
    r.frame();
    EXPECT_FALSE(r.has(ProbeKind::Slider, "Music while speaking"));
}

// The first `n` samples a fresh output hears of a preview.
std::vector<float> heard(editor_test::FakeDevice& device, orvelle_editor::EditorState& editor,
                         std::size_t n) {
    // A missing output is reported and answered with no samples, so the caller's comparison fails
    // instead of dereferencing null.
    EXPECT_TRUE(editor.audio);
    if (!editor.audio)
        return {};
    // Polls until the editor's output has queued at least n samples before taking them from the
    // fake device, so the comparison never runs on a partly filled buffer.
    EXPECT_TRUE(editor_test::eventually([&] { return editor.audio->queued().size() >= n; }));
    return device.take(n);
}

TEST(AudioPanel, PickingAStylePlaysOnePreviewAtTheClickVolume) {
    Project p = recorded();
    p.config.audio.click_sounds = true;
    p.config.audio.click_volume = 0.4;
    auto device = std::make_shared<editor_test::FakeDevice>();
    AudioRig r(p, device);

    // The chosen segment plays nothing.
    r.click(ProbeKind::Segment, "Soft");
    // Soft is the style already chosen, so clicking it opens no output and starts no preview.
    EXPECT_FALSE(r.editor.audio);
    EXPECT_EQ(device->opened, 0);

    r.click(ProbeKind::Segment, "Crisp");
    // Picking a style changes the config but records no edit key.
    EXPECT_EQ(r.config().click_style, "crisp");
    EXPECT_FALSE(r.editor.last_edit_key);
    ASSERT_TRUE(r.editor.audio);
    // generation counts the previews started on the output. One click gives 1, and three more
    // frames must not start another.
    EXPECT_EQ(r.editor.audio->generation(), 1u);  // one run: one preview
    r.frames(3);
    EXPECT_EQ(r.editor.audio->generation(), 1u);
    const std::vector<float> got = heard(*device, r.editor, 9600);

    // The same hit played directly at the click volume, and at another.
    auto reference = [&](double v) {
        // Plays the same hit through preview_sound in a separate rig with its own fake device, so
        // the panel's samples can be compared with a direct preview at any volume.
        auto other = std::make_shared<editor_test::FakeDevice>();
        Rig direct(r.editor.project, {320, 200}, other);
        direct.editor.preview_sound("click", "crisp", v);
        return heard(*other, direct.editor, 9600);
    };
    const std::vector<float> want = reference(0.4);
    // Guards against both sides being silence, which would make the equality prove nothing.
    ASSERT_GT(*std::max_element(want.begin(), want.end()), 0.01f);  // a sound, not silence
    EXPECT_EQ(got, want);
    // A different volume must change the samples, which shows the panel applied the click volume.
    EXPECT_NE(got, reference(0.8));

    // The keyboard's style likewise, with the key volume.
    r.editor.project.config.audio.key_sounds = true;
    // Typing sounds were switched on in the project directly, and this frame draws the keyboard
    // style segments before the click.
    r.frame();
    const std::uint64_t before = r.editor.audio->generation();
    r.click(ProbeKind::Segment, "Thock");
    EXPECT_EQ(r.config().key_style, "thock");
    EXPECT_GT(r.editor.audio->generation(), before);
}

}  // namespace

namespace {

TEST(AudioPanel, WithoutAnOutputPreviewsAreSilentAndLoggedOnce) {
    // Every logged message is collected. The sink captures lines by reference and is reset at the
    // end.
    std::vector<std::string> lines;
    orvelle_support::set_log_sink(
        [&](orvelle_support::LogLevel, std::string_view m) { lines.emplace_back(m); });
    Project p = recorded();
    p.config.audio.click_sounds = true;
    // Two editors, each with its own rig, show that the once-only rule holds per editor.
    for (int editor = 0; editor < 2; ++editor) {
        AudioRig r(p);
        int opened = 0;
        // The output factory counts its calls and returns null, so every preview finds no output.
        r.editor.audio_output =
            [&opened]() -> std::unique_ptr<orvelle_editor::playback::AudioOutput> {
            ++opened;
            return nullptr;
        };
        r.click(ProbeKind::Segment, "Crisp");
        r.click(ProbeKind::Segment, "Classic");
        EXPECT_EQ(r.config().click_style, "classic");
        EXPECT_EQ(opened, 2);  // each preview looks for an output again
        EXPECT_FALSE(r.editor.audio);
        // Flushes pending log repeats before the rig goes away, so this editor's line is in
        // `lines` before the next editor starts.
        orvelle_support::flush_log_repeats();
    }
    // Resets the sink before `lines` goes out of scope, since the sink refers to it.
    orvelle_support::set_log_sink({});
    // One line per editor, whatever the number of previews.
    EXPECT_EQ(lines, std::vector<std::string>(2, "no audio output: sound previews are silent"));
}

}  // namespace
