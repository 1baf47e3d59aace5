// A build without the whisper library: no whisper engine.

#include "orvelle_captions/whisper.hpp"

namespace orvelle_captions::whisper {

std::shared_ptr<speech::SpeechEngine> whisper_engine(std::filesystem::path, Catalog) {
    return nullptr;
}

}  // namespace orvelle_captions::whisper
