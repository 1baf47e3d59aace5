// The MP4 reader and the H.264 decoder.
// - IndexMillionSamples: opening a synthetic file whose video track has
//   1,000,000 samples (one per chunk, a key frame every 120), as a long
//   recording of the program's own has.
// - Decode1080p: reading and decoding every sample of a 1920 x 1080 H.264
//   file (made once with ffmpeg in the temporary folder) into one reused
//   picture, next to its reference DecodeFfmpegCommandLine,
//     ffmpeg -threads 1 -i <file> -f null -
//   on the same file (in the page cache for both; the command line's figure
//   includes its start-up).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "box_builder.hpp"
#include "orvelle_encode/mp4read.hpp"
#include "orvelle_encode/vt_decode.hpp"
#include "run_program.hpp"

namespace {

using namespace orvelle_encode;
using namespace orvelle_encode_test;

Bytes synthetic_file(std::uint32_t samples) {
    Bytes stsz = u32s({0, 0, samples});
    Bytes stco = u32s({0, samples});
    Bytes stss = u32s({0, (samples + 119) / 120});
    std::uint32_t offset = 48;
    for (std::uint32_t i = 0; i < samples; ++i) {
        const std::uint32_t size = i % 120 == 0 ? 30000 : 2000 + i % 500;
        put32(stsz, size);
        put32(stco, offset);
        offset += size;
        if (i % 120 == 0) {
            put32(stss, i + 1);
        }
    }
    const Bytes entry = box("avc1", cat({Bytes(24, 0), u32s({(1920u << 16) | 1080u}), Bytes(50, 0),
                                         box("avcC", Bytes(20, 1))}));
    const Bytes stbl = box(
        "stbl", cat({box("stsd", cat({u32s({0, 1}), entry})),
                     box("stts", u32s({0, 1, samples, 1500})), box("stss", stss),
                     box("stsc", u32s({0, 1, 1, 1, 1})), box("stsz", stsz), box("stco", stco)}));
    const Bytes mdia =
        box("mdia", cat({box("mdhd", u32s({0, 0, 0, 90000, samples * 1500, 0x55C40000})),
                         box("hdlr", cat({u32s({0, 0}), Bytes{'v', 'i', 'd', 'e'}, Bytes(13, 0)})),
                         box("minf", stbl)}));
    const Bytes trak =
        box("trak", cat({box("tkhd", cat({u32s({3, 0, 0, 1}), Bytes(68, 0)})), mdia}));
    const Bytes moov =
        box("moov", cat({box("mvhd", cat({u32s({0, 0, 0, 1000}), Bytes(84, 0)})), trak}));
    // The movie box first, then the media data box's header; its sample
    // bytes (offset - 48 of them) lie past the end of these bytes.
    const Bytes mdat = u32s({1, 0x6D646174 /* "mdat" */, 0, offset - 48 + 16});
    return cat({box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0}), moov, mdat});
}

std::uint64_t data_size(const Bytes& file) {
    const std::uint8_t* p = file.data() + file.size() - 4;
    return ((std::uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]) - 16;
}

// A ReadAt over bytes that outlive it, standing for a file of `len` bytes
// whose sample data is never read.
class ViewSource final : public mp4read::ReadAt {
  public:
    ViewSource(const Bytes& bytes, std::uint64_t len) : bytes_(bytes), len_(len) {}
    std::uint64_t len() const override { return len_; }
    error::Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        if (offset >= bytes_.size() || out.size() > bytes_.size() - offset) {
            std::memset(out.data(), 0, out.size());
            return {};
        }
        std::memcpy(out.data(), bytes_.data() + offset, out.size());
        return {};
    }

  private:
    const Bytes& bytes_;
    std::uint64_t len_;
};

void IndexMillionSamples(benchmark::State& state) {
    const Bytes head = synthetic_file(1'000'000);
    const std::uint64_t len = head.size() + data_size(head);
    for (auto _ : state) {
        auto file = mp4read::Mp4File::from_source(std::make_unique<ViewSource>(head, len));
        if (!file || file->tracks().at(0).samples.size() != 1'000'000) {
            state.SkipWithError("index failed");
            break;
        }
        benchmark::DoNotOptimize(file->tracks().data());
    }
    state.counters["samples/s"] =
        benchmark::Counter(1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(IndexMillionSamples)->Unit(benchmark::kMillisecond);

std::string decode_file() {
    const auto path = std::filesystem::temp_directory_path() / "orvelle-bench-1080p.mp4";
    if (!std::filesystem::exists(path)) {
        const std::string command =
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 "
            "-c:v libx264 -preset veryfast -bf 0 -g 60 -b:v 8M -pix_fmt yuv420p '" +
            path.string() + "'";
        if (std::system(command.c_str()) != 0) {
            return {};
        }
    }
    return path.string();
}

void Decode1080p(benchmark::State& state) {
    const std::string path = decode_file();
    if (path.empty()) {
        state.SkipWithError("no 1080p file (is ffmpeg installed?)");
        return;
    }
    std::size_t frames = 0;
    types::I420 picture;
    for (auto _ : state) {
        auto file = mp4read::Mp4File::open(path);
        if (!file) {
            state.SkipWithError(file.error().to_string().c_str());
            return;
        }
        const auto& video = file->tracks().at(0);
        const auto config = mp4read::parse_avcc(video.config).value();
        auto decoder =
            vt_decode::VtH264Decoder::new_(config.parameter_sets, config.nal_length_size).value();
        for (const auto& sample : video.samples) {
            const auto bytes = file->read_sample(sample);
            const auto written = bytes ? decoder.decode(*bytes, picture) : false;
            if (!written || !*written) {
                state.SkipWithError("decode failed");
                return;
            }
            benchmark::DoNotOptimize(picture.y.data());
        }
        frames = video.samples.size();
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames),
                                               benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(Decode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void DecodeFfmpegCommandLine(benchmark::State& state) {
    const std::string path = decode_file();
    const std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-threads", "1",
                                           "-i",     path, "-f",    "null",     "-"};
    for (auto _ : state) {
        const auto ran = run_program(args);
        if (ran.status != 0) {
            state.SkipWithError(ran.err.c_str());
            return;
        }
    }
    state.counters["fps"] =
        benchmark::Counter(300, benchmark::Counter::kIsIterationInvariantRate);  // 10 s at 30 fps
}
BENCHMARK(DecodeFfmpegCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
