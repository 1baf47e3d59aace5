#pragma once
// A checked run of ffmpeg or ffprobe for the tests of the reader and the
// decoder, with argument lists that concatenate.

#include <stdexcept>
#include <string>
#include <vector>

#include "media_files.hpp"
#include "run_program.hpp"

namespace orvelle_encode_test {

// Runs the program; its standard output, or an exception when it fails.
inline std::string run_ok(const std::vector<std::string>& args) {
    const Ran ran = run_program(args);
    if (ran.status != 0) {
        throw std::runtime_error(args.at(0) + " failed: " + ran.err);
    }
    return ran.out;
}

// `base` followed by `more`.
inline std::vector<std::string> operator+(std::vector<std::string> base,
                                          const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

}  // namespace orvelle_encode_test
