// The whisper model files.
//
// (1) A 200 MB model fetched from a loopback HTTPS server (Python's ssl, a
// certificate authority made for the run) by `whisper::ensure_model`, which
// also hashes it, checks it and renames it; next to the `curl` command line
// fetching the same file from the same server in the same run (anchor).
// (2) The first-use check of a file the size of the largest model
// (574,041,195 bytes, read from the page cache) next to `sha256sum` on the
// same file (anchor).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "child_process.hpp"
#include "loopback_https.hpp"
#include "orvelle_captions/whisper_models.hpp"
#include "orvelle_support/https.hpp"

namespace {

namespace fs = std::filesystem;
namespace whisper = orvelle_captions::whisper;
namespace https = orvelle_support::https;

constexpr std::size_t model_bytes = 200'000'000;
constexpr std::size_t largest_model_bytes = 574'041'195;

// Bytes that do not compress into `path`; returns their SHA-256.
std::string write_noise(const fs::path& path, std::size_t size) {
    std::string chunk(1 << 20, '\0');
    std::mt19937_64 rng(61);
    https::Sha256 sha;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t done = 0; done < size;) {
        for (std::size_t i = 0; i < chunk.size(); i += 8) {
            const std::uint64_t x = rng();
            std::memcpy(chunk.data() + i, &x, 8);
        }
        const std::size_t n = std::min(chunk.size(), size - done);
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        sha.update({chunk.data(), n});
        done += n;
    }
    return sha.hex();
}

struct Repo {
    fs::path work;
    orvelle_desktop_testing::Server server;
    whisper::Catalog catalog;

    Repo() {
        char pattern[] = "/tmp/orvelle-models-bench-XXXXXX";
        work = ::mkdtemp(pattern);
        orvelle_desktop_testing::make_authority(work);
        server.start(ORVELLE_TEST_SERVER, work / "site", work / "server.pem", work / "server.key");
        const std::string sha = write_noise(work / "site" / "ggml-bench.bin", model_bytes);
        catalog = {server.site() + "/",
                   (work / "ca.pem").native(),
                   {{"bench", "Bench", "ggml-bench.bin", model_bytes, sha, whisper::Heads::Base}}};
    }
    ~Repo() {
        server.stop();
        fs::remove_all(work);
    }
};

Repo& repo() {
    static Repo r;
    return r;
}

void BM_ModelDownload(benchmark::State& state) {
    Repo& r = repo();
    const fs::path models = r.work / "models";
    for (auto _ : state) {
        auto got = whisper::ensure_model(models, r.catalog, "bench", {}, {});
        if (!got) {
            state.SkipWithError(got.error().c_str());
            return;
        }
        state.PauseTiming();
        fs::remove(*got);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model_bytes));
}
BENCHMARK(BM_ModelDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlCommandLine(benchmark::State& state) {
    Repo& r = repo();
    const fs::path out = r.work / "curl.bin";
    for (auto _ : state) {
        const pid_t pid = bench_child::spawn({"curl", "-sS", "--proto", "=https", "--cacert",
                                              (r.work / "ca.pem").native(), "-o", out.native(),
                                              r.catalog.base_url + "ggml-bench.bin"});
        if (bench_child::reap(pid).cpu_s < 0) {
            state.SkipWithError("curl failed");
            return;
        }
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model_bytes));
}
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// (2) The checksum of the largest model, once it is in the page cache.
const fs::path& largest_model() {
    static const fs::path path = [] {
        const fs::path p = repo().work / "ggml-largest.bin";
        write_noise(p, largest_model_bytes);
        return p;
    }();
    return path;
}

void BM_CheckLargestModel(benchmark::State& state) {
    const int fd = ::open(largest_model().c_str(), O_RDONLY | O_CLOEXEC);
    for (auto _ : state) {
        auto sha = https::sha256_of_file(fd);
        if (!sha) {
            state.SkipWithError(sha.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(sha->data());
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest_model_bytes));
}
BENCHMARK(BM_CheckLargestModel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Sha256sumCommandLine(benchmark::State& state) {
    for (auto _ : state) {
        const pid_t pid = bench_child::spawn({"sha256sum", largest_model().native()});
        if (bench_child::reap(pid).cpu_s < 0) {
            state.SkipWithError("sha256sum failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest_model_bytes));
}
BENCHMARK(BM_Sha256sumCommandLine)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
