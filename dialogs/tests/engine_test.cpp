// The export job with the real engine on a small package: an editor window
// closed during an export leaves it to finish its file, and stopping the
// worker set (as quitting on a signal does) leaves the chosen file as it was
// and nothing half-written behind.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "media_check.hpp"
#include "orvelle_dialogs/export_ui.hpp"
#include "orvelle_engine/package.hpp"
#include "recorded_media.hpp"
#include "temp_dir.hpp"

namespace {

namespace eu = orvelle::editor::export_ui;
namespace fs = std::filesystem;
using orvelle_editor::EditorState;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class EngineExport : public orvelle_engine_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        package_ = dir_ / "Demo.orvelle";
        fs::create_directories(package_);
        // Sixty frames at 30 fps make two seconds of recording, the same 2000 ms that
        // `duration_ms` gives the project below.
        recorded_media::write(package_ / "screen.mp4",
                              {.width = 320, .height = 180, .fps = 30, .frames = 60, .kbps = 500});
        orvelle_core::project::Media media;
        media.width = 320;
        media.height = 180;
        media.bounds = {0, 0, 320, 180};
        media.duration_ms = 2000;
        auto project = orvelle_core::project::Project::from_recording("Demo", media);
        // A failed assertion here ends SetUp, so the test body never runs against a package that
        // was not saved.
        ASSERT_TRUE(orvelle_engine::package::Package(package_).save_project(project).has_value());
        auto opened = EditorState::open(package_);
        ASSERT_TRUE(opened) << opened.error();
        editor_.emplace(std::move(*opened));
        // A height of 720 on the 16:9 project gives the 1280 × 720 output that the first test
        // checks for.
        exports_.height = 720;
        exports_.fps = 30;
        // Jobs run on the threads of `workers_`, so each test can wait for them with `join_all` or
        // end them with `stop_and_join`.
        services_.spawn = eu::spawn_in(workers_);
        services_.write = [](const fs::path& package, const orvelle_core::project::Project& p) {
            return orvelle_engine::text_result(
                orvelle_engine::package::Package(package).save_project(p));
        };
    }

    // Files of the folder beside the package.
    std::vector<std::string> files() const {
        // The package folder is left out, so the list holds only exports and anything an export
        // left behind, sorted for comparison.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path() != package_)
                out.push_back(e.path().filename().string());
        std::ranges::sort(out);
        return out;
    }

    fs::path package_;
    std::optional<EditorState> editor_;
    eu::ExportState exports_;
    orvelle_support::Workers workers_;
    eu::Services services_;
};

TEST_F(EngineExport, ClosingTheEditorLeavesTheExportToFinish) {
    const fs::path chosen = dir_ / "Demo.mp4";
    eu::launch(*editor_, exports_, services_, chosen);
    ASSERT_TRUE(exports_.job);
    editor_.reset();  // the window closes: only the thread holds the job now
    // The test waits here for the job to end, so the probe below reads a finished file.
    workers_.join_all();
    const auto streams =
        orvelle_engine_test::probe(chosen.string(), "v:0", "stream=codec_name,width,height");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[0].at("width"), "1280");
    EXPECT_EQ(streams[0].at("height"), "720");
    EXPECT_EQ(files(), std::vector<std::string>{"Demo.mp4"});
}

TEST_F(EngineExport, StoppingTheWorkersKeepsTheChosenFileAndLeavesNoPart) {
    const fs::path chosen = dir_ / "Demo.mp4";
    // These bytes stand for an earlier export, and a cancelled export must leave them unchanged.
    std::ofstream(chosen, std::ios::binary) << "an earlier export";
    exports_.compress = true;  // a temporary render too
    eu::launch(*editor_, exports_, services_, chosen);
    const auto job = exports_.job;
    ASSERT_TRUE(job);
    // The test waits up to 60 s for the first progress, so the stop lands during the render rather
    // than before it starts. If that time runs out, the test goes on anyway.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (job->progress() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    workers_.stop_and_join();  // what quitting on SIGTERM does
    // `poll` moves the ended job's outcome into `result`, and that outcome is what the next lines
    // check.
    exports_.poll();
    ASSERT_TRUE(exports_.result);
    EXPECT_EQ(*exports_.result, (orvelle::editor::export_ui::ExportOutcome{
                                    orvelle::editor::export_ui::ExportFailure{"Cancelled"}}));
    EXPECT_EQ(contents(chosen), "an earlier export");
    // Only the chosen file remains, so neither the temporary render nor any partial compressed
    // file was left behind.
    EXPECT_EQ(files(), std::vector<std::string>{"Demo.mp4"});
}

}  // namespace
