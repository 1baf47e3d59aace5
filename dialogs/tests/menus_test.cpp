// The top bar's menus in the headless harness with scripted input: the
// closing rule, the projects list, the presets menu with its rename view,
// the raw-files menu and the raw copy.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "orvelle_desktop/fake_desktop.hpp"
#include "orvelle_dialogs/dialogs.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_ui/kit.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "temp_dir.hpp"

namespace {

namespace dl = orvelle::editor::dialogs;
namespace fs = std::filesystem;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_ui::ProbeKind;

// The harness window size, shared with dl::show so menus are placed in this space; the two button
// rects are where draw() puts the top-bar buttons.
const ImVec2 display{1200, 800};
const orvelle_core::project::Rect presets_button{1000, 8, 100, 32};
const orvelle_core::project::Rect raw_button{900, 8, 60, 32};

// Reads the whole file as raw bytes, so tests can compare exact contents, including non-text data.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates missing parent folders first, so tests can write into a package or output folder that
// does not exist yet.
void write(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Home, data and recordings folders and the working directory all point into the test's temporary
// folder, so preset files and project lists never touch the real user's files.
class Menus : public orvelle_engine_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        services.opener = &opener;
        services.env.home = dir_.string();
        services.env.xdg_data_home = (dir_ / "data").string();
        services.env.recordings_override = (dir_ / "videos").string();
        services.env.cwd = dir_;
        // Records each job's name in `spawned`, then runs it on `workers`. The lambda copies
        // `gate` when the job is spawned, so the latch outlives the test's pointer and a later
        // reset does not release earlier jobs.
        services.spawn = [this](std::string name, std::function<void(std::stop_token)> work) {
            spawned.push_back(name);
            workers.start("test-job", [gate = gate, work = std::move(work)](std::stop_token st) {
                if (gate)
                    gate->wait();
                work(st);
            });
        };
        package = dir_ / "Demo.orvelle";
        // The package gets a screen recording so the raw-file items have a file to copy, reveal or
        // compress.
        write(package / "screen.mp4", "screen bytes");
        Project p;
        p.name = "Demo";
        editor.emplace(EditorState::with_project(p, {}, package));
    }
    // Joins jobs before the temporary folder is removed, so none is left reading or writing in it.
    void TearDown() override {
        workers.join_all();
        TempDirTest::TearDown();
    }

    // One frame: the two top-bar buttons (each toggles its menu and stores
    // its anchor), then the menus.
    void draw() {
        auto& d = dialog.menus;
        const auto button = [&](const orvelle_core::project::Rect& r, const char* id, bool& open,
                                auto& anchor) {
            const orvelle_ui::Rect rect{{float(r.x), float(r.y)},
                                        {float(r.x + r.width), float(r.y + r.height)}};
            // Toggles on the button's click, which comes on release; the menus' own
            // close-on-press-outside rule is in dl::show, drawn after these buttons in the same
            // frame.
            if (orvelle_ui::kit::cell_response(rect, id).clicked) {
                open = !open;
                anchor = r;
            }
        };
        button(presets_button, "presets-button", d.presets_open, d.presets_anchor);
        button(raw_button, "raw-button", d.raw_files_open, d.raw_files_anchor);
        dl::show(*editor, dialog, services, display, h.painter());
    }
    void frame() {
        h.frame([&] { draw(); });
    }
    void frames(int n) {
        h.frames(n, [&] { draw(); });
    }
    void click_at(ImVec2 at) {
        h.click(at, [&] { draw(); });
    }
    // Clicks the menu row or button labelled `label` once laid out.
    void click(std::string_view label) {
        frame();
        const auto* e = h.probe().find(ProbeKind::Button, label);
        ASSERT_TRUE(e) << label;
        click_at(e->rect.center());
    }
    bool shows(std::string_view label) const {
        return h.probe().find(ProbeKind::Button, label) != nullptr;
    }
    // Press and release each get their own frame, so the widget sees a full key stroke.
    void key(int k) {
        h.key(k, true);
        frame();
        h.key(k, false);
        frame();
    }
    // Opens a menu and lets its worker read what it lists.
    void open_presets() {
        dialog.menus.presets_open = true;
        dialog.menus.presets_anchor = presets_button;
        settle();
    }
    void open_projects() {
        dialog.menus.projects_open = true;
        settle();
    }
    // The first frame starts the list-reading job, join_all waits for it, and two more frames let
    // the menu take the result and draw it.
    void settle() {
        frame();
        workers.join_all();
        frames(2);
    }
    // No join here, so the raw menu's rows are checked as drawn after just two frames.
    void open_raw() {
        dialog.menus.raw_files_open = true;
        dialog.menus.raw_files_anchor = raw_button;
        frames(2);
    }
    // Reads presets from disk, not from the dialog, so checks see what was actually saved.
    std::vector<std::string> preset_names() const {
        std::vector<std::string> out;
        for (const auto& p : dl::read_user_presets(services.env))
            out.push_back(p.name);
        return out;
    }
    // Waits (with a deadline) until the raw copy's outcome is taken.
    void finish_copy() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (dialog.menus.raw_copy && std::chrono::steady_clock::now() < deadline) {
            workers.join_all();
            frame();
        }
        ASSERT_FALSE(dialog.menus.raw_copy);
    }

    orvelle_ui_testing::Harness h{display};
    orvelle::desktop::FakeOpener opener;
    orvelle_support::Workers workers;
    std::vector<std::string> spawned;  // the names of the jobs started
    // A count-1 latch: jobs spawned while it is set block until the test counts it down, which
    // lets a test see the frames drawn before a list arrives.
    std::shared_ptr<std::latch> gate;  // when set, jobs started wait for it
    dl::Services services;
    fs::path package;
    // Optional so it can be built in SetUp, once the temporary folder and package path exist.
    std::optional<EditorState> editor;
    dl::DialogState dialog;
};

// The first part checks the toggle: a press on the button while the menu is open must not count as
// outside, and the release then toggles it shut. The second part checks that a press outside
// closes the menu and clears its anchor in the same frame.
TEST_F(Menus, TheButtonTogglesAndAPressOutsideClosesInTheSameFrame) {
    open_presets();
    ASSERT_TRUE(shows("Vivid"));
    // The press on the button leaves the menu open; the button's own click closes it.
    h.move({1050, 20});
    frame();
    h.press();
    frame();
    EXPECT_TRUE(dialog.menus.presets_open);
    h.release();
    frame();
    EXPECT_FALSE(dialog.menus.presets_open);

    click_at({1050, 20});
    ASSERT_TRUE(dialog.menus.presets_open);
    h.move({100, 600});
    frame();
    h.press();
    frame();
    EXPECT_FALSE(dialog.menus.presets_open);
    EXPECT_FALSE(dialog.menus.presets_anchor);
    h.release();
    frame();
}

TEST_F(Menus, MenusOpenUnderTheirAnchors) {
    using orvelle_core::project::Rect;
    // A menu opens 6 px below its anchor's bottom edge (8 + 32 = 40, so y = 46); the Projects menu
    // keeps the anchor's left edge.
    const ImVec2 projects = dl::menu_position(dl::MenuKind::Projects, Rect{50, 8, 90, 32});
    EXPECT_EQ(projects.x, 50);
    EXPECT_EQ(projects.y, 46);
    const ImVec2 presets = dl::menu_position(dl::MenuKind::StylePresets, presets_button);
    EXPECT_EQ(presets.x, 870);
    EXPECT_EQ(presets.y, 46);
    // With no stored anchor, the raw menu falls back to this fixed rect.
    EXPECT_EQ(dl::anchor_or_default(dl::MenuKind::Raw, std::nullopt), (Rect{820, 40, 60, 32}));
}

TEST_F(Menus, ProjectsNewestFirstUnderTheirNames) {
    const fs::path videos = dir_ / "videos";
    EXPECT_TRUE(dl::recent_projects(videos).empty());
    // Folder i is dated 100 − i hours back, so P10 is newest. Only the eight newest are listed,
    // down to P03. P09's broken project.json makes its row fall back to the folder name without
    // extension.
    for (int i = 0; i < 11; ++i) {
        const fs::path folder = videos / fmt::format("P{:02}.orvelle", i);
        fs::create_directories(folder);
        Project p;
        p.name = fmt::format("Project {}", i);
        ASSERT_TRUE(orvelle_engine::package::Package(folder).save_project(p));
        if (i == 9)
            write(folder / "project.json", "{ not json");
        fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
    }
    std::vector<std::string> labels;
    for (const auto& row : dl::recent_projects(videos))
        labels.push_back(row.label);
    EXPECT_EQ(labels,
              (std::vector<std::string>{"Project 10", "P09", "Project 8", "Project 7", "Project 6",
                                        "Project 5", "Project 4", "Project 3"}));

    open_projects();
    EXPECT_TRUE(shows("P09"));
    EXPECT_FALSE(shows("No projects yet"));
    click("Project 8");
    // Choosing a row records the folder for the caller to open and closes the menu.
    EXPECT_EQ(dialog.folder_to_open, videos / "P08.orvelle");
    EXPECT_FALSE(dialog.menus.projects_open);

    dialog.menus.projects_open = true;
    click("Open recordings folder");
    EXPECT_EQ(opener.opened, (std::vector<std::string>{videos.string()}));
    dialog.menus.projects_open = true;
    click("Show this project in the file manager");
    // Shows the project by revealing its screen recording inside the package, not the package
    // folder.
    EXPECT_EQ(opener.revealed, (std::vector<fs::path>{package / "screen.mp4"}));
}

// What a menu lists is read on a worker once each time it opens, never in
// the frames that draw it; until it arrives the menu says so.
TEST_F(Menus, MenusReadTheirListsOnAWorkerOncePerOpening) {
    const fs::path folder = dir_ / "videos" / "P.orvelle";
    fs::create_directories(folder);
    Project p;
    p.name = "Listed";
    ASSERT_TRUE(orvelle_engine::package::Package(folder).save_project(p));
    ASSERT_EQ(dl::save_user_presets({{"Mine", 1}}, services.env), std::nullopt);

    dialog.menus.projects_open = true;
    dialog.menus.presets_open = true;
    dialog.menus.presets_anchor = presets_button;
    // Set before the first frame, so both list jobs are blocked while that frame is drawn and it
    // must show the loading row.
    gate = std::make_shared<std::latch>(1);  // the lists arrive only after the first frame
    frame();
    EXPECT_TRUE(shows("Loading\u2026"));
    gate->count_down();
    workers.join_all();
    frames(10);
    EXPECT_TRUE(shows("Listed"));
    EXPECT_TRUE(shows("Mine"));
    // One job per menu, in this order: projects first, then presets.
    EXPECT_EQ(spawned, (std::vector<std::string>{"orvelle-projects", "orvelle-presets"}));

    // A change on disk shows at the next opening.
    p.name = "Renamed";
    ASSERT_TRUE(orvelle_engine::package::Package(folder).save_project(p));
    // The rename on disk is not picked up while the menu stays open; no new job starts.
    frames(3);
    EXPECT_TRUE(shows("Listed"));
    dialog.menus.projects_open = false;
    frame();
    open_projects();
    EXPECT_TRUE(shows("Renamed"));
    // Closing and reopening the projects menu starts exactly one more read.
    EXPECT_EQ(spawned.size(), 3u);
}

TEST_F(Menus, NoProjectsYetForAMissingFolder) {
    open_projects();
    EXPECT_TRUE(shows("No projects yet"));
    // The placeholder row is clickable but chooses nothing.
    click("No projects yet");
    EXPECT_FALSE(dialog.folder_to_open);
}

TEST_F(Menus, RawCopyNames) {
    struct Case {
        const char* name;
        const char* media;
        bool camera;
        const char* want;
    };
    // Path and control characters in the project name become '-'. The extension comes from the
    // media name, and the last three media names fall back to .mp4.
    const Case cases[] = {
        {"a/b:c", "screen.mp4", false, "a-b-c (raw screen).mp4"},
        {"Talk", "camera.webm", true, "Talk (raw camera).webm"},
        {"Talk", "screen", false, "Talk (raw screen).mp4"},
        {"Talk", "screen.\xff\xfe", false, "Talk (raw screen).mp4"},
        {"Talk", "dir.v2/screen", false, "Talk (raw screen).mp4"},
        {"Tab\there\\", "screen.mov", false, "Tab-here- (raw screen).mov"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dl::raw_copy_name(c.name, c.media, c.camera), c.want) << c.name;
}

TEST_F(Menus, RawMenuItems) {
    open_raw();
    EXPECT_TRUE(shows("Save raw screen video as\u2026"));
    EXPECT_FALSE(shows("Save raw camera video as\u2026"));
    EXPECT_TRUE(shows("Open raw video in compressor\u2026"));
    EXPECT_TRUE(shows("Show raw files in folder"));
    // Three items and one separator.
    int separators = 0;
    // The separator is counted as a filled rect one pixel high in the theme's line colour; exactly
    // one must be drawn.
    for (const auto* op : h.painter().of(orvelle_ui::PaintOp::Kind::RectFilled))
        separators += op->rect.height() == 1 && op->color == orvelle_ui::theme::LINE;
    EXPECT_EQ(separators, 1);

    click("Open raw video in compressor\u2026");
    EXPECT_EQ(dialog.file_to_compress, package / "screen.mp4");
    EXPECT_FALSE(dialog.menus.raw_files_open);
    open_raw();
    click("Show raw files in folder");
    EXPECT_EQ(opener.revealed, (std::vector<fs::path>{package / "screen.mp4"}));

    // A camera file on the project adds the camera save item at the next opening.
    editor->project.media.camera = "camera.mp4";
    open_raw();
    EXPECT_TRUE(shows("Save raw camera video as\u2026"));
}

TEST_F(Menus, MediaNamesOutsideThePackageReachNothing) {
    write(dir_ / "secret.mp4", "secret");
    // Parent-relative, absolute and subfolder names are all refused the same way, as a missing
    // recording.
    for (const char* name : {"../secret.mp4", "../../etc/passwd", "/etc/passwd", "a/b"}) {
        SCOPED_TRACE(name);
        editor->project.media.screen = name;
        editor->error_message.reset();
        for (const char* item :
             {"Save raw screen video as\u2026", "Open raw video in compressor\u2026",
              "Show raw files in folder"}) {
            open_raw();
            click(item);
            EXPECT_TRUE(editor->error_message &&
                        editor->error_message->ends_with("the recording file is missing"));
        }
        dialog.menus.projects_open = true;
        click("Show this project in the file manager");
        // Called directly as well, so the refusal is checked in start_raw_copy itself and not only
        // in the menu items.
        dl::start_raw_copy(*editor, dialog.menus, services, name, dir_ / "copy.mp4");
        EXPECT_FALSE(dialog.menus.raw_copy);
    }
    // After all cases, nothing was revealed or queued for compression and no copy was made; this
    // includes the file-manager item.
    EXPECT_TRUE(opener.revealed.empty());
    EXPECT_FALSE(dialog.file_to_compress);
    EXPECT_FALSE(fs::exists(dir_ / "copy.mp4"));
}

TEST_F(Menus, TheRawCopyRunsOnAWorkerAndShowsTheCopy) {
    // 3 MiB of varying bytes, so a dropped, repeated or shifted chunk would change the compared
    // contents.
    std::string bytes(3 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131 % 251);
    write(package / "screen.mp4", bytes);
    const fs::path dest = dir_ / "out" / "Demo (raw screen).mp4";
    // An older file at the destination must be replaced by the copy.
    write(dest, "older file");
    dl::start_raw_copy(*editor, dialog.menus, services, "screen.mp4", dest);
    ASSERT_TRUE(dialog.menus.raw_copy);
    finish_copy();
    EXPECT_EQ(editor->error_message, std::nullopt);
    EXPECT_EQ(read(dest), bytes);
    EXPECT_EQ(opener.revealed, (std::vector<fs::path>{dest}));

    // Onto itself: nothing is lost.
    dl::start_raw_copy(*editor, dialog.menus, services, "screen.mp4", package / "screen.mp4");
    finish_copy();
    EXPECT_EQ(read(package / "screen.mp4"), bytes);
    EXPECT_EQ(editor->error_message, std::nullopt);
}

TEST_F(Menus, AFailedCopyLeavesTheDestinationAndSaysWhy) {
    write(package / "screen.mp4", std::string(1 << 20, 'x'));
    const fs::path dest = dir_ / "dest.mp4";
    write(dest, "older file");
    // A disk that fills up: the file size limit in a child process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 << 10, 64 << 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto copied = dl::copy_file(package / "screen.mp4", dest, {});
        ::_exit(!copied && copied.error().find("too large") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The failed copy leaves the old destination untouched and no ".part" file in the folder.
    EXPECT_EQ(read(dest), "older file");
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();

    // The outcome reaches the error window.
    fs::remove(package / "screen.mp4");
    // A folder where the recording should be makes the worker's copy fail, so the message must
    // reach editor.error_message after finish_copy.
    fs::create_directories(package / "screen.mp4");
    dl::start_raw_copy(*editor, dialog.menus, services, "screen.mp4", dest);
    finish_copy();
    EXPECT_TRUE(editor->error_message && editor->error_message->starts_with("Could not copy: "));
    EXPECT_EQ(read(dest), "older file");
}

TEST_F(Menus, ChoosingAPresetClosesTheMenuAndUndoesInOneStep) {
    editor->project.config.styles.background.kind = "color";
    const Project before = editor->project;
    open_presets();
    click("Vivid");
    EXPECT_FALSE(dialog.menus.presets_open);
    EXPECT_EQ(editor->project.config.styles.background.kind, "gradient");
    EXPECT_TRUE(editor->unsaved);
    // One undo restores the whole project, so the preset's changes went in as a single undo step.
    editor->undo();
    EXPECT_EQ(editor->project, before);
}

TEST_F(Menus, SavePresetOpensTheRenameViewAndEnterRenames) {
    open_presets();
    // Saving writes "My preset 1" to disk at once and switches the open menu to the rename view.
    click("Save Preset");
    EXPECT_TRUE(dialog.menus.presets_open);
    EXPECT_TRUE(dialog.menus.presets_manage);
    EXPECT_EQ(preset_names(), (std::vector<std::string>{"My preset 1"}));
    for (int i = 0; i < 4 && !ImGui::GetIO().WantTextInput; ++i)
        frame();
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);  // the new field has focus
    // Twelve backspaces are enough to clear the 11-character default name before typing.
    for (int i = 0; i < 12; ++i)
        key(GLFW_KEY_BACKSPACE);
    for (char c : std::string_view("Talk"))
        h.text(static_cast<unsigned>(c));
    frame();
    key(GLFW_KEY_ENTER);
    EXPECT_EQ(preset_names(), (std::vector<std::string>{"Talk"}));
    // After the rename, the field map drops the old name's entry.
    EXPECT_FALSE(dialog.menus.preset_names.contains("My preset 1"));
    // "Done" goes back to the list, which shows the user preset.
    click("Done");
    EXPECT_FALSE(dialog.menus.presets_manage);
    frame();
    EXPECT_TRUE(shows("Talk"));
}

// "Save Preset" clicked while the presets file is still being read is
// carried out once the list arrives, also when the menu was closed
// meanwhile; the file is never written from a list not read yet.
TEST_F(Menus, SavePresetBeforeTheListArrivesSavesWhenItDoes) {
    // One preset already exists, so the first save is numbered 2; the first pass then leaves two,
    // so the second pass's save is numbered 3.
    ASSERT_EQ(dl::save_user_presets({{"My preset 1", 1}}, services.env), std::nullopt);
    for (const bool close_first : {false, true}) {
        SCOPED_TRACE(close_first ? "menu closed before the list came" : "menu open");
        gate = std::make_shared<std::latch>(1);
        dialog.menus.presets_open = true;
        dialog.menus.presets_anchor = presets_button;
        click("Save Preset");
        // The click lands while the blocked read has not delivered the list, so nothing may be
        // written yet and the disk still holds `before`.
        ASSERT_FALSE(dialog.menus.user_presets);  // still being read
        const std::vector<std::string> before = preset_names();
        EXPECT_EQ(before.size(), close_first ? 2u : 1u);
        if (close_first) {
            click_at({100, 700});
            EXPECT_FALSE(dialog.menus.presets_open);
        }
        gate->count_down();
        workers.join_all();
        frames(2);
        const std::string made = close_first ? "My preset 3" : "My preset 2";
        std::vector<std::string> want = before;
        want.push_back(made);
        EXPECT_EQ(preset_names(), want);
        if (!close_first) {
            EXPECT_TRUE(dialog.menus.presets_manage);
            for (int i = 0; i < 4 && !ImGui::GetIO().WantTextInput; ++i)
                frame();
            EXPECT_TRUE(ImGui::GetIO().WantTextInput);  // the new name's field
            dialog.menus.presets_open = false;
            dialog.menus.presets_manage = false;
            frames(2);
        }
        // Once carried out, the pending save is cleared, so it cannot be saved a second time.
        EXPECT_FALSE(dialog.menus.preset_to_save);
    }
}

TEST_F(Menus, RenamingToATakenNameRestoresTheField) {
    ASSERT_EQ(dl::save_user_presets({{"A", 1}, {"B", 2}}, services.env), std::nullopt);
    const fs::path file = *dl::presets_path(services.env);
    const std::string on_disk = read(file);
    open_presets();
    click("Rename or delete your presets");
    ASSERT_TRUE(dialog.menus.presets_manage);
    frame();
    // The field of "B" holds "A" when it loses focus.
    dialog.menus.preset_names["B"] = "A";
    const auto* trash = h.probe().find(ProbeKind::Button, "Delete preset");
    ASSERT_TRUE(trash);
    // B's field is the second row: left of the second trash button.
    std::vector<orvelle_ui::Rect> trashes;
    for (const auto& e : h.probe().entries())
        if (e.label == "Delete preset")
            trashes.push_back(e.rect);
    ASSERT_EQ(trashes.size(), 2u);
    // Clicks 60 px left of the second trash button, inside the field of row B.
    click_at({trashes[1].min.x - 60, trashes[1].center().y});
    EXPECT_TRUE(ImGui::GetIO().WantTextInput);
    click_at({100, 100});  // elsewhere: the field loses focus (and the menu closes)
    // A rename to a name already taken writes nothing, and B's edit entry is dropped so the field
    // shows B again.
    EXPECT_EQ(read(file), on_disk);
    EXPECT_FALSE(dialog.menus.preset_names.contains("B"));

    // The trash deletes without asking.
    open_presets();
    click("Rename or delete your presets");
    // The first trash button belongs to "A", so only "B" remains.
    click("Delete preset");
    EXPECT_EQ(preset_names(), (std::vector<std::string>{"B"}));
}

}  // namespace
