// The compressor without a window system: a file's properties and texts,
// the estimate, the job with a scripted engine on a real worker set, and
// the window in the headless harness.

#include "orvelle_dialogs/compressor.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "orvelle_desktop/fake_desktop.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "recorded_media.hpp"
#include "temp_dir.hpp"

namespace {

namespace cz = orvelle::compressor;
namespace cp = orvelle_engine::compress;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvelle::desktop::FileChoice;
using orvelle::desktop::FileRequest;
using orvelle_ui::ProbeKind;

// Waits for `done` with a deadline; false when it never came.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
    // Spins, yielding between tries, until done returns true or the limit passes; the deadline is
    // checked only after a false answer.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

using FakeFiles = orvelle::desktop::FakeFileDialog;

// [SECTION] Properties and texts

cz::Facts facts_90s() {
    // Ninety seconds of 1920×1080 in 12,345,678 bytes: 12,345,678 × 8 / 90 is about 1,097,393
    // bit/s, shown as 1097 kbps, and the size is shown as 12.3 MB.
    return {.samples = 5400,
            .first_us = 0,
            .last_us = 89'966'667,
            .duration_us = 90'000'000,
            .width = 1920,
            .height = 1080,
            .has_audio = false,
            .size = 12'345'678};
}

// Details join resolution, rate, length, size and bit rate, and add audio only when the source has
// it. One sample gives the 30 fps fallback. An unknown size with zero duration gives a size and
// rate of 0 and a length of 0.001 s.
TEST(CompressorSource, DetailsTable) {
    cz::Facts f = facts_90s();
    EXPECT_EQ(cz::details(cz::describe("/v/a.mp4", f)),
              "1920×1080 · 60 fps · 1:30 · 12.3 MB · 1097 kbps");
    f.has_audio = true;
    EXPECT_EQ(cz::details(cz::describe("/v/a.mp4", f)),
              "1920×1080 · 60 fps · 1:30 · 12.3 MB · 1097 kbps · audio");

    f.samples = 1;
    EXPECT_EQ(cz::describe("/v/a.mp4", f).fps, 30);
    f.samples = 2;  // two samples at one time: a span of 1 µs
    f.last_us = 0;
    EXPECT_EQ(cz::describe("/v/a.mp4", f).fps, 1e6);

    f = facts_90s();
    f.size.reset();
    f.duration_us = 0;
    const cz::Source unknown = cz::describe("/v/a.mp4", f);
    EXPECT_EQ(unknown.size_bytes, 0u);
    EXPECT_EQ(unknown.kbps, 0);
    EXPECT_EQ(unknown.duration_s, 0.001);
}

// The unit and number of digits follow the byte count, not the rounded text. 9,999,999 is below 10
// MB, so it prints 10.00 MB with two decimals; 999,999,999 is below 1 GB, so it prints 1000.0 MB.
TEST(CompressorSource, SizeTextEdges) {
    const std::pair<double, const char*> table[] = {
        {0, "0.00 MB"},          {9'876'543, "9.88 MB"},     {9'999'999, "10.00 MB"},
        {10'000'000, "10.0 MB"}, {12'345'678, "12.3 MB"},    {999'999'999, "1000.0 MB"},
        {1e9, "1.00 GB"},        {2'500'000'000, "2.50 GB"},
    };
    for (const auto& [bytes, text] : table)
        EXPECT_EQ(cz::size_text(bytes), text) << bytes;
}

// Only the last extension is dropped and .mp4 is always added; a byte that is not valid UTF-8
// becomes U+FFFD, encoded EF BF BD.
TEST(CompressorSource, Names) {
    EXPECT_EQ(cz::suggested_name("/v/Demo.mov"), "Demo (compressed).mp4");
    EXPECT_EQ(cz::suggested_name("/v/a.b.mp4"), "a.b (compressed).mp4");
    EXPECT_EQ(cz::suggested_name("/v/\xff.mp4"), "\xEF\xBF\xBD (compressed).mp4");
    EXPECT_EQ(cz::file_name("/v/x\xfey.mp4"), "x\xEF\xBF\xBDy.mp4");
}

class CompressorFiles : public orvelle_engine_test::TempDirTest {};

// A good load clears the old message and last output. A later load that fails sets a message with
// the reader's reason and keeps the earlier source.
TEST_F(CompressorFiles, LoadKeepsTheEarlierFileOnFailure) {
    const fs::path good = dir_ / "good.mp4";
    recorded_media::write(
        good, {.width = 160, .height = 96, .fps = 30, .frames = 30, .audio = {{.channels = 2}}});
    cz::Compressor c({});
    c.message = "old";
    c.last_output = "/v/old.mp4";
    c.load(good);
    ASSERT_TRUE(c.source) << c.message;
    EXPECT_EQ(c.message, "");
    EXPECT_FALSE(c.last_output);
    EXPECT_EQ(c.source->width, 160u);
    EXPECT_EQ(c.source->height, 96u);
    EXPECT_NEAR(c.source->fps, 30, 0.01);
    EXPECT_TRUE(c.source->has_audio);
    EXPECT_EQ(c.source->size_bytes, fs::file_size(good));

    // The reader's refusal, as its own text.
    const fs::path junk = dir_ / "junk.mp4";
    std::ofstream(junk) << "not a movie";
    c.load(junk);
    EXPECT_TRUE(c.message.starts_with("Could not read that file: ")) << c.message;
    EXPECT_GT(c.message.size(), std::string("Could not read that file: ").size());
    EXPECT_EQ(c.source->path, good);

    // The video track's handler renamed: a file without video.
    std::string bytes;
    {
        std::ifstream in(good, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Scanning resumes from the replaced spot; the inserted text holds no "vide", so each match is
    // replaced once and the loop ends.
    for (auto at = bytes.find("vide"); at != std::string::npos; at = bytes.find("vide", at))
        bytes.replace(at, 4, "text");
    const fs::path silent = dir_ / "novideo.mp4";
    std::ofstream(silent, std::ios::binary) << bytes;
    c.load(silent);
    EXPECT_EQ(c.message, "Could not read that file: no video track");
    EXPECT_EQ(c.source->path, good);
}

// [SECTION] Estimate

cz::Source source_1080p30(std::uint64_t size = 100'000'000, bool audio = true) {
    // 1801 samples over exactly 60 s make 1800 frame intervals, which is 30 fps; the default
    // 100,000,000 bytes are about 13.3 Mbit/s.
    return cz::describe("/v/Demo.mp4", {.samples = 1801,
                                        .first_us = 0,
                                        .last_us = 60'000'000,
                                        .duration_us = 60'000'000,
                                        .width = 1920,
                                        .height = 1080,
                                        .has_audio = audio,
                                        .size = size});
}

// The estimate is empty without a source; otherwise first is total bytes and second is video
// bit/s. The defaults give 6,960,305 bit/s of video, and with 128,000 bit/s of audio, (6,960,305 +
// 128,000) × 60 / 8 ≈ 53,162,290 bytes. At 720p, quality 30 and no audio, 1,173,043 × 60 / 8 ≈
// 8,797,819 bytes, shown as 8.80 MB.
TEST(CompressorEstimate, Table) {
    cz::Compressor c({});
    EXPECT_FALSE(c.estimate());
    c.source = source_1080p30();
    auto e = c.estimate();
    ASSERT_TRUE(e);
    EXPECT_NEAR(e->second, 6'960'305, 1);
    EXPECT_NEAR(e->first, 53'162'290, 8);

    c.target_height = 720;
    c.quality = 30;
    c.keep_audio = false;
    e = c.estimate();
    EXPECT_NEAR(e->second, 1'173'043, 1);
    EXPECT_NEAR(e->first, 8'797'819, 8);
    EXPECT_EQ(cz::size_text(e->first), "8.80 MB");

    // Never scaled up; a frame-rate limit above the source's is the source's.
    cz::Compressor d({});
    d.source = source_1080p30();
    d.target_height.reset();
    const auto same = d.estimate();
    d.target_height = 2160;
    EXPECT_EQ(d.estimate(), same);
    d.target_fps = 60;
    EXPECT_EQ(d.estimate(), same);

    // 98 % of a thin source's rate; a size of 0 has no cap.
    d.source = source_1080p30(6'000'000);  // 800 kbit/s
    // 6,000,000 bytes over 60 s are 800,000 bit/s, so the cap of 784,000 lies below the 6,960,305
    // that would otherwise be planned.
    EXPECT_NEAR(d.estimate()->second, 800'000 * 0.98, 1);
    d.source = source_1080p30(0);
    EXPECT_NEAR(d.estimate()->second, 6'960'305, 1);
}

// [SECTION] Job

// A compression that the test drives: it records its options, reports
// `progress` and waits for `release`, then answers `result`.
struct Script {
    // Guards calls, which compress calls append to from worker threads.
    std::mutex mutex;
    std::vector<cp::CompressOptions> calls;
    // The test sets the promise once. Every compress call waits on the shared future, so one
    // release lets all later calls through at once.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    orvelle_engine::Result<std::uint64_t> result = 1'000'000;
    // Reported as 0.4; the job shows it as 400 and the window as 40%.
    float progress = 0.4f;
    // When set, the call keeps reporting until the report returns false, then ends cancelled
    // without waiting for release.
    bool until_cancelled = false;

    cz::Services services(orvelle_support::Workers& workers) {
        cz::Services s;
        s.compress = [this](const cp::CompressOptions& options,
                            const cp::Progress& report) -> orvelle_engine::Result<std::uint64_t> {
            {
                std::lock_guard lock(mutex);
                calls.push_back(options);
            }
            if (until_cancelled) {
                while (report(progress))
                    std::this_thread::yield();
                return std::unexpected(orvelle_engine::Failure::cancelled());
            }
            // A first report answered false ends the call cancelled before it waits.
            if (!report(progress))
                return std::unexpected(orvelle_engine::Failure::cancelled());
            released.wait();
            return result;
        };
        // Work runs on the real worker set, on its own threads.
        s.spawn = [&workers](std::string name, std::function<void(std::stop_token)> work) {
            workers.start(std::move(name), std::move(work));
        };
        return s;
    }
};

// Fixture whose compressors use the script and count repaint wakes. The destructor joins the
// workers before any member is destroyed, so no compress call is still using the script.
struct CompressorJob : ::testing::Test {
    orvelle_support::Workers workers;
    Script script;
    std::shared_ptr<orvelle_ui::RepaintHandle::State> repaints =
        std::make_shared<orvelle_ui::RepaintHandle::State>();
    std::atomic<int> wakes{0};

    std::unique_ptr<cz::Compressor> make() {
        // Set on each make, before the handle that shares this state is built.
        repaints->wake = [this] { ++wakes; };
        cz::Services s = script.services(workers);
        s.repaint = orvelle_ui::RepaintHandle(repaints);
        auto c = std::make_unique<cz::Compressor>(std::move(s));
        c->source = source_1080p30();
        return c;
    }
    // Runs the job checks until the job has gone.
    void finish(cz::Compressor& c) {
        ASSERT_TRUE(eventually([&] {
            c.check_job();
            return !c.job;
        }));
    }
    ~CompressorJob() override { workers.stop_and_join(); }
};

// With the call held, progress reaches 400 and the report asks for a repaint. A check while the
// job runs schedules the next repaint 50 to 100 ms ahead. After release, 100 MB down to 1 MB is
// 99% smaller. The options carry the defaults: 1080 lines, 30 fps, audio kept at 128 kbps, quality
// 55.
TEST_F(CompressorJob, ProgressThenDone) {
    auto c = make();
    c->begin("/v/out.mp4");
    ASSERT_TRUE(c->job);
    ASSERT_TRUE(eventually([&] { return c->job->progress.load() == 400; }));
    EXPECT_TRUE(eventually([&] { return wakes.load() > 0; }));  // the report asked for a frame
    const int before = wakes.load();
    // Cleared so that only the next check can set a deadline, which is then measured.
    repaints->deadline_ns = orvelle_ui::RepaintHandle::State::none;
    c->check_job();  // nothing yet: the next check in 100 ms
    ASSERT_TRUE(c->job);
    const auto due = std::chrono::nanoseconds(repaints->deadline_ns.load()) -
                     orvelle_ui::RepaintClock::now().time_since_epoch();
    EXPECT_GT(due, 50ms);
    EXPECT_LE(due, 100ms);
    script.release.set_value();
    finish(*c);
    EXPECT_GT(wakes.load(), before);  // the outcome asked for a frame
    EXPECT_EQ(c->message, "Done — 100.0 MB → 1.00 MB (99% smaller)");
    EXPECT_EQ(c->last_output, fs::path("/v/out.mp4"));

    const cp::CompressOptions& o = script.calls.at(0);
    EXPECT_EQ(o.input, "/v/Demo.mp4");
    EXPECT_EQ(o.output, "/v/out.mp4");
    EXPECT_EQ(o.height, 1080u);
    EXPECT_EQ(o.fps, 30.0f);
    EXPECT_TRUE(o.keep_audio);
    EXPECT_EQ(o.audio_kbps, 128u);
    EXPECT_EQ(o.quality, 55.0f);
}

// The script is released before begin, so each call answers at once while one compressor runs
// three jobs in turn. 150 MB from 100 MB is growth, which shows as 0%.
TEST_F(CompressorJob, OutcomesAndMessages) {
    // A failure keeps the last output; growth shows 0 %.
    auto c = make();
    c->last_output = "/v/earlier.mp4";
    script.result = std::unexpected(orvelle_engine::Failure("this build compresses H.264"));
    script.release.set_value();
    c->begin("/v/out.mp4");
    finish(*c);
    EXPECT_EQ(c->message, "Failed: this build compresses H.264");
    EXPECT_EQ(c->last_output, fs::path("/v/earlier.mp4"));

    script.result = 150'000'000;
    c->begin("/v/big.mp4");
    finish(*c);
    EXPECT_EQ(c->message, "Done — 100.0 MB → 150.0 MB (0% smaller)");
    EXPECT_EQ(c->last_output, fs::path("/v/big.mp4"));

    script.until_cancelled = true;
    c->begin("/v/out.mp4");
    ASSERT_TRUE(c->job);
    c->job->cancel = true;
    finish(*c);
    EXPECT_EQ(c->message, "Cancelled");
}

// 15,000,000 bytes over 60 s are 2 Mbit/s, so at most 1,960 kbit/s may be planned, well under the
// engine's plan at quality 55. The job then passes a lower quality whose plan stays under that cap
// and within 3 kbit/s of the estimate's rate. A large or unknown size keeps the quality asked.
TEST_F(CompressorJob, QualityFollowsTheEstimatesCap) {
    // (source bytes over 60 s, the quality asked, the highest planned rate allowed)
    struct Case {
        std::uint64_t bytes;
        float quality;
        bool capped;
    };
    const Case cases[] = {
        {15'000'000, 55, true},    // 2 Mbit/s: the engine would plan 7 Mbit/s
        {150'000'000, 55, false},  // 20 Mbit/s: room enough
        {0, 55, false},            // size unknown: no cap
    };
    // Released once for all cases. Each case uses a fresh compressor but the same script, so
    // calls.back() is that case's call.
    script.release.set_value();
    for (const Case& k : cases) {
        auto c = make();
        c->source = source_1080p30(k.bytes);
        c->quality = k.quality;
        c->begin("/v/out.mp4");
        finish(*c);
        const cp::CompressOptions o = script.calls.back();
        const cp::Plan planned = cp::plan(1920, 1080, c->source->fps, o);
        const auto estimate = c->estimate();
        if (k.capped) {
            EXPECT_LT(o.quality, k.quality) << k.bytes;
            EXPECT_LE(planned.video_kbps, c->source->kbps * 0.98) << k.bytes;
            // Within a rounding of the estimate's rate.
            EXPECT_NEAR(planned.video_kbps, estimate->second / 1000, 3) << k.bytes;
        } else {
            EXPECT_EQ(o.quality, k.quality) << k.bytes;
        }
    }
}

// [SECTION] Window

struct CompressorWindow : ::testing::Test {
    // The harness display, also the window's content size.
    inline static const ImVec2 display{900, 640};
    orvelle_ui_testing::Harness h{display};
    orvelle_support::Workers workers;
    Script script;
    std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
    std::vector<fs::path> revealed;
    std::optional<cz::Compressor> c;
    bool open = true;
    bool close_request = false;

    // The fake file dialog records each request and answers with whatever a test sets; reveal
    // records paths instead of opening a folder.
    CompressorWindow() {
        cz::Services s = script.services(workers);
        s.files = files;
        s.reveal = [this](const fs::path& p) { revealed.push_back(p); };
        c.emplace(std::move(s));
    }
    // The compressor is dropped before the workers are joined, as in the engine tests.
    ~CompressorWindow() override {
        c.reset();
        workers.stop_and_join();
    }

    // Passes the whole content region, the shared close flag and whether Escape is down; the
    // return value says whether the window stays open.
    void frame(bool escape = false) {
        h.frame([&] {
            const ImVec2 avail = ImGui::GetContentRegionAvail();
            open = c->frame(h.painter(), avail, close_request, escape);
        });
    }
    const orvelle_ui::ProbeEntry* find(ProbeKind kind, std::string_view label) {
        return h.probe().find(kind, label);
    }
    std::string value(ProbeKind kind, std::string_view label) {
        const auto* e = find(kind, label);
        return e ? e->value : "(none)";
    }
    void click(ProbeKind kind, std::string_view label) {
        frame();
        const auto* e = find(kind, label);
        ASSERT_TRUE(e) << label;
        h.move(e->rect.center());
        frame();
        h.press();
        frame();
        h.release();
        frame();
        frame();  // what the click changed shows from the next frame on
    }
};

// Defaults with no file: the first preset tile is selected, with 1080p, 30 fps, quality 55, audio
// on and dashes for the estimate. Compress… is disabled, so clicking it asks for no file.
TEST_F(CompressorWindow, Fresh) {
    frame();
    frame();
    EXPECT_EQ(value(ProbeKind::Label, "source"), "No video selected");
    EXPECT_EQ(value(ProbeKind::Label, "details"), "Choose an MP4 to compress.");
    EXPECT_EQ(value(ProbeKind::Tile, "Fast 1080p30"), "selected");
    EXPECT_EQ(value(ProbeKind::Tile, "HQ 1080p30"), "");
    EXPECT_EQ(value(ProbeKind::Select, "comp-h"), "1080p");
    EXPECT_EQ(value(ProbeKind::Select, "comp-f"), "30 fps");
    EXPECT_EQ(value(ProbeKind::Slider, "Quality"), "55");
    EXPECT_EQ(value(ProbeKind::Toggle, "Keep audio"), "on");
    EXPECT_EQ(value(ProbeKind::Label, "Estimated output"), "—");
    EXPECT_EQ(value(ProbeKind::Label, "Video bitrate"), "—");
    click(ProbeKind::Button, "Compress…");  // disabled: nothing asked
    EXPECT_TRUE(files->asked.empty());
    EXPECT_TRUE(open);
}

// Super HQ sets the frame rate to the source's and quality to 85. Tiny share sets 720 lines and
// leaves the audio switch as the test set it. A drag on the slider then clears the preset but
// keeps its height and rate.
TEST_F(CompressorWindow, PresetsAndHandChanges) {
    click(ProbeKind::Tile, "Super HQ 1080p60");
    EXPECT_EQ(value(ProbeKind::Tile, "Super HQ 1080p60"), "selected");
    EXPECT_EQ(value(ProbeKind::Select, "comp-f"), "Same as source");
    EXPECT_EQ(value(ProbeKind::Slider, "Quality"), "85");
    c->keep_audio = false;
    click(ProbeKind::Tile, "Tiny share");
    EXPECT_EQ(c->target_height, 720u);
    EXPECT_FALSE(c->keep_audio);  // a preset leaves the audio switch alone

    // Dragging the quality slider clears the highlight and keeps the rest.
    frame();
    const auto* rail = find(ProbeKind::Slider, "Quality");
    ASSERT_TRUE(rail);
    h.move({rail->rect.min.x + 20, rail->rect.center().y});
    frame();
    h.press();
    frame();
    h.release();
    frame();
    EXPECT_FALSE(c->preset);
    EXPECT_NE(c->quality, 30.0f);
    EXPECT_EQ(value(ProbeKind::Select, "comp-h"), "720p");
    EXPECT_EQ(value(ProbeKind::Select, "comp-f"), "30 fps");
}

// The estimate of 53,162,290 bytes against 100,000,000 shows as 53.2 MB, 47% smaller. The save
// request starts at the suggested name beside the source, with an MP4 filter. An empty choice
// starts nothing, and a chosen name starts the job.
TEST_F(CompressorWindow, LoadedFileAskAndCompress) {
    c->source = source_1080p30();
    frame();
    EXPECT_EQ(value(ProbeKind::Label, "source"), "Demo.mp4");
    EXPECT_EQ(value(ProbeKind::Label, "Estimated output"), "53.2 MB (47% smaller)");
    EXPECT_EQ(value(ProbeKind::Label, "Video bitrate"), "6.96 Mbps");

    click(ProbeKind::Button, "Compress…");
    ASSERT_EQ(files->asked.size(), 1u);
    const FileRequest& asked = files->asked[0];
    EXPECT_EQ(asked.kind, FileRequest::Kind::Save);
    EXPECT_EQ(asked.start, fs::path("/v/Demo (compressed).mp4"));
    ASSERT_TRUE(asked.filter);
    EXPECT_EQ(asked.filter->name, "MP4");
    EXPECT_EQ(asked.filter->patterns, std::vector<std::string>{"*.mp4"});

    // Cancelled: nothing starts; then a name starts the job.
    files->answer = FileChoice{};
    frame();
    EXPECT_FALSE(c->job);
    click(ProbeKind::Button, "Compress…");
    files->answer = FileChoice{"/v/small.mp4"};
    frame();
    ASSERT_TRUE(c->job);
    // The window's progress text is checked only once the held call has reported.
    ASSERT_TRUE(eventually([&] { return c->job->progress.load() == 400; }));
    frame();
    EXPECT_EQ(value(ProbeKind::Label, "progress"), "Compressing… 40%");
    EXPECT_TRUE(find(ProbeKind::Button, "Cancel"));
    EXPECT_FALSE(find(ProbeKind::Button, "Compress…"));

    // Escape does nothing while the job runs.
    frame(true);
    EXPECT_TRUE(open);
    script.release.set_value();
    ASSERT_TRUE(eventually([&] {
        frame();
        return !c->job;
    }));
    frame();
    EXPECT_EQ(value(ProbeKind::Label, "message"), "Done — 100.0 MB → 1.00 MB (99% smaller)");
    click(ProbeKind::Button, "Show in folder");
    EXPECT_EQ(revealed, std::vector<fs::path>{"/v/small.mp4"});
    frame(true);
    EXPECT_FALSE(open);  // Escape closes the idle window
}

// An open request offers three patterns. A chooser error becomes the message, and no source is
// loaded.
TEST_F(CompressorWindow, ChooseFileOpensTheChooser) {
    click(ProbeKind::Button, "Choose file…");
    ASSERT_EQ(files->asked.size(), 1u);
    EXPECT_EQ(files->asked[0].kind, FileRequest::Kind::Open);
    EXPECT_EQ(files->asked[0].filter->patterns,
              (std::vector<std::string>{"*.mp4", "*.m4v", "*.mov"}));
    files->answer = std::unexpected(std::string("zenity is not installed"));
    frame();
    EXPECT_EQ(c->message, "Could not show the file chooser: zenity is not installed");
    EXPECT_FALSE(c->source);
}

// A close request while the job runs closes the window and sets the job's cancel flag. The test
// keeps its own pointer to the job, so after the compressor is dropped it can still read the
// outcome as a cancelled failure.
TEST_F(CompressorWindow, CloseButtonCancelsTheJob) {
    c->source = source_1080p30();
    script.until_cancelled = true;
    c->begin("/v/out.mp4");
    ASSERT_TRUE(c->job);
    const std::shared_ptr<cz::Job> job = c->job;
    close_request = true;
    frame();
    EXPECT_FALSE(open);
    EXPECT_TRUE(job->cancel.load());
    c.reset();  // the shell drops the state
    // Waits until the worker has stopped before joining, after which the set is empty.
    ASSERT_TRUE(eventually([&] { return workers.running("orvelle-compress") == 0; }));
    workers.join_all();
    EXPECT_EQ(workers.size(), 0u);
    const auto outcome = job->take();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(!*outcome && outcome->error().kind == orvelle_engine::Failure::Kind::Cancelled);
}

}  // namespace
