// The process-wide caches used from several threads at once (run under
// ThreadSanitizer in the "threaded" pass).

#include <gtest/gtest.h>

#include <thread>

#include "fake_recording.hpp"
#include "orvelle_engine/sfx.hpp"
#include "orvelle_engine/soundtrack.hpp"

namespace ex = orvelle_engine::export_;
namespace fs = std::filesystem;

// Four threads each run three rounds. Each round decodes one music file, analyses one microphone
// key and loads a click sound, all through the shared caches. After the join every thread's
// results must agree.
TEST(SoundCaches, SharedBetweenThreads) {
    fake::TempFolder temp;
    const fs::path folder = temp.path;
    const fs::path file = folder / "music.wav";
    fake::write_wav(file, std::vector<float>(2 * 4800, 0.25f));
    // One second of constant stereo at 48 kHz, shared by every fake voice the threads open.
    auto pcm = std::make_shared<const std::vector<float>>(2 * 48000, 0.5f);

    std::vector<ex::SharedPcm> decoded(4);
    std::vector<ex::SharedMicInfo> analysed(4);
    std::vector<ex::SharedPcm> sounds(4);
    std::vector<std::thread> threads;
    // i is copied into each thread, so each writes only its own slot. The vectors are sized
    // beforehand and never grow while the threads run.
    for (std::size_t i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                decoded[i] = ex::decode_music(file);
                analysed[i] = ex::analyse_mic({folder / "screen.mp4", 1, 10}, [&] {
                    return orvelle_engine::Result<std::unique_ptr<ex::VoiceTrack>>(
                        std::make_unique<fake::Voice>(pcm, false));
                });
                // i % 3 gives threads 0 and 3 the same sound name.
                sounds[i] = orvelle_engine::sfx::load("click-soft-" + std::to_string(i % 3));
            }
        });
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(decoded[i]);
        // The decoded samples are compared by content, not by pointer.
        EXPECT_EQ(*decoded[i], *decoded[0]);
        ASSERT_TRUE(analysed[i]);
        EXPECT_EQ(analysed[i]->gain, analysed[0]->gain);
        // Compared by pointer, so loading the same name again must return the very same shared
        // sound.
        EXPECT_EQ(sounds[i], orvelle_engine::sfx::load("click-soft-" + std::to_string(i % 3)));
    }
}
