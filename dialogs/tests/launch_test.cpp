// The export launch with the engine behind scripted fakes: what each step
// is handed, the progress and status texts the dialog reads, the files left
// behind, cancels, failures and a thread that cannot start.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "fake_clock.hpp"
#include "orvelle_dialogs/export_ui.hpp"

namespace {

namespace eu = orvelle::editor::export_ui;
namespace ex = orvelle_engine::export_;
namespace fs = std::filesystem;
using orvelle::editor::export_ui::CompressPreset;
using orvelle::editor::export_ui::ExportFailure;
using orvelle::editor::export_ui::ExportFormat;
using orvelle::editor::export_ui::ExportJob;
using orvelle::editor::export_ui::ExportQuality;
using orvelle::editor::export_ui::ExportSuccess;
using orvelle_editor::EditorState;
using orvelle_engine::Failure;

void write_file(const fs::path& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// How the fake passes end.
enum class Ends { Done, Fail, Cancel };

struct Fixture : ::testing::Test {
    // Each test gets its own folder, named by process id and test name, so concurrent test
    // processes and the tests of one run never share files.
    fs::path dir = fs::temp_directory_path() /
                   ("export-launch-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path chosen = dir / "Demo.mp4";
    // This initialiser runs after `dir` and `chosen` only because those fields are declared first,
    // and make_editor reads `dir`; moving this field above them would hand it an empty path.
    EditorState editor = make_editor();
    eu::ExportState exports;
    orvelle_support::Workers workers;
    eu::Services services;

    // What the fakes saw.
    std::mutex seen_mutex;
    // Pushed by record() on the worker thread that runs the fakes; one pair per progress call:
    // per-mille progress first, then the status text.
    std::vector<std::pair<std::uint32_t, std::string>> seen;  // progress, status after each call
    std::optional<ex::ExportSettings> settings;
    std::optional<double> motion_blur;
    fs::path render_output;
    std::optional<orvelle_engine::compress::CompressOptions> compressed;
    bool gif_called = false;
    std::uint32_t gif_height = 0;  // the height the GIF export was asked for

    // Decide how the fake render and the fake compression pass end; Fail and Cancel are acted on
    // only after the three progress calls have been made.
    Ends render_ends = Ends::Done;
    Ends pass_ends = Ends::Done;
    // Copied from exports.job by run() right after launch; record() reads progress and status
    // through it, so the fakes must not call record() before it is set.
    std::shared_ptr<ExportJob> job;      // the dialog's job, for the fakes to read
    // The worker may start before run() has copied the job, so the render fakes spin on this flag;
    // run() clears it before each launch so a second run's fakes wait for their own job.
    std::atomic<bool> installed{false};  // the test holds the job: the fakes may read it
    void wait_installed() const {
        while (!installed.load())
            std::this_thread::yield();
    }

    // Wipes whatever an earlier test left, then builds a project named Demo with one slice from 0
    // to 2000 and a microphone track, stored under the package folder Demo.orvelle.
    EditorState make_editor() {
        fs::remove_all(dir);
        fs::create_directories(dir / "Demo.orvelle");
        orvelle_core::project::Project p;
        p.name = "Demo";
        p.scene.slices = {editor_test::clip("slice-0", 0, 2000)};
        p.media.has_microphone = true;
        return EditorState::with_project(p, {}, dir / "Demo.orvelle");
    }

    // Runs on the export thread; the mutex keeps pushes to `seen` from racing the test thread,
    // which reads `seen` only after run() has seen the job end.
    void record() {
        std::lock_guard lock(seen_mutex);
        seen.emplace_back(job->progress(), job->status());
    }

    // Calls `progress` at each fraction, recording what the job shows; with
    // `ends` Cancel it goes on until asked to stop.
    bool step(const std::function<bool(float)>& progress, Ends ends) {
        // Three calls per pass give three records; on a single-step export the job shows 0, 500
        // and 1000, its progress being per mille of the whole export.
        for (float f : {0.0f, 0.5f, 1.0f}) {
            const bool go_on = progress(f);
            record();
            // A false return is how the job asks a pass to stop; the fakes turn it into
            // Failure::cancelled().
            if (!go_on)
                return false;
        }
        // After a full pass, cancel the job as a user would, then make one more progress call; its
        // answer, not recorded, is returned, and the fakes treat false as cancelled.
        if (ends == Ends::Cancel) {
            job->cancel();  // as the dialog's Cancel would
            return progress(1.0f);
        }
        return true;
    }

    // Jobs run on `workers`. The fixed pid and host end up in the temporary render's name, "Demo
    // (uncompressed, temporary here 4242).mp4". The project write always succeeds unless a test
    // replaces it.
    Fixture() {
        services.spawn = eu::spawn_in(workers);
        services.pid = 4242;
        services.host = "here";
        services.write = [](const fs::path&, const orvelle_core::project::Project&)
            -> std::expected<void, std::string> { return {}; };
        // Fake renderer: records what it was handed, reports progress, and on success leaves a
        // 3'000'000-byte file at the output it was given, with a 1920×1080, 120-frame result from
        // encoder fake264.
        services.engine.video =
            [this](const fs::path&, const orvelle_core::project::Project& project,
                   const ex::ExportSettings& s, const fs::path& output,
                   const ex::Progress& progress) -> orvelle_engine::Result<ex::ExportResult> {
            wait_installed();
            settings = s;
            // The project as handed to the renderer, not the editor's copy, is what this reads, so
            // it shows what launch passed on.
            motion_blur = project.config.animations.motion_blur;
            render_output = output;
            if (!step(progress, render_ends))
                return std::unexpected(Failure::cancelled());
            if (render_ends == Ends::Fail)
                return std::unexpected(Failure("disk on fire"));
            write_file(output, 3'000'000);
            ex::ExportResult r;
            r.summary.encoder_name = "fake264";
            r.summary.bytes_written = 3'000'000;
            r.frames = 120;
            r.width = 1920;
            r.height = 1080;
            return r;
        };
        // Fake GIF export: it ignores cancellation, always writes 500'000 bytes and reports a
        // 960×540 result.
        services.engine.gif = [this](const fs::path&, const orvelle_core::project::Project&,
                                     std::uint32_t height, const fs::path& output,
                                     const ex::Progress& progress)
            -> orvelle_engine::Result<orvelle_engine::gif::GifResult> {
            wait_installed();
            gif_called = true;
            gif_height = height;
            render_output = output;
            step(progress, Ends::Done);
            write_file(output, 500'000);
            return orvelle_engine::gif::GifResult{500'000, 960, 540};
        };
        // Fake compression pass. It has no wait of its own: in these tests it runs only after the
        // video fake, which has already waited for the job. On success it writes a 1'000'000-byte
        // file at the requested output.
        services.engine.compress = [this](const orvelle_engine::compress::CompressOptions& o,
                                          const orvelle_engine::compress::Progress& progress)
            -> orvelle_engine::Result<std::uint64_t> {
            compressed = o;
            if (!step(progress, pass_ends))
                return std::unexpected(Failure::cancelled());
            if (pass_ends == Ends::Fail)
                return std::unexpected(Failure("encoder gave up"));
            write_file(o.output, 1'000'000);
            return 1'000'000;
        };
    }
    // Joins the workers before deleting the folder, so no fake is still writing into it when it
    // goes.
    ~Fixture() override {
        workers.join_all();
        fs::remove_all(dir);
    }

    // Launches and runs the export to its outcome.
    orvelle::editor::export_ui::ExportOutcome run() {
        installed = false;
        // launch starts the job through services.spawn; the job pointer is read only after it
        // returns, which is why the fakes wait on `installed`.
        eu::launch(editor, exports, services, chosen);
        job = exports.job;
        installed = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // poll() takes the finished job's outcome into exports.result and clears exports.job; the
        // deadline keeps a hung export from hanging the test.
        while (exports.job && std::chrono::steady_clock::now() < deadline) {
            exports.poll();
            std::this_thread::yield();
        }
        EXPECT_FALSE(exports.job) << "the export did not end";
        // "no outcome" makes a run that ended without a result fail every outcome comparison
        // instead of throwing.
        return exports.result.value_or(ExportFailure{"no outcome"});
    }

    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const auto& s : seen)
            out.push_back(s.second);
        return out;
    }
    std::vector<std::uint32_t> progresses() {
        std::vector<std::uint32_t> out;
        for (const auto& s : seen)
            out.push_back(s.first);
        return out;
    }
};

TEST_F(Fixture, Mp4WithoutCompression) {
    // Both flags are set so the test can check that launch saves the project (unsaved becomes
    // false) and closes the dialog.
    editor.unsaved = true;
    exports.open = true;
    const auto outcome = run();
    EXPECT_EQ(outcome, (orvelle::editor::export_ui::ExportOutcome{ExportSuccess{
                           chosen, "Saved 3.00 MB · 1920×1080 · 120 frames · fake264"}}));
    EXPECT_EQ(render_output, chosen);
    EXPECT_EQ(progresses(), (std::vector<std::uint32_t>{0, 500, 1000}));
    EXPECT_EQ(statuses(),
              (std::vector<std::string>{"Rendering… 0%", "Rendering… 50%", "Rendering… 100%"}));
    ASSERT_TRUE(settings);
    // Expected values for the default quality and format: H.264 at 1080p and 60 fps with these
    // rate and effort numbers.
    EXPECT_EQ(settings->kbps, 11314u);
    EXPECT_EQ(settings->effort, 1);
    EXPECT_EQ(settings->height, 1080u);
    EXPECT_EQ(settings->fps, 60u);
    EXPECT_EQ(settings->webm, 0);
    EXPECT_EQ(settings->codec, orvelle_encode::types::VideoCodec::H264);
    EXPECT_EQ(motion_blur, 0.8);
    EXPECT_FALSE(compressed);
    EXPECT_FALSE(editor.unsaved);
    EXPECT_FALSE(exports.open);
}

// The existing "Demo compressed.mp4" makes the output take the next free name, "Demo compressed
// 2.mp4"; that existing file must stay 10 bytes.
TEST_F(Fixture, CompressionStepsPathsAndTheTemporaryFile) {
    exports.compress = true;
    write_file(dir / "Demo compressed.mp4", 10);  // never replaced
    const auto outcome = run();
    const fs::path temp = dir / "Demo (uncompressed, temporary here 4242).mp4";
    EXPECT_EQ(render_output, temp);
    ASSERT_TRUE(compressed);
    EXPECT_EQ(compressed->input, temp);
    EXPECT_EQ(compressed->output, dir / "Demo compressed 2.mp4");
    EXPECT_EQ(compressed->audio_kbps, 160u);
    // A Balanced pass over a Balanced render plans 98 % of its rate, as the card.
    EXPECT_LT(compressed->quality, 60.0f);
    const auto planned = orvelle_engine::compress::plan(1920, 1080, 60, *compressed).video_kbps;
    EXPECT_LE(planned, 11314 * 0.98);
    EXPECT_GE(planned, 11314 * 0.975);
    EXPECT_EQ(outcome, (orvelle::editor::export_ui::ExportOutcome{ExportSuccess{
                           dir / "Demo compressed 2.mp4", "Saved! 3.00 MB → 1.00 MB"}}));
    // The render fills the first 550 of the 1000 and the pass the other 450: 0.5 × 550 = 275 while
    // rendering, 550 + 0.5 × 450 = 775 while compressing.
    EXPECT_EQ(progresses(), (std::vector<std::uint32_t>{0, 275, 550, 550, 775, 1000}));
    EXPECT_EQ(statuses(),
              (std::vector<std::string>{
                  "Step 1 of 2 · Rendering… 0%", "Step 1 of 2 · Rendering… 50%",
                  "Step 1 of 2 · Rendering… 100%", "Step 2 of 2 · Compressing… 0%",
                  "Step 2 of 2 · Compressing… 50%", "Step 2 of 2 · Compressing… 100%"}));
    // Once the compressed file exists, the temporary render is deleted and nothing was ever
    // written at the chosen path.
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(chosen));
    EXPECT_EQ(fs::file_size(dir / "Demo compressed.mp4"), 10u);
}

// With `both` set, the render goes straight to the chosen path and is kept. The Smallest preset
// asks for 720p with 96 kbps audio, and the compressed copy sits beside the render with no number.
TEST_F(Fixture, ExportBothKeepsBoth) {
    exports.compress = true;
    exports.both = true;
    exports.cpreset = CompressPreset::Smallest;
    run();
    EXPECT_EQ(render_output, chosen);
    ASSERT_TRUE(compressed);
    EXPECT_EQ(compressed->height, 720u);
    EXPECT_EQ(compressed->audio_kbps, 96u);
    EXPECT_TRUE(fs::exists(chosen));
    EXPECT_TRUE(fs::exists(dir / "Demo compressed.mp4"));
}

// Compression is asked for but skipped for WebM, so there is one step and its statuses carry no
// "Step 1 of 2" prefix.
TEST_F(Fixture, WebMAndGifRunNoCompression) {
    exports.compress = true;
    exports.format = ExportFormat::WebM;
    chosen = dir / "Demo.webm";
    run();
    EXPECT_FALSE(compressed);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->webm, 1);
    EXPECT_EQ(settings->codec, orvelle_encode::types::VideoCodec::Vp9);
    EXPECT_EQ(statuses().back(), "Rendering… 100%");
}

// The 2160 height the dialog holds is not what reaches the GIF export.
TEST_F(Fixture, GifMessage) {
    exports.compress = true;
    exports.format = ExportFormat::Gif;
    exports.height = 2160;
    chosen = dir / "Demo.gif";
    const auto outcome = run();
    EXPECT_TRUE(gif_called);
    EXPECT_EQ(gif_height, 540u);  // the one size the dialog offers for GIF
    EXPECT_FALSE(compressed);
    EXPECT_EQ(outcome, (orvelle::editor::export_ui::ExportOutcome{
                           ExportSuccess{chosen, "Saved 0.50 MB (960×540)."}}));
}

// The name reads "capped pass", but the checks here cover only the Max render's rate and effort.
TEST_F(Fixture, QualityRatesAndTheCappedPass) {
    exports.quality = ExportQuality::Max;
    run();
    EXPECT_EQ(settings->kbps, 33942u);
    EXPECT_EQ(settings->effort, 1);
}

// The Small render (5657 kbps, effort 2) followed by a Balanced pass must still plan no more than
// 98 % of the render's rate.
TEST_F(Fixture, SmallThenBalancedCompressionIsCapped) {
    exports.quality = ExportQuality::Small;
    exports.compress = true;
    run();
    EXPECT_EQ(settings->kbps, 5657u);
    EXPECT_EQ(settings->effort, 2);
    ASSERT_TRUE(compressed);
    const auto plan = orvelle_engine::compress::plan(1920, 1080, 60, *compressed);
    EXPECT_LE(plan.video_kbps, 5657 * 0.98);
}

// Cancelling in step 1 ends the whole export as "Cancelled"; the compression pass is never
// started.
TEST_F(Fixture, CancelWhileRendering) {
    render_ends = Ends::Cancel;
    exports.compress = true;
    const auto outcome = run();
    EXPECT_EQ(outcome, (orvelle::editor::export_ui::ExportOutcome{ExportFailure{"Cancelled"}}));
    EXPECT_FALSE(compressed);
}

// Both ends run on one fixture. The chosen file and `seen` are cleared between them, and run()
// resets `installed` itself.
TEST_F(Fixture, CancelOrFailureWhileCompressingKeepsTheExport) {
    for (const Ends ends : {Ends::Cancel, Ends::Fail}) {
        SCOPED_TRACE(int(ends));
        // A fresh run on the same editor.
        fs::remove(chosen);
        seen.clear();
        pass_ends = ends;
        exports.compress = true;
        const auto outcome = run();
        const std::string message =
            ends == Ends::Cancel
                ? "Compression cancelled; the full-size export was kept."
                : "Compression failed: encoder gave up; the full-size export was kept.";
        EXPECT_EQ(outcome,
                  (orvelle::editor::export_ui::ExportOutcome{ExportSuccess{chosen, message}}));
        // The 3'000'000-byte render reaches the chosen path even though it was rendered under the
        // temporary name; neither the temporary file nor a partial compressed file remains.
        EXPECT_EQ(fs::file_size(chosen), 3'000'000u);
        EXPECT_FALSE(fs::exists(dir / "Demo (uncompressed, temporary here 4242).mp4"));
        EXPECT_FALSE(fs::exists(dir / "Demo compressed.mp4"));
    }
}

// When the user asked to keep both files, a failed pass makes the export a failure carrying the
// encoder's text; the full-size file at the chosen path stays.
TEST_F(Fixture, FailedPassWithBothIsAFailure) {
    pass_ends = Ends::Fail;
    exports.compress = true;
    exports.both = true;
    EXPECT_EQ(run(), (orvelle::editor::export_ui::ExportOutcome{ExportFailure{"encoder gave up"}}));
    EXPECT_TRUE(fs::exists(chosen));
}

// A failed project save does not stop the export: the export still succeeds, the unsaved flag
// stays set and the write's error becomes the editor's error message.
TEST_F(Fixture, FailedSaveKeepsTheUnsavedFlagAndExports) {
    services.write = [](const fs::path&,
                        const orvelle_core::project::Project&) -> std::expected<void, std::string> {
        return std::unexpected("read-only folder");
    };
    editor.unsaved = true;
    const auto outcome = run();
    EXPECT_TRUE(std::holds_alternative<ExportSuccess>(outcome));
    EXPECT_TRUE(editor.unsaved);
    EXPECT_EQ(editor.error_message, "read-only folder");
}

// A spawn that throws leaves no job and a failure outcome at once, with no poll needed; the text
// must start with the fixed prefix followed by the exception's message.
TEST_F(Fixture, AThreadThatCannotStartFailsAtOnce) {
    services.spawn = [](std::string, std::function<void(std::stop_token)>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    exports.open = true;
    eu::launch(editor, exports, services, chosen);
    EXPECT_FALSE(exports.job);
    ASSERT_TRUE(exports.result);
    const auto* failure = std::get_if<ExportFailure>(&*exports.result);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->text.starts_with("could not start the export: ")) << failure->text;
}

// Each of the three jobs spins until its stop token fires, so `stopped` reaches 3 only if
// stop_and_join both requested stop for every job and waited for them all.
TEST(Workers, StopAsksEveryJobToStopAndJoins) {
    orvelle_support::Workers set;
    std::atomic<int> stopped{0};
    for (int i = 0; i < 3; ++i)
        set.start("orvelle-test", [&stopped](std::stop_token stop) {
            while (!stop.stop_requested())
                std::this_thread::yield();
            ++stopped;
        });
    EXPECT_EQ(set.running(), 3u);
    set.stop_and_join();
    EXPECT_EQ(stopped.load(), 3);
    EXPECT_EQ(set.running(), 0u);
}

}  // namespace
