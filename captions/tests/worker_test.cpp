// The caption worker with a scripted speech engine: the order of events, the
// word filters and offsets, stopping, a thread that cannot start, and the
// speech audio read from files made by ffmpeg.

#include "orvelle_captions/worker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>

#include "orvelle_captions/pocketsphinx.hpp"
#include "run_program.hpp"

namespace {

using namespace orvelle_captions::speech;
namespace channel = orvelle_support::channel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// [SECTION] Scripted engine

struct Script {
    // Both scripted models are marked available, and "small.en" ends in ".en", so a run with it
    // gets English whatever language is asked for (see EnglishOnlyModelGetsEnglish).
    std::vector<ModelInfo> models{{"small.en", "Small", true}, {"base", "Base", true}};
    // A default-constructed std::expected<void> holds success, so prepare succeeds unless a test
    // stores an error here.
    std::expected<void, std::string> prepared;
    // Each value is passed to the progress callback in this order; the worker turns them into the
    // "Transcribing 0%", "50%" and "100%" statuses that StatusOrderThenOneFinalEvent expects.
    std::vector<int> progress{0, 50, 100};
    // An empty word list by default stands for silence: a successful run that yields no captions.
    std::expected<std::vector<RawWord>, std::string> words = std::vector<RawWord>{};
    bool wait_for_stop = false;  // recognize blocks until a stop is requested
};

// Replays a Script instead of recognising speech, and records the options recognize received so a
// test can check what the worker passed on.
class FakeEngine final : public SpeechEngine {
  public:
    explicit FakeEngine(Script script) : script_(std::move(script)) {}
    std::vector<ModelInfo> models() const override { return script_.models; }
    // Ignores the model name, status callback and stop token, so a scripted error here ends the
    // run before recognize is ever called.
    std::expected<void, std::string> prepare(std::string_view, const StatusFn&,
                                             std::stop_token) override {
        return script_.prepared;
    }
    std::expected<std::vector<RawWord>, std::string> recognize(std::string_view,
                                                               std::span<const float> samples,
                                                               const RecognizeOptions& options,
                                                               const ProgressFn& progress,
                                                               std::stop_token stop) override {
        {
            // recognize runs on the worker's thread under spawn while the test thread may call
            // language(), so the recorded options are written under the lock.
            std::lock_guard lock(mutex_);
            language_ = options.language;
            threads_ = options.threads;
            samples_ = samples.size();
        }
        // Progress is reported before any wait, so "Transcribing 100%" is queued before the engine
        // blocks; StopEndsTheRunWithoutAFinalEvent waits for that status before stopping.
        for (int p : script_.progress)
            progress(p);
        if (script_.wait_for_stop) {
            // The mutex and condition variable are local and exist only for the wait; nothing else
            // ever notifies them.
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            // The predicate is always false, so this stop_token overload of wait returns only once
            // a stop is requested, and at once if one already was.
            cv.wait(lock, stop, [] { return false; });
        }
        // The scripted words are returned even after a stop; the tests check that no final event
        // reaches the channel in that case.
        return script_.words;
    }
    // The language passed to the most recent recognize call, or empty if recognize never ran.
    std::string language() {
        std::lock_guard lock(mutex_);
        return language_;
    }

  private:
    // Const and never written after construction, so recognize reads it from any thread without
    // the lock.
    const Script script_;
    std::mutex mutex_;
    std::string language_;     // guarded by mutex_
    unsigned threads_ = 0;     // guarded by mutex_
    std::size_t samples_ = 0;  // guarded by mutex_
};

// A package folder per test, removed afterwards.
class Package : public ::testing::Test {
  protected:
    // The process id and test name keep concurrent test processes and different tests out of each
    // other's folders.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("orvelle-captions-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left by an earlier run that did not reach TearDown.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void ffmpeg(std::vector<std::string> args) {
        // "-y" lets ffmpeg overwrite an existing output, and "-v error" leaves stderr to errors
        // only, which the assertion prints on failure.
        args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
        const auto ran = orvelle_encode_test::run_program(args);
        ASSERT_EQ(ran.status, 0) << ran.err;
    }
    // A microphone file of `seconds` of silence.
    void write_silent_wav(const std::string& name, double seconds) {
        // 48 kHz stereo, so the reader has to downmix and resample; 1.0 s becomes 16,000 samples
        // at 16 kHz (checked in SourcesInOrder).
        ffmpeg({"-f", "lavfi", "-i", fmt::format("anullsrc=r=48000:cl=stereo:d={}", seconds),
                (dir_ / name).string()});
    }
    // "screen.mp4" with two Opus tracks: 2 s and 4 s of tones.
    void write_screen() {
        // The two sine inputs are mapped to audio tracks 0 (300 Hz, 2 s) and 1 (600 Hz, 4 s), both
        // Opus-encoded.
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:duration=2", "-f", "lavfi", "-i",
                "sine=frequency=600:duration=4", "-map", "0", "-map", "1", "-c:a", "libopus",
                (dir_ / "screen.mp4").string()});
    }

    // "base" is one of Script's default models; the microphone file name is resolved inside
    // package_dir.
    Request request(std::string model = "base") const {
        Request r;
        r.package_dir = dir_;
        r.model = std::move(model);
        r.project.media.mic = "mic.wav";
        return r;
    }

    fs::path dir_;
};

struct Outcome {
    std::vector<CapEvent> events;  // statuses, then the final event
};

// Runs transcribe on the calling thread, then gathers every status sent on the channel and appends
// the returned final event, if any, as the last element.
Outcome run(const Request& request, Script script) {
    auto [tx, rx] = channel::unbounded<CapEvent>();
    Engines engines{std::make_shared<FakeEngine>(std::move(script))};
    Outcome out;
    auto final = transcribe(request, tx, {}, engines);
    // Dropping the test's sender leaves only the queued events for try_recv to drain.
    tx.reset();
    while (auto e = rx.try_recv())
        out.events.push_back(std::move(*e));
    if (final)
        out.events.push_back(std::move(*final));
    return out;
}

std::vector<std::string> statuses(const Outcome& r) {
    std::vector<std::string> out;
    for (const auto& e : r.events)
        if (const auto* s = std::get_if<Status>(&e))
            out.push_back(s->text);
    return out;
}

// [SECTION] Runs with the scripted engine

TEST_F(Package, StatusOrderThenOneFinalEvent) {
    write_silent_wav("mic.wav", 1.0);
    Script script;
    script.words = std::vector<RawWord>{{" Hello", 100, 400}, {"world.", 450, 800}};
    // One leading space trimmed and the two words joined into one caption: "Hello world.".
    const Outcome r = run(request(), script);
    EXPECT_EQ(statuses(r),
              (std::vector<std::string>{"Reading audio…", "Loading model…", "Transcribing 0%",
                                        "Transcribing 50%", "Transcribing 100%"}));
    ASSERT_TRUE(std::holds_alternative<Done>(r.events.back()));
    const auto& captions = std::get<Done>(r.events.back()).captions;
    ASSERT_EQ(captions.size(), 1u);
    EXPECT_EQ(captions[0].text, "Hello world.");
    // Five statuses plus the Done event.
    EXPECT_EQ(r.events.size(), 6u);
}

TEST_F(Package, FailuresAreOneErrorEvent) {
    write_silent_wav("mic.wav", 1.0);
    {
        // The model id is not among the engine's models; the test expects that error alone, with
        // no status before it.
        const Outcome r = run(request("medium"), {});
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(std::get<Error>(r.events[0]).text, "unknown model medium");
    }
    {
        Script script;
        script.words = std::unexpected("transcription failed: no luck");
        const Outcome r = run(request(), script);
        EXPECT_EQ(std::get<Error>(r.events.back()).text, "transcription failed: no luck");
    }
    {
        Script script;
        // A failing prepare is also expected to produce the error alone, with no status event
        // first.
        script.prepared = std::unexpected("download failed: offline");
        const Outcome r = run(request(), script);
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(std::get<Error>(r.events[0]).text, "download failed: offline");
    }
    {
        // Silence: no words, no captions.
        const Outcome r = run(request(), {});
        EXPECT_EQ(std::get<Done>(r.events.back()).captions.size(), 0u);
    }
}

// Traced by the expected list: bracketed and parenthesised tags and the music-note word are
// dropped, a lone "(" and an unclosed " [x" are kept (trimmed), a blank word is dropped, an
// invalid byte and a cut-off UTF-8 sequence each become U+FFFD, control characters (tab, DEL,
// U+0085) are removed, and a 300-character word is cut to 200.
TEST(Words, SkipRulesAndRepair) {
    const std::vector<RawWord> raw{
        {"[_BEG_]", 0, 10},
        {"(music)", 0, 10},
        {"[BLANK_AUDIO]", 0, 10},
        {"\u266A la", 0, 10},
        {"(", 0, 10},
        {"  ", 0, 10},
        {"a\xff"
         "b",
         0, 10},
        {"x\ty\x7f", 0, 10},
        {std::string(300, 'w'), 0, 10},
        {" [x", 0, 10},
        {"\xE2\x82", 0, 10},
        {"caf\u00e9\u0085 ", 0, 10},
    };
    std::vector<std::string> texts;
    for (const auto& w : accept_words(raw))
        texts.push_back(w.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"(", "a\uFFFDb", "xy", std::string(200, 'w'), "[x",
                                               "\uFFFD", "caf\u00e9"}));
}

TEST(Words, LanguageRuleAndOffsets) {
    // An id ending in ".en" forces "en" over any request, even "auto"; a bare "en" id has no ".en"
    // suffix, so the request is kept.
    EXPECT_EQ(language_for("small.en", "de"), "en");
    EXPECT_EQ(language_for("small.en", "auto"), "en");
    EXPECT_EQ(language_for("base", "de"), "de");
    EXPECT_EQ(language_for(".en", "auto"), "en");
    EXPECT_EQ(language_for("en", "auto"), "auto");

    // Shifting by 500 ms: "a" ends at 450, before the offset, and is dropped; "b" (300–900)
    // becomes 0–400 with its start clamped at 0; "c" ends just past 500 and is kept with start 0.
    const auto shifted = shift_words({{"a", 200, 450}, {"b", 300, 900}, {"c", 400, 500.0001}}, 500);
    ASSERT_EQ(shifted.size(), 2u);
    EXPECT_EQ(shifted[0], (Word{"b", 0, 400}));
    EXPECT_EQ(shifted[1].start_ms, 0.0);
    // An offset of 0 leaves a word unchanged.
    EXPECT_EQ(shift_words({{"a", 10, 20}}, 0)[0], (Word{"a", 10, 20}));
}

TEST_F(Package, EnglishOnlyModelGetsEnglish) {
    write_silent_wav("mic.wav", 0.5);
    auto engine = std::make_shared<FakeEngine>(Script{});
    auto req = request("small.en");
    req.language = "fr";
    auto [tx, rx] = channel::unbounded<CapEvent>();
    // rx stays alive so the worker's sends have somewhere to go; transcribe's own return value is
    // the final event.
    ASSERT_TRUE(transcribe(req, tx, {}, {engine}).has_value());
    EXPECT_EQ(engine->language(), "en");
}

TEST(Models, DefaultIsTheFirstAvailable) {
    Script script;
    script.models = {{"a", "A", false}, {"b", "B", true}};
    // The first model is unavailable, so the first available one is chosen; with no engines the
    // default is an empty id.
    EXPECT_EQ(default_model({std::make_shared<FakeEngine>(script)}), "b");
    EXPECT_EQ(default_model({}), "");
    // This build: pocketsphinx's model, whether or not it is installed.
    EXPECT_EQ(all_models(built_engines()).front().id, "en-us");
    EXPECT_EQ(all_models(built_engines()).front().label, "PocketSphinx, US English");
}

// [SECTION] Threads

TEST_F(Package, StopEndsTheRunWithoutAFinalEvent) {
    write_silent_wav("mic.wav", 0.5);
    Script script;
    script.wait_for_stop = true;
    auto [tx, rx] = channel::unbounded<CapEvent>();
    // spawn runs the transcription on its own thread, and the scripted engine blocks in recognize
    // until stopped.
    Job job = spawn(tx, request(), {std::make_shared<FakeEngine>(script)});
    // With the test's sender gone, the channel closes once the job's copy is released, which the
    // last check depends on.
    tx.reset();
    // Wait for the recogniser to start, then stop.
    for (;;) {
        auto e = rx.recv_for(10s);
        ASSERT_TRUE(e.has_value());
        // This is the last progress value, sent just before the engine starts waiting for a stop.
        if (std::get<Status>(*e).text == "Transcribing 100%")
            break;
    }
    // A zero wait shows the job is still running, blocked in the engine.
    EXPECT_FALSE(job.wait_for(0ms));
    job.request_stop();
    EXPECT_TRUE(job.wait_for(10s));
    job.join();
    // The stopped run sent no final event, and the channel now reports Closed, not a timeout.
    EXPECT_EQ(rx.recv_for(10s).error(), channel::RecvError::Closed);
}

TEST_F(Package, AThreadThatCannotStartSendsTheError) {
    auto [tx, rx] = channel::unbounded<CapEvent>();
    // A thread factory that fails the way std::jthread does when the system cannot create a
    // thread.
    const auto refuse = [](std::function<void(std::stop_token)>) -> std::jthread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    Job job = spawn(tx, request(), {std::make_shared<FakeEngine>(Script{})}, refuse);
    tx.reset();
    // No thread was started, so there is nothing to join; the error arrives on the channel
    // instead.
    EXPECT_FALSE(job.joinable());
    auto e = rx.recv_for(10s);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(std::get<Error>(*e).text.starts_with("could not start the caption worker: "))
        << std::get<Error>(*e).text;
    EXPECT_EQ(rx.recv_for(10s).error(), channel::RecvError::Closed);
}

// Twenty jobs run at once. Those with i divisible by 3 (0, 3, …, 18) block until stopped and are
// stopped, so they must send no final event; 5 and 10 are stopped while running, so they send at
// most one; the rest finish with exactly one.
TEST_F(Package, OverlappingRunsSomeStopped) {
    write_silent_wav("mic.wav", 0.3);
    std::vector<Job> jobs;
    std::vector<channel::Receiver<CapEvent>> receivers;
    for (int i = 0; i < 20; ++i) {
        Script script;
        script.wait_for_stop = i % 3 == 0;
        script.words = std::vector<RawWord>{{"hi", 0, 100}};
        auto [tx, rx] = channel::unbounded<CapEvent>();
        jobs.push_back(spawn(tx, request(), {std::make_shared<FakeEngine>(script)}));
        receivers.push_back(std::move(rx));
        if (i % 3 == 0 || i % 5 == 0)
            jobs.back().request_stop();
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        ASSERT_TRUE(jobs[i].wait_for(30s)) << i;
        jobs[i].join();
        std::vector<CapEvent> events;
        while (auto e = receivers[i].try_recv())
            events.push_back(std::move(*e));
        // Every event other than a Status is a final event, whether Done or Error.
        const int finals = static_cast<int>(std::ranges::count_if(
            events, [](const CapEvent& e) { return !std::holds_alternative<Status>(e); }));
        if (i % 3 == 0)
            EXPECT_EQ(finals, 0) << i;
        else if (i % 5 != 0)
            EXPECT_EQ(finals, 1) << i;
        else
            EXPECT_LE(finals, 1) << i;
    }
}

// [SECTION] Speech audio

TEST(Audio, ResamplingArithmetic) {
    const std::vector<float> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // At 48 kHz each group of three samples is averaged: (1+2+3)/3 = 2, then 5 and 8; the leftover
    // 10 is dropped. At 16 kHz the input is returned as is.
    EXPECT_EQ(to_16k(ten, 48'000), (std::vector<float>{2, 5, 8}));
    EXPECT_EQ(to_16k(ten, 16'000), ten);
    // Stereo frames are averaged into mono: (1+3)/2 = 2; the unpaired 5 is dropped.
    EXPECT_EQ(speech_audio(std::vector<float>{1, 3, 5}), (std::vector<float>{2}));

    // The streaming conversion equals the two steps bit for bit.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    // 60 s of 48 kHz stereo is 5,760,000 floats, an exact multiple of the 96,000-float chunks
    // below, so no subspan runs past the end.
    std::vector<float> stereo(60 * 48'000 * 2);
    for (auto& s : stereo)
        s = noise(random);
    const auto two_steps = to_16k(speech_audio(stereo), 48'000);
    std::vector<float> streamed;
    // Each chunk is one second, 48,000 stereo frames, divisible by both the 2 channels and the
    // 3-to-1 ratio, so chunk edges never split a frame or an averaging group.
    for (std::size_t at = 0; at < stereo.size(); at += 96'000)
        append_16k(std::span(stereo).subspan(at, 96'000), streamed);
    ASSERT_EQ(streamed.size(), two_steps.size());
    // memcmp demands identical bits, so streaming must compute every sample exactly as the
    // two-step path does.
    EXPECT_EQ(std::memcmp(streamed.data(), two_steps.data(), streamed.size() * sizeof(float)), 0);
}

TEST_F(Package, SourcesInOrder) {
    write_silent_wav("mic.wav", 1.0);
    write_screen();
    auto req = request();
    req.project.media.mic_offset_ms = 250;
    req.project.media.system_track = 0;
    req.project.media.mic_track = 1;

    // The microphone file first.
    auto audio = read_speech_audio(req, {});
    ASSERT_TRUE(audio.has_value()) << audio.error();
    // One second of the microphone file at 16 kHz; the microphone offset is carried along.
    EXPECT_EQ((*audio)->samples.size(), 16'000u);
    EXPECT_EQ((*audio)->offset_ms, 250);

    // Missing, or a name leaving the package: the microphone track.
    for (const char* name : {"gone.wav", "../mic.wav", "/etc/passwd"}) {
        req.project.media.mic = name;
        audio = read_speech_audio(req, {});
        ASSERT_TRUE(audio.has_value()) << audio.error();
        EXPECT_EQ((*audio)->samples.size() % 16'000, 0u) << name;
        EXPECT_GE((*audio)->samples.size(), 4u * 16'000) << name;
        EXPECT_LE((*audio)->samples.size(), 5u * 16'000) << name;
        EXPECT_EQ((*audio)->offset_ms, 250) << name;
    }

    // The system track, offset 0.
    req.project.media.mic_track.reset();
    // With no microphone track, system track 0 (the 2 s tone) is used, and the microphone offset
    // no longer applies.
    audio = read_speech_audio(req, {});
    ASSERT_TRUE(audio.has_value()) << audio.error();
    EXPECT_GE((*audio)->samples.size(), 2u * 16'000);
    EXPECT_LE((*audio)->samples.size(), 3u * 16'000);
    EXPECT_EQ((*audio)->offset_ms, 0);

    // A track that is not there.
    req.project.media.system_track = 5;
    EXPECT_EQ(read_speech_audio(req, {}).error(), "no such audio track");

    // Nothing.
    req.project.media.system_track.reset();
    const Outcome r = run(req, {});
    // With no source at all, the run fails right after its first status.
    EXPECT_EQ(statuses(r), std::vector<std::string>{"Reading audio…"});
    EXPECT_EQ(std::get<Error>(r.events.back()).text, "this recording has no audio to transcribe");
}

// Overwrites every 32-bit duration of the movie, track and media headers.
void claim_huge_duration(const fs::path& path) {
    // Opened for reading and writing so the altered bytes are written back over the same file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    // Offsets of the duration after the box type, version 0: mvhd and mdhd
    // 16 (flags, two times, time scale), tkhd 20 (flags, two times, id,
    // reserved).
    for (const auto& [type, at] : {std::pair{"mvhd", 16}, {"mdhd", 16}, {"tkhd", 20}}) {
        // Searching again from pos + 4 finds every occurrence, one header per track for tkhd and
        // mdhd.
        for (auto pos = bytes.find(type); pos != std::string::npos;
             pos = bytes.find(type, pos + 4)) {
            // Only version 0 headers have 32-bit durations at these offsets; version 1 uses 64-bit
            // fields.
            ASSERT_EQ(bytes[pos + 4], 0) << type << " version 1";
            // Each duration becomes 0xffffffff, the largest 32-bit value.
            std::memset(bytes.data() + pos + 4 + at, 0xff, 4);
        }
    }
    f.seekp(0);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(Package, ATrackIsAsLongAsItsPackets) {
    write_screen();
    claim_huge_duration(dir_ / "screen.mp4");
    auto req = request();
    req.project.media.mic.reset();
    req.project.media.system_track = 0;
    const auto audio = read_speech_audio(req, {});
    ASSERT_TRUE(audio.has_value()) << audio.error();
    // Despite the huge header durations, only the 2 s of packets are decoded, under 3 s of
    // samples.
    EXPECT_LE((*audio)->samples.size(), 3u * 16'000);
}

void put_be32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

// Rewrites the sample tables to `count` packets of 10 bytes, 20 ms apart,
// in one chunk, with enough bytes after them for the reader to take them.
void claim_packets(const fs::path& path, std::uint32_t count) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto box = [&](const char* type) {
        const auto at = bytes.find(type);
        EXPECT_NE(at, std::string::npos) << type;
        // Skips the four type characters; offsets below count from the version and flags.
        return at + 4;  // the payload, after version and flags at +0
    };
    const std::size_t stsz = box("stsz"), stts = box("stts"), stsc = box("stsc");
    // A nonzero common sample size of 10 makes every packet 10 bytes, followed by the new packet
    // count.
    put_be32(bytes, stsz + 4, 10);
    put_be32(bytes, stsz + 8, count);
    // One time-to-sample entry: `count` samples of 960 ticks each, which is 20 ms at a 48 kHz time
    // scale.
    put_be32(bytes, stts + 4, 1);
    put_be32(bytes, stts + 8, count);
    put_be32(bytes, stts + 12, 960);
    // One sample-to-chunk entry: from chunk 1 on, `count` samples per chunk.
    put_be32(bytes, stsc + 4, 1);
    put_be32(bytes, stsc + 8, 1);
    put_be32(bytes, stsc + 12, count);
    // A free box's size field counts its own 8-byte header.
    const std::size_t free_size = count + 8;
    std::string free_box(free_size, '\0');
    put_be32(free_box, 0, static_cast<std::uint32_t>(free_size));
    free_box.replace(4, 4, "free");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes << free_box;
}

TEST_F(Package, ARecordingOverADayIsRefused) {
    // 4,320,001 packets of 20 ms: a day and 20 ms.
    ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "libopus",
            (dir_ / "screen.mp4").string()});
    // 4,320,001 packets × 20 ms = 86,400,020 ms, 20 ms over the 86,400,000 ms of a day.
    claim_packets(dir_ / "screen.mp4", 4'320'001);
    auto req = request();
    req.project.media.mic.reset();
    req.project.media.system_track = 0;
    EXPECT_EQ(read_speech_audio(req, {}).error(), "this recording is too long to transcribe");
}

TEST_F(Package, MissingDebianModel) {
    write_silent_wav("mic.wav", 0.2);
    // A model folder that does not exist, so the pocketsphinx model is reported unavailable.
    Engines engines{pocketsphinx_engine(dir_ / "no-model")};
    EXPECT_FALSE(all_models(engines).front().available);
    auto [tx, rx] = channel::unbounded<CapEvent>();
    const auto final = transcribe(request("en-us"), tx, {}, engines);
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(std::get<Error>(*final).text,
              "the speech model is not installed (Debian package pocketsphinx-en-us)");
    // The error comes back as the final value with nothing sent on the channel before it.
    EXPECT_EQ(rx.try_recv().error(), channel::RecvError::Empty);
}

}  // namespace
