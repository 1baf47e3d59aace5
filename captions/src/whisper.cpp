// The whisper.cpp engine: the model files of whisper_models.hpp and the
// library's recogniser, configured to give one word per segment.
//
// [SECTION] The library's log
// [SECTION] The model file
// [SECTION] Recognition
// [SECTION] The engine

#include "orvelle_captions/whisper.hpp"

#include <fmt/format.h>
#include <whisper.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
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
// segment, and the first error line logged in that time (the cause; later
// ones only say what failed with it), else the last line, is its error text.
// Error lines also go to our log.
struct Library {
    std::timed_mutex calls;
    std::mutex text_mutex;
    std::string first_error;  // guarded by text_mutex
    std::string last_line;    // guarded by text_mutex
};

// Never destroyed: a detached worker may still run at exit.
Library& library() {
    static Library* l = new Library;
    return *l;
}

// The line without the library's "function_name: " in front.
std::string_view without_function(std::string_view line) {
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0)
        return line;
    const bool name = std::ranges::all_of(line.substr(0, colon), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
    return name ? line.substr(colon + 2) : line;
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
        l.last_line.assign(without_function(line));
        if (level == GGML_LOG_LEVEL_ERROR && l.first_error.empty())
            l.first_error = l.last_line;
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

// The cause the library logged in this run, or "unknown error".
std::string library_error() {
    Library& l = library();
    std::lock_guard lock(l.text_mutex);
    const std::string& text = l.first_error.empty() ? l.last_line : l.first_error;
    return text.empty() ? std::string("unknown error") : orvelle_support::utf8::to_valid(text);
}

void forget_library_error() {
    Library& l = library();
    std::lock_guard lock(l.text_mutex);
    l.first_error.clear();
    l.last_line.clear();
}

// [SECTION] The model file

// Walks a model file as the library will read it (the magic, the
// dimensions, the mel filters, the vocabulary, each tensor's header and
// data) without reading the weights. The library itself reads past the end
// of a file cut short and sizes buffers from whatever it finds there, and its
// CPU backend stops the process on a model of 32-bit weights; such files are
// refused here with a reason. The library still checks that the tensors are
// the ones the dimensions call for.
std::expected<void, std::string> check_model_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!in || ec)
        return std::unexpected(std::strerror(errno ? errno : EIO));
    const std::uint64_t total = size;
    const auto incomplete = [&] {
        return std::unexpected(fmt::format(
            "the model file is incomplete: it ends after {} bytes, in the middle of its data",
            total));
    };
    std::uint64_t at = 0;
    const auto read_i32 = [&](std::int32_t& v) {
        if (total - at < sizeof v || !in.read(reinterpret_cast<char*>(&v), sizeof v))
            return false;
        at += sizeof v;
        return true;
    };
    // Short runs (a token's text) are read past in the stream's buffer; a
    // seek would drop the buffer each time.
    const auto skip = [&](std::uint64_t n) {
        if (total - at < n)
            return false;
        at += n;
        if (n <= 65536)
            in.ignore(static_cast<std::streamsize>(n));
        else
            in.seekg(static_cast<std::streamoff>(at));
        return static_cast<bool>(in);
    };
    const auto within = [](std::int32_t v, std::int32_t low, std::int32_t high) {
        return v >= low && v <= high;
    };

    std::int32_t magic = 0;
    if (!read_i32(magic) || magic != 0x67676d6c)
        return std::unexpected(std::string("the file is not a whisper.cpp model (ggml)"));
    std::array<std::int32_t, 11> h{};  // vocabulary, audio and text dimensions, mels, type
    for (auto& v : h)
        if (!read_i32(v))
            return incomplete();
    constexpr std::int32_t big = 1 << 20;
    if (!within(h[0], 1, big) || !std::ranges::all_of(h.begin() + 1, h.begin() + 10,
                                                      [&](auto v) { return within(v, 1, 65536); }))
        return std::unexpected(std::string("the file is not a whisper.cpp model (ggml)"));
    if (h[10] % 1000 == 0)
        return std::unexpected(std::string(
            "its weights are 32-bit floats, which this whisper.cpp cannot run on the processor"));

    std::int32_t mels = 0, bins = 0;
    if (!read_i32(mels) || !read_i32(bins))
        return incomplete();
    if (!within(mels, 1, 65536) || !within(bins, 1, 65536))
        return std::unexpected(std::string("the file is not a whisper.cpp model (ggml)"));
    if (!skip(std::uint64_t(mels) * std::uint64_t(bins) * sizeof(float)))
        return incomplete();

    std::int32_t tokens = 0;
    if (!read_i32(tokens))
        return incomplete();
    if (!within(tokens, 0, big))
        return std::unexpected(std::string("the file is not a whisper.cpp model (ggml)"));
    for (std::int32_t i = 0; i < tokens; ++i) {
        std::int32_t length = 0;
        if (!read_i32(length) || !skip(static_cast<std::uint32_t>(length)))
            return incomplete();
    }

    while (at < total) {
        std::int32_t dims = 0, name = 0, type = 0;
        if (!read_i32(dims) || !read_i32(name) || !read_i32(type))
            return incomplete();
        if (!within(dims, 1, 4) || !within(name, 1, 4096) ||
            !within(type, 0, GGML_TYPE_COUNT - 1) ||
            ggml_type_size(static_cast<ggml_type>(type)) == 0)
            return std::unexpected(std::string("the file is not a whisper.cpp model (ggml)"));
        std::uint64_t elements = 1;
        std::int32_t first = 0;
        for (std::int32_t d = 0; d < dims; ++d) {
            std::int32_t n = 0;
            if (!read_i32(n))
                return incomplete();
            if (!within(n, 1, big))
                return std::unexpected(std::string("the file is not a whisper.cpp model (ggml)"));
            if (d == 0)
                first = n;
            elements *= static_cast<std::uint64_t>(n);
        }
        const auto block = static_cast<std::uint64_t>(ggml_blck_size(static_cast<ggml_type>(type)));
        if (block == 0 || first % static_cast<std::int64_t>(block) != 0 ||
            elements > (std::uint64_t{1} << 40))
            return std::unexpected(std::string("the file is not a whisper.cpp model (ggml)"));
        if (!skip(static_cast<std::uint64_t>(name)) ||
            !skip(elements / block * ggml_type_size(static_cast<ggml_type>(type))))
            return incomplete();
    }
    return {};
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
        case Heads::None:
            break;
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
    cp.dtw_token_timestamps = model.heads != Heads::None;
    cp.dtw_aheads_preset = heads_preset(model.heads);
    cp.dtw_mem_size = dtw_memory;
    if (auto checked = check_model_file(path); !checked)
        return std::unexpected(fmt::format("could not load the model: {}", checked.error()));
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
    // Segment times are in hundredths of a second. The recogniser works in
    // 30 s windows and may place a word's end past the end of the audio.
    const double audio_ms = static_cast<double>(samples.size()) / 16.0;
    for (int i = 0; i < n; ++i) {
        const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
        if (!text)
            return std::unexpected(library_error());
        const auto t0 = static_cast<double>(whisper_full_get_segment_t0_from_state(state.get(), i));
        const auto t1 = static_cast<double>(whisper_full_get_segment_t1_from_state(state.get(), i));
        const double end = std::clamp(t1 * 10.0, 0.0, audio_ms);
        words.push_back({text, std::clamp(t0 * 10.0, 0.0, end), end});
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
