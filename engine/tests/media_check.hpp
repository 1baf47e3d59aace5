#pragma once
// What ffprobe and ffmpeg read in the files the engine writes.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace orvelle_engine_test {

using orvelle_encode_test::run_program;
using Fields = std::map<std::string, std::string>;

// One map of ffprobe's fields per stream (or packet) of `entries`.
inline std::vector<Fields> probe(const std::string& file, const std::string& select,
                                 const std::string& entries, bool count_frames = false) {
    std::vector<std::string> args{"ffprobe", "-v", "error"};
    if (count_frames)
        args.push_back("-count_frames");
    if (!select.empty())
        args.insert(args.end(), {"-select_streams", select});
    args.insert(args.end(), {"-show_entries", entries, "-of", "compact=p=0", file});
    const auto ran = run_program(args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::vector<Fields> out;
    std::istringstream lines(ran.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty())
            continue;
        Fields fields;
        std::istringstream parts(line);
        for (std::string part; std::getline(parts, part, '|');) {
            const auto eq = part.find('=');
            if (eq != std::string::npos)
                fields[part.substr(0, eq)] = part.substr(eq + 1);
        }
        out.push_back(std::move(fields));
    }
    return out;
}

// The audio track `index` decoded by ffmpeg as 48 kHz mono samples.
inline std::vector<float> decode_track(const std::string& file, int index) {
    const auto ran =
        run_program({"ffmpeg", "-v", "error", "-i", file, "-map", "0:a:" + std::to_string(index),
                     "-ac", "1", "-ar", "48000", "-f", "f32le", "-"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::vector<float> samples(ran.out.size() / sizeof(float));
    if (!samples.empty())
        std::memcpy(samples.data(), ran.out.data(), samples.size() * sizeof(float));
    return samples;
}

// ffmpeg decodes every stream of the file without a message. The camera's
// video keeps each picture's capture time, so its frame rate varies: the null
// output keeps the file's own time base, where ffmpeg's default (one tick per
// guessed frame) would give two close pictures one time and call it an error.
inline void expect_decodes_cleanly(const std::string& file) {
    const auto ran = run_program({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-enc_time_base",
                                  "-1", "-f", "null", "-"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
}

}  // namespace orvelle_engine_test
