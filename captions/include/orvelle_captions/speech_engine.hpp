#pragma once
// The seam between the caption worker and a speech recogniser. An engine
// offers models by id, makes one usable, and turns 16 kHz mono samples into
// raw words. Everything that is not the recogniser itself (text repair, the
// skip rules, the language rule, time offsets, word timing and grouping)
// stays in the worker, so every engine gets it the same way.
//
// Threads: the worker calls an engine from its own thread; two runs may call
// one engine at once, so an engine keeps no state of a run in itself.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace orvelle_captions::speech {

// One model an engine offers.
struct ModelInfo {
    std::string id;          // compared byte for byte, e.g. "en-us"
    std::string label;       // what a person reads, e.g. "PocketSphinx, US English"
    bool available = false;  // usable now without preparing it first
};

// One word as the recogniser gives it: bytes that may be anything (invalid
// UTF-8, markup, blanks) and times in ms on the samples' own time line.
struct RawWord {
    std::string bytes;
    double start_ms = 0.0;
    double end_ms = 0.0;
};

struct RecognizeOptions {
    std::string language = "auto";  // language code, or "auto"
    unsigned threads = 4;           // threads the recogniser may use
};

// Receives a status text ("Downloading model 12%").
using StatusFn = std::function<void(std::string text)>;
// Receives a whole percentage of recognition done, 0 to 100.
using ProgressFn = std::function<void(int percent)>;

class SpeechEngine {
  public:
    virtual ~SpeechEngine() = default;

    // The models of this engine, in the order a list shows them.
    virtual std::vector<ModelInfo> models() const = 0;

    // Whether word times come from aligning the words to the audio itself
    // (to 10 ms or so). The worker snaps estimated times to the speech
    // energy (refine); aligned times would only be moved off by it, since a
    // word that starts with a quiet sound ("stood") has its energy rise at
    // the vowel.
    virtual bool aligned_times() const { return false; }

    // Makes `model` (one of models()) usable, reporting long work through
    // `status`; an error is the text shown to the user.
    virtual std::expected<void, std::string> prepare(std::string_view model, const StatusFn& status,
                                                     std::stop_token stop) = 0;

    // Recognises `samples` (16 kHz mono) with a prepared model. Checks `stop`
    // often and returns soon after it is requested (the result is then
    // ignored).
    virtual std::expected<std::vector<RawWord>, std::string> recognize(
        std::string_view model, std::span<const float> samples, const RecognizeOptions& options,
        const ProgressFn& progress, std::stop_token stop) = 0;
};

using Engines = std::vector<std::shared_ptr<SpeechEngine>>;

// The engines this build has, in order of preference: whisper.cpp on the
// models folder `models_dir` (the "models" folder of the data folder; empty
// when there is none) when the build has the library, then pocketsphinx with
// Debian's English model.
Engines built_engines(const std::filesystem::path& models_dir = {});

// Every model of `engines`, in order.
std::vector<ModelInfo> all_models(const Engines& engines);

// The model a new editor window starts with: the first available model of
// `engines`, else the first model, else "".
std::string default_model(const Engines& engines);

}  // namespace orvelle_captions::speech
