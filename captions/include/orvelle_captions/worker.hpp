#pragma once
// The caption worker: one run turns the speech of a recording into captions.
//
//   auto [tx, rx] = channel::unbounded<CapEvent>();
//   Job job = spawn(tx, request);   // thread "orvelle-speech"
//   ... rx gives any number of Status, then one Done or Error
//   job.request_stop();             // the run ends soon and sends nothing more
//
// A run: look the model up (no engine offers it: "unknown model {}", before
// any status), prepare it, send "Reading audio…", read the speech audio (the
// microphone file, else the microphone track, else the system track of the
// screen recording) as 16 kHz mono, send "Loading model…", recognise
// ("Transcribing {}%" as it goes), then repair and filter the words, refine
// their times against the audio (unless the engine aligned them itself),
// shift them by the audio's offset, clean and group them (speech.hpp).
//
// Threads: the run owns its request and buffers; it shares only the channel
// with its caller. A stop request is checked between steps, in every second
// of audio read and between recogniser pieces; a stopped run sends nothing
// further. Memory: the track path converts each second to 16 kHz as it reads
// it (64 kB per second of recording), and recordings over 24 hours are
// refused.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "orvelle_captions/speech.hpp"
#include "orvelle_captions/speech_engine.hpp"
#include "orvelle_core/project/project.hpp"
#include "orvelle_support/channel.hpp"

namespace orvelle_captions::speech {

struct Request {
    orvelle_core::project::Project project;  // reads media.screen, mic, mic_offset_ms, the tracks
    std::filesystem::path package_dir;       // the names in media are inside it
    std::string model;                       // a model id of the built engines
    std::string language = "auto";           // "auto" or a code such as "en"
};

struct Status {
    std::string text;
    friend bool operator==(const Status&, const Status&) = default;
};
struct Done {
    std::vector<Caption> captions;  // may be empty
    friend bool operator==(const Done&, const Done&) = default;
};
struct Error {
    std::string text;
    friend bool operator==(const Error&, const Error&) = default;
};
using CapEvent = std::variant<Status, Done, Error>;
using Sender = orvelle_support::channel::Sender<CapEvent>;

inline constexpr const char* thread_name = "orvelle-speech";
// The longest recording transcribed.
inline constexpr double max_audio_ms = 24.0 * 3600 * 1000;

// One complete run on the calling thread: sends the statuses on `sender` and
// returns the final event, or nothing when `stop` was requested.
std::optional<CapEvent> transcribe(const Request& request, const Sender& sender,
                                   std::stop_token stop, const Engines& engines);

// Starts a thread for a body (the default names it `thread_name`); may throw
// std::system_error like std::jthread does.
using ThreadStarter = std::function<std::jthread(std::function<void(std::stop_token)>)>;
std::jthread start_named_thread(std::function<void(std::stop_token)> body);

// The handle of a running worker thread. Destroying it requests a stop and
// joins. An application's set of workers keeps these: it requests stops at
// exit and joins each with a bound (wait_for), detaching one that overruns.
class Job {
  public:
    Job() = default;
    Job(Job&&) noexcept = default;
    Job& operator=(Job&&) noexcept = default;
    ~Job() = default;  // the jthread requests a stop and joins

    // Whether a thread is held (not yet joined or detached).
    bool joinable() const noexcept { return thread_.joinable(); }
    void request_stop() noexcept { thread_.request_stop(); }
    // Waits at most `limit` for the thread's run to end; true when it ended
    // (join() then returns at once).
    bool wait_for(std::chrono::milliseconds limit) const;
    void join() { thread_.join(); }
    void detach() { thread_.detach(); }

    struct Finished;  // set by the thread as its last act

  private:
    friend Job spawn(Sender, Request, Engines, const ThreadStarter&);
    std::jthread thread_;
    std::shared_ptr<Finished> finished_;
};

// Runs `transcribe` on a new thread and sends its final event on `sender`.
// When the thread cannot be started, sends Error("could not start the
// caption worker: {}") at once and returns an empty job.
Job spawn(Sender sender, Request request, Engines engines = built_engines(),
          const ThreadStarter& start = start_named_thread);

// [SECTION] Steps of a run, exposed for tests

// The recorder's rate and the recogniser's.
inline constexpr int source_rate = 48'000;
inline constexpr int speech_rate = 16'000;

// Interleaved stereo to mono, (left + right) x 0.5 per pair; an odd last
// sample is dropped.
std::vector<float> speech_audio(std::span<const float> stereo);

// Mono samples at `rate` to 16 kHz: each output the single-precision mean of
// the inputs it covers (three at 48 kHz); output length floor(n / (rate /
// 16000)).
std::vector<float> to_16k(std::span<const float> mono, int rate);

// The same two steps for interleaved 48 kHz stereo whose frame count is a
// multiple of 3, appending to `out`: bit for bit what speech_audio then
// to_16k give.
void append_16k(std::span<const float> stereo48k, std::vector<float>& out);

// 16 kHz speech audio and the time on the recording's clock of its sample 0.
struct SpeechAudio {
    std::vector<float> samples;
    double offset_ms = 0.0;
};
// Reads the request's speech audio; `nullopt` when stopped.
std::expected<std::optional<SpeechAudio>, std::string> read_speech_audio(const Request& request,
                                                                         std::stop_token stop);

// The recogniser's text made safe and filtered: invalid UTF-8 replaced,
// control characters removed, at most 200 bytes, trimmed; empty, "[_…",
// "(…)", "[…]" and "♪…" words dropped.
std::vector<Word> accept_words(std::vector<RawWord> raw);

// The language handed to the recogniser: "en" for a model id ending in
// ".en", else `language`.
std::string language_for(std::string_view model, std::string_view language);

// Words moved to the recording's clock: end - offset <= 0 is dropped, start
// becomes max(start - offset, 0).
std::vector<Word> shift_words(std::vector<Word> words, double offset_ms);

}  // namespace orvelle_captions::speech
