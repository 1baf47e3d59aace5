#pragma once
// The whisper model files: the table of models, the models folder and the
// checked download of a missing model. Built whether or not the recogniser
// itself is.
//
// A model file is used only when its size is the table's (checked on every
// run) and its SHA-256 is the table's (checked on its first use in a program
// run); a file that fails either is renamed "{file}.bad" and fetched again.
// A download takes the lock "{file}.lock" (flock) so that two runs never write
// one file, writes "{file}.part" and takes the final name only when it has
// the table's size and SHA-256.
//
// Where models come from is fixed when the program is built: the repository's
// base address and each model's SHA-256 are CMake cache values
// (ORVELLE_WHISPER_MODEL_BASE, ORVELLE_WHISPER_SHA256_*), all empty by
// default. Without them nothing here touches the network: only models already
// in the models folder are usable, and a missing one fails with "model
// downloads are not configured in this build; put {file} into {folder}".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_captions/speech_engine.hpp"

namespace orvelle_captions::whisper {

// The alignment heads of a model's architecture, with which the recogniser
// times tokens by dynamic time warping; `None`: a model without known heads,
// recognised without it.
enum class Heads { TinyEn, BaseEn, SmallEn, Base, LargeV3Turbo, None };

struct Model {
    std::string id;          // "base.en"
    std::string label;       // what the model list shows
    std::string file;        // "ggml-base.en.bin"
    std::uint64_t size = 0;  // bytes
    std::string sha256;      // 64 hex digits; empty: not known to this build
    Heads heads = Heads::Base;
};

// Where models come from and which there are.
struct Catalog {
    std::string base_url;  // the file name is appended; empty: no downloads
    std::string ca_file;   // empty: the system's certificate authorities
    std::vector<Model> models;
};

// The five models, in the order the model list shows them, with this build's
// repository and checksums.
const Catalog& built_in_catalog();

const Model* find_model(const Catalog& catalog, std::string_view id);

// Whether the models folder holds `model` with the table's size (its
// checksum is checked by `ensure_model`).
bool model_present(const std::filesystem::path& models_dir, const Model& model);

// Makes the model `id` usable in `models_dir` (created when missing) and
// returns its path: checks a file that is there, sets a wrong one aside,
// waits for another run's download of it ("Waiting for another download…"),
// or fetches it ("Downloading model {}%"). `models_dir` empty: "no data
// folder". A stop ends it soon with an error (the caller ignores it) and
// leaves no ".part".
std::expected<std::filesystem::path, std::string> ensure_model(
    const std::filesystem::path& models_dir, const Catalog& catalog, std::string_view id,
    const speech::StatusFn& status, std::stop_token stop);

// The download's percentages: after each piece, p = min(received / total x
// 100, 100); when the whole part of p differs from the last one reported,
// the number to show is p rounded to the nearest whole number (halves away
// from zero), so 12.6 shows as 13.
class PercentSteps {
  public:
    std::optional<int> next(std::uint64_t received, std::uint64_t total);

  private:
    std::optional<long long> last_whole_;
};

}  // namespace orvelle_captions::whisper
