#pragma once
// A whisper.cpp model file with tiny dimensions and random weights, so that
// the whisper engine's whole road (loading, recognition, word times, stops,
// broken files) runs where no real model can be had. It recognises nothing:
// what it writes is words of its own vocabulary.
//
// The layout is the library's own (ggml, matrices in 16-bit floats): the magic,
// eleven numbers of dimensions, the mel filters, the vocabulary, then each
// tensor as its header (dimensions, name length, type, sizes), name and data.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace orvelle_captions_tools {

struct TinyModel {
    int audio_layers = 4;  // 4 layers: the library takes it for a tiny model
    int text_layers = 4;   // the tiny.en alignment heads need 4 text layers
    int heads = 6;         // ... and 6 heads
    int state = 24;        // width of both halves, `heads` x 4
    std::uint32_t seed = 36;
};

// Writes the model to `path`; an error is the file system's text.
std::expected<void, std::string> write_tiny_whisper_model(const std::filesystem::path& path,
                                                          const TinyModel& model = {});

}  // namespace orvelle_captions_tools
