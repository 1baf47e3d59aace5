#pragma once
// Speech recognition with whisper.cpp, on the model files of
// whisper_models.hpp. Compiled only when CMake finds the library
// (ORVELLE_WHISPER); in a build without it `whisper_engine` gives nullptr and
// the built engines leave it out.

#include <filesystem>
#include <memory>

#include "orvelle_captions/speech_engine.hpp"
#include "orvelle_captions/whisper_models.hpp"

namespace orvelle_captions::whisper {

// The engine on the models folder `models_dir` (empty: there is no data
// folder, and preparing a model fails with "no data folder"), offering the
// models of `catalog`; nullptr when this build has no whisper library.
std::shared_ptr<speech::SpeechEngine> whisper_engine(std::filesystem::path models_dir,
                                                     Catalog catalog = built_in_catalog());

}  // namespace orvelle_captions::whisper
