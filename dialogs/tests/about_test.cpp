// The About dialog with a fake update service (no network), and the
// unsaved-changes prompt, in the headless harness.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "orvelle_desktop/fake_desktop.hpp"
#include "orvelle_dialogs/dialogs.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "temp_dir.hpp"

namespace {

namespace dl = orvelle::editor::dialogs;
namespace fs = std::filesystem;
using orvelle::editor::dialogs::SaveAnswer;
using orvelle::updates::UpdateInfo;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_ui::ProbeKind;

// One display size, shared by the harness and every dl::show call.
const ImVec2 display{1000, 900};

// A newer release whose second note holds a printf-style sequence, which a test checks is shown as
// typed, and whose page lies under the host that on_site accepts.
UpdateInfo newer() {
    UpdateInfo u;
    u.latest = "0.5.0";
    u.notes = {"Faster export", "%s stays as text"};
    u.page_url = "https://updates.example.org/release";
    u.is_newer = true;
    return u;
}

// Fixture with the About dialog open over a project named Demo in a temporary directory. Every
// service is a fake: spawned work waits in jobs, and the fetch returns whatever fetched holds when
// the job runs. The download records its version, reports 40 and returns download_result, and
// remember and dismiss log their arguments.
class About : public orvelle_engine_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        env.home = dir_.string();
        env.xdg_data_home = (dir_ / "data").string();
        env.cwd = dir_;
        services.opener = &opener;
        services.env = env;
        // Jobs wait here until the test runs them.
        services.spawn = [this](std::string name, std::function<void(std::stop_token)> work) {
            jobs.push_back({std::move(name), std::move(work)});
        };
        auto& u = services.updates;
        u.configured = true;
        u.host = "updates.example.org";
        // Reads fetched when the job runs, not when it is queued, so a test can set it between the
        // frame that starts a check and run_jobs.
        u.fetch = [this] { return fetched; };
        u.download = [this](const UpdateInfo& info, const std::function<void(float)>& progress)
            -> std::expected<fs::path, std::string> {
            downloaded.push_back(info.latest);
            progress(40);
            return download_result;
        };
        u.remember = [this](const UpdateInfo& info) { remembered.push_back(info); };
        u.dismiss = [this](std::string_view v) { dismissed.emplace_back(v); };
        // Only links under this host's prefix count as on site; the failed-download test moves the
        // page elsewhere to reach the other case.
        u.on_site = [](std::string_view link) {
            return link.starts_with("https://updates.example.org/");
        };
        Project p;
        p.name = "Demo";
        editor.emplace(EditorState::with_project(p, {}, dir_ / "Demo.orvelle"));
        dialog.menus.about_open = true;
    }

    void draw() { dl::show(*editor, dialog, services, display, h.painter()); }
    void frame() {
        h.frame([&] { draw(); });
    }
    void frames(int n) {
        h.frames(n, [&] { draw(); });
    }
    void click_at(ImVec2 at) {
        h.click(at, [&] { draw(); });
    }
    // A frame first, so the probe lists the current buttons; the ASSERT ends only this helper, not
    // the test.
    void click(std::string_view label) {
        frame();
        const auto* e = h.probe().find(ProbeKind::Button, label);
        ASSERT_TRUE(e) << label;
        click_at(e->rect.center());
    }
    const orvelle_ui::ProbeEntry* find(std::string_view label, ProbeKind kind = ProbeKind::Label) {
        return h.probe().find(kind, label);
    }
    bool shows(std::string_view label) { return find(label) || find(label, ProbeKind::Button); }
    // Runs the jobs started so far, then a frame takes their results.
    void run_jobs() {
        // The queue is taken whole before running, so work queued while these run lands in a fresh
        // queue and waits for the next call.
        auto now = std::move(jobs);
        jobs.clear();
        for (auto& [name, work] : now)
            work(std::stop_token{});
        frame();
    }
    // The first half of update_status is the status text.
    std::string status() { return dl::update_status(dialog.menus).first; }

    orvelle_ui_testing::Harness h{display};
    orvelle::desktop::FakeOpener opener;
    orvelle::paths::Environment env;
    dl::Services services;
    std::optional<EditorState> editor;
    dl::DialogState dialog;
    std::vector<std::pair<std::string, std::function<void(std::stop_token)>>> jobs;
    UpdateInfo fetched;
    std::expected<fs::path, std::string> download_result =
        fs::path("/home/u/Downloads/Orvelle-0.5.0");
    std::vector<UpdateInfo> remembered;
    std::vector<std::string> dismissed;
    std::vector<std::string> downloaded;
};

// With the update settings cleared, no check is queued over three frames, and the dialog shows
// neither the Check now button nor the update toggle.
TEST_F(About, WithoutAnUpdateSiteNothingIsStarted) {
    services.updates = {};
    frames(3);
    EXPECT_TRUE(jobs.empty());
    EXPECT_TRUE(shows("Update checks are not configured in this build."));
    EXPECT_FALSE(shows("Check now"));
    EXPECT_FALSE(h.probe().find(ProbeKind::Toggle, "toggle"));
    EXPECT_TRUE(shows("This build does not use the network."));
    EXPECT_FALSE(dialog.menus.checking);
}

// Opening the dialog queues one check. Its button reads disabled while the check runs, and a click
// on it queues nothing. fetched is left default, so the check finds nothing newer and nothing is
// remembered.
TEST_F(About, CheckingThenCurrent) {
    orvelle::prefs::PrefsStore store(env);
    services.prefs = &store;
    frames(2);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(status(), "Checking\u2026");
    const auto* check = find("Check now", ProbeKind::Button);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->value, "disabled");
    click("Check now");
    EXPECT_EQ(jobs.size(), 1u);  // disabled while checking

    run_jobs();
    EXPECT_EQ(status(), "You have the latest version (0.4.0).");
    EXPECT_FALSE(dialog.menus.check_rx);
    EXPECT_TRUE(remembered.empty());
    // The privacy card names the configured host.
    bool host_named = false;
    // Any probe label may carry the host, so all of them are scanned.
    for (const auto& e : h.probe().entries())
        host_named =
            host_named || e.label.find("from updates.example.org to see") != std::string::npos;
    EXPECT_TRUE(host_named);
}

// A newer result is remembered once and offered with its notes. Later dismisses that version,
// hides Download and returns the status to current.
TEST_F(About, ANewerVersionIsOfferedAndLaterPutsItOff) {
    fetched = newer();
    frame();
    run_jobs();
    frame();
    EXPECT_EQ(status(), "Version 0.5.0 is available.");
    ASSERT_EQ(remembered.size(), 1u);
    EXPECT_TRUE(shows("Orvelle 0.5.0 is available (you have 0.4.0)"));
    EXPECT_TRUE(shows("\u2022  %s stays as text"));
    EXPECT_TRUE(shows("Download"));

    click("Later");
    EXPECT_EQ(dismissed, (std::vector<std::string>{"0.5.0"}));
    frame();
    EXPECT_FALSE(shows("Download"));
    EXPECT_EQ(status(), "You have the latest version (0.4.0).");
}

// A fetched error gives the offline text and a true second half of update_status. Clearing the
// queue then destroys the new check's work unrun, and the next frame ends the check with its own
// error.
TEST_F(About, AFailedCheckAndAStoppedOne) {
    fetched.error = "timeout";
    frame();
    run_jobs();
    EXPECT_TRUE(dl::update_status(dialog.menus).second);
    EXPECT_EQ(status(),
              "Could not check for updates. You are offline or the server is unreachable.");

    // A check that ends without an answer does not leave "Checking…".
    click("Check now");
    EXPECT_EQ(status(), "Checking\u2026");
    jobs.clear();  // the job (and its sender) is gone
    frame();
    EXPECT_FALSE(dialog.menus.checking);
    EXPECT_EQ(dialog.menus.update->error, "the update check stopped unexpectedly");
}

// After Download the same button reads Downloading 0%, and pressing it leaves a single queued job.
// A download that succeeds writes a note and opens no page.
TEST_F(About, TwoPressesStartOneDownload) {
    fetched = newer();
    frame();
    run_jobs();
    click("Download");
    click("Downloading 0%");
    EXPECT_EQ(jobs.size(), 1u);
    run_jobs();
    EXPECT_EQ(downloaded, (std::vector<std::string>{"0.5.0"}));
    ASSERT_TRUE(dialog.menus.download_note);
    EXPECT_EQ(*dialog.menus.download_note,
              "Saved to /home/u/Downloads/Orvelle-0.5.0 and shown in its folder. Install it as you "
              "installed Orvelle, then start it again.");
    frame();
    EXPECT_TRUE(shows("Downloaded"));
    EXPECT_TRUE(opener.opened.empty());
}

// A failed download opens the release page once. After the page is moved off site, a second
// failure opens nothing more. A download job dropped unrun clears downloading and leaves a note
// saying it stopped.
TEST_F(About, AFailedDownloadOpensOnlyAnOnSitePage) {
    fetched = newer();
    download_result = std::unexpected("checksum mismatch");
    frame();
    run_jobs();
    click("Download");
    run_jobs();
    EXPECT_EQ(*dialog.menus.download_note,
              "The download did not finish (checksum mismatch). You can get it from the website "
              "instead.");
    EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://updates.example.org/release"}));
    frame();
    EXPECT_TRUE(shows("Download"));

    dialog.menus.update->page_url = "https://elsewhere.example/page";
    click("Download");
    run_jobs();
    EXPECT_EQ(opener.opened.size(), 1u);

    // A download that ends without a result.
    click("Download");
    jobs.clear();
    frame();
    EXPECT_FALSE(dialog.menus.downloading);
    EXPECT_NE(dialog.menus.download_note->find("the download stopped unexpectedly"),
              std::string::npos);
}

// The store's writer captures the bytes instead of writing a file. The toggle starts on, each
// click flips update_check in the store at once, and flush writes the true value out.
TEST_F(About, TheSwitchWritesThroughTheStore) {
    std::vector<std::string> written;
    orvelle::prefs::PrefsStore store(
        env,
        [&](const fs::path&, std::string_view bytes, mode_t) -> std::expected<void, std::string> {
            written.emplace_back(bytes);
            return {};
        });
    services.prefs = &store;
    frames(2);
    const auto* sw = h.probe().find(ProbeKind::Toggle, "toggle");
    ASSERT_TRUE(sw);
    EXPECT_EQ(sw->value, "on");
    click_at(sw->rect.center());
    EXPECT_EQ(store.get().update_check, false);
    frame();
    EXPECT_EQ(h.probe().find(ProbeKind::Toggle, "toggle")->value, "off");
    click_at(h.probe().find(ProbeKind::Toggle, "toggle")->rect.center());
    EXPECT_EQ(store.get().update_check, true);
    store.flush();
    ASSERT_FALSE(written.empty());
    EXPECT_NE(written.back().find("\"update_check\": true"), std::string::npos) << written.back();
}

// Escape held for one frame closes the dialog. After reopening, a click at (5, 5), on the veil
// outside the box, closes it again, and a second click there does not reopen it.
TEST_F(About, EscapeAndAClickOutsideClose) {
    frames(2);
    h.key(GLFW_KEY_ESCAPE, true);
    frame();
    h.key(GLFW_KEY_ESCAPE, false);
    EXPECT_FALSE(dialog.menus.about_open);
    frame();
    EXPECT_FALSE(dialog.menus.check_started);

    dialog.menus.about_open = true;
    frames(2);
    click_at({5, 5});
    EXPECT_FALSE(dialog.menus.about_open);
    click_at({5, 5});  // nothing reopens it
    EXPECT_FALSE(dialog.menus.about_open);
}

// Closing and reopening queues a second check. The first check's answer changes nothing even
// though it is newer: the dialog still shows checking with no update until the second job runs.
TEST_F(About, ReopeningStartsANewCheckAndDropsTheOld) {
    frame();
    ASSERT_EQ(jobs.size(), 1u);
    dialog.menus.about_open = false;
    frame();
    dialog.menus.about_open = true;
    frame();
    ASSERT_EQ(jobs.size(), 2u);
    fetched = newer();
    // The first check answers into the dropped queue.
    auto first = std::move(jobs.front());
    jobs.erase(jobs.begin());
    first.second(std::stop_token{});
    frame();
    EXPECT_TRUE(dialog.menus.checking);
    EXPECT_FALSE(dialog.menus.update);
    run_jobs();
    EXPECT_EQ(status(), "Version 0.5.0 is available.");
}

// --- The unsaved-changes prompt ------------------------------------------------------------

class Prompt : public ::testing::Test {
  protected:
    // The project name holds quotes and a printf-style sequence so the tests can check it is drawn
    // as typed; the project is marked unsaved.
    Prompt() {
        Project p;
        p.name = "Say \"hi\" %s";
        editor.emplace(EditorState::with_project(p, {}, "/tmp/x.orvelle"));
        editor->unsaved = true;
    }
    // Each frame draws a button under the prompt at (10, 10), 80 by 30, so a click that passed
    // through the veil would set beneath.
    void frame() {
        h.frame([&] {
            ImGui::SetCursorScreenPos({10, 10});
            if (ImGui::Button("beneath", {80, 30}))
                beneath = true;
            dl::save_prompt(*editor, dialog.prompt, display, h.painter());
        });
    }
    const orvelle_ui::ProbeEntry* button(std::string_view label) {
        return h.probe().find(ProbeKind::Button, label);
    }

    orvelle_ui_testing::Harness h{display};
    std::optional<EditorState> editor;
    dl::DialogState dialog;
    bool beneath = false;
};

// pending starts empty, so nothing is drawn and no answer appears.
TEST_F(Prompt, NothingWithoutAPendingRequest) {
    frame();
    EXPECT_FALSE(button("Save"));
    EXPECT_FALSE(h.painter().find_text("Save changes to \u201cSay \"hi\" %s\u201d?"));
    EXPECT_FALSE(dialog.prompt.answer);
}

// Each round sets a fresh close request and clears the answer. Two frames let the box settle
// before its buttons are looked up. The move, press and release each get their own frame, so the
// button is hovered before the press and clicked on the release.
TEST_F(Prompt, TheNameShowsAsWrittenAndEachButtonAnswers) {
    const std::pair<const char*, SaveAnswer> answers[] = {
        {"Save", SaveAnswer::Save},
        {"Don't Save", SaveAnswer::DontSave},
        {"Cancel", SaveAnswer::Cancel},
    };
    for (const auto& [label, want] : answers) {
        dialog.prompt.pending = dl::CloseRequest{};
        dialog.prompt.answer.reset();
        frame();
        frame();
        EXPECT_TRUE(h.painter().find_text("Save changes to \u201cSay \"hi\" %s\u201d?"));
        const auto* b = button(label);
        ASSERT_TRUE(b) << label;
        h.move(b->rect.center());
        frame();
        h.press();
        frame();
        h.release();
        frame();
        EXPECT_EQ(dialog.prompt.answer, want) << label;
    }
}

// A path as the pending request also shows the prompt. The Save button's release and Escape land
// in the same frame, and Cancel wins. Then a press and release at (30, 20), inside the button
// beneath, answer nothing and never reach that button.
TEST_F(Prompt, EscapeWinsOverAClickInTheSameFrameAndTheVeilIgnoresClicks) {
    dialog.prompt.pending = std::filesystem::path("/tmp/other.orvelle");
    frame();
    frame();
    const auto* save = button("Save");
    ASSERT_TRUE(save);
    h.move(save->rect.center());
    frame();
    h.press();
    frame();
    h.release();
    h.key(GLFW_KEY_ESCAPE, true);
    frame();
    EXPECT_EQ(dialog.prompt.answer, SaveAnswer::Cancel);

    dialog.prompt.answer.reset();
    h.key(GLFW_KEY_ESCAPE, false);
    h.move({30, 20});
    frame();
    h.press();
    frame();
    h.release();
    frame();
    EXPECT_FALSE(dialog.prompt.answer);
    EXPECT_FALSE(beneath);
}

}  // namespace
