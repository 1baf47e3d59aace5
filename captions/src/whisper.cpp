// The whisper.cpp engine: the model files of whisper_models.hpp and the
// library's recogniser, configured to give one word per segment.
//
// [SECTION] The library's log
// [SECTION] Recognition
// [SECTION] The engine

#include "orvelle_captions/whisper.hpp"

#include <fmt/format.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "orvelle_support/log.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle_captions::whisper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// [SECTION] The library's log

// The C API gives no error texts; its log does. The log callback is
// process-wide, so a run holds `calls` from loading the model to its last
// segment, and the last line logged in that time is its error text. Error
// lines also go to our log.
struct Library {
    std::timed_mutex calls;
    std::mutex text_mutex;
    std::string last_line;  // guarded by text_mutex
};

// Never destroyed: a detached worker may still run at exit.
Library& library() {
    static Library* l = new Library;
    return *l;
}

void on_log(ggml_log_level level, const char* text, void*) {
    if (!text)
        return;
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    if (line.empty())
        return;
    Library& l = library();
    {
        std::lock_guard lock(l.text_mutex);
        l.last_line.assign(line);
    }
    if (level == GGML_LOG_LEVEL_ERROR)
        orvelle_support::log_line_at(
            orvelle_support::LogLevel::Warning,
            fmt::format("whisper: {}", orvelle_support::utf8::to_valid(line)), "whisper");
}

void install_log() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(&on_log, nullptr); });
}

// The last line the library logged in this run, or "unknown error".
std::string library_error() {
    Library& l = library();
    std::lock_guard lock(l.text_mutex);
    return l.last_line.empty() ? std::string("unknown error")
                               : orvelle_support::utf8::to_valid(l.last_line);
}

void forget_library_error() {
    Library& l = library();
    std::lock_guard lock(l.text_mutex);
    l.last_line.clear();
}

// [SECTION] Recognition

constexpr const char* initial_prompt =
    "Hello, and welcome. Today, we're going to talk about something important.";
constexpr std::size_t dtw_memory = std::size_t{128} << 20;

whisper_alignment_heads_preset heads_preset(Heads heads) {
    switch (heads) {
        case Heads::TinyEn:
            return WHISPER_AHEADS_TINY_EN;
        case Heads::BaseEn:
            return WHISPER_AHEADS_BASE_EN;
        case Heads::SmallEn:
            return WHISPER_AHEADS_SMALL_EN;
        case Heads::Base:
            return WHISPER_AHEADS_BASE;
        case Heads::LargeV3Turbo:
            return WHISPER_AHEADS_LARGE_V3_TURBO;
    }
    return WHISPER_AHEADS_NONE;
}

// Library versions name the switch differently; CMake made sure one exists.
template <typename Params>
void suppress_non_speech(Params& p) {
    if constexpr (requires { p.suppress_nst; })
        p.suppress_nst = true;
    else
        p.suppress_non_speech_tokens = true;
}

struct FreeContext {
    void operator()(whisper_context* c) const { whisper_free(c); }
};
struct FreeState {
    void operator()(whisper_state* s) const { whisper_free_state(s); }
};

// What the library's callbacks reach, on the run's own thread.
struct Hooks {
    const speech::ProgressFn* progress;
    std::stop_token stop;
};

std::expected<std::vector<speech::RawWord>, std::string> run(
    const fs::path& path, const Model& model, std::span<const float> samples,
    const speech::RecognizeOptions& options, const speech::ProgressFn& progress,
    std::stop_token stop) {
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = true;
    cp.gpu_device = 0;
    cp.flash_attn = false;  // DTW token times need it off
    cp.dtw_token_timestamps = true;
    cp.dtw_aheads_preset = heads_preset(model.heads);
    cp.dtw_mem_size = dtw_memory;
    std::unique_ptr<whisper_context, FreeContext> ctx(
        whisper_init_from_file_with_params_no_state(path.c_str(), cp));
    if (!ctx)
        return std::unexpected(fmt::format("could not load the model: {}", library_error()));
    std::unique_ptr<whisper_state, FreeState> state(whisper_init_state(ctx.get()));
    if (!state)
        return std::unexpected(std::string("Failed to create a new whisper context."));

    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 1;
    p.n_threads = options.threads == 0 ? 4 : static_cast<int>(std::min(options.threads, 8u));
    p.translate = false;
    p.no_context = true;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.token_timestamps = true;
    p.max_len = 1;
    p.split_on_word = true;
    p.suppress_blank = true;
    suppress_non_speech(p);
    p.language = options.language.c_str();
    p.initial_prompt = initial_prompt;
    Hooks hooks{&progress, stop};
    p.progress_callback = [](whisper_context*, whisper_state*, int percent, void* user) {
        const auto* h = static_cast<const Hooks*>(user);
        if (*h->progress)
            (*h->progress)(percent);
    };
    p.progress_callback_user_data = &hooks;
    p.encoder_begin_callback = [](whisper_context*, whisper_state*, void* user) {
        return !static_cast<const Hooks*>(user)->stop.stop_requested();
    };
    p.encoder_begin_callback_user_data = &hooks;
    p.abort_callback = [](void* user) {
        return static_cast<const Hooks*>(user)->stop.stop_requested();
    };
    p.abort_callback_user_data = &hooks;

    const int failed = whisper_full_with_state(ctx.get(), state.get(), p, samples.data(),
                                               static_cast<int>(samples.size()));
    if (stop.stop_requested())
        return std::unexpected(std::string("stopped"));
    if (failed != 0)
        return std::unexpected(fmt::format("transcription failed: {}", library_error()));

    const int n = whisper_full_n_segments_from_state(state.get());
    std::vector<speech::RawWord> words;
    words.reserve(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
        if (!text)
            return std::unexpected(library_error());
        // Segment times are in hundredths of a second.
        words.push_back(
            {text,
             static_cast<double>(whisper_full_get_segment_t0_from_state(state.get(), i)) * 10.0,
             static_cast<double>(whisper_full_get_segment_t1_from_state(state.get(), i)) * 10.0});
    }
    return words;  // the state and the context are freed here
}

// [SECTION] The engine

class Whisper final : public speech::SpeechEngine {
  public:
    Whisper(fs::path models_dir, Catalog catalog)
        : models_dir_(std::move(models_dir)), catalog_(std::move(catalog)) {}

    std::vector<speech::ModelInfo> models() const override {
        std::vector<speech::ModelInfo> out;
        for (const Model& m : catalog_.models)
            out.push_back({m.id, m.label, model_present(models_dir_, m)});
        return out;
    }

    std::expected<void, std::string> prepare(std::string_view model, const speech::StatusFn& status,
                                             std::stop_token stop) override {
        auto path = ensure_model(models_dir_, catalog_, model, status, stop);
        if (!path)
            return std::unexpected(std::move(path.error()));
        return {};
    }

    std::expected<std::vector<speech::RawWord>, std::string> recognize(
        std::string_view id, std::span<const float> samples,
        const speech::RecognizeOptions& options, const speech::ProgressFn& progress,
        std::stop_token stop) override {
        const Model* model = find_model(catalog_, id);
        if (!model)
            return std::unexpected(fmt::format("unknown model {}", id));
        const fs::path path = models_dir_ / model->file;
        if (orvelle_support::utf8::find_invalid(path.native()))
            return std::unexpected(std::string("bad model path"));
        // The library counts samples in an int: 2^31 samples are over 37 h.
        if (samples.size() > static_cast<std::size_t>(INT_MAX))
            return std::unexpected(std::string("this recording is too long to transcribe"));

        install_log();
        std::unique_lock calls(library().calls, std::defer_lock);
        while (!calls.try_lock_for(100ms))
            if (stop.stop_requested())
                return std::unexpected(std::string("stopped"));
        forget_library_error();
        return run(path, *model, samples, options, progress, stop);
    }

  private:
    const fs::path models_dir_;
    const Catalog catalog_;
};

}  // namespace

std::shared_ptr<speech::SpeechEngine> whisper_engine(fs::path models_dir, Catalog catalog) {
    return std::make_shared<Whisper>(std::move(models_dir), std::move(catalog));
}

}  // namespace orvelle_captions::whisper
