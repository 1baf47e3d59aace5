#pragma once
// A checked run of ffmpeg or ffprobe for the tests of the reader and the
// decoder, with argument lists that concatenate, and ffprobe's packet list
// held against the reader's index.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "media_files.hpp"
#include "orvelle_encode/mp4read.hpp"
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

struct ProbePacket {
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    std::uint32_t size = 0;
    std::uint64_t pos = 0;
    bool key = false;
};

struct Probe {
    std::vector<std::uint32_t> timescales;
    std::map<std::size_t, std::vector<ProbePacket>> packets;  // by stream index
};

// The sample times, sizes, positions and key flags as ffprobe reads them,
// edit lists applied.
inline Probe probe(const std::string& file) {
    Probe out;
    std::istringstream streams(run_ok(
        {"ffprobe", "-v", "error", "-show_entries", "stream=time_base", "-of", "csv=p=0", file}));
    for (std::string line; std::getline(streams, line);) {
        out.timescales.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(2))));
    }
    std::istringstream packets(
        run_ok({"ffprobe", "-v", "error", "-show_entries",
                "packet=stream_index,pts,dts,size,pos,flags", "-of", "csv=p=0", file}));
    for (std::string line; std::getline(packets, line);) {
        // A packet with side data (the samples to skip at an edit's start)
        // prints an empty line after it.
        if (line.empty()) {
            continue;
        }
        std::istringstream fields(line);
        std::string f[6];
        for (auto& field : f) {
            std::getline(fields, field, ',');
        }
        out.packets[std::stoul(f[0])].push_back({std::stoll(f[1]), std::stoll(f[2]),
                                                 static_cast<std::uint32_t>(std::stoul(f[3])),
                                                 std::stoull(f[4]), f[5].starts_with('K')});
    }
    return out;
}

// Checks that the reader indexes the file as ffprobe reads it: every
// track's timescale and every sample's times, size, offset and key flag.
inline void expect_matches_ffprobe(const std::string& path) {
    using namespace orvelle_encode::mp4read;
    const auto mp4 = Mp4File::open(path);
    ASSERT_TRUE(mp4.has_value()) << mp4.error().to_string();
    const Probe p = probe(path);
    ASSERT_EQ(mp4->tracks().size(), p.timescales.size());
    for (std::size_t i = 0; i < mp4->tracks().size(); ++i) {
        SCOPED_TRACE("track " + std::to_string(i));
        const Track& t = mp4->tracks()[i];
        EXPECT_EQ(t.timescale, p.timescales[i]);
        const auto& packets = p.packets.at(i);
        ASSERT_EQ(t.samples.size(), packets.size());
        auto us = [&](std::int64_t units) { return units * 1'000'000 / t.timescale; };
        for (std::size_t n = 0; n < packets.size(); ++n) {
            SCOPED_TRACE("sample " + std::to_string(n));
            const SampleRef& s = t.samples[n];
            EXPECT_EQ(s.dts_us, us(packets[n].dts));
            EXPECT_EQ(s.pts_us, us(packets[n].pts));
            EXPECT_EQ(s.size, packets[n].size);
            EXPECT_EQ(s.offset, packets[n].pos);
            EXPECT_EQ(s.key, packets[n].key);
        }
    }
}

}  // namespace orvelle_encode_test
