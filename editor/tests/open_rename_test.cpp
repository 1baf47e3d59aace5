// Opening packages made here and renaming them, in a temporary folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "fake_clock.hpp"
#include "fake_recording.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_engine/atomic_file.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/soundtrack.hpp"
#include "orvelle_support/utf8.hpp"
#include "recorded_media.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvelle_editor;
using orvelle_core::project::Project;
using orvelle_engine::package::Package;

class Packages : public orvelle_engine_test::TempDirTest {
  protected:
    // A package folder holding `project` and, unless told otherwise, a short
    // screen recording.
    fs::path make(const std::string& name, const Project& project, bool with_screen = true) {
        const fs::path folder = dir_ / name;
        fs::create_directories(folder);
        EXPECT_TRUE(Package(folder).save_project(project).has_value());
        if (with_screen)
            recorded_media::write(folder / "screen.mp4", {.frames = 6});
        return folder;
    }
    static Project recording(double duration_ms) {
        Project p;
        p.name = "Recording";
        p.media.duration_ms = duration_ms;
        return p;
    }
};

TEST_F(Packages, OpeningAddsTheWholeRecordingAsOneClipWithoutMarkingIt) {
    bool previewed = false;
    const fs::path folder = make("Recording.orvelle", recording(4321));
    auto opened = EditorState::open(
        folder, editor_test::with_preview([&](const fs::path& package, const Project& project) {
            EXPECT_EQ(package, folder);
            EXPECT_EQ(project.scene.slices.size(), 1u);
            previewed = true;
            return std::unique_ptr<Preview>();
        }));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_TRUE(previewed);
    const auto& slices = opened->project.scene.slices;
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].id, "slice-0");
    EXPECT_EQ(slices[0].source_start_ms, 0);
    EXPECT_EQ(slices[0].source_end_ms, 4321);
    EXPECT_EQ(slices[0].time_scale, 1);
    EXPECT_EQ(slices[0].volume, 1);
    EXPECT_FALSE(slices[0].transition.has_value());
    EXPECT_FALSE(opened->unsaved);
    EXPECT_TRUE(opened->undo_stack.empty());
    EXPECT_EQ(opened->screen_frames.times.size(), 6u);
    EXPECT_EQ(opened->show_tab, std::nullopt);
    EXPECT_EQ(opened->preview_quality, 720u);
    EXPECT_TRUE(opened->track_stale);

    // A project with clips keeps them.
    Project cut = recording(4321);
    cut.scene.slices = {editor_test::clip("x", 100, 200)};
    const auto kept = EditorState::open(make("Cut.orvelle", cut));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->project.scene.slices, cut.scene.slices);

    // A clip that ends before it starts (a hand-edited file) becomes one of
    // no length at its start, which shows the same: nothing, taking no time.
    Project damaged = recording(4321);
    damaged.scene.slices = {editor_test::clip("x", 100, 200), editor_test::clip("r", 3000, 1000)};
    auto repaired = EditorState::open(make("Damaged.orvelle", damaged));
    ASSERT_TRUE(repaired.has_value()) << repaired.error();
    const auto& clips = repaired->project.scene.slices;
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0], damaged.scene.slices[0]);
    EXPECT_EQ(std::pair(clips[1].source_start_ms, clips[1].source_end_ms),
              std::pair(3000.0, 3000.0));
    EXPECT_EQ(repaired->timeline_length(), 100.0);
    repaired->seek(100);
    repaired->add_caption();
    const auto& caption = repaired->project.scene.subtitles.at(0);
    EXPECT_EQ(std::pair(caption.source_start_ms, caption.source_end_ms), std::pair(3000.0, 3000.0));
}

TEST_F(Packages, OpeningFailuresStartNothing) {
    int previews = 0;
    const OpenOptions counting = editor_test::with_preview([&](const fs::path&, const Project&) {
        ++previews;
        return std::unique_ptr<Preview>();
    });
    fs::create_directories(dir_ / "Empty.orvelle");
    const auto none = EditorState::open(dir_ / "Empty.orvelle", counting);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().starts_with("cannot read project: ")) << none.error();

    // A screen file with sound only.
    const fs::path silent = make("Silent.orvelle", recording(1000), false);
    recorded_media::write(dir_ / "with_audio.mp4", {.frames = 3, .audio = {{1, 440.0}}});
    ASSERT_EQ(orvelle_encode_test::run_program({"ffmpeg", "-v", "error", "-i",
                                                (dir_ / "with_audio.mp4").string(), "-vn", "-c",
                                                "copy", (silent / "screen.mp4").string()})
                  .status,
              0);
    EXPECT_EQ(EditorState::open(silent, counting).error(), "the file has no video track");

    // Names reaching outside the package are refused before anything is
    // opened: a FIFO there would block the opening for good.
    const fs::path fifo = dir_ / "x.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& name :
         {fifo.string(), std::string("/etc/passwd"), std::string("../x.mp4"), std::string("")}) {
        SCOPED_TRACE(name);
        Project p = recording(1000);
        p.media.screen = name;
        const fs::path folder = make("Outside.orvelle", p, false);
        EXPECT_EQ(EditorState::open(folder, counting).error(),
                  "invalid screen file name in project.json");
    }
    // A missing recording, and a "screen.mp4" that is a link leading out of
    // the package (which the preview and the export refuse), both open as
    // the recording missing, named.
    const fs::path gone = make("Gone.orvelle", recording(1000), false);
    fs::remove(gone / "screen.mp4");
    const std::string missing =
        "cannot open " + (gone / "screen.mp4").string() + ": No such file or directory";
    EXPECT_EQ(EditorState::open(gone, counting).error(), missing);
    recorded_media::write(dir_ / "elsewhere.mp4", {.frames = 3});
    fs::create_symlink(dir_ / "elsewhere.mp4", gone / "screen.mp4");
    EXPECT_EQ(EditorState::open(gone, counting).error(), missing);
    EXPECT_EQ(previews, 0);
}

// Renaming, with the folder's renaming observed or replaced by the test.
class Rename : public Packages {
  protected:
    void SetUp() override {
        Packages::SetUp();
        folder_ = make("Recording.orvelle", recording(1000), false);
        editor_.emplace(EditorState::with_project(Package(folder_).load_project().value(), {},
                                                  folder_, editor_test::with_clock(clock_)));
    }
    std::string folder_name() const { return editor_->package_path.filename().string(); }

    std::shared_ptr<editor_test::FakeClock> clock_ = std::make_shared<editor_test::FakeClock>();
    fs::path folder_;
    std::optional<EditorState> editor_;
};

TEST_F(Rename, TitlesAndTakenNames) {
    struct Case {
        const char* title;
        const char* name;    // the project's name afterwards
        const char* folder;  // the folder's name afterwards
    };
    fs::create_directories(dir_ / "Taken.orvelle");
    std::ofstream(dir_ / "Taken 2.orvelle") << "a file takes a name too";
    const Case cases[] = {
        {"  a/b:c\\d \t", "a/b:c\\d", "a-b-c-d.orvelle"},
        {"Taken", "Taken", "Taken 3.orvelle"},
        {"Taken", "Taken", "Taken 3.orvelle"},   // the current name: nothing
        {" \t\n ", "Taken", "Taken 3.orvelle"},  // blanks: nothing
        {"Tab\there\x7f", "Tab\there\x7f", "Tab-here-.orvelle"},
        {"Tab:here\x7f", "Tab:here\x7f", "Tab-here-.orvelle"},  // its own folder's name
        {"\u00a0Caf\u00e9\u3000", "Caf\u00e9", "Caf\u00e9.orvelle"},
    };
    editor_->edit([](Project& p) { p.config.animations.default_zoom = 3; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        editor_->rename(c.title);
        EXPECT_EQ(editor_->project.name, c.name);
        EXPECT_EQ(folder_name(), c.folder);
        EXPECT_FALSE(editor_->error_message.has_value());
        EXPECT_FALSE(editor_->unsaved);
        EXPECT_EQ(editor_->undo_stack.size(), 1u);
        // The project on disk carries the new name.
        EXPECT_EQ(Package(editor_->package_path).load_project().value().name, c.name);
    }
    EXPECT_TRUE(fs::is_directory(dir_ / "Taken.orvelle"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "Taken 2.orvelle"));
    EXPECT_EQ(fs::directory_iterator(dir_ / "Taken.orvelle"), fs::directory_iterator());
}

TEST_F(Rename, AFolderMadeJustBeforeTheRenameIsNotReplaced) {
    editor_->rename_folder = [this](const fs::path& from, const fs::path& to) {
        if (to.filename() == "Race.orvelle")
            fs::create_directory(to);
        return rename_no_replace(from, to);
    };
    editor_->rename("Race");
    EXPECT_EQ(folder_name(), "Race 2.orvelle");
    EXPECT_TRUE(fs::is_directory(dir_ / "Race.orvelle"));
    EXPECT_TRUE(fs::is_empty(dir_ / "Race.orvelle"));
    EXPECT_TRUE(fs::exists(dir_ / "Race 2.orvelle" / "project.json"));
}

TEST_F(Rename, ALongTitleGivesAValidNameOf255BytesAtMost) {
    std::string title;
    while (title.size() < 300)
        title += "\u00e9\u6f22";  // 2 and 3 bytes, so the cut lands inside one
    editor_->rename(title);
    const std::string name = folder_name();
    EXPECT_LE(name.size(), 255u);
    EXPECT_GE(name.size(), 250u);
    EXPECT_TRUE(name.ends_with(".orvelle"));
    EXPECT_TRUE(orvelle_support::utf8::is_valid(name));
    EXPECT_EQ(editor_->project.name, title);
    // Two long titles that share their first 247 bytes.
    editor_.emplace(EditorState::with_project(recording(1), {},
                                              make("Second.orvelle", recording(1), false),
                                              editor_test::with_clock(clock_)));
    editor_->rename(title + "x");
    EXPECT_LE(folder_name().size(), 255u);
    EXPECT_TRUE(folder_name().ends_with(" 2.orvelle"));
    EXPECT_TRUE(orvelle_support::utf8::is_valid(folder_name()));
}

TEST_F(Rename, ARefusedRenameKeepsNameAndPath) {
    if (::geteuid() == 0) {
        // Root writes into a read-only folder: the refusal comes from the seam.
        editor_->rename_folder = [](const fs::path&, const fs::path&) {
            return std::make_error_code(std::errc::permission_denied);
        };
    } else {
        fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    }
    editor_->rename("Elsewhere");
    fs::permissions(dir_, fs::perms::owner_all);
    ASSERT_TRUE(editor_->error_message.has_value());
    EXPECT_TRUE(editor_->error_message->starts_with("Could not rename: "))
        << *editor_->error_message;
    EXPECT_EQ(editor_->project.name, "Recording");
    EXPECT_EQ(editor_->package_path, folder_);
    EXPECT_TRUE(fs::exists(folder_ / "project.json"));
}

TEST_F(Rename, AFailedSaveRenamesNothing) {
    editor_->edit([](Project& p) { p.config.animations.default_zoom = 3; });
    // The save's flush fails, as on a full disk (for root too).
    const auto sync_before = orvelle_engine::atomic_file::set_sync_for_tests([](int) {
        errno = ENOSPC;
        return -1;
    });
    int renames = 0;
    editor_->rename_folder = [&](const fs::path& from, const fs::path& to) {
        ++renames;
        return rename_no_replace(from, to);
    };
    editor_->rename("Other");
    orvelle_engine::atomic_file::set_sync_for_tests(sync_before);
    EXPECT_TRUE(editor_->error_message.has_value());
    EXPECT_TRUE(editor_->unsaved);
    EXPECT_EQ(renames, 0);
    EXPECT_EQ(editor_->project.name, "Recording");
    EXPECT_EQ(editor_->package_path, folder_);
    EXPECT_TRUE(fs::is_directory(folder_));
}

// A closed editor leaves none of its project's sound in the program: the
// microphone file decoded for it (as its export and pause finder decode it,
// through the program's cache) is freed when the editor ends, while a file
// of another package stays cached. Renaming frees what was decoded under the
// old name.
TEST_F(Packages, ClosingOrRenamingFreesTheDecodedSound) {
    const fs::path folder = make("Voice.orvelle", recording(1000));
    const fs::path other = make("Other.orvelle", recording(1000), false);
    const std::vector<float> voice(2 * 4800, 0.25f);
    fake::write_wav(folder / "mic.wav", voice);
    fake::write_wav(other / "mic.wav", voice);
    std::weak_ptr<const std::vector<float>> decoded, beside;
    {
        auto opened = EditorState::open(folder);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        decoded = orvelle_engine::export_::decode_music(folder / "mic.wav");
        beside = orvelle_engine::export_::decode_music(other / "mic.wav");
        ASSERT_FALSE(decoded.expired());  // the cache holds it while the editor is open
    }
    EXPECT_TRUE(decoded.expired());
    EXPECT_FALSE(beside.expired());

    // Renaming moves the files: what was decoded under the old name goes.
    auto opened = EditorState::open(folder);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    decoded = orvelle_engine::export_::decode_music(folder / "mic.wav");
    ASSERT_FALSE(decoded.expired());
    opened->rename("Renamed");
    ASSERT_NE(opened->package_path, folder) << opened->error_message.value_or("");
    EXPECT_TRUE(decoded.expired());
    orvelle_engine::export_::forget_package_sound(other);
}

}  // namespace
