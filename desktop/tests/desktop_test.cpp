// The child-process services with scripts in place of xdg-open, dbus-send and
// zenity: PATH holds only the scripts' folder for the whole run.

#include "orvelle_desktop/desktop.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_testing.hpp"
#include "orvelle_testing/temp_dir.hpp"

namespace {

using orvelle_desktop_testing::eventually;
using orvelle_desktop_testing::LogCapture;
using orvelle_desktop_testing::read_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace desktop = orvelle::desktop;

fs::path bin;  // the scripts
fs::path work;

std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read_file(p));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

void script(const std::string& name, const std::string& body) {
    const fs::path p = bin / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
}

// Children of this process, ended or not.
int children() {
    int count = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        count += ppid == self;
    }
    return count;
}

class DesktopTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        work = orvelle_testing::make_temp_dir("desktop");
        ASSERT_FALSE(work.empty());
        bin = work / "bin";
        fs::create_directories(bin);
        fs::create_directories(work / "cwd");
        ASSERT_EQ(::chdir((work / "cwd").c_str()), 0);
        // Before any thread of the services exists.
        ::setenv("PATH", bin.c_str(), 1);
        // Each call appends its argument count and its first argument.
        script("xdg-open",
               "printf '%s|%s\\n' \"$#\" \"$1\" >> '" + (work / "opened").native() + "'\n");
    }
    static void TearDownTestSuite() {
        // Out of the folder before it goes; kept when a test failed.
        (void)::chdir("/");
        orvelle_testing::remove_unless_failed(work);
    }
    void SetUp() override { fs::remove(work / "opened"); }
};

TEST_F(DesktopTest, OpenGivesOneAbsoluteArgument) {
    const fs::path cwd = work / "cwd";
    struct Case {
        std::string target, argument;
    };
    const Case cases[] = {
        {"-x", (cwd / "-x").native()},
        {"--help", (cwd / "--help").native()},
        {"my 'quoted' \"film\" $(id).mp4", (cwd / "my 'quoted' \"film\" $(id).mp4").native()},
        {"/srv/a b/c", "/srv/a b/c"},
        {"https://example.org/a?b=1&c=;rm", "https://example.org/a?b=1&c=;rm"},
        {"mailto:ada@example.org", "mailto:ada@example.org"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(desktop::open_url(c.target), std::nullopt);
    ASSERT_TRUE(eventually([&] { return lines_of(work / "opened").size() == std::size(cases); }));
    // Each child is its own process: compare as a set of lines.
    auto lines = lines_of(work / "opened");
    for (const Case& c : cases) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), "1|" + c.argument), lines.end())
            << c.target;
    }
}

TEST_F(DesktopTest, NoChildIsLeftAZombie) {
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(desktop::open_url("file" + std::to_string(i)), std::nullopt);
    ASSERT_TRUE(eventually([&] { return lines_of(work / "opened").size() == 100; }));
    EXPECT_TRUE(eventually([] { return children() == 0; })) << children() << " children left";
}

TEST_F(DesktopTest, OpenWithoutTheHandlerIsAnError) {
    fs::rename(bin / "xdg-open", work / "xdg-open.away");
    auto err = desktop::open_url("https://example.org");
    fs::rename(work / "xdg-open.away", bin / "xdg-open");
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "xdg-open: No such file or directory");
}

TEST_F(DesktopTest, RevealAsksTheFileManagerElseOpensTheFolder) {
    const fs::path file = work / "rec, one" / "screen 1.mp4";
    // A file manager that answers: it gets the file's address, nothing is opened.
    script("dbus-send", "printf '%s\\n' \"$@\" > '" + (work / "dbus").native() + "'\n");
    desktop::reveal(file);
    ASSERT_TRUE(eventually([&] { return fs::exists(work / "dbus"); }));
    EXPECT_TRUE(eventually([] { return children() == 0; }));
    auto args = lines_of(work / "dbus");
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[5], "org.freedesktop.FileManager1.ShowItems");
    EXPECT_EQ(args[6], "array:string:file://" + (work / "rec%2C%20one/screen%201.mp4").native());
    EXPECT_FALSE(fs::exists(work / "opened"));

    // None answers: the folder is opened.
    script("dbus-send", "exit 1\n");
    desktop::reveal(file);
    ASSERT_TRUE(eventually([&] { return lines_of(work / "opened").size() == 1; }));
    EXPECT_EQ(lines_of(work / "opened")[0], "1|" + file.parent_path().native());

    // No dbus-send at all: the same.
    fs::remove(bin / "dbus-send");
    desktop::reveal(file);
    ASSERT_TRUE(eventually([&] { return lines_of(work / "opened").size() == 2; }));
}

// Neither a file manager nor anything behind xdg-open shows the folder: the
// program's opener says so, and wakes the window that will show it.
TEST_F(DesktopTest, ARevealThatShowsNothingSaysSo) {
    const fs::path file = work / "rec" / "screen.mp4";
    script("dbus-send", "exit 1\n");
    auto opener = desktop::system_opener();
    auto wakes = std::make_shared<std::atomic<int>>(0);
    opener->set_wake([wakes] { ++*wakes; });
    const std::string no_program = "Could not show the folder “" + file.parent_path().native() +
                                   "”: no file manager answered, and ";

    // xdg-open finds nothing for a folder (its status 3).
    script("xdg-open", "exit 3\n");
    opener->reveal(file);
    ASSERT_TRUE(eventually([&] { return wakes->load() == 1; }));
    EXPECT_EQ(opener->take_failure(),
              no_program + "xdg-open found no program to open it (status 3)");
    EXPECT_EQ(opener->take_failure(), std::nullopt);

    // No xdg-open at all.
    fs::remove(bin / "xdg-open");
    opener->reveal(file);
    ASSERT_TRUE(eventually([&] { return wakes->load() == 2; }));
    EXPECT_EQ(opener->take_failure(),
              no_program + "xdg-open could not be started (No such file or directory)");

    // One that opens it: nothing to say.
    script("xdg-open", "printf '%s|%s\\n' \"$#\" \"$1\" >> '" + (work / "opened").native() + "'\n");
    opener->reveal(file);
    ASSERT_TRUE(eventually([&] { return lines_of(work / "opened").size() == 1; }));
    EXPECT_TRUE(eventually([] { return children() == 0; }));
    EXPECT_EQ(opener->take_failure(), std::nullopt);
    EXPECT_EQ(wakes->load(), 2);
    fs::remove(bin / "dbus-send");
}

TEST_F(DesktopTest, TheFolderDialogAnswersWithoutBlockingFrames) {
    const fs::path fifo = work / "answer";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // zenity: waits for the test's answer, prints it as the chosen folder, or
    // exits with status 1 (cancelled) when told "cancel".
    script("zenity", "printf '%s\\n' \"$@\" > '" + (work / "zenity-args").native() +
                         "'\nread answer < '" + fifo.native() +
                         "'\n[ \"$answer\" = cancel ] && exit 1\nprintf '%s\\n' \"$answer\"\n");
    auto wakes = std::make_shared<std::atomic<int>>(0);
    auto dialog = desktop::zenity_folder_dialog([wakes] { ++*wakes; });

    auto run = [&](const std::string& answer) {
        dialog->ask(work / "start", "Choose the recordings folder");
        EXPECT_TRUE(dialog->showing());
        // Frames go on while the dialog is open.
        int frames = 0;
        for (; frames < 50; ++frames)
            EXPECT_FALSE(dialog->try_answer());
        std::ofstream(fifo) << answer << "\n";
        std::optional<desktop::FolderAnswer> got;
        EXPECT_TRUE(eventually([&] { return (got = dialog->try_answer()).has_value(); }));
        EXPECT_FALSE(dialog->showing());
        return got.value_or(desktop::FolderAnswer{"unanswered"});
    };

    EXPECT_EQ(run("/home/ada/New Films"), desktop::FolderAnswer{"/home/ada/New Films"});
    EXPECT_EQ(lines_of(work / "zenity-args"),
              (std::vector<std::string>{"--file-selection", "--directory",
                                        "--title=Choose the recordings folder",
                                        "--filename=" + (work / "start").native() + "/"}));
    EXPECT_EQ(run("cancel"), desktop::FolderAnswer{});
    EXPECT_EQ(wakes->load(), 2);

    // Without zenity: cancelled, and one line says why.
    fs::remove(bin / "zenity");
    LogCapture log;
    dialog->ask(work, "Choose");
    std::optional<desktop::FolderAnswer> got;
    ASSERT_TRUE(eventually([&] { return (got = dialog->try_answer()).has_value(); }));
    EXPECT_EQ(*got, desktop::FolderAnswer{});
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"cannot show the folder dialog: zenity is not installed"});
}

TEST_F(DesktopTest, ADialogThatGoesEndsTheZenityStillShowingAndItsThread) {
    // zenity: says it shows (PATH has no touch), then waits for an answer
    // that never comes.
    const fs::path fifo = work / "never";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    script("zenity",
           ": > '" + (work / "showing").native() + "'\nread answer < '" + fifo.native() + "'\n");
    auto wakes = std::make_shared<std::atomic<int>>(0);
    for (const bool file_dialog : {false, true}) {
        SCOPED_TRACE(file_dialog ? "file chooser" : "folder dialog");
        fs::remove(work / "showing");
        if (file_dialog) {
            auto dialog = desktop::zenity_file_dialog([wakes] { ++*wakes; });
            ASSERT_TRUE(dialog->ask({desktop::FileRequest::Kind::Open, "Add music", {}, {}}));
            ASSERT_TRUE(eventually([&] { return fs::exists(work / "showing"); }));
        } else {
            auto dialog = desktop::zenity_folder_dialog([wakes] { ++*wakes; });
            dialog->ask(work, "Choose");
            ASSERT_TRUE(eventually([&] { return fs::exists(work / "showing"); }));
        }
        // The dialog is gone: its zenity ended and was reaped, its thread joined.
        EXPECT_EQ(children(), 0);
    }
}

TEST_F(DesktopTest, TheFileChooserPassesEachOptionAsOneArgument) {
    const fs::path fifo = work / "file-answer";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // zenity: records its arguments, waits for the test's answer, then
    // prints it as the choice, or exits 1 (cancelled) or 5 when told so.
    script("zenity", "printf '%s\\n' \"$@\" > '" + (work / "file-args").native() +
                         "'\nread answer < '" + fifo.native() +
                         "'\n[ \"$answer\" = cancel ] && exit 1\n[ \"$answer\" = fail ] && exit 5\n"
                         "printf '%s\\n' \"$answer\"\n");
    auto wakes = std::make_shared<std::atomic<int>>(0);
    auto dialog = desktop::zenity_file_dialog([wakes] { ++*wakes; });
    using Kind = desktop::FileRequest::Kind;
    using Answer = std::expected<desktop::FileChoice, std::string>;

    auto run = [&](const desktop::FileRequest& request, const std::string& answer) {
        EXPECT_TRUE(dialog->ask(request));
        EXPECT_TRUE(dialog->showing());
        EXPECT_FALSE(dialog->ask(request)) << "a second chooser while one shows";
        // Frames go on while the chooser is open.
        for (int frame = 0; frame < 50; ++frame)
            EXPECT_FALSE(dialog->try_answer());
        std::ofstream(fifo) << answer << "\n";
        std::optional<Answer> got;
        EXPECT_TRUE(eventually([&] { return (got = dialog->try_answer()).has_value(); }));
        EXPECT_FALSE(dialog->showing());
        return got.value_or(Answer{std::unexpected("unanswered")});
    };

    const std::string odd = "-rf 'my' \"film\" $(id).srt";
    const desktop::FileFilter srt{"SRT", {"*.srt", "*.SRT"}};
    EXPECT_EQ(run({Kind::Save, "Export subtitles", work / odd, srt}, "/home/ada/a b.srt"),
              Answer{fs::path("/home/ada/a b.srt")});
    EXPECT_EQ(lines_of(work / "file-args"),
              (std::vector<std::string>{
                  "--file-selection", "--save", "--confirm-overwrite", "--title=Export subtitles",
                  "--filename=" + (work / odd).native(), "--file-filter=SRT | *.srt *.SRT"}));

    EXPECT_EQ(run({Kind::Open, "Add music", {}, desktop::FileFilter{"Audio", {"*.mp3"}}}, "cancel"),
              Answer{desktop::FileChoice{}});
    EXPECT_EQ(lines_of(work / "file-args"),
              (std::vector<std::string>{"--file-selection", "--title=Add music",
                                        "--file-filter=Audio | *.mp3"}));

    EXPECT_EQ(run({Kind::Folder, "Choose", work, std::nullopt}, "/srv/x"),
              Answer{fs::path("/srv/x")});
    EXPECT_EQ(lines_of(work / "file-args"),
              (std::vector<std::string>{"--file-selection", "--directory", "--title=Choose",
                                        "--filename=" + work.native() + "/"}));

    EXPECT_EQ(run({Kind::Open, "Open", {}, std::nullopt}, "fail"),
              Answer{std::unexpected("Could not open a file chooser: zenity ended with status 5")});
    EXPECT_EQ(wakes->load(), 4);

    // Without zenity: the error text to show.
    fs::remove(bin / "zenity");
    ASSERT_TRUE(dialog->ask({Kind::Open, "Open", {}, std::nullopt}));
    std::optional<Answer> got;
    ASSERT_TRUE(eventually([&] { return (got = dialog->try_answer()).has_value(); }));
    EXPECT_EQ(*got,
              Answer{std::unexpected("Could not open a file chooser: zenity is not installed")});
}

// The program ends the choosers still open on its way out: each zenity gets
// SIGTERM and its asker an answer, and a chooser that ended already is not
// touched.
TEST_F(DesktopTest, OpenChoosersEndWithTheProgram) {
    // zenity: writes its pid, then waits for ever in the same process (PATH holds
    // only the scripts, so the sleeper is named in full).
    script("zenity", "echo $$ > '" + (work / "zenity-pid").native() + "'\nexec /bin/sleep 1000\n");
    auto file = desktop::zenity_file_dialog({});
    auto folder = desktop::zenity_folder_dialog({});
    // The shell makes the file before it writes the line: the line is waited for.
    const auto written = [&] { return !lines_of(work / "zenity-pid").empty(); };
    ASSERT_TRUE(file->ask({desktop::FileRequest::Kind::Open, "Open", {}, std::nullopt}));
    ASSERT_TRUE(eventually(written));
    const pid_t pid = std::stoi(lines_of(work / "zenity-pid").at(0));
    fs::remove(work / "zenity-pid");
    folder->ask(work, "Choose");
    ASSERT_TRUE(eventually(written));

    LogCapture log;
    desktop::end_dialogs();
    std::optional<std::expected<desktop::FileChoice, std::string>> answer;
    ASSERT_TRUE(eventually([&] { return (answer = file->try_answer()).has_value(); }));
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), "Could not open a file chooser: zenity ended with status -15");
    ASSERT_TRUE(eventually([&] { return folder->try_answer().has_value(); }));
    EXPECT_NE(::kill(pid, 0), 0);  // gone, and collected
    desktop::end_dialogs();        // nothing left to end
}

TEST(Permissions, AnX11SessionNeedsNone) {
    auto p = desktop::system_permissions();
    EXPECT_TRUE(p->screen_capture_granted());
    EXPECT_TRUE(p->request_screen_capture());
    EXPECT_TRUE(p->input_listening_granted());
    EXPECT_TRUE(p->request_input_listening());
    EXPECT_TRUE(p->accessibility_trusted());
}

}  // namespace
