// The compressor's job with the real engine on a file another program wrote:
// a file compressed onto itself
// is replaced by a smaller, valid one; a cancel leaves the chosen file as it
// was and nothing half-written beside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "media_check.hpp"
#include "orvelle_dialogs/compressor.hpp"
#include "temp_dir.hpp"

namespace {

namespace cz = orvelle::compressor;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the file's bytes whole into a string.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Fixture that makes a real source with ffmpeg: 1.5 seconds of a 640×360 noisy test picture at 30
// fps with a 440 Hz tone, in H.264 with 96 kbit/s Opus. It then loads the source into a compressor
// whose jobs run on real worker threads.
class CompressorEngine : public orvelle_engine_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        source_ = dir_ / "Demo.mp4";
        // Moving noise, written by ffmpeg: a source with a rate worth compressing.
        const auto made = orvelle_encode_test::run_program({"ffmpeg",
                                                            "-v",
                                                            "error",
                                                            "-f",
                                                            "lavfi",
                                                            "-i",
                                                            "testsrc2=size=640x360:rate=30",
                                                            "-f",
                                                            "lavfi",
                                                            "-i",
                                                            "sine=f=440:sample_rate=48000",
                                                            "-t",
                                                            "1.5",
                                                            "-vf",
                                                            "noise=alls=20:allf=t",
                                                            "-c:v",
                                                            "libx264",
                                                            "-preset",
                                                            "ultrafast",
                                                            "-c:a",
                                                            "libopus",
                                                            "-b:a",
                                                            "96k",
                                                            source_.native()});
        // A failed ffmpeg run stops the test here and shows its error output.
        ASSERT_EQ(made.status, 0) << made.err;
        cz::Services services;
        services.spawn = [this](std::string name, std::function<void(std::stop_token)> work) {
            workers_.start(std::move(name), std::move(work));
        };
        compressor_.emplace(std::move(services));
        compressor_->load(source_);
        ASSERT_TRUE(compressor_->source) << compressor_->message;
    }
    // The compressor goes first, then the workers are stopped and joined, so no job thread is
    // still running when the temporary directory is removed.
    void TearDown() override {
        compressor_.reset();
        workers_.stop_and_join();
        TempDirTest::TearDown();
    }
    // Polls check_job every 5 ms until the job is gone or 60 seconds pass, and fails if the job is
    // still there.
    void finish() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (compressor_->job && std::chrono::steady_clock::now() < deadline) {
            compressor_->check_job();
            std::this_thread::sleep_for(5ms);  // polling a worker, as the window's frames do
        }
        ASSERT_FALSE(compressor_->job);
    }
    // The directory's names, sorted so they compare as a list; a leftover temporary file would
    // show up here.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_))
            out.push_back(e.path().filename().native());
        std::ranges::sort(out);
        return out;
    }

    fs::path source_;
    orvelle_support::Workers workers_;
    std::optional<cz::Compressor> compressor_;
};

// Writes the output onto the source itself at 180 lines and quality 30. Afterwards the file must
// be smaller, hold an H.264 stream 180 high and an Opus stream, decode cleanly, and be the only
// file in the directory.
TEST_F(CompressorEngine, OntoItselfLeavesASmallerValidFile) {
    const auto before = fs::file_size(source_);
    compressor_->target_height = 180;
    compressor_->quality = 30;
    compressor_->begin(source_);
    finish();
    ASSERT_EQ(compressor_->last_output, source_) << compressor_->message;
    EXPECT_TRUE(compressor_->message.starts_with("Done — ")) << compressor_->message;
    const auto after = fs::file_size(source_);
    EXPECT_LT(after, before);
    const auto streams = orvelle_engine_test::probe(source_, "", "stream=codec_name,height");
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[0].at("height"), "180");
    EXPECT_EQ(streams[1].at("codec_name"), "opus");
    orvelle_engine_test::expect_decodes_cleanly(source_);
    EXPECT_EQ(files(), std::vector<std::string>{"Demo.mp4"});
}

// The cancel is set just after begin. The job must end Cancelled with no output, the chosen file
// must keep its text, and the directory must hold only the two files it started with.
TEST_F(CompressorEngine, ACancelLeavesTheChosenFileAsItWas) {
    const fs::path chosen = dir_ / "keep.mp4";
    std::ofstream(chosen, std::ios::binary) << "the user's own file";
    compressor_->begin(chosen);
    ASSERT_TRUE(compressor_->job);
    compressor_->job->cancel = true;
    finish();
    EXPECT_EQ(compressor_->message, "Cancelled");
    EXPECT_FALSE(compressor_->last_output);
    EXPECT_EQ(contents(chosen), "the user's own file");
    EXPECT_EQ(files(), (std::vector<std::string>{"Demo.mp4", "keep.mp4"}));
}

}  // namespace
