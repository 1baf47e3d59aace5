// The update download and the permissions window.
//
// (1) A 200 MB installer fetched from a loopback HTTPS server (Python's ssl,
// a certificate authority made for the run) by `updates::download`, which
// also hashes it, checks it and renames it; next to the `curl` command line
// fetching the same file from the same server in the same run (anchor).
// (2) One frame of the permissions window at 600 x 760 next to ImGui's
// `ShowDemoWindow` at the same size, same host (needs an X server; a private
// Xvfb is started when DISPLAY is unset).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <imgui.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.hpp"
#include "loopback_https.hpp"
#include "orvelle_desktop/fake_desktop.hpp"
#include "orvelle_desktop/updates.hpp"
#include "orvelle_permissions/window.hpp"
#include "orvelle_ui/window_host.hpp"
#include "permissions_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace updates = orvelle::updates;

constexpr std::size_t installer_bytes = 200'000'000;

struct Site {
    fs::path work;
    orvelle_desktop_testing::Server server;
    updates::UpdateInfo info;
    updates::Sites sites;

    Site() {
        char pattern[] = "/tmp/orvelle-update-bench-XXXXXX";
        work = ::mkdtemp(pattern);
        orvelle_desktop_testing::make_authority(work);
        server.start(ORVELLE_TEST_SERVER, work / "site", work / "server.pem", work / "server.key");
        // Bytes that do not compress, hashed as they are written.
        std::string chunk(1 << 20, '\0');
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        EVP_MD_CTX* sha = EVP_MD_CTX_new();
        EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
        std::ofstream out(work / "site" / "orvelle.AppImage", std::ios::binary);
        for (std::size_t done = 0; done < installer_bytes;) {
            for (char& c : chunk) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                c = static_cast<char>(x);
            }
            const std::size_t n = std::min(chunk.size(), installer_bytes - done);
            out.write(chunk.data(), static_cast<std::streamsize>(n));
            EVP_DigestUpdate(sha, chunk.data(), n);
            done += n;
        }
        unsigned char d[32];
        unsigned int len = 0;
        EVP_DigestFinal_ex(sha, d, &len);
        EVP_MD_CTX_free(sha);
        for (unsigned char b : d)
            info.sha256 += fmt::format("{:02x}", b);
        info.size = installer_bytes;
        info.latest = "0.5.0";
        info.download_url = server.site() + "/orvelle.AppImage";
        sites = {server.site(), "", std::string(64, '0'), (work / "ca.pem").native()};
        fs::create_directories(work / "Downloads");
    }
    ~Site() {
        server.stop();
        fs::remove_all(work);
    }
};

Site& site() {
    static Site s;
    return s;
}

void BM_Download(benchmark::State& state) {
    Site& s = site();
    orvelle::desktop::FakeOpener opener;
    for (auto _ : state) {
        auto got = updates::download(s.info, s.work / "Downloads", {}, opener, s.sites);
        if (!got) {
            state.SkipWithError(got.error().c_str());
            return;
        }
        state.PauseTiming();
        fs::remove(*got);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * installer_bytes));
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlCommandLine(benchmark::State& state) {
    Site& s = site();
    const fs::path out = s.work / "Downloads" / "curl.AppImage";
    for (auto _ : state) {
        const pid_t pid = bench_child::spawn({"curl", "-sS", "--proto", "=https", "--cacert",
                                              (s.work / "ca.pem").native(), "-o", out.native(),
                                              s.info.download_url});
        if (bench_child::reap(pid).cpu_s < 0) {
            state.SkipWithError("curl failed");
            return;
        }
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * installer_bytes));
}
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// (2) One frame of the permissions window, then of the demo window.
template <bool Ours>
void BM_PermissionsFrame(benchmark::State& state) {
    if (!std::getenv("DISPLAY"))
        bench_child::xvfb();
    auto host = orvelle_ui::WindowHost::start().value();
    orvelle_permissions_testing::RecorderOnFakes fakes(false, true, false);
    const auto spec = orvelle::permissions::window_spec();
    auto frame = [&] {
        host->begin_frame();
        host->show(1, spec, [&](orvelle_ui::Frame& f) {
            if constexpr (Ours) {
                orvelle_ui::DrawListPainter p(*ImGui::GetForegroundDrawList(), f.fonts());
                orvelle::permissions::draw(p, *fakes.recorder, false);
            } else {
                ImGui::SetNextWindowPos({0, 0});
                ImGui::SetNextWindowSize({600, 760});
                ImGui::ShowDemoWindow();
            }
        });
        host->end_frame();
    };
    for (int i = 0; i < 10; ++i)
        frame();
    for (auto _ : state)
        frame();
}
BENCHMARK(BM_PermissionsFrame<true>)->Name("BM_Frame/permissions")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PermissionsFrame<false>)->Name("BM_Frame/imgui_demo")->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
