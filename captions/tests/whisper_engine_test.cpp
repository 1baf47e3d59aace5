// The whisper engine on whisper.cpp itself, with models of tiny dimensions
// and random weights (tools/tiny_whisper_model.hpp): loading, recognition
// with and without DTW token times, a stop, and files that are cut short or
// of another kind. What the model recognises is made up; that it runs, and
// where its words lie, is what counts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvelle_captions/whisper.hpp"
#include "tiny_whisper_model.hpp"

namespace {

namespace fs = std::filesystem;
namespace whisper = orvelle_captions::whisper;
namespace speech = orvelle_captions::speech;
using namespace std::chrono_literals;

// Tone bursts: half a second on, half a second off.
std::vector<float> bursts(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = i % 16000 < 8000 ? 0.3f * std::sin(static_cast<float>(i) * 0.05f) : 0.0f;
    return samples;
}

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class WhisperEngine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = fs::temp_directory_path() / ("orvelle-whisper-" + std::to_string(::getpid()));
        fs::create_directories(dir / "models");
        const auto written =
            orvelle_captions_tools::write_tiny_whisper_model(dir / "models" / "ggml-tiny.en.bin");
        ASSERT_TRUE(written) << written.error();
        model = read_bytes(dir / "models" / "ggml-tiny.en.bin");
        fs::copy_file(dir / "models" / "ggml-tiny.en.bin", dir / "models" / "ggml-plain.bin");
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    // The tiny model twice: as "tiny.en" with the tiny.en alignment heads
    // (DTW token times on), and as "plain" without heads (DTW off); "broken"
    // is whatever a test writes.
    static whisper::Catalog catalog() {
        return {"",
                "",
                {{"tiny.en", "Tiny", "ggml-tiny.en.bin", model.size(), "", whisper::Heads::TinyEn},
                 {"plain", "Plain", "ggml-plain.bin", model.size(), "", whisper::Heads::None},
                 {"broken", "Broken", "ggml-broken.bin", 0, "", whisper::Heads::TinyEn}}};
    }

    static std::shared_ptr<speech::SpeechEngine> engine() {
        return whisper::whisper_engine(dir / "models", catalog());
    }

    static auto recognize(
        std::string_view id, std::span<const float> samples,
        const speech::ProgressFn& progress = [](int) {}, std::stop_token stop = {}) {
        speech::RecognizeOptions options;
        options.language = "en";
        return engine()->recognize(id, samples, options, progress, stop);
    }

    static inline fs::path dir;
    static inline std::string model;
};

TEST_F(WhisperEngine, RecognisesWithAndWithoutDtw) {
    ASSERT_NE(engine(), nullptr);
    const auto models = engine()->models();
    ASSERT_EQ(models.size(), 3u);
    EXPECT_TRUE(models[0].available);
    EXPECT_TRUE(models[1].available);
    const auto samples = bursts(8);
    for (const char* id : {"tiny.en", "plain"}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(engine()->prepare(id, {}, {}));
        std::vector<int> percents;
        const auto words = recognize(id, samples, [&](int p) { percents.push_back(p); });
        ASSERT_TRUE(words) << words.error();
        ASSERT_FALSE(words->empty());
        for (const auto& w : *words) {
            EXPECT_FALSE(w.bytes.empty());
            EXPECT_LE(0.0, w.start_ms) << w.bytes;
            EXPECT_LE(w.start_ms, w.end_ms) << w.bytes;
            EXPECT_LE(w.end_ms, 8000.0) << w.bytes;
        }
        ASSERT_FALSE(percents.empty());
        EXPECT_EQ(percents.back(), 100);
    }
}

// The library looks at a stop between its steps (a window's encoding, each
// decoded token), so a stop lands within one step: within 2 s, or on a
// machine so loaded that one 30 s window takes longer, within that window's
// time.
TEST_F(WhisperEngine, StopsWithinTwoSeconds) {
    const auto window_started = std::chrono::steady_clock::now();
    ASSERT_TRUE(recognize("tiny.en", bursts(30)));
    const auto window = std::chrono::steady_clock::now() - window_started;

    // Three windows: the stop comes once the first is done.
    const auto samples = bursts(90);
    std::mutex mutex;
    std::condition_variable changed;
    bool progressed = false;
    std::optional<std::chrono::steady_clock::time_point> returned;
    std::optional<std::expected<std::vector<speech::RawWord>, std::string>> result;
    std::stop_source stop;
    std::jthread run([&] {
        auto r = recognize(
            "tiny.en", samples,
            [&](int percent) {
                std::lock_guard lock(mutex);
                progressed = progressed || percent > 0;
                changed.notify_all();
            },
            stop.get_token());
        std::lock_guard lock(mutex);
        result = std::move(r);
        returned = std::chrono::steady_clock::now();
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 300s, [&] { return progressed || returned; }));
    ASSERT_FALSE(returned) << "the whole audio was recognised before a stop could come";
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_TRUE(changed.wait_for(lock, 300s, [&] { return returned.has_value(); }));
    const auto took = *returned - asked;
    std::cout << "stopped in " << std::chrono::duration<double>(took).count() << " s; one window "
              << std::chrono::duration<double>(window).count() << " s\n";
    EXPECT_LE(took, std::max<std::chrono::steady_clock::duration>(2s, window));
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "stopped");
}

TEST_F(WhisperEngine, FilesCutShortOrOfAnotherKind) {
    const auto samples = bursts(2);
    // The last tensor's record: its header (12 bytes and one size), its
    // name and 24 floats.
    const std::size_t last_tensor =
        16 + std::string("decoder.blocks.3.cross_attn.out.bias").size() + 96;
    std::string f32 = model;
    f32[44] = 0;  // the file type: 32-bit floats
    const struct {
        const char* name;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"empty", "", "could not load the model: the file is not a whisper.cpp model (ggml)"},
        {"GGUF", "GGUF\3\0\0\0" + std::string(100, '\0'),
         "could not load the model: the file is not a whisper.cpp model (ggml)"},
        {"zip", "PK\3\4" + model.substr(4, 1000),
         "could not load the model: the file is not a whisper.cpp model (ggml)"},
        {"in the dimensions", model.substr(0, 30),
         "could not load the model: the model file is incomplete: it ends after 30 bytes, in the "
         "middle of its data"},
        {"in the vocabulary", model.substr(0, 100'000),
         "could not load the model: the model file is incomplete: it ends after 100000 bytes, in "
         "the middle of its data"},
        {"in the last tensor", model.substr(0, model.size() - 1),
         "could not load the model: the model file is incomplete: it ends after " +
             std::to_string(model.size() - 1) + " bytes, in the middle of its data"},
        {"32-bit weights", f32,
         "could not load the model: its weights are 32-bit floats, which this whisper.cpp cannot "
         "run on the processor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir / "models" / "ggml-broken.bin", std::ios::binary) << c.bytes;
        const auto words = recognize("broken", samples);
        ASSERT_FALSE(words);
        EXPECT_EQ(words.error(), c.error);
    }

    // A file that ends between two tensors reads as far as it goes; the
    // library finds one missing and says so.
    std::ofstream(dir / "models" / "ggml-broken.bin", std::ios::binary)
        << model.substr(0, model.size() - last_tensor);
    const auto words = recognize("broken", samples);
    ASSERT_FALSE(words);
    EXPECT_TRUE(words.error().starts_with("could not load the model: ")) << words.error();
    EXPECT_NE(words.error().find("not all tensors loaded"), std::string::npos) << words.error();
}

}  // namespace
