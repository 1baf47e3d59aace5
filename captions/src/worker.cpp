// The caption worker.
//
// [SECTION] Models
// [SECTION] Audio
// [SECTION] Words
// [SECTION] Run
// [SECTION] Thread

#include "orvelle_captions/worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "orvelle_audio/decode.hpp"
#include "orvelle_captions/pocketsphinx.hpp"
#include "orvelle_captions/whisper.hpp"
#include "orvelle_core/project/package.hpp"
#include "orvelle_encode/mp4read.hpp"
#include "orvelle_engine/source.hpp"
#include "orvelle_support/thread.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle_captions::speech {

namespace fs = std::filesystem;
namespace utf8 = orvelle_support::utf8;

// [SECTION] Models

Engines built_engines(const fs::path& models_dir) {
    // Whisper comes first when this build has it; pocketsphinx is always added. This order decides
    // the default model and which engine wins when run looks up a model id.
    Engines engines;
    if (auto whisper = whisper::whisper_engine(models_dir))
        engines.push_back(std::move(whisper));
    engines.push_back(pocketsphinx_engine());
    return engines;
}

// Joins every engine's model list, in engine order.
std::vector<ModelInfo> all_models(const Engines& engines) {
    std::vector<ModelInfo> out;
    for (const auto& engine : engines) {
        auto models = engine->models();
        out.insert(out.end(), std::make_move_iterator(models.begin()),
                   std::make_move_iterator(models.end()));
    }
    return out;
}

// Picks the first available model; if none is available, the first model of all; with no models at
// all it returns an empty id.
std::string default_model(const Engines& engines) {
    const auto models = all_models(engines);
    const auto it = std::ranges::find_if(models, &ModelInfo::available);
    if (it != models.end())
        return it->id;
    return models.empty() ? std::string() : models.front().id;
}

// [SECTION] Audio

std::vector<float> speech_audio(std::span<const float> stereo) {
    // Expects interleaved left/right samples and averages each pair. A trailing odd sample is
    // dropped: 5 samples give 2 frames.
    std::vector<float> mono(stereo.size() / 2);
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
    return mono;
}

namespace {

// to_16k in place: output i is written after inputs up to floor((i+1) r) - 1
// were read, and floor(i r) >= i, so no input is overwritten before use.
void to_16k_in_place(std::vector<float>& samples, int rate) {
    if (rate == speech_rate)
        return;
    const std::size_t n = samples.size();
    // Each output i averages inputs from floor(i·r) up to but not including floor((i+1)·r), and m
    // = floor(n/r) outputs are kept. With r = 3 and n = 10, m = 3: the outputs average inputs 0–2,
    // 3–5 and 6–8, and input 9 is dropped.
    const double r = static_cast<double>(rate) / speech_rate;
    const auto m = static_cast<std::size_t>(std::floor(static_cast<double>(n) / r));
    for (std::size_t i = 0; i < m; ++i) {
        const auto a = static_cast<std::size_t>(std::floor(static_cast<double>(i) * r));
        auto b = static_cast<std::size_t>(std::floor(static_cast<double>(i + 1) * r));
        // At least one input is averaged for each output, and the range never runs past the end.
        b = std::min(std::max(b, a + 1), n);
        float sum = 0.0f;
        for (std::size_t k = a; k < b; ++k)
            sum += samples[k];
        samples[i] = sum / static_cast<float>(b - a);
    }
    samples.resize(m);
}

}  // namespace

std::vector<float> to_16k(std::span<const float> mono, int rate) {
    // Copies the input, then resamples the copy with the same in-place code as the mic path.
    std::vector<float> out(mono.begin(), mono.end());
    to_16k_in_place(out, rate);
    return out;
}

void append_16k(std::span<const float> stereo48k, std::vector<float>& out) {
    // Six floats are three stereo frames and make one output sample, a fixed 3:1 ratio. Leftover
    // floats (fewer than six) are dropped, so callers should pass whole groups to keep later
    // blocks aligned.
    const std::size_t groups = stereo48k.size() / 6;
    const float* s = stereo48k.data();
    for (std::size_t g = 0; g < groups; ++g, s += 6) {
        // The same operations in the same order as speech_audio, then to_16k.
        float sum = 0.0f;
        sum += (s[0] + s[1]) * 0.5f;
        sum += (s[2] + s[3]) * 0.5f;
        sum += (s[4] + s[5]) * 0.5f;
        out.push_back(sum / 3.0f);
    }
}

namespace {

using AudioResult = std::expected<std::optional<SpeechAudio>, std::string>;

const char* const no_audio = "this recording has no audio to transcribe";

// Decodes the whole file, then treats the result as stereo at source_rate.
AudioResult read_mic_file(const fs::path& path, double offset_ms) {
    auto stereo = orvelle_audio::decode::decode_file(path);
    if (!stereo)
        return std::unexpected(std::move(stereo.error()));
    // Mix and resample in place: the decoded buffer is the only copy.
    std::vector<float>& samples = *stereo;
    // Writing frame i reads samples 2i and 2i+1, never earlier than i, so mixing in place loses
    // nothing.
    const std::size_t frames = samples.size() / 2;
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] = (samples[2 * i] + samples[2 * i + 1]) * 0.5f;
    samples.resize(frames);
    to_16k_in_place(samples, source_rate);
    // Gives back the capacity left over from the stereo buffer, which is about six times the final
    // size at a 3:1 rate.
    samples.shrink_to_fit();
    return SpeechAudio{std::move(samples), offset_ms};
}

AudioResult read_track(const fs::path& screen, std::uint32_t track, double offset_ms,
                       std::stop_token stop) {
    auto file = orvelle_encode::mp4read::Mp4File::open(screen);
    if (!file)
        return std::unexpected(file.error().to_string());
    auto source = orvelle_engine::source::AudioSource::open(
        std::make_shared<const orvelle_encode::mp4read::Mp4File>(std::move(*file)), track);
    if (!source)
        return std::unexpected(std::move(source.error().text));
    // The track's own length (its packets), not what a header claims.
    const double duration_ms = source->duration_ms();
    // The negated test also rejects a NaN duration.
    if (!(duration_ms <= max_audio_ms))
        return std::unexpected("this recording is too long to transcribe");
    // Reads one request per started second; reserving seconds × speech_rate avoids regrowing the
    // sample buffer.
    const auto seconds = static_cast<std::size_t>(std::ceil(duration_ms / 1000.0));
    SpeechAudio audio{{}, offset_ms};
    audio.samples.reserve(seconds * speech_rate);
    for (std::size_t s = 0; s < seconds; ++s) {
        // A stop gives an empty optional, which means no result and no error.
        if (stop.stop_requested())
            return std::nullopt;
        auto block = source->try_read(static_cast<double>(s) * 1000.0, source_rate);
        if (!block)
            return std::unexpected(std::move(block.error().text));
        append_16k(*block, audio.samples);
    }
    return audio;
}

}  // namespace

// A mic file in the package is tried first. Otherwise audio comes from a track of the screen
// recording, with the mic track preferred over the system track. The mic offset applies only when
// the mic track is used.
AudioResult read_speech_audio(const Request& request, std::stop_token stop) {
    using orvelle_core::project::package_file;
    const auto& media = request.project.media;
    if (media.mic) {
        // A name that would leave the package reads as missing.
        if (const auto path = package_file(request.package_dir, *media.mic)) {
            std::error_code ec;
            // An error from exists counts as a missing file and falls through to the tracks rather
            // than failing.
            if (fs::exists(*path, ec))
                return read_mic_file(*path, media.mic_offset_ms);
        }
    }
    const auto track = media.mic_track ? media.mic_track : media.system_track;
    if (!track)
        return std::unexpected(no_audio);
    const auto screen = package_file(request.package_dir, media.screen);
    if (!screen)
        return std::unexpected(no_audio);
    return read_track(*screen, *track, media.mic_track ? media.mic_offset_ms : 0.0, stop);
}

// [SECTION] Words

namespace {

inline constexpr std::size_t max_word_bytes = 200;

// Covers C0 controls (including tab and newline), DEL and the C1 range.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

// Repairs invalid UTF-8 first so decoding is well formed, drops control characters, cuts to
// max_word_bytes, then trims white space at the ends.
std::string safe_text(std::string_view bytes) {
    const std::string valid = utf8::to_valid(bytes);
    std::string out;
    out.reserve(valid.size());
    for (std::string_view rest = valid; !rest.empty();) {
        const auto d = utf8::decode_one(rest);
        if (!is_control(d.scalar))
            out.append(rest.substr(0, d.length));
        rest.remove_prefix(d.length);
    }
    return std::string(utf8::trim_white_space(utf8::cut_bytes(out, max_word_bytes)));
}

// Drops empty words and bracketed or parenthesised annotations: "(laughs)" and "[music]" are
// skipped, "(hi" is kept. Words starting with "[_" or a music note are skipped too.
bool skipped(std::string_view t) {
    return t.empty() || t.starts_with("[_") || (t.starts_with('(') && t.ends_with(')')) ||
           (t.starts_with('[') && t.ends_with(']')) || t.starts_with("\u266A");
}

}  // namespace

// Takes the raw words by value; the times pass through unchanged and only the text is cleaned.
std::vector<Word> accept_words(std::vector<RawWord> raw) {
    std::vector<Word> words;
    words.reserve(raw.size());
    for (auto& w : raw) {
        std::string text = safe_text(w.bytes);
        if (!skipped(text))
            words.push_back({std::move(text), w.start_ms, w.end_ms});
    }
    return words;
}

// An id ending in ".en" always gets "en": "base.en" gives "en", while "base" keeps the requested
// language.
std::string language_for(std::string_view model, std::string_view language) {
    if (model.size() >= 3 && model.ends_with(".en"))
        return "en";
    return std::string(language);
}

// Moves word times from audio time to recording time. With an offset of 500, a word at 300–700
// becomes 0–200 and one at 100–400 is dropped; a NaN end is dropped as well.
std::vector<Word> shift_words(std::vector<Word> words, double offset_ms) {
    std::vector<Word> out;
    out.reserve(words.size());
    for (auto& w : words) {
        const double end = w.end_ms - offset_ms;
        if (!(end > 0.0))
            continue;
        out.push_back({std::move(w.text), std::max(w.start_ms - offset_ms, 0.0), end});
    }
    return out;
}

// [SECTION] Run

namespace {

unsigned recogniser_threads() {
    const std::size_t cpus = orvelle_support::usable_cpus();
    // Falls back to 4 threads when the CPU count is unknown and caps it at 8.
    return cpus == 0 ? 4u : static_cast<unsigned>(std::min<std::size_t>(cpus, 8));
}

// After each stage a requested stop returns an empty optional, so a cancelled run sends neither a
// result nor an error.
std::optional<CapEvent> run(const Request& request, const Sender& sender, std::stop_token stop,
                            const Engines& engines) {
    const auto status = [&](std::string text) { (void)sender.send(Status{std::move(text)}); };

    // The first engine that lists the model handles it, in the order from built_engines.
    SpeechEngine* engine = nullptr;
    for (const auto& e : engines) {
        for (const auto& m : e->models()) {
            if (m.id == request.model) {
                engine = e.get();
                break;
            }
        }
        if (engine)
            break;
    }
    if (!engine)
        return Error{fmt::format("unknown model {}", request.model)};

    // A failed prepare during a stop counts as cancellation, not as an error.
    if (auto ready = engine->prepare(request.model, status, stop); !ready)
        return stop.stop_requested() ? std::nullopt : std::optional<CapEvent>(Error{ready.error()});
    if (stop.stop_requested())
        return std::nullopt;

    status("Reading audio…");
    auto audio = read_speech_audio(request, stop);
    if (stop.stop_requested())
        return std::nullopt;
    if (!audio)
        return Error{std::move(audio.error())};

    status("Loading model…");
    const RecognizeOptions options{language_for(request.model, request.language),
                                   recogniser_threads()};
    auto raw = engine->recognize(
        request.model, (*audio)->samples, options,
        [&](int percent) { status(fmt::format("Transcribing {}%", percent)); }, stop);
    if (stop.stop_requested())
        return std::nullopt;
    if (!raw)
        return Error{std::move(raw.error())};

    std::vector<Word> words = accept_words(std::move(*raw));
    // refine needs the samples, so it must run before they are freed below.
    if (!engine->aligned_times())
        words = refine(std::move(words), (*audio)->samples);
    const double offset_ms = (*audio)->offset_ms;
    audio = {};  // the samples are no longer needed
    // Times are shifted before clean and chunk, so those work in recording time.
    words = clean(shift_words(std::move(words), offset_ms));
    return Done{chunk(std::move(words))};
}

}  // namespace

// Only allocation failures are turned into an Error; any other exception leaves this function.
std::optional<CapEvent> transcribe(const Request& request, const Sender& sender,
                                   std::stop_token stop, const Engines& engines) {
    try {
        return run(request, sender, stop, engines);
    } catch (const std::bad_alloc&) {
        return Error{"there is not enough memory to transcribe this recording"};
    } catch (const std::length_error&) {
        return Error{"there is not enough memory to transcribe this recording"};
    }
}

// [SECTION] Thread

struct Job::Finished {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;  // guarded by mutex
};

bool Job::wait_for(std::chrono::milliseconds limit) const {
    // A Job whose thread never started has no finished_ and counts as done at once.
    if (!finished_)
        return true;
    std::unique_lock lock(finished_->mutex);
    return finished_->cv.wait_for(lock, limit, [&] { return finished_->done; });
}

std::jthread start_named_thread(std::function<void(std::stop_token)> body) {
    return std::jthread([body = std::move(body)](std::stop_token stop) {
        orvelle_support::set_current_thread_name(thread_name);
        body(std::move(stop));
    });
}

Job spawn(Sender sender, Request request, Engines engines, const ThreadStarter& start) {
    auto finished = std::make_shared<Job::Finished>();
    // Everything is captured by value; finished is shared with the Job, so the flag outlives both
    // the thread and the Job.
    auto body = [sender, request = std::move(request), engines = std::move(engines),
                 finished](std::stop_token stop) mutable {
        {
            auto event = transcribe(request, sender, stop, engines);
            // A stop that arrives after the run has ended still suppresses the result.
            if (event && !stop.stop_requested())
                (void)sender.send(std::move(*event));
            // Drop the sender and everything of the run before saying so.
            sender.reset();
            request = Request{};
            engines.clear();
        }
        // done is set only after the run's state is released, so a wait_for that returns true
        // means the worker holds none of it.
        std::lock_guard lock(finished->mutex);
        finished->done = true;
        finished->cv.notify_all();
    };
    Job job;
    try {
        // If the thread cannot start, the error goes out through the sender that is still held
        // here, and the empty Job's wait_for returns true at once.
        job.thread_ = start(std::move(body));
    } catch (const std::system_error& e) {
        (void)sender.send(Error{fmt::format("could not start the caption worker: {}", e.what())});
        return Job{};
    }
    job.finished_ = std::move(finished);
    return job;
}

}  // namespace orvelle_captions::speech
