// The MP4 reader and the H.264 decoder.
// - IndexMillionSamples: opening a synthetic file whose video track has
//   1,000,000 samples (one per chunk, a key frame every 120), as a long
//   recording of the program's own has.
// - OpenLongPcm / OpenHostile: opening a 12-minute QuickTime file whose
//   16-bit PCM track (34.56 million samples) comes before its H.264 track
//   (made once with ffmpeg in the temporary folder), and a 40 MB file whose
//   tables ask for 2^32 - 1 one-byte samples. Each reports the time and the
//   peak memory the open adds (peak_mib) next to the file's size; the
//   reference, ffprobe opening the same file (FfprobeLongPcm,
//   FfprobeHostile), reports its time, its processor time (cpu_ms) and its
//   whole peak memory.
// - Decode1080p: reading and decoding every sample of a 1920 x 1080 H.264
//   file (made once with ffmpeg in the temporary folder) into one reused
//   picture, next to its reference DecodeFfmpegCommandLine,
//     ffmpeg -threads 1 -i <file> -f null -
//   on the same file (in the page cache for both; the command line's figure
//   includes its start-up).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// Peak resident memory of this process (VmHWM) in MiB; `reset` starts a new
// peak from the current use, and returns that use.
double peak_rss_mib(bool reset) {
    if (reset) {
        std::ofstream("/proc/self/clear_refs") << "5";
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

std::string long_pcm_file() {
    const auto path = std::filesystem::temp_directory_path() / "orvelle-bench-pcm-12min.mov";
    if (!std::filesystem::exists(path)) {
        const std::string command =
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=1:duration=720 "
            "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=720 "
            "-map 1:a -map 0:v -c:a pcm_s16le -c:v libx264 '" +
            path.string() + "'";
        if (std::system(command.c_str()) != 0) {
            return {};
        }
    }
    return path.string();
}

// 40 MB: a video track whose tables ask for 2^32 - 1 one-byte samples in one
// chunk, 1 unit apart, then 40 MB of media data.
std::string hostile_file() {
    const auto path = std::filesystem::temp_directory_path() / "orvelle-bench-hostile.mp4";
    if (!std::filesystem::exists(path)) {
        const std::uint32_t all = 0xFFFFFFFF;
        const Bytes entry = box("avc1", cat({Bytes(24, 0), u32s({(64u << 16) | 48u}), Bytes(50, 0),
                                             box("avcC", Bytes(20, 1))}));
        const auto stbl_for = [&](std::uint32_t data_offset) {
            return box(
                "stbl",
                cat({box("stsd", cat({u32s({0, 1}), entry})), box("stts", u32s({0, 1, all, 1})),
                     box("stsc", u32s({0, 1, 1, all, 1})), box("stsz", u32s({0, 1, all})),
                     box("stco", u32s({0, 1, data_offset}))}));
        };
        const auto file_for = [&](std::uint32_t data_offset) {
            const Bytes mdia =
                box("mdia",
                    cat({box("mdhd", u32s({0, 0, 0, 90000, all, 0x55C40000})),
                         box("hdlr", cat({u32s({0, 0}), Bytes{'v', 'i', 'd', 'e'}, Bytes(13, 0)})),
                         box("minf", stbl_for(data_offset))}));
            const Bytes trak =
                box("trak", cat({box("tkhd", cat({u32s({3, 0, 0, 1}), Bytes(68, 0)})), mdia}));
            return cat({box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0}),
                        box("moov",
                            cat({box("mvhd", cat({u32s({0, 0, 0, 1000}), Bytes(84, 0)})), trak}))});
        };
        const Bytes head = file_for(static_cast<std::uint32_t>(file_for(0).size() + 8));
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(head.data()),
                  static_cast<std::streamsize>(head.size()));
        const std::uint32_t data = 40'000'000;
        const Bytes mdat_head = u32s({data + 8, 0x6D646174 /* "mdat" */});
        out.write(reinterpret_cast<const char*>(mdat_head.data()), 8);
        const Bytes zero(1 << 20, 0);
        for (std::uint32_t left = data; left > 0;) {
            const auto n = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(zero.size()));
            out.write(reinterpret_cast<const char*>(zero.data()), n);
            left -= n;
        }
        if (!out) {
            return {};
        }
    }
    return path.string();
}

// Opens the file with the reader; time per open, the peak memory one open
// adds, the file's size and the samples indexed.
void open_file(benchmark::State& state, const std::string& path) {
    if (path.empty()) {
        state.SkipWithError("no file (is ffmpeg installed?)");
        return;
    }
    double peak = 0;
    std::uint64_t samples = 0;
    for (auto _ : state) {
        const double before = peak_rss_mib(true);
        {
            auto file = mp4read::Mp4File::open(path);
            if (file) {
                samples = 0;
                for (const auto& track : file->tracks()) {
                    samples += track.samples.size();
                }
            }
            peak = std::max(peak, peak_rss_mib(false) - before);
            benchmark::DoNotOptimize(file);
        }
    }
    state.counters["peak_mib"] = peak;
    state.counters["file_mib"] =
        static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
    state.counters["samples"] = static_cast<double>(samples);
}

// ffprobe opening the same file (it indexes every track) and printing its
// duration: wall time per run, and its whole peak memory.
void ffprobe_file(benchmark::State& state, const std::string& path) {
    if (path.empty()) {
        state.SkipWithError("no file (is ffmpeg installed?)");
        return;
    }
    long peak_kib = 0;
    double cpu_s = 0;
    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            execlp("ffprobe", "ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                   "csv=p=0", path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) == 127) {
            state.SkipWithError("ffprobe did not run");
            return;
        }
        peak_kib = std::max(peak_kib, usage.ru_maxrss);
        const auto seconds = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        cpu_s += seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    state.counters["peak_mib"] = static_cast<double>(peak_kib) / 1024.0;
    // Its processor time (user and system) per run, next to the CPU column
    // of the reader's own runs.
    state.counters["cpu_ms"] =
        benchmark::Counter(cpu_s * 1000.0, benchmark::Counter::kAvgIterations);
}

void OpenLongPcm(benchmark::State& state) {
    open_file(state, long_pcm_file());
}
void FfprobeLongPcm(benchmark::State& state) {
    ffprobe_file(state, long_pcm_file());
}
void OpenHostile(benchmark::State& state) {
    open_file(state, hostile_file());
}
void FfprobeHostile(benchmark::State& state) {
    ffprobe_file(state, hostile_file());
}
BENCHMARK(OpenLongPcm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FfprobeLongPcm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OpenHostile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FfprobeHostile)->Unit(benchmark::kMillisecond)->UseRealTime();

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
            const bool sent = bytes && decoder.send(*bytes, sample.pts_us);
            const auto picture = decoder.receive();
            if (!sent || !picture || !*picture) {
                state.SkipWithError("decode failed");
                return;
            }
            benchmark::DoNotOptimize((*picture)->picture->y.data());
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
