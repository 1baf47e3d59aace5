// Saving "settings.json": through the atomic-file helper (temporary file,
// fsync, rename, fsync of the folder) next to the anchor, a plain
// open-write-close of the same bytes, on tmpfs (/dev/shm) and on a disk
// folder (the working folder, or ORVELLE_BENCH_DISK). And what the GUI thread
// pays per save with the store, which hands the text to its writer thread.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvelle_desktop/prefs.hpp"

namespace {

namespace fs = std::filesystem;
using orvelle::prefs::Prefs;

fs::path folder_for(int place) {
    if (place == 0)
        return "/dev/shm";
    const char* disk = std::getenv("ORVELLE_BENCH_DISK");
    return disk ? fs::path(disk) : fs::current_path();
}

struct Place {
    orvelle::paths::Environment env;
    fs::path root;
    explicit Place(int place) {
        root = folder_for(place) / ("orvelle-prefs-bench-" + std::to_string(::getpid()));
        fs::create_directories(root);
        env.home = root.native();
        env.cwd = root;
    }
    ~Place() { fs::remove_all(root); }
};

Prefs sample(const orvelle::paths::Environment& env) {
    Prefs p = Prefs::defaults(env);
    p.microphone = true;
    p.microphone_id = "alsa_input.usb-mic";
    p.microphone_name = "USB Mic";
    return p;
}

void BM_PrefsSave(benchmark::State& state) {
    Place place(static_cast<int>(state.range(0)));
    const Prefs prefs = sample(place.env);
    for (auto _ : state) {
        Prefs::save(prefs, place.env);
    }
    state.SetLabel(state.range(0) == 0 ? "tmpfs" : "disk");
}
BENCHMARK(BM_PrefsSave)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the same bytes written in place, no fsync.
void BM_PlainWrite(benchmark::State& state) {
    Place place(static_cast<int>(state.range(0)));
    const std::string text = sample(place.env).to_text();
    const fs::path file = place.root / "settings.json";
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
        ::close(fd);
    }
    state.SetLabel(state.range(0) == 0 ? "tmpfs" : "disk");
}
BENCHMARK(BM_PlainWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The GUI thread's share of a save with the store: one change, one hand-off.
void BM_StoreSave(benchmark::State& state) {
    Place place(static_cast<int>(state.range(0)));
    orvelle::prefs::PrefsStore store(place.env);
    std::uint32_t fps = 1;
    for (auto _ : state) {
        store.update([&](Prefs& p) { p.fps = fps++; });
    }
    store.flush();
    state.SetLabel(state.range(0) == 0 ? "tmpfs" : "disk");
}
BENCHMARK(BM_StoreSave)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
