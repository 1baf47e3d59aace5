// Pocketsphinx 5prealpha (Debian's 0.8+5prealpha) behind the speech engine
// seam.
//
// Audio is fed in 0.1 s pieces. Utterances end where the library's voice
// activity detection says speech stopped (as its own continuous recogniser
// does), and at the latest after 30 s, at the quietest 10 ms frame of the
// utterance's last 2 s, fed up to that frame still in 0.1 s pieces. Word
// frames count 10 ms frames from the start of the stream (silence the
// detector drops included), so a word's time is its frame times 10 ms, once
// the utterance's first frame is held to where it began (see collect).

#include "orvelle_captions/pocketsphinx.hpp"

#include <err.h>
#include <fmt/format.h>
#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

#include "orvelle_support/log.hpp"
#include "orvelle_support/saturate.hpp"

namespace orvelle_captions::speech {

namespace {

namespace fs = std::filesystem;

constexpr const char* model_id = "en-us";
constexpr const char* not_installed =
    "the speech model is not installed (Debian package pocketsphinx-en-us)";

constexpr std::size_t piece_samples = 1600;     // 0.1 s
constexpr std::size_t frame_samples_16k = 160;  // 10 ms, one decoder frame
constexpr std::size_t cut_window = 2 * 16000;   // the cut's search window
constexpr double ms_per_frame = 10.0;

// The library logs through one process-wide function: errors go to our log,
// the rest (search statistics) nowhere. Its configuration dump goes straight
// to the log file, which is switched off.
void library_log(void*, err_lvl_t level, const char* format, ...) {
    if (level < ERR_ERROR)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    if (!text.empty())
        orvelle_support::log_line_at(orvelle_support::LogLevel::Warning,
                                     fmt::format("pocketsphinx: {}", text), format);
}

void route_library_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        err_set_logfp(nullptr);
        err_set_callback(library_log, nullptr);
    });
}

struct Files {
    fs::path hmm, lm, dict;
};

Files files_in(const fs::path& dir) {
    return {dir / "en-us", dir / "en-us.lm.bin", dir / "cmudict-en-us.dict"};
}

bool installed(const Files& f) {
    std::error_code ec;
    return fs::is_directory(f.hmm, ec) && fs::is_regular_file(f.lm, ec) &&
           fs::is_regular_file(f.dict, ec);
}

// The word as the worker wants it, or "" for what is not a word: sentence
// marks, silence and fillers ("[NOISE]", "++UH++"); "word(2)" names the
// second pronunciation of "word".
std::string word_text(std::string_view w) {
    if (w == "<s>" || w == "</s>" || w == "<sil>" || w.empty())
        return {};
    if (w.front() == '[' || w.front() == '+' || w.front() == '<')
        return {};
    if (w.back() == ')') {
        if (const auto open = w.rfind('(');
            open != std::string_view::npos && open > 0 &&
            std::all_of(w.begin() + open + 1, w.end() - 1,
                        [](char c) { return c >= '0' && c <= '9'; }))
            w = w.substr(0, open);
    }
    return std::string(w);
}

struct Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* ps = nullptr;
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        if (ps)
            ps_free(ps);
        if (config)
            cmd_ln_free_r(config);
    }
};

class Pocketsphinx final : public SpeechEngine {
  public:
    Pocketsphinx(fs::path dir, double max_utterance_s)
        : dir_(std::move(dir)),
          max_utterance_(
              std::max(cut_window + piece_samples,
                       orvelle_support::saturate_round<std::size_t>(max_utterance_s * 16000))) {}

    std::vector<ModelInfo> models() const override {
        return {{model_id, "PocketSphinx, US English", installed(files_in(dir_))}};
    }

    // Word frames come from aligning the audio, to the frame.
    bool aligned_times() const override { return true; }

    std::expected<void, std::string> prepare(std::string_view, const StatusFn&,
                                             std::stop_token) override {
        if (!installed(files_in(dir_)))
            return std::unexpected(not_installed);
        return {};
    }

    std::expected<std::vector<RawWord>, std::string> recognize(std::string_view,
                                                               std::span<const float> samples,
                                                               const RecognizeOptions&,
                                                               const ProgressFn& progress,
                                                               std::stop_token stop) override;

  private:
    fs::path dir_;
    std::size_t max_utterance_;  // samples
};

std::expected<std::vector<RawWord>, std::string> Pocketsphinx::recognize(
    std::string_view, std::span<const float> samples, const RecognizeOptions&,
    const ProgressFn& progress, std::stop_token stop) {
    const Files f = files_in(dir_);
    if (!installed(f))
        return std::unexpected(not_installed);
    route_library_log();
    Decoder d;
    d.config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", f.hmm.c_str(), "-lm", f.lm.c_str(),
                           "-dict", f.dict.c_str(), "-samprate", "16000", "-frate", "100", nullptr);
    if (d.config)
        d.ps = ps_init(d.config);
    if (!d.ps)
        return std::unexpected("could not load the model: pocketsphinx did not start");

    // 16-bit samples, saturated.
    std::vector<int16> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float v = samples[i];
        const float scaled =
            std::isfinite(v) ? std::clamp(v * 32768.0f, -32768.0f, 32767.0f) : 0.0f;
        pcm[i] = static_cast<int16>(std::lrint(scaled));
    }

    std::vector<RawWord> words;
    // The words of the utterance that began at sample `fed_from` of the
    // stream. The library times them from the first frame its detector let
    // through, which it takes to be 20 frames before speech was detected;
    // when speech is detected sooner after the utterance began (a cut in
    // the middle of speech, speech right after a pause that ended the one
    // before), fewer frames were held back and that guess lies before the
    // utterance. The first segment always starts at the utterance's first
    // frame, so it shows the library's guess, which is moved up to where
    // feeding began.
    const auto collect = [&](std::size_t fed_from) {
        const int from_frame = static_cast<int>(fed_from / frame_samples_16k);
        int shift = 0;
        bool first_segment = true;
        for (ps_seg_t* seg = ps_seg_iter(d.ps); seg; seg = ps_seg_next(seg)) {
            int first = 0, last = 0;
            ps_seg_frames(seg, &first, &last);
            if (first_segment) {
                shift = std::max(from_frame - first, 0);
                first_segment = false;
            }
            std::string text = word_text(ps_seg_word(seg));
            if (text.empty())
                continue;
            words.push_back({std::move(text), (first + shift) * ms_per_frame,
                             (last + shift + 1) * ms_per_frame});
        }
    };
    // The start of the quietest whole frame in [from, to).
    const auto quietest = [&](std::size_t from, std::size_t to) {
        std::size_t best = from;
        double best_energy = HUGE_VAL;
        for (std::size_t at = from; at + frame_samples_16k <= to; at += frame_samples_16k) {
            double e = 0;
            for (std::size_t k = at; k < at + frame_samples_16k; ++k)
                e += double(pcm[k]) * pcm[k];
            if (e < best_energy) {
                best_energy = e;
                best = at;
            }
        }
        return best;
    };

    if (ps_start_stream(d.ps) < 0 || ps_start_utt(d.ps) < 0)
        return std::unexpected("transcription failed: pocketsphinx did not start");
    constexpr std::size_t no_cut = SIZE_MAX;
    bool in_utterance = false;        // speech seen since the utterance started
    std::size_t fed_from = 0;         // where the utterance started
    std::size_t utterance_start = 0;  // where its speech began
    std::size_t cut_at = no_cut;      // where it is to be cut, once that is chosen
    int last_percent = -1;
    const auto restart = [&](std::size_t at) {
        ps_end_utt(d.ps);
        collect(fed_from);
        ps_start_utt(d.ps);
        in_utterance = false;
        fed_from = utterance_start = at;
        cut_at = no_cut;
    };
    // Audio goes in pieces of at most 0.1 s, and the detector's state is
    // read after each: it drops the silence of a pause, so an utterance
    // must end as soon as it reports one, or the frames after the pause
    // would be counted on from those before it.
    for (std::size_t at = 0; at < pcm.size();) {
        if (stop.stop_requested())
            return words;
        if (in_utterance && cut_at == no_cut &&
            std::min(at + piece_samples, pcm.size()) - utterance_start >
                max_utterance_ - cut_window) {
            // The utterance would reach its last 2 s: it ends at the
            // quietest frame of those.
            const std::size_t limit = utterance_start + max_utterance_;
            cut_at = quietest(std::max(limit - cut_window, at), std::min(limit, pcm.size()));
        }
        const std::size_t end = std::min({at + piece_samples, pcm.size(), cut_at});
        if (end > at && ps_process_raw(d.ps, pcm.data() + at, end - at, FALSE, FALSE) < 0)
            return std::unexpected(
                "transcription failed: pocketsphinx could not process the audio");
        at = end;
        const bool speech = ps_get_in_speech(d.ps) != 0;
        if (at == cut_at || (in_utterance && !speech))
            restart(at);
        else if (speech && !in_utterance) {
            in_utterance = true;
            utterance_start = at - std::min(at, piece_samples);
        }
        const auto percent = static_cast<int>(at * 100 / pcm.size());
        if (percent != last_percent) {
            last_percent = percent;
            progress(percent);
        }
    }
    ps_end_utt(d.ps);
    collect(fed_from);
    return words;
}

}  // namespace

std::shared_ptr<SpeechEngine> pocketsphinx_engine(fs::path model_dir, double max_utterance_s) {
    return std::make_shared<Pocketsphinx>(std::move(model_dir), max_utterance_s);
}

}  // namespace orvelle_captions::speech
