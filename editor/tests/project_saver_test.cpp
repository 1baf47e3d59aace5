// The package's writer thread: many saves in a row leave the newest on disk
// and never an older one after it, a failing write reaches the editor as an
// error with the unsaved mark kept, and an editor that goes (quit, close)
// with a save on its way still writes it.
#include "orvelle_editor/project_saver.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvelle_editor/editor_state.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_testing/temp_dir.hpp"

namespace {

using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_editor::ProjectSaver;
using orvelle_editor::ProjectWrite;

Project named(std::string name) {
    Project p;
    p.name = std::move(name);
    return p;
}

// A writer that records the names it wrote and can be held before writing,
// so that saves pile up behind the one being written.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    bool entered = false;
    std::vector<std::string> written;

    ProjectWrite writer() {
        return [this](const auto&, const Project& p) -> std::expected<void, std::string> {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            written.push_back(p.name);
            return {};
        };
    }
    void close() {
        std::lock_guard lock(mutex);
        open = false;
        entered = false;
    }
    void wait_entered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
};

TEST(ProjectSaver, ManySavesInARowLeaveTheNewestAndNeverAnOlderOneAfterIt) {
    const auto dir = orvelle_testing::make_temp_dir("saver");
    ASSERT_FALSE(dir.empty());
    {
        ProjectSaver saver;
        Gate gate;
        gate.close();
        saver.post(dir, named("v0"), gate.writer());
        gate.wait_entered();  // v0 is being written; the rest queue behind it
        for (int i = 1; i <= 50; ++i)
            saver.post(dir, named("v" + std::to_string(i)), gate.writer());
        gate.release();
        const ProjectSaver::Landed landed = saver.flush();
        EXPECT_EQ(landed.number, 51u);
        EXPECT_TRUE(landed.result.has_value());
        // v0, then only the newest: the ones replaced while waiting were never written.
        EXPECT_EQ(gate.written, (std::vector<std::string>{"v0", "v50"}));

        // Into the package itself, without holding the writer: whatever
        // interleaving the thread takes, the file ends with the newest.
        for (int i = 0; i < 40; ++i)
            saver.post(dir, named("w" + std::to_string(i)), orvelle_editor::package_writer());
        ASSERT_TRUE(saver.flush().result.has_value());
        const auto on_disk = orvelle_engine::package::Package(dir).load_project();
        ASSERT_TRUE(on_disk) << on_disk.error();
        EXPECT_EQ(on_disk->name, "w39");
    }
    std::filesystem::remove_all(dir);
}

TEST(ProjectSaver, AFailingWriteKeepsTheUnsavedMarkAndShowsItsText) {
    auto editor = EditorState::with_project(named("Demo"), {}, "/nonexistent/demo.orvelle");
    editor.edit([](Project& p) { p.name = "Edited"; });
    const ProjectWrite failing = [](const auto&, const auto&) -> std::expected<void, std::string> {
        return std::unexpected("No space left on device");
    };
    editor.post_save(failing);
    EXPECT_FALSE(editor.saver->flush().result.has_value());
    editor.take_saves();
    EXPECT_TRUE(editor.unsaved);
    EXPECT_EQ(editor.error_message, "No space left on device");

    // The same through the waiting save, which the callers needing the result use.
    editor.error_message.reset();
    EXPECT_FALSE(editor.save_now(failing));
    EXPECT_TRUE(editor.unsaved);
    EXPECT_EQ(editor.error_message, "No space left on device");
}

TEST(ProjectSaver, TheMarkClearsOnlyWhenTheNewestSnapshotLandsWithNoEditSince) {
    auto editor = EditorState::with_project(named("Demo"), {}, "/tmp/demo.orvelle");
    Gate gate;
    editor.edit([](Project& p) { p.name = "One"; });
    gate.close();
    editor.post_save(gate.writer());
    gate.wait_entered();
    editor.edit([](Project& p) { p.name = "Two"; });  // while "One" is being written
    gate.release();
    editor.saver->flush();
    editor.take_saves();
    EXPECT_TRUE(editor.unsaved);  // "Two" is not on disk

    editor.post_save(gate.writer());
    editor.saver->flush();
    editor.take_saves();
    EXPECT_FALSE(editor.unsaved);
    EXPECT_EQ(gate.written, (std::vector<std::string>{"One", "Two"}));
}

TEST(ProjectSaver, AnEditorThatGoesWithASaveOnItsWayStillWritesIt) {
    const auto dir = orvelle_testing::make_temp_dir("saver-quit");
    ASSERT_FALSE(dir.empty());
    Gate gate;
    std::thread releaser;
    {
        auto editor = EditorState::with_project(named("Demo"), {}, dir);
        gate.close();
        editor.post_save(gate.writer());
        gate.wait_entered();  // "Demo" is being written and held there
        editor.edit([](Project& p) { p.name = "Last"; });
        editor.post_save([inner = gate.writer()](const auto& package, const Project& p) {
            if (auto held = inner(package, p); !held)
                return held;
            return orvelle_engine::text_result(
                orvelle_engine::package::Package(package).save_project(p));
        });
        // The editor goes (quit) while "Last" waits behind the held write;
        // the writer is let go only once that has begun.
        releaser = std::thread([&gate] { gate.release(); });
    }
    releaser.join();
    EXPECT_EQ(gate.written, (std::vector<std::string>{"Demo", "Last"}));
    const auto on_disk = orvelle_engine::package::Package(dir).load_project();
    ASSERT_TRUE(on_disk) << on_disk.error();
    EXPECT_EQ(on_disk->name, "Last");
    std::filesystem::remove_all(dir);
}

}  // namespace
