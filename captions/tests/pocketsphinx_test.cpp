// Pocketsphinx end to end: a paragraph spoken by Festival's HTS voice (which
// also tells when each word starts) goes into a package's microphone track,
// and the worker's captions must read and time it back.

#include "orvelle_captions/pocketsphinx.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>

#include "orvelle_captions/worker.hpp"
#include "orvelle_support/utf8.hpp"
#include "run_program.hpp"
#include "word_error.hpp"

namespace {

using namespace orvelle_captions::speech;
namespace channel = orvelle_support::channel;
namespace fs = std::filesystem;
using orvelle_captions_test::score;
using orvelle_captions_test::Score;
using orvelle_captions_test::words_of;

const char* const paragraph =
    "The old lighthouse stood at the edge of the harbor for more than a century. Every "
    "evening the keeper climbed the narrow stairs to light the lamp. Sailors trusted its "
    "steady beam to guide them home through fog and storms. When the town finally replaced "
    "it with an automatic light, people gathered to thank the last keeper for his years of "
    "service.";

struct Spoken {
    std::string word;
    double start_ms;
};

// Festival's diphone voice (16 kHz) and its HTS voice (32 kHz).
enum class Voice { kal, slt };

class Speech : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("orvelle-speech-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (!all_models(built_engines()).front().available)
            GTEST_FAIL() << "pocketsphinx-en-us is not installed (scripts/setup installs it)";
    }
    void TearDown() override { fs::remove_all(dir_); }

    void run(std::vector<std::string> args) {
        const auto ran = orvelle_encode_test::run_program(args);
        ASSERT_EQ(ran.status, 0) << args[0] << ": " << ran.err;
        output_ = ran.out;
    }

    // A Festival voice (the HTS voice unless told) speaks `text` into
    // "spoken.wav"; the words it said, each with its start.
    std::vector<Spoken> speak(const std::string& text,
                              const std::string& voice = "voice_cmu_us_slt_arctic_hts") {
        std::ofstream(dir_ / "say.scm")
            << "(" << voice << ")\n"
            << "(set! utt (utt.synth (Utterance Text \"" << text << "\")))\n"
            << "(utt.save.wave utt \"" << (dir_ / "spoken.wav").string() << "\" 'riff)\n"
            << "(mapcar (lambda (w) (format t \"%s %f\\n\" (item.name w) (item.feat w "
               "\"word_start\"))) (utt.relation.items utt 'Word))\n";
        run({"festival", "-b", (dir_ / "say.scm").string()});
        std::vector<Spoken> spoken;
        std::istringstream list(output_);
        for (std::string w; list >> w;) {
            double s = 0;
            list >> s;
            spoken.push_back({words_of(w).at(0), s * 1000});
        }
        return spoken;
    }

    // The speech as "screen.mp4"'s microphone track, 500 ms late.
    void to_mic_track(const fs::path& wav) {
        run({"ffmpeg", "-v", "error", "-y", "-i", wav.string(), "-af", "adelay=500:all=1", "-ar",
             "48000", "-ac", "2", "-c:a", "libopus", "-b:a", "96k",
             (dir_ / "screen.mp4").string()});
    }

    std::vector<Caption> transcribe_package(const Engines& engines = built_engines()) {
        Request request;
        request.package_dir = dir_;
        request.model = "en-us";
        request.project.media.mic_track = 0;
        request.project.media.mic_offset_ms = 500;
        auto [tx, rx] = channel::unbounded<CapEvent>();
        auto final = transcribe(request, tx, {}, engines);
        EXPECT_TRUE(final.has_value());
        if (!final)
            return {};
        if (const auto* e = std::get_if<Error>(&*final))
            ADD_FAILURE() << e->text;
        const auto* done = std::get_if<Done>(&*final);
        return done ? done->captions : std::vector<Caption>{};
    }

    // `wav` as 16 kHz mono samples.
    std::vector<float> samples_of(const fs::path& wav) {
        run({"ffmpeg", "-v", "error", "-i", wav.string(), "-ar", "16000", "-ac", "1", "-f", "f32le",
             "-"});
        std::vector<float> samples(output_.size() / sizeof(float));
        std::memcpy(samples.data(), output_.data(), samples.size() * sizeof(float));
        return samples;
    }

    // The paragraph's sentences, each spoken alone and joined with pauses
    // of different lengths, 700 ms of silence before and after, and when
    // the voice spoke each word.
    struct Reading {
        std::vector<float> samples;
        std::vector<Spoken> spoken;
    };
    Reading read_with_pauses(Voice voice);
    // `voice`'s reading, heard in utterances of at most `limit_s`, on time.
    void reading_on_time(Voice voice, double limit_s) {
        Reading r;
        ASSERT_NO_FATAL_FAILURE(r = read_with_pauses(voice));
        expect_on_time(r.spoken, r.samples, limit_s);
    }

    // Hears `samples` in utterances of at most `limit_s`: the words' starts
    // never go back, and every word that matches one of `spoken` starts
    // within 150 ms of it.
    void expect_on_time(const std::vector<Spoken>& spoken, std::span<const float> samples,
                        double limit_s) {
        SCOPED_TRACE(::testing::Message() << "utterances of at most " << limit_s << " s");
        const auto words = pocketsphinx_engine(debian_model_dir, limit_s)
                               ->recognize("en-us", samples, {}, [](int) {}, {});
        ASSERT_TRUE(words) << words.error();
        std::vector<std::string> said, heard;
        std::vector<double> starts;
        for (const auto& s : spoken)
            said.push_back(s.word);
        for (const auto& w : *words) {
            const auto got = words_of(w.bytes);
            if (got.empty())
                continue;
            if (!starts.empty()) {
                EXPECT_GE(w.start_ms, starts.back())
                    << w.bytes << " comes before the word before it";
            }
            heard.push_back(got[0]);
            starts.push_back(w.start_ms);
        }
        const Score s = score(said, heard);
        // A word that matched alone may be another one heard where the
        // recogniser lost its way; words matched next to each other are
        // the same words.
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        for (const auto& m : s.matched)
            if (std::ranges::count(s.matched, std::pair{m.first + 1, m.second + 1}) ||
                std::ranges::count(s.matched, std::pair{m.first - 1, m.second - 1}))
                runs.push_back(m);
        double worst_ms = 0;
        for (const auto& [i, j] : runs) {
            EXPECT_NEAR(starts[j], spoken[i].start_ms, 150)
                << "word " << i << ", " << said[i] << ", spoken at " << spoken[i].start_ms;
            worst_ms = std::max(worst_ms, std::abs(starts[j] - spoken[i].start_ms));
        }
        std::cout << "utterances of at most " << limit_s << " s: " << runs.size() << " of "
                  << said.size() << " words aligned, starts at most " << worst_ms << " ms off\n";
        EXPECT_GE(runs.size(), said.size() / 2);
    }

    // Festival speaks the paragraph into the package's microphone track, and
    // the worker's captions, heard in utterances of at most `limit_s`, read it
    // back with each word's start.
    void read_back_paragraph(double limit_s);

    fs::path dir_;
    std::string output_;
};

Speech::Reading Speech::read_with_pauses(Voice voice) {
    std::vector<std::string> sentences;
    for (std::string rest = paragraph; !rest.empty();) {
        const auto stop = rest.find(". ");
        sentences.push_back(rest.substr(0, stop == std::string::npos ? rest.size() : stop + 1));
        rest = stop == std::string::npos ? "" : rest.substr(stop + 2);
    }
    constexpr double pause_ms[] = {700, 1100, 800, 1400};  // before each sentence, and after
    Reading r;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const fs::path wav = dir_ / ("sentence" + std::to_string(i) + ".wav");
        auto words = speak(sentences[i], voice == Voice::kal ? "voice_kal_diphone"
                                                             : "voice_cmu_us_slt_arctic_hts");
        EXPECT_EQ(words.size(), words_of(sentences[i]).size());
        if (::testing::Test::HasFatalFailure())
            return {};
        fs::rename(dir_ / "spoken.wav", wav);
        const auto sentence = samples_of(wav);
        if (::testing::Test::HasFatalFailure())
            return {};
        r.samples.resize(r.samples.size() + std::size_t(pause_ms[i % 4] * 16));
        for (auto& w : words)
            r.spoken.push_back({w.word, w.start_ms + r.samples.size() / 16.0});
        r.samples.insert(r.samples.end(), sentence.begin(), sentence.end());
    }
    r.samples.resize(r.samples.size() + 700 * 16);
    // Where the voice is silent, a room's faint noise is heard, so the
    // quietest moment near a cut may lie in the speech after a pause
    // rather than in the pause.
    const float level = voice == Voice::kal ? 0.0015f : 0.003f;
    std::uint32_t noise = 7;
    for (auto& v : r.samples)
        if (noise = noise * 1664525u + 1013904223u; v == 0.0f)
            v = level * (float(noise >> 8) / float(1 << 24) - 0.5f);
    return r;
}

void Speech::read_back_paragraph(double limit_s) {
    std::vector<Spoken> spoken;
    ASSERT_NO_FATAL_FAILURE(spoken = speak(paragraph));
    std::vector<std::string> said;
    for (const auto& s : spoken)
        said.push_back(s.word);
    ASSERT_EQ(said, words_of(paragraph));
    ASSERT_NO_FATAL_FAILURE(to_mic_track(dir_ / "spoken.wav"));

    const auto captions = transcribe_package({pocketsphinx_engine(debian_model_dir, limit_s)});
    std::vector<std::string> heard;
    std::vector<double> starts;
    for (const auto& c : captions) {
        const auto words = words_of(c.text);
        EXPECT_TRUE(words.size() <= 3 &&
                    (orvelle_support::utf8::count_scalars(c.text) <= 24 || words.size() == 1))
            << c.text;
        ASSERT_EQ(words.size(), c.word_starts.size()) << c.text;
        heard.insert(heard.end(), words.begin(), words.end());
        starts.insert(starts.end(), c.word_starts.begin(), c.word_starts.end());
    }
    const Score s = score(said, heard);
    double worst_ms = 0;
    for (const auto& [i, j] : s.matched) {
        EXPECT_NEAR(starts[j], spoken[i].start_ms, 150) << said[i];
        worst_ms = std::max(worst_ms, std::abs(starts[j] - spoken[i].start_ms));
    }
    std::cout << "utterances of at most " << limit_s << " s: word error rate " << s.wer << " over "
              << said.size() << " words, " << s.matched.size() << " aligned, starts at most "
              << worst_ms << " ms off\n";
    EXPECT_LE(s.wer, 0.25);
    EXPECT_GE(s.matched.size(), said.size() / 2);
}

// As decoded, and cut into utterances of at most 4 s (each a case of its own:
// one recognition of the paragraph is most of a case's time).
TEST_F(Speech, FestivalParagraphReadsBackWithItsTimes) {
    read_back_paragraph(30.0);
}

TEST_F(Speech, FestivalParagraphInFourSecondUtterancesReadsBackWithItsTimes) {
    read_back_paragraph(4.0);
}

// The paragraph spoken without a pause (about 20 s), cut into utterances of
// at most 5 s: the words after each cut keep their place in the audio. The
// recogniser counts frames over the whole stream, so each utterance's words
// follow on from where the cut left off.
TEST_F(Speech, ContinuousParagraphCutEveryFiveSeconds) {
    std::string unpunctuated;
    for (const char c : std::string(paragraph))
        if (c != '.' && c != ',')
            unpunctuated += c;
    const std::string text = unpunctuated;
    std::vector<Spoken> spoken;
    ASSERT_NO_FATAL_FAILURE(spoken = speak(text));
    const auto said = words_of(text);
    ASSERT_EQ(spoken.size(), said.size());
    ASSERT_NO_FATAL_FAILURE(run({"ffmpeg", "-v", "error", "-i", (dir_ / "spoken.wav").string(),
                                 "-ar", "16000", "-ac", "1", "-f", "f32le", "-"}));
    std::vector<float> samples(output_.size() / sizeof(float));
    std::memcpy(samples.data(), output_.data(), samples.size() * sizeof(float));
    ASSERT_GT(samples.size(), 15u * 16000);  // three cuts at least

    const auto engine = pocketsphinx_engine(debian_model_dir, 5.0);
    const auto words = engine->recognize("en-us", samples, {}, [](int) {}, {});
    ASSERT_TRUE(words) << words.error();
    std::vector<std::string> heard;
    std::vector<double> starts;
    for (const auto& w : *words) {
        const auto got = words_of(w.bytes);
        if (got.empty())
            continue;
        if (!starts.empty()) {
            EXPECT_GE(w.start_ms, starts.back()) << w.bytes << " comes before the word before it";
        }
        heard.push_back(got[0]);
        starts.push_back(w.start_ms);
    }
    const Score s = score(said, heard);
    double worst_ms = 0;
    for (const auto& [i, j] : s.matched) {
        EXPECT_NEAR(starts[j], spoken[i].start_ms, 150) << said[i] << " at " << spoken[i].start_ms;
        worst_ms = std::max(worst_ms, std::abs(starts[j] - spoken[i].start_ms));
    }
    std::cout << "unbroken in utterances of at most 5 s: word error rate " << s.wer << " over "
              << said.size() << " words, " << s.matched.size() << " aligned, starts at most "
              << worst_ms << " ms off\n";
    EXPECT_GE(s.matched.size(), said.size() / 2);
}

// Each voice's reading, in utterances cut at a few limits from the shortest
// the engine takes (2.1 s) up. Each limit is a case of its own: reading the
// paragraph and recognising it once is the whole of a case's time.
TEST_F(Speech, KalReadingKeepsItsTimesIn2100MsUtterances) {
    reading_on_time(Voice::kal, 2.1);
}

TEST_F(Speech, KalReadingKeepsItsTimesIn2600MsUtterances) {
    reading_on_time(Voice::kal, 2.6);
}

TEST_F(Speech, KalReadingKeepsItsTimesIn3300MsUtterances) {
    reading_on_time(Voice::kal, 3.3);
}

TEST_F(Speech, KalReadingKeepsItsTimesIn5000MsUtterances) {
    reading_on_time(Voice::kal, 5.0);
}

TEST_F(Speech, SltReadingKeepsItsTimesIn2100MsUtterances) {
    reading_on_time(Voice::slt, 2.1);
}

TEST_F(Speech, SltReadingKeepsItsTimesIn3300MsUtterances) {
    reading_on_time(Voice::slt, 3.3);
}

TEST_F(Speech, SltReadingKeepsItsTimesIn4000MsUtterances) {
    reading_on_time(Voice::slt, 4.0);
}

TEST_F(Speech, SltReadingKeepsItsTimesIn7000MsUtterances) {
    reading_on_time(Voice::slt, 7.0);
}

TEST_F(Speech, EspeakVoiceIsReported) {
    // A robotic voice this recogniser was not trained on: the rate is shown,
    // not bounded.
    ASSERT_NO_FATAL_FAILURE(
        run({"espeak-ng", "-v", "en-us", "-w", (dir_ / "spoken.wav").string(), paragraph}));
    ASSERT_NO_FATAL_FAILURE(to_mic_track(dir_ / "spoken.wav"));
    std::vector<std::string> heard;
    for (const auto& c : transcribe_package())
        for (auto& w : words_of(c.text))
            heard.push_back(std::move(w));
    const double wer = score(words_of(paragraph), heard).wer;
    std::cout << "espeak-ng word error rate " << wer << "\n";
    RecordProperty("espeak_ng_word_error_rate", std::to_string(wer));
}

}  // namespace
