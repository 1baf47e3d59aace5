// The soundtrack of a package written by our own pipeline, read through the
// real recording opener.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "media_files.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/soundtrack.hpp"
#include "orvelle_engine/source.hpp"
#include "recorded_media.hpp"

namespace {

namespace ex = orvelle_engine::export_;
using orvelle_encode::mp4read::Mp4File;
using orvelle_engine::package::Package;
using Files = orvelle_encode_test::TempDir;

constexpr std::size_t kFrames = 3 * 48'000;  // 3 s of output

// Uniform noise of peak 0.05 in 800..1400 ms and 2000..2500 ms, else silence.
float bursts(std::size_t frame) {
    const double ms = static_cast<double>(frame) / 48.0;
    if (!((ms >= 800 && ms < 1400) || (ms >= 2000 && ms < 2500)))
        return 0.0f;
    std::uint32_t x = static_cast<std::uint32_t>(frame) * 2654435761u + 12345u;
    x ^= x >> 15, x *= 2246822519u, x ^= x >> 13;
    return static_cast<float>((static_cast<double>(x) / 4294967295.0 * 2.0 - 1.0) * 0.05);
}

// RMS of the left channel over output frames [from_ms, to_ms), with `minus`
// (the same layout) taken off first when given.
double rms(const std::vector<float>& x, double from_ms, double to_ms,
           const std::vector<float>* minus = nullptr) {
    double sum = 0;
    const auto from = static_cast<std::size_t>(from_ms * 48);
    const auto to = static_cast<std::size_t>(to_ms * 48);
    for (std::size_t i = from; i < to; ++i) {
        const double v = x[2 * i] - (minus ? (*minus)[2 * i] : 0.0f);
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(to - from));
}

class PackageSoundtrack : public Files {
  protected:
    void SetUp() override {
        Files::SetUp();
        // Track 0: system audio, a 440 Hz tone of peak 0.3; track 1: the microphone.
        ASSERT_NO_FATAL_FAILURE(recorded_media::write(
            dir_ / "screen.mp4",
            {.fps = 30, .frames = 90, .audio = {{1, 440.0}, {1, 0.0, bursts}}}));
        auto& media = project_.media;
        media.duration_ms = 3000;
        media.has_system_audio = media.has_microphone = true;
        media.system_track = 0;
        media.mic_track = 1;
        orvelle_core::project::Slice slice;
        slice.source_start_ms = 0, slice.source_end_ms = 3000;
        project_.scene.slices = {slice};
    }
    orvelle_core::project::Project project_;
};

TEST_F(PackageSoundtrack, SystemAtItsLevelAndMicrophoneAtItsAnalysedGain) {
    const Package package(dir_);
    auto built = ex::build_soundtrack(package, project_, {});
    ASSERT_TRUE(built) << built.error();
    ASSERT_TRUE(built->has_value());
    ASSERT_EQ((*built)->lanes().size(), 2u);
    std::vector<float> out;
    for (std::uint64_t at = 0; at < kFrames; at += 800) {
        const auto block = (*built)->render(at, 800);
        out.insert(out.end(), block.begin(), block.end());
    }

    // The analysis the soundtrack used, made by one pass over the real track.
    const auto screen = dir_ / "screen.mp4";
    const auto file = std::make_shared<const Mp4File>(Mp4File::open(screen).value());
    const auto info = ex::analyse_mic(file, 1, {screen, 1, std::filesystem::file_size(screen)});
    ASSERT_TRUE(info);
    EXPECT_GT(info->gain, 2.0f);  // speech of RMS ~0.029 raised toward 0.1
    EXPECT_EQ((*built)->lanes()[0].gain, 1.0f);
    EXPECT_EQ((*built)->lanes()[1].gain, info->gain);
    const auto speech = ex::mic_speech(package, project_);
    ASSERT_TRUE(speech);
    ASSERT_EQ(speech->size(), 2u);
    EXPECT_NEAR((*speech)[0].first, 800, 60);
    EXPECT_NEAR((*speech)[1].first, 2000, 60);
    EXPECT_GE((*speech)[0].second, 1400);
    EXPECT_GE((*speech)[1].second, 2500);

    // The system tone at unity gain: the mix outside the bursts is the tone
    // (RMS 0.3 / sqrt 2) and nothing else.
    auto system = orvelle_engine::source::AudioSource::open(file, 0).value();
    const auto tone = system.try_read(0, kFrames).value();
    for (const auto& [from, to] : {std::pair{100.0, 700.0}, {1600.0, 1900.0}, {2600.0, 2900.0}}) {
        EXPECT_NEAR(rms(out, from, to), 0.3 / std::sqrt(2.0), 0.01) << from;
        EXPECT_LT(rms(out, from, to, &tone), 0.005) << from;
    }
    // Inside the bursts the rest is the microphone brought to speech level.
    for (const auto& [from, to] : {std::pair{850.0, 1350.0}, {2050.0, 2450.0}})
        EXPECT_NEAR(rms(out, from, to, &tone), 0.1, 0.015) << from;
}

TEST_F(PackageSoundtrack, AnUnreadableRecordingIsTheContainersErrorWithItsName) {
    const auto screen = dir_ / "screen.mp4";
    std::ofstream(screen, std::ios::trunc) << "not a movie";
    // The container's own error, naming the file it came from.
    const auto expected =
        "cannot read " + screen.string() + ": " + Mp4File::open(screen).error().to_string();
    const auto opened = ex::open_recording(screen);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text, expected);
    const auto built = ex::build_soundtrack(Package(dir_), project_, {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text, expected);
    const auto levels = orvelle_engine::jumpcuts::audio_levels(Package(dir_), project_);
    ASSERT_FALSE(levels);
    EXPECT_EQ(levels.error().text, expected);

    // A missing recording is named, as the video side names it.
    std::filesystem::remove(screen);
    const auto missing = ex::build_soundtrack(Package(dir_), project_, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text,
              "cannot open " + screen.string() + ": No such file or directory");
}

}  // namespace
