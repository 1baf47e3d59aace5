#pragma once
// Speech recognition with pocketsphinx and Debian's English model
// (package pocketsphinx-en-us): offline, on any Debian machine, one model
// "en-us" ("PocketSphinx, US English").

#include <filesystem>
#include <memory>

#include "orvelle_captions/speech_engine.hpp"

namespace orvelle_captions::speech {

// Where Debian installs the model: the acoustic model folder "en-us", the
// language model "en-us.lm.bin" and the dictionary "cmudict-en-us.dict".
inline const std::filesystem::path debian_model_dir = "/usr/share/pocketsphinx/model/en-us";

// `max_utterance_s`: the longest stretch decoded as one utterance (at least
// 2.1 s); longer speech is cut at the quietest 10 ms of its last 2 s.
std::shared_ptr<SpeechEngine> pocketsphinx_engine(
    std::filesystem::path model_dir = debian_model_dir, double max_utterance_s = 30.0);

}  // namespace orvelle_captions::speech
