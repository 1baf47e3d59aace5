// The index of an interrupted recording rebuilt from its journal.
// - RebuildSoundStoppedTenMinutesEarly: an 11-minute recording (30 pictures
//   a second, a key frame every 15, 600-byte pictures; two sound tracks of
//   100-byte packets) whose sound stopped after its first minute, as a
//   microphone unplugged, so each sound track is padded with ten minutes of
//   silence. Each iteration rebuilds the index of the same file (made once
//   in the temporary folder) and reports the peak memory it adds (peak_mib).
//   Its reference is the nearest thing a user could run on the rebuilt file,
//     ffmpeg -v error -i <file> -c copy -y <copy>.mp4
//   (a remux of the same tracks, in the page cache), timed once per run:
//   anchor_ms, and ratio = the rebuild's time over the reference's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "orvelle_encode/journal.hpp"
#include "peak_rss.hpp"
#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;
namespace journal = orvelle_encode::journal;
using orvelle_encode::types::Bytes;

constexpr int fps = 30;
constexpr std::int64_t video_s = 660, sound_s = 60;

struct Interrupted {
    fs::path folder, file;
    journal::Replay replay;
};

// The file and its journal as a killed recording leaves them: samples laid
// out in time order after a 48-byte head, no index.
Interrupted make_interrupted() {
    Interrupted made;
    made.folder = fs::temp_directory_path() / "orvelle-journal-bench";
    fs::remove_all(made.folder);
    fs::create_directories(made.folder);
    made.file = made.folder / "screen.mp4";
    std::ofstream out(made.file, std::ios::binary);
    out.write(std::string(48, '\0').data(), 48);
    auto kept = journal::Journal::create(made.file).value();
    orvelle_encode::types::VideoTrackInfo video;
    video.width = 1920;
    video.height = 1080;
    video.fps_num = fps;
    video.fps_den = 1;
    const std::vector<orvelle_encode::types::AudioTrackInfo> sound(2, {48000, 312, 2});
    kept->set_up(video, sound);
    std::mt19937 random(7);
    std::uint64_t offset = 48;
    const auto sample = [&](std::uint32_t track, bool key, std::uint32_t size, std::int64_t t) {
        Bytes bytes(size);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(random());
        out.write(reinterpret_cast<const char*>(bytes.data()), size);
        kept->sample({track, key, size, t, offset, journal::crc32_of(bytes)});
        offset += size;
    };
    std::int64_t next_sound = 0;
    for (std::int64_t i = 0; i < video_s * fps; ++i) {
        const std::int64_t t = i * 1'000'000 / fps;
        for (; next_sound <= t && next_sound < sound_s * 1'000'000; next_sound += 20'000)
            for (std::uint32_t track : {1u, 2u})
                sample(track, true, 100, next_sound);
        sample(0, i % 15 == 0, 600, t);
    }
    out.close();
    (void)kept->flush();
    made.replay = journal::read(kept->path()).value();
    return made;
}

void BM_RebuildSoundStoppedTenMinutesEarly(benchmark::State& state) {
    static const Interrupted made = make_interrupted();
    const auto size = fs::file_size(made.file);
    double peak = 0, seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::resize_file(made.file, size);
        malloc_trim(0);
        const double before = rss_mib();
        peak_rss_mib(true);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        auto rebuilt = journal::rebuild(made.file, made.replay);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!rebuilt) {
            state.SkipWithError(rebuilt.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(rebuilt);
        peak = std::max(peak, peak_rss_mib(false) - before);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto remux =
        orvelle_encode_test::run_program({"ffmpeg", "-v", "error", "-i", made.file.native(), "-c",
                                          "copy", "-y", (made.folder / "copy.mp4").native()});
    const double anchor =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (remux.status != 0) {
        state.SkipWithError(remux.err.c_str());
        return;
    }
    state.counters["peak_mib"] = peak;
    state.counters["anchor_ms"] = anchor * 1e3;
    state.counters["ratio"] = seconds / static_cast<double>(state.iterations()) / anchor;
}
BENCHMARK(BM_RebuildSoundStoppedTenMinutesEarly)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
