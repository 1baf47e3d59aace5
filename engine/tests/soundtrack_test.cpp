#include "orvelle_engine/soundtrack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>

#include "caches.hpp"
#include "fake_recording.hpp"
#include "orvelle_engine/sfx.hpp"
#include "run_program.hpp"

namespace ex = orvelle_engine::export_;
namespace fs = std::filesystem;
using orvelle_core::project::Project;
using orvelle_core::project::Slice;
using orvelle_core::track::RenderTrack;

namespace {

// Stereo samples of `seconds` with value f(frame) on both sides.
template <typename F>
ex::SharedPcm make_pcm(double seconds, F f) {
    auto pcm = std::make_shared<std::vector<float>>(2 * static_cast<std::size_t>(seconds * 48000));
    for (std::size_t i = 0; i < pcm->size() / 2; ++i)
        (*pcm)[2 * i] = (*pcm)[2 * i + 1] = f(i);
    return pcm;
}

// Loud (0.5) in the given 50 ms windows of a 1 s track, silent elsewhere.
ex::SharedPcm windows(std::initializer_list<std::size_t> loud, double seconds = 1.0) {
    return make_pcm(seconds, [&](std::size_t i) {
        for (std::size_t w : loud)
            if (i / 2400 == w)
                return 0.5f;
        return 0.0f;
    });
}

// Analyses a track held in memory under a fresh key.
ex::SharedMicInfo analyse(ex::SharedPcm pcm) {
    static int counter = 0;
    return ex::analyse_mic({"/memory/" + std::to_string(++counter), 0, 1}, [&] {
        return orvelle_engine::Result<std::unique_ptr<ex::VoiceTrack>>(
            std::make_unique<fake::Voice>(pcm, false));
    });
}

Slice slice(double start, double end, double speed = 1.0, bool freeze = false) {
    Slice s;
    s.source_start_ms = start, s.source_end_ms = end, s.time_scale = speed, s.freeze = freeze;
    return s;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += x[2 * i] * x[2 * i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

}  // namespace

TEST(SpeechRanges, MappedThroughTheClips) {
    const ex::Ranges analysis{{5000, 6000}};
    EXPECT_EQ(ex::speech_output_ranges(analysis, {slice(0, 10000, 2)}, 1000),
              (ex::Ranges{{2000, 2500}}));
    EXPECT_TRUE(ex::speech_output_ranges(analysis, {slice(0, 10000, 2, true)}, 1000).empty());
    // After a freeze frame of 1 s the output range moves by its length.
    EXPECT_EQ(ex::speech_output_ranges(analysis, {slice(0, 1000, 1, true), slice(0, 10000)}, 0),
              (ex::Ranges{{6000, 7000}}));
    // Merging: less than 120 ms apart joins.
    const struct {
        ex::Ranges in, out;
    } merges[] = {{{{1000, 2000}, {2100, 3000}}, {{1000, 3000}}},
                  {{{1000, 2000}, {2120, 3000}}, {{1000, 2000}, {2120, 3000}}},
                  {{{2100, 3000}, {1000, 2000}}, {{1000, 3000}}},
                  {{{1000, 5000}, {2000, 3000}}, {{1000, 5000}}}};
    for (const auto& m : merges)
        EXPECT_EQ(ex::speech_output_ranges(m.in, {slice(0, 1e6)}, 0), m.out);
}

TEST(MicAnalysis, GainAndRanges) {
    const auto silent = analyse(make_pcm(2, [](std::size_t) { return 0.0f; }));
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->gain, 1.0f);
    EXPECT_TRUE(silent->ranges.empty());

    // Loudest fifth of the windows at RMS 0.01 (alternating sign), one peak sample.
    const auto quiet_with_peak = [](float level, float peak) {
        return make_pcm(5, [=](std::size_t i) {
            if (i == 4)
                return peak;
            return i < 48000 ? (i % 2 ? level : -level) : 0.0f;
        });
    };
    const struct {
        ex::SharedPcm pcm;
        float gain;
    } gains[] = {{quiet_with_peak(0.01f, 0.3f), 3.0f},
                 {quiet_with_peak(0.01f, 0.05f), 10.0f},
                 {quiet_with_peak(0.0001f, 0.001f), 60.0f}};
    for (const auto& g : gains) {
        const auto info = analyse(g.pcm);
        ASSERT_TRUE(info);
        EXPECT_NEAR(info->gain, g.gain, g.gain * 0.01);
    }

    const struct {
        std::initializer_list<std::size_t> loud;
        ex::Ranges ranges;
    } walks[] = {
        {{3, 4, 10}, {{150, 800}}}, {{3, 11}, {{150, 450}, {550, 850}}}, {{0}, {{0, 300}}}};
    for (const auto& w : walks)
        EXPECT_EQ(analyse(windows(w.loud))->ranges, w.ranges);
}

TEST(MicAnalysis, CachedPerTrackVersion) {
    auto counters = std::make_shared<fake::Counters>();
    const auto pcm = windows({2});
    int opens = 0;
    bool fail = true;
    const auto open = [&] {
        ++opens;
        return orvelle_engine::Result<std::unique_ptr<ex::VoiceTrack>>(
            std::make_unique<fake::Voice>(pcm, fail));
    };
    const ex::MicKey key{"/memory/cached", 1, 100};
    EXPECT_FALSE(ex::analyse_mic(key, open));  // a failed read: nothing, not cached
    fail = false;
    const auto first = ex::analyse_mic(key, open);
    ASSERT_TRUE(first);
    EXPECT_EQ(ex::analyse_mic(key, open), first);
    EXPECT_EQ(opens, 2);
    std::weak_ptr<const ex::MicInfo> old = first;
    const auto changed = ex::analyse_mic({"/memory/cached", 1, 200}, open);
    EXPECT_EQ(opens, 3);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->ranges, first->ranges);
    EXPECT_FALSE(old.expired());  // still held here
}

TEST(MicAnalysis, SpeechInRecordingTimeAndLevels) {
    fake::TempFolder folder;
    fake::write_wav(folder.path / "screen.mp4", {0, 0});
    Project project;
    project.media.mic_track = 1;
    project.media.mic_offset_ms = 250;
    project.media.duration_ms = 10000;
    // Loud windows 20 to 34 give (1000, 2000) in track time.
    const auto open = fake::opener({{1, make_pcm(12, [](std::size_t i) {
                                         return i >= 48000 && i < 48000 + 15 * 2400 ? 0.5f : 0.0f;
                                     })}});
    EXPECT_EQ(ex::mic_speech(folder.path, project, open), (ex::Ranges{{750, 1750}}));

    const auto levels = orvelle_engine::jumpcuts::audio_levels(folder.path, project, open);
    ASSERT_TRUE(levels);
    EXPECT_EQ(levels->size(), 550u);  // 12 s track, 10 s video: up to 11 s in whole seconds
    EXPECT_EQ(levels->front(), -120.0f);
    EXPECT_NEAR((*levels)[60], 20 * std::log10(0.5), 1e-4);

    Project no_track = project;
    no_track.media.mic_track.reset();
    EXPECT_FALSE(ex::mic_speech(folder.path, no_track, open));
    EXPECT_EQ(orvelle_engine::jumpcuts::audio_levels(folder.path, no_track, open).error().text,
              "this recording has no audio to find jump cuts in");

    // A separate microphone file, read from micOffsetMs on.
    fake::write_wav(folder.path / "mic.wav",
                    *make_pcm(1, [](std::size_t i) { return i < 12000 ? 0.0f : 0.25f; }));
    no_track.media.mic = "mic.wav";
    const auto from_file = orvelle_engine::jumpcuts::audio_levels(folder.path, no_track, open);
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->size(), (48000 - 12000) / 960);  // 250 ms skipped
    EXPECT_NEAR(from_file->front(), 20 * std::log10(0.25), 1e-3);
    EXPECT_NEAR(from_file->back(), 20 * std::log10(0.25), 1e-3);
    no_track.media.mic = "../mic.wav";
    EXPECT_EQ(orvelle_engine::jumpcuts::audio_levels(folder.path, no_track, open).error().text,
              "could not read the microphone file");

    Project missing = project;
    missing.media.screen = "gone.mp4";
    EXPECT_EQ(orvelle_engine::jumpcuts::audio_levels(folder.path, missing, open).error().text,
              "i/o error: No such file or directory");
}

TEST(DecodeMusic, OncePerFileVersion) {
    fake::TempFolder folder;
    const fs::path file = folder.path / "song.wav";
    fake::write_wav(file, *make_pcm(0.1, [](std::size_t) { return 0.5f; }));
    auto first = ex::decode_music(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 2u * 4800);
    EXPECT_EQ(ex::decode_music(file), first);  // from the cache
    const std::weak_ptr<const std::vector<float>> old = first;
    first.reset();
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    const auto again = ex::decode_music(file);
    ASSERT_TRUE(again);
    EXPECT_TRUE(old.expired());  // the new version replaced the old entry
    EXPECT_FALSE(ex::decode_music(folder.path / "none.wav"));
}

// A package's decoded files and microphone analyses leave the caches when
// it is forgotten (given with a trailing separator here); a folder whose name
// only starts the same and a file elsewhere stay, and samples still held
// live on.
TEST(DecodeMusic, ForgettingAPackageDropsOnlyItsFiles) {
    fake::TempFolder folder;
    const auto tone = *make_pcm(0.1, [](std::size_t) { return 0.5f; });
    const fs::path package = folder.path / "A.orvelle";
    const std::vector<fs::path> files = {package / "mic.wav", package / "music" / "song.wav",
                                         folder.path / "A.orvelle2" / "mic.wav",
                                         folder.path / "song.wav"};
    std::vector<std::weak_ptr<const std::vector<float>>> decoded;
    for (const auto& file : files) {
        fs::create_directories(file.parent_path());
        fake::write_wav(file, tone);
        decoded.push_back(ex::decode_music(file));
        ASSERT_FALSE(decoded.back().expired()) << file;
    }
    const ex::SharedPcm held = decoded[1].lock();
    int opens = 0;
    const auto open = [&] {
        ++opens;
        return orvelle_engine::Result<std::unique_ptr<ex::VoiceTrack>>(
            std::make_unique<fake::Voice>(windows({2}), false));
    };
    const ex::MicKey inside{package / "screen.mp4", 1, 100};
    const ex::MicKey beside{folder.path / "A.orvelle2" / "screen.mp4", 1, 100};
    ASSERT_TRUE(ex::analyse_mic(inside, open));
    ASSERT_TRUE(ex::analyse_mic(beside, open));
    const std::size_t bytes = ex::decoded_sound_bytes();

    ex::forget_package_sound(fs::path(package.native() + "/"));
    EXPECT_TRUE(decoded[0].expired());
    EXPECT_FALSE(decoded[1].expired());  // held here, the cache let go
    EXPECT_EQ(ex::decoded_sound_bytes(), bytes - 2 * tone.size() * sizeof(float));
    EXPECT_EQ(ex::decode_music(files[2]), decoded[2].lock());
    EXPECT_EQ(ex::decode_music(files[3]), decoded[3].lock());
    EXPECT_NE(ex::decode_music(files[1]), held);  // decoded again
    ASSERT_TRUE(ex::analyse_mic(beside, open));
    EXPECT_EQ(opens, 2);
    ASSERT_TRUE(ex::analyse_mic(inside, open));
    EXPECT_EQ(opens, 3);  // analysed again

    // A package closed while its file is being worked out: the result goes
    // to the caller, never into the cache.
    const ex::MicKey later{package / "screen.mp4", 2, 100};
    const auto open_then_close = [&] {
        ex::forget_package_sound(package);
        return open();
    };
    ASSERT_TRUE(ex::analyse_mic(later, open_then_close));
    ASSERT_TRUE(ex::analyse_mic(later, open));
    EXPECT_EQ(opens, 5);
    ex::forget_package_sound(package);
}

TEST(DecodeMusic, OnlyAsFarAsTheTimelinePlays) {
    // 61 minutes of silence: 0.6 MB of FLAC, 1.4 GB decoded whole.
    fake::TempFolder folder;
    const fs::path file = folder.path / "hour.flac";
    const auto made = orvelle_encode_test::run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t",
         "3660", "-c:a", "flac", file.string()});
    ASSERT_EQ(made.status, 0) << made.err;

    Project project;
    project.scene.slices = {slice(0, 20000)};
    orvelle_core::project::MusicClip five_s;
    five_s.file = "hour.flac", five_s.offset_ms = 0, five_s.in_ms = 1000, five_s.dur_ms = 5000;
    orvelle_core::project::MusicClip two_s = five_s;
    two_s.offset_ms = 8000, two_s.in_ms = 0, two_s.dur_ms = 2000;
    project.scene.music_clips = {two_s, five_s};
    const auto built = ex::build_soundtrack(folder.path, project, RenderTrack(), fake::opener({}));
    ASSERT_TRUE(built && *built);
    const auto& music = (*built)->extras().music;
    ASSERT_EQ(music.size(), 2u);
    // One decode for both clips, as far as the further one plays: 6 s and a
    // millisecond.
    EXPECT_EQ(music[0].pcm, music[1].pcm);
    EXPECT_EQ(music[0].pcm->size(), 2u * 288048);

    // Less is served from the cache; the whole file is over the bound.
    EXPECT_EQ(ex::decode_music(file, 3000), music[0].pcm);
    EXPECT_FALSE(ex::decode_music(file));
}

TEST(VersionCache, DropsTheLeastRecentlyUsedOverItsBudget) {
    using Cache = ex::detail::VersionCache<std::string, int, std::shared_ptr<int>>;
    Cache cache(100);
    const auto value = [](int v) { return std::make_shared<int>(v); };
    cache.insert("a", 1, value(1), 40, cache.erasures());
    cache.insert("b", 1, value(2), 40, cache.erasures());
    ASSERT_TRUE(cache.find("a", 1));  // now more recent than b
    cache.insert("c", 1, value(3), 40, cache.erasures());
    EXPECT_TRUE(cache.find("a", 1));
    EXPECT_FALSE(cache.find("b", 1));
    EXPECT_TRUE(cache.find("c", 1));
    EXPECT_EQ(cache.bytes(), 80u);

    // A value over the whole budget is handed out but not kept.
    cache.insert("huge", 1, value(4), 101, cache.erasures());
    EXPECT_FALSE(cache.find("huge", 1));
    EXPECT_EQ(cache.bytes(), 80u);

    // A new version replaces the old one's cost; a stamp that differs or a
    // value that does not fit is no hit.
    cache.insert("a", 2, value(5), 10, cache.erasures());
    EXPECT_EQ(cache.bytes(), 50u);
    EXPECT_FALSE(cache.find("a", 1));
    EXPECT_EQ(*cache.find("a", 2), 5);
    EXPECT_FALSE(cache.find("a", 2, [](const std::shared_ptr<int>& v) { return *v > 5; }));
}

namespace {

struct Package {
    fake::TempFolder folder;
    Project project;
    RenderTrack track;
    Package() {
        fake::write_wav(folder.path / "screen.mp4", {0, 0});
        fake::write_wav(folder.path / "song.wav", *make_pcm(2, [](std::size_t) { return 0.5f; }));
        project.scene.slices = {slice(0, 20000)};
    }
    std::optional<orvelle_engine::audio_mix::Soundtrack> build(const fake::OpenRecording& open) {
        auto built = ex::build_soundtrack(folder.path, project, track, open);
        EXPECT_TRUE(built) << built.error();
        return built ? std::move(*built) : std::nullopt;
    }
};

orvelle_core::project::MusicClip clip(std::string file) {
    orvelle_core::project::MusicClip c;
    c.file = std::move(file), c.offset_ms = 100, c.dur_ms = 1000;
    return c;
}

}  // namespace

TEST(BuildSoundtrack, WhatMakesASound) {
    Package p;
    const auto open = fake::opener({{0, make_pcm(1, [](std::size_t) { return 0.1f; })}});
    EXPECT_FALSE(p.build(open));  // nothing at all

    p.project.scene.music_clips = {clip("song.wav")};
    auto music_only = p.build(open);
    ASSERT_TRUE(music_only);
    EXPECT_TRUE(music_only->lanes().empty());
    ASSERT_EQ(music_only->extras().music.size(), 1u);
    EXPECT_EQ(music_only->extras().music[0].at_ms, 100);
    EXPECT_EQ(music_only->extras().music_gain, 0.5f);  // volume 0.5 -> master 1, musicVolume 0.5

    // A named pipe would block a reader for ever, /dev/zero decode without
    // end.
    ASSERT_EQ(::mkfifo((p.folder.path / "pipe.wav").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", p.folder.path / "zero.wav");
    for (const char* name :
         {"none.wav", "../song.wav", "/etc/passwd", "", "pipe.wav", "zero.wav"}) {
        p.project.scene.music_clips = {clip(name)};
        EXPECT_FALSE(p.build(open)) << name;  // plays nothing and reports nothing
    }

    // The screen recording is needed once any recorded sound is flagged.
    p.project.media.has_system_audio = true;
    p.project.media.screen = "gone.mp4";
    p.project.scene.music_clips = {clip("song.wav")};
    const auto failed = ex::build_soundtrack(p.folder.path, p.project, p.track, open);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "cannot open " + (p.folder.path / "gone.mp4").string() +
                                       ": No such file or directory");
}

TEST(BuildSoundtrack, LaneGains) {
    const struct {
        double volume;
        float system_gain;
    } volumes[] = {{0.5, 1.0f}, {1.0, 2.0f}, {-1.0, 0.0f}};
    for (const auto& v : volumes) {
        Package p;
        p.project.media.has_system_audio = true;
        p.project.media.system_track = 0;
        p.project.config.audio.volume = v.volume;
        auto built = p.build(fake::opener({{0, make_pcm(1, [](std::size_t) { return 0.1f; })}}));
        ASSERT_TRUE(built);
        ASSERT_EQ(built->lanes().size(), 1u);
        EXPECT_EQ(built->lanes()[0].gain, v.system_gain) << v.volume;
    }

    // Microphone track: analysed gain; muted: no lane and no ducking.
    Package p;
    p.project.media.has_microphone = true;
    p.project.media.mic_track = 1;
    p.project.config.audio.duck_music = true;
    p.project.config.audio.mic_volume = 0.5;
    p.project.scene.music_clips = {clip("song.wav")};
    auto counters = std::make_shared<fake::Counters>();
    const auto open = fake::opener({{1, windows({5, 6, 7}, 3)}}, counters);
    auto built = p.build(open);
    ASSERT_TRUE(built);
    ASSERT_EQ(built->lanes().size(), 1u);
    const auto info = analyse(windows({5, 6, 7}, 3));
    EXPECT_EQ(built->lanes()[0].gain, info->gain * 0.5f);
    EXPECT_EQ(built->extras().speech, (ex::Ranges{{250, 650}}));
    p.project.config.audio.mute_microphone = true;
    built = p.build(open);
    ASSERT_TRUE(built);
    EXPECT_TRUE(built->lanes().empty());
    EXPECT_TRUE(built->extras().speech.empty());

    // A microphone file: 4 x master x micVolume, never ducks.
    p.project.config.audio.mute_microphone = false;
    p.project.media.mic_track.reset();
    p.project.media.mic = "song.wav";
    built = p.build(open);
    ASSERT_TRUE(built);
    ASSERT_EQ(built->lanes().size(), 1u);
    EXPECT_EQ(built->lanes()[0].gain, 2.0f);
    EXPECT_TRUE(built->extras().speech.empty());
}

TEST(BuildSoundtrack, ClickAndKeySounds) {
    Package p;
    p.track.click_marks = {{.t = 500}, {.t = 100}};
    p.track.key_marks = {{.t = 300, .kind = 1}, {.t = 50, .kind = 0}};
    auto& audio = p.project.config.audio;
    audio.click_sounds = audio.key_sounds = true;
    audio.click_style = audio.key_style = "";
    const auto open = fake::opener({});
    auto built = p.build(open);
    ASSERT_TRUE(built);
    const auto& hits = built->extras().hits;
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[0].start, 50 * 48);
    EXPECT_EQ(hits[1].start, 100 * 48);
    EXPECT_EQ(hits[2].start, 300 * 48);
    EXPECT_EQ(hits[2].sound, orvelle_engine::sfx::load("key-mechanical-space"));
    const auto soft = orvelle_engine::sfx::load_set("click", "soft").variants;
    EXPECT_NE(std::find(soft.begin(), soft.end(), hits[1].sound), soft.end());
    EXPECT_NEAR(hits[1].gain,
                orvelle_engine::sfx::place(orvelle_engine::sfx::load_set("click", "soft"),
                                           std::vector<orvelle_engine::sfx::Event>{{100, 0}})[0]
                        .gain *
                    0.6f,
                1e-6);

    audio.click_style = audio.key_style = "glass";
    EXPECT_FALSE(p.build(open));  // styles without sounds: no hits, nothing to play
}

// A whole recording: a 440 Hz system track, bursts of speech-like noise on
// the microphone, a music file decoded from disk, clicks in the log.
TEST(BuildSoundtrack, RendersARecording) {
    Package p;
    const double seconds = 8;
    const auto tone = make_pcm(seconds, [](std::size_t i) {
        return static_cast<float>(0.1 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000));
    });
    std::uint32_t noise = 1;
    const auto voice = make_pcm(seconds, [&](std::size_t i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 48.0;
        const bool speaking = (t >= 2000 && t < 3000) || (t >= 5000 && t < 5600);
        return speaking
                   ? static_cast<float>((static_cast<double>(noise >> 8) / 8388608.0 - 1.0) * 0.02)
                   : 0.0f;
    });
    fake::write_wav(p.folder.path / "song.wav",
                    *make_pcm(seconds, [](std::size_t) { return 0.4f; }));
    auto& media = p.project.media;
    media.has_system_audio = media.has_microphone = true;
    media.system_track = 0;
    media.mic_track = 1;
    p.project.scene.slices = {slice(0, seconds * 1000)};
    auto music = clip("song.wav");
    music.offset_ms = 0, music.dur_ms = seconds * 1000;
    p.project.scene.music_clips = {music};
    auto& audio = p.project.config.audio;
    audio.duck_music = true;
    audio.duck_level = 0.25;
    audio.music_volume = 1.0;
    audio.click_sounds = true;
    p.track.click_marks = {{.t = 1000}, {.t = 4000}};

    const auto open = fake::opener({{0, tone}, {1, voice}});
    auto built = p.build(open);
    ASSERT_TRUE(built);
    std::vector<float> out;
    for (std::uint64_t at = 0; at < 48000 * 8; at += 800) {
        const auto block = built->render(at, 800);
        out.insert(out.end(), block.begin(), block.end());
    }

    // The microphone's gain from its analysis: loudest fifth at RMS ~0.0115.
    const auto info = analyse(voice);
    ASSERT_TRUE(info);
    EXPECT_GT(info->gain, 5.0f);
    ASSERT_EQ(built->lanes().size(), 2u);
    EXPECT_EQ(built->lanes()[1].gain, info->gain);

    // Inside the bursts, past the 150 ms fall, the music is at the duck level;
    // the rest of the output is the tone plus the microphone at its gain.
    const auto music_level = [&](double from_ms, double to_ms) {
        double sum = 0;
        std::size_t n = 0;
        for (auto i = static_cast<std::size_t>(from_ms * 48);
             i < static_cast<std::size_t>(to_ms * 48); ++i, ++n) {
            const double expected_rest = (*tone)[2 * i] + (*voice)[2 * i] * info->gain;
            sum += out[2 * i] - expected_rest;
        }
        return sum / static_cast<double>(n);
    };
    EXPECT_NEAR(music_level(2100, 2900), 0.4 * 0.25, 0.002);
    // The range ends 300 ms after its last loud window (3250 ms); the music
    // is half way back at 3475 ms and fully back 450 ms after the end.
    EXPECT_NEAR(music_level(3465, 3485), 0.4 * (0.25 + 0.75 * 0.5), 0.002);
    EXPECT_NEAR(music_level(3700, 3900), 0.4, 0.002);
    EXPECT_NEAR(music_level(1915, 1935), 0.4 * (1 - 0.75 * 0.5), 0.002);  // half way down
    EXPECT_NEAR(music_level(1600, 1800), 0.4, 0.002);
    EXPECT_NEAR(music_level(5100, 5500), 0.4 * 0.25, 0.002);

    // Each click starts at its mark: nothing of it before, its sound after.
    for (double mark : {1000.0, 4000.0}) {
        const auto at = static_cast<std::size_t>(mark * 48);
        EXPECT_NEAR(music_level(mark - 20, mark), 0.4, 0.002);
        EXPECT_GT(rms(out, at, at + 960), rms(out, at - 960, at) + 0.01) << mark;
    }
}

TEST(PrepareSoundtrack, ReadyOnceItsWholeFilesAreWorkedOut) {
    Package p;
    p.project.media.has_microphone = true;
    p.project.media.mic_track = 1;
    p.project.scene.music_clips = {clip("song.wav")};
    auto counters = std::make_shared<fake::Counters>();
    const auto open = fake::opener({{1, windows({5, 6, 7}, 3)}}, counters);
    EXPECT_FALSE(ex::soundtrack_ready(p.folder.path, p.project));

    // Stopped before it starts: nothing read, nothing cached.
    std::stop_source stopped;
    stopped.request_stop();
    ex::prepare_soundtrack(p.folder.path, p.project, open, stopped.get_token());
    EXPECT_EQ(counters->voices, 0);
    EXPECT_FALSE(ex::soundtrack_ready(p.folder.path, p.project));

    ex::prepare_soundtrack(p.folder.path, p.project, open);
    EXPECT_EQ(counters->voices, 1);
    EXPECT_TRUE(ex::soundtrack_ready(p.folder.path, p.project));
    ASSERT_TRUE(p.build(open));
    EXPECT_EQ(counters->voices, 1);  // the build analysed nothing again

    // Each whole file counts: a music file the cache does not hold, a new
    // version of the recording.
    fake::write_wav(p.folder.path / "other.wav", *make_pcm(1, [](std::size_t) { return 0.1f; }));
    p.project.scene.music_clips.push_back(clip("other.wav"));
    EXPECT_FALSE(ex::soundtrack_ready(p.folder.path, p.project));
    ex::prepare_soundtrack(p.folder.path, p.project, open);
    EXPECT_TRUE(ex::soundtrack_ready(p.folder.path, p.project));
    fake::write_wav(p.folder.path / "screen.mp4", {0, 0, 0, 0});
    EXPECT_FALSE(ex::soundtrack_ready(p.folder.path, p.project));

    // A muted microphone is not analysed for the sound, but preparing
    // analyses it for the pause and idle finders.
    p.project.config.audio.mute_microphone = true;
    EXPECT_TRUE(ex::soundtrack_ready(p.folder.path, p.project));
    ex::prepare_soundtrack(p.folder.path, p.project, open);
    EXPECT_EQ(counters->voices, 2);
    p.project.config.audio.mute_microphone = false;
    EXPECT_TRUE(ex::soundtrack_ready(p.folder.path, p.project));
}

TEST(MicAnalysis, AStopDuringThePassCachesNothing) {
    // A 10 s track whose second read asks the analysis to stop.
    struct StoppingVoice final : ex::VoiceTrack {
        std::stop_source stop;  // shares its state with the test's
        std::shared_ptr<int> reads;
        StoppingVoice(std::stop_source s, std::shared_ptr<int> r)
            : stop(std::move(s)), reads(std::move(r)) {}
        double duration_ms() const override { return 10000.0; }
        orvelle_engine::Result<std::vector<float>> read(double, std::size_t frames) override {
            if (++*reads == 2)
                stop.request_stop();
            return std::vector<float>(2 * frames, 0.25f);
        }
    };
    const auto stop = std::make_shared<std::stop_source>();
    const auto reads = std::make_shared<int>(0);
    const auto open = [&] {
        return orvelle_engine::Result<std::unique_ptr<ex::VoiceTrack>>(
            std::make_unique<StoppingVoice>(*stop, reads));
    };
    const ex::MicKey key{"/memory/stopped", 0, 1};
    EXPECT_FALSE(ex::analyse_mic(key, open, stop->get_token()));
    EXPECT_EQ(*reads, 2);
    EXPECT_TRUE(ex::analyse_mic(key, open));  // worked out afresh, not a cut one
    EXPECT_EQ(*reads, 12);
}
