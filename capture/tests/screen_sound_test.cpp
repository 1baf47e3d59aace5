// System sound of a screen capture, against the private X and PulseAudio
// servers of the test run.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "orvelle_capture/screen.hpp"
#include "orvelle_testing/services.hpp"

// Declared so that posix_spawnp below can hand the spawned paplay this process's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using orvelle_audio::capture::AudioBlock;
using orvelle_audio::capture::Source;
using orvelle_capture::CaptureRequest;
using orvelle_capture::CaptureTarget;
using orvelle_capture::Event;

// Plays one second of a 1 kHz tone at half scale (48 kHz stereo float) into
// the default sink; returns paplay's process.
pid_t play_tone(const std::string& raw) {
    std::vector<float> samples;
    for (int i = 0; i < 48000; ++i) {
        const auto v = float(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 48000));
        // Each value is pushed twice, as interleaved left and right samples, so the 48000
        // iterations make one second of stereo frames.
        samples.insert(samples.end(), {v, v});
    }
    std::FILE* f = std::fopen(raw.c_str(), "wb");
    std::fwrite(samples.data(), sizeof(float), samples.size(), f);
    std::fclose(f);
    const char* argv[] = {"paplay",       "--raw",        "--format=float32le",
                          "--rate=48000", "--channels=2", raw.c_str(),
                          nullptr};
    // Starts at -1 so that the caller's ASSERT_GT catches a spawn that never set it.
    pid_t pid = -1;
    posix_spawnp(&pid, "paplay", nullptr, nullptr, const_cast<char**>(argv), environ);
    return pid;
}

TEST(ScreenSound, ToneInTheDefaultSinkArrivesAsAudioEvents) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    ORVELLE_NEEDS_SERVICE(pulse);
    const auto clock = orvelle_support::start_clock_now();
    auto [tx, rx] =
        orvelle_support::channel::bounded<Event>(orvelle_capture::kCaptureQueueCapacity);
    orvelle_capture::backend_x11::PlatformCapturer capturer;
    CaptureRequest request;
    // A small region keeps the pictures cheap; the test needs only one of them, next to the sound.
    request.target = CaptureTarget::region(std::nullopt, {0, 0, 64, 64});
    request.audio = true;
    auto info = capturer.start(request, clock, std::move(tx));
    ASSERT_TRUE(info) << info.error();
    EXPECT_TRUE(info->audio);

    const std::string raw =
        ::testing::TempDir() + "orvelle-screen-tone-" + std::to_string(getpid()) + ".f32";
    const pid_t player = play_tone(raw);
    ASSERT_GT(player, 0);

    // Collect for up to 10 s, until 1.2 s of sound have passed the tone.
    std::vector<AudioBlock> blocks;
    std::size_t pictures = 0;
    std::uint64_t frames = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // 48000 * 16 / 10 is 76800 frames, 1.6 s at 48 kHz, so collection runs well past the
    // one-second tone.
    while (frames < 48000 * 16 / 10 && std::chrono::steady_clock::now() < deadline) {
        auto e = rx.recv_for(200ms);
        if (!e)
            continue;
        if (auto* b = std::get_if<Event::Audio>(&e->value)) {
            const std::uint64_t now = clock->elapsed_ns();
            EXPECT_LE(b->time_ns, now) << "a block stamped in the future";
            // Samples of the two channels are interleaved, so half the sample count is the number
            // of frames.
            frames += b->samples.size() / 2;
            blocks.push_back(std::move(*b));
        } else {
            // The bool adds 1 for each picture, and 0 for any other kind of event.
            pictures += std::holds_alternative<Event::Video>(e->value);
        }
    }
    int status = 0;
    // Waits for paplay before its file is removed; the exit status is checked only after the
    // capture has stopped.
    waitpid(player, &status, 0);
    std::remove(raw.c_str());
    capturer.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "paplay failed";
    EXPECT_GE(pictures, 1u);

    ASSERT_FALSE(blocks.empty());
    float peak = 0;
    std::uint64_t loud_frames = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& b = blocks[i];
        EXPECT_EQ(b.sample_rate, 48000u);
        EXPECT_EQ(b.channels, 2u);
        EXPECT_EQ(b.source, Source::System);
        if (i > 0) {  // stamps advance with the sound (allowing delivery jitter)
            // Allows a block's stamp to be up to 50 ms earlier than the one before it.
            EXPECT_GT(b.time_ns + 50'000'000, blocks[i - 1].time_ns) << "block " << i;
        }
        float block_peak = 0;
        for (float s : b.samples)
            block_peak = std::max(block_peak, std::abs(s));
        peak = std::max(peak, block_peak);
        // The tone peaks at 0.5, so only blocks holding the tone pass 0.4; silence before and
        // after it is not counted.
        if (block_peak > 0.4f)
            loud_frames += b.samples.size() / 2;
    }
    EXPECT_NEAR(peak, 0.5f, 0.03f);
    // 48000 * 9 / 10 is 43200 frames, 0.9 s of the one-second tone.
    EXPECT_GE(loud_frames, 48000u * 9 / 10) << "the tone is not all there";
}

}  // namespace
