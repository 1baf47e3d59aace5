#pragma once
// The H.264 track of an MP4 file through our decoder, and per-frame MD5 sums
// to hold against ffmpeg's framemd5 output (which hashes each decoded
// picture as one tightly packed yuv420p frame).

extern "C" {
#include <libavutil/md5.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "media_tools.hpp"
#include "orvelle_encode/mp4read.hpp"
#include "orvelle_encode/types.hpp"
#include "orvelle_encode/vt_decode.hpp"

namespace orvelle_encode_test {

using orvelle_encode::mp4read::Mp4File;
using orvelle_encode::types::I420;
using orvelle_encode::vt_decode::VtH264Decoder;

// MD5 of the three planes back to back, as ffmpeg's framemd5 hashes a
// tightly packed 4:2:0 picture.
inline std::string md5(const I420& picture) {
    Bytes all(picture.y.begin(), picture.y.end());
    all.insert(all.end(), picture.u.begin(), picture.u.end());
    all.insert(all.end(), picture.v.begin(), picture.v.end());
    std::uint8_t digest[16];
    av_md5_sum(digest, all.data(), static_cast<int>(all.size()));
    std::string hex;
    for (const std::uint8_t b : digest) {
        static constexpr char digits[] = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The frame MD5s ffmpeg gives for `file`, after `filters` when given.
inline std::vector<std::string> framemd5(const std::string& file, const std::string& filters = "") {
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-i", file};
    if (!filters.empty()) {
        args =
            args + std::vector<std::string>{"-vf", filters, "-sws_flags", "bilinear+accurate_rnd"};
    }
    std::istringstream lines(
        run_ok(args + std::vector<std::string>{"-map", "0:v", "-f", "framemd5", "-"}));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') {
            out.push_back(line.substr(line.rfind(',') + 2));
        }
    }
    return out;
}

struct Decoded {
    std::vector<I420> pictures;       // in the order the decoder gave them
    std::vector<std::int64_t> times;  // each one's presentation time, µs
    std::size_t samples = 0;
};

// Every picture the decoder has ready, appended to `out`.
inline void receive_all(VtH264Decoder& decoder, Decoded& out) {
    for (;;) {
        auto got = decoder.receive();
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        if (!*got) {
            return;
        }
        out.pictures.push_back(*(*got)->picture);
        out.times.push_back((*got)->pts_us);
    }
}

// Every sample of the file's video track through a decoder with `options`,
// in file order, and the pictures it gives with the drained rest.
inline Decoded decode_file(const std::string& file,
                           const orvelle_encode::vt_decode::DecoderOptions& options = {}) {
    Decoded out;
    const auto mp4 = Mp4File::open(file);
    if (!mp4) {
        ADD_FAILURE() << mp4.error().to_string();
        return out;
    }
    const orvelle_encode::mp4read::Track& video = mp4->tracks().at(0);
    const auto config = orvelle_encode::mp4read::parse_avcc(video.config);
    if (!config) {
        ADD_FAILURE() << config.error().to_string();
        return out;
    }
    auto decoder = VtH264Decoder::new_(config->parameter_sets, config->nal_length_size, options);
    if (!decoder) {
        ADD_FAILURE() << decoder.error().to_string();
        return out;
    }
    for (const auto& sample : video.samples) {
        const auto sent = decoder->send(mp4->read_sample(sample).value(), sample.pts_us);
        EXPECT_TRUE(sent.has_value()) << sent.error().to_string();
        receive_all(*decoder, out);
        ++out.samples;
    }
    EXPECT_TRUE(decoder->drain().has_value());
    receive_all(*decoder, out);
    return out;
}

inline std::vector<std::string> md5s(const Decoded& decoded) {
    std::vector<std::string> out;
    for (const I420& picture : decoded.pictures) {
        out.push_back(md5(picture));
    }
    return out;
}

}  // namespace orvelle_encode_test
