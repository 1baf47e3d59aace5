// Writes a whisper.cpp model of tiny dimensions and random weights:
//   orvelle_make_tiny_whisper_model FILE [SEED]
// Put it into the models folder as "ggml-tiny.en.bin" to try a build with
// the whisper engine; it recognises nothing, and its words are made up.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tiny_whisper_model.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE [SEED]\n", argv[0]);
        return 2;
    }
    orvelle_captions_tools::TinyModel model;
    if (argc == 3) {
        char* end = nullptr;
        const unsigned long seed = std::strtoul(argv[2], &end, 10);
        if (*argv[2] == '\0' || *end != '\0') {
            std::fprintf(stderr, "%s: the seed is not a number: %s\n", argv[0], argv[2]);
            return 2;
        }
        model.seed = static_cast<std::uint32_t>(seed);
    }
    if (const auto written = orvelle_captions_tools::write_tiny_whisper_model(argv[1], model);
        !written) {
        std::fprintf(stderr, "%s: %s\n", argv[0], written.error().c_str());
        return 1;
    }
    return 0;
}
