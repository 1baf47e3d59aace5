/*
 * Checks how settings are located, parsed, saved and recovered. Each test gets a fresh temporary
 * folder holding a "home" and a "work" folder, and the Environment points home and the current
 * directory there, so every path under test lands inside it. Prefs::load turns a file's text into
 * a record, while PrefsStore keeps a live copy that update changes and that flush, save or its
 * destructor writes out, optionally through a writer passed in to replace the real file write.
 * Tests that need a permission to bind run the store in a forked child that drops root's powers
 * and report back through its exit status or a stderr pipe; LogCapture lets a test check the lines
 * logged.
 */
#include "orvelle_desktop/prefs.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_testing.hpp"
#include "orvelle_engine/atomic_file.hpp"
#include "orvelle_testing/temp_dir.hpp"

namespace {

using orvelle_desktop_testing::LogCapture;
using orvelle_desktop_testing::read_file;
namespace fs = std::filesystem;
using orvelle::paths::Environment;
using orvelle::prefs::Prefs;
using orvelle::prefs::PrefsStore;

// Makes the missing folders first, so a settings file deep under the home can be planted before
// any store has created its data folder.
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class PrefsTest : public ::testing::Test {
  protected:
    // The settings path is spelled out here by hand; the first test checks that prefs::path gives
    // exactly it.
    void SetUp() override {
        root = orvelle_testing::make_temp_dir("prefs");
        ASSERT_FALSE(root.empty());
        env.home = (root / "home").native();
        env.cwd = root / "work";
        fs::create_directories(root / "home");
        fs::create_directories(env.cwd);
        settings = root / "home/.local/share/Orvelle/settings.json";
    }
    // A test may leave folders read-only (a save that must fail): every
    // folder gets its owner's rights back first, or nothing in it could be
    // removed by anyone but root.
    void TearDown() override {
        if (root.empty())
            return;
        std::error_code ec;
        // The root goes first, because the iterator cannot list a folder whose owner has lost its
        // read or search right.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        // The error_code overloads keep TearDown from throwing; any error ends the walk and is
        // reported below.
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code kind;
            // Symlinks are skipped because fs::permissions follows a link by default and would
            // change a folder that may lie outside root.
            if (it->is_directory(kind) && !it->is_symlink(kind))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        if (ec)
            ADD_FAILURE() << "cannot give " << root << " its rights back: " << ec.message();
        fs::remove_all(root, ec);
        if (ec)
            ADD_FAILURE() << "cannot remove " << root << ": " << ec.message();
    }
    // The defaults depend on the environment, since the recordings folder is derived from the
    // home.
    Prefs defaults() const { return Prefs::defaults(env); }

    fs::path root;
    Environment env;
    fs::path settings;
};

TEST_F(PrefsTest, FoldersFollowTheDesktopVariables) {
    EXPECT_EQ(*orvelle::prefs::path(env), settings);
    EXPECT_EQ(defaults().recordings_dir, root / "home/Videos/Orvelle");
    EXPECT_EQ(*orvelle::paths::downloads_dir(env), root / "home/Downloads");
    EXPECT_EQ(*orvelle::paths::models_dir(env), root / "home/.local/share/Orvelle/models");

    Environment xdg = env;
    xdg.xdg_data_home = (root / "data").native();
    EXPECT_EQ(*orvelle::prefs::path(xdg), root / "data/Orvelle/settings.json");
    xdg.xdg_data_home = "relative/data";  // not absolute: ignored
    EXPECT_EQ(*orvelle::prefs::path(xdg), settings);

    Environment relative_home = env;
    // A relative home is resolved against the current directory: "home" gives
    // root/work/home/Videos/Orvelle.
    relative_home.home = "home";
    EXPECT_EQ(orvelle::paths::default_recordings_dir(relative_home),
              root / "work/home/Videos/Orvelle");

    // Without a home there is no settings file, and recordings go to "Orvelle" here.
    Environment homeless = env;
    homeless.home.reset();
    EXPECT_FALSE(orvelle::prefs::path(homeless));
    EXPECT_FALSE(orvelle::paths::downloads_dir(homeless));
    EXPECT_FALSE(orvelle::paths::models_dir(homeless));
    EXPECT_EQ(Prefs::load(homeless), Prefs::defaults(homeless));
    EXPECT_EQ(Prefs::defaults(homeless).recordings_dir, root / "work/Orvelle");
    PrefsStore store(homeless);
    store.update([](Prefs& p) { p.fps = 60; });  // nowhere to save: nothing happens
    store.flush();
    EXPECT_FALSE(fs::exists(root / "home/.local"));
}

TEST_F(PrefsTest, FileTextsLoadAsTheirRecordOrAsTheDefaults) {
    struct Case {
        const char* text;
        void (*expect)(Prefs&);  // applied to the defaults; null: the defaults
    };
    // Each case writes its text as the settings file and expects the defaults with its lambda
    // applied, so a case lists only the members that should differ from them.
    const Case cases[] = {
        {R"({"fps": 60})", [](Prefs& p) { p.fps = 60; }},
        {R"({"fps": 60, "theme": {"dark": [1, null]}})", [](Prefs& p) { p.fps = 60; }},
        {R"({"max_long_side": 4294967295})", [](Prefs& p) { p.max_long_side = 4294967295u; }},
        {R"({"max_long_side": 0, "mode": "area", "vertical": true})",
         [](Prefs& p) {
             p.max_long_side = 0;
             p.mode = "area";
             p.vertical = true;
         }},
        {R"({"microphone_id": null, "camera_id": "usb-1", "update_check": false,
             "dismissed_update": "1.4.0", "export_dir": "/srv/out"})",
         [](Prefs& p) {
             p.camera_id = "usb-1";
             p.update_check = false;
             p.dismissed_update = "1.4.0";
             p.export_dir = "/srv/out";
         }},
        {R"({"recordings_dir": "/media/rec"})", [](Prefs& p) { p.recordings_dir = "/media/rec"; }},
        {R"({"recordings_dir": ""})", nullptr},
        // The array form: values in key order, trailing ones left out.
        {R"(["/media/rec", 24, 1080])",
         [](Prefs& p) {
             // Positions map to members in key order: the first is recordings_dir, the second fps,
             // the third max_long_side.
             p.recordings_dir = "/media/rec";
             p.fps = 24;
             p.max_long_side = 1080;
         }},
        {"{}", nullptr},
        // A member that cannot be read takes its default; the others stay.
        {R"({"fps": 60, "fps": 30})", [](Prefs& p) { p.fps = 30; }},
        {R"({"fps": 60, "fps": null})", [](Prefs& p) { p.fps = 60; }},
        {R"({"fps": null, "microphone": true})", [](Prefs& p) { p.microphone = true; }},
        {R"({"fps": 29.97, "microphone": true})", [](Prefs& p) { p.microphone = true; }},
        {R"({"fps": 60.0, "microphone": true})", [](Prefs& p) { p.microphone = true; }},
        {R"({"fps": -1, "microphone": true})", [](Prefs& p) { p.microphone = true; }},
        {R"({"fps": 4294967296, "microphone": true})", [](Prefs& p) { p.microphone = true; }},
        {R"({"fps": "60", "microphone": true})", [](Prefs& p) { p.microphone = true; }},
        {R"({"mode": null, "microphone": true})", [](Prefs& p) { p.microphone = true; }},
        {R"({"microphone": true, "system_audio": 1})", [](Prefs& p) { p.microphone = true; }},
        {R"({"recordings_dir": 5, "export_dir": "/srv/out"})",
         [](Prefs& p) { p.export_dir = "/srv/out"; }},
        // Cut short: the members before the cut.
        {R"({"microphone": true)", [](Prefs& p) { p.microphone = true; }},
        {R"({"microphone": true, "fps": 5)",
         [](Prefs& p) {
             // The text ends after 5 with no closing brace, yet both complete members count.
             p.microphone = true;
             p.fps = 5;
         }},
        {R"({"microphone": true, "fps": 5, "mo)",
         [](Prefs& p) {
             // The cut falls inside a key name, so that partial member is dropped and the two
             // before it stay.
             p.microphone = true;
             p.fps = 5;
         }},
        {R"({"microphone": true, "camera_id": "usb)", [](Prefs& p) { p.microphone = true; }},
        {R"({"microphone": true} trailing)", [](Prefs& p) { p.microphone = true; }},
        // Nothing to read member by member.
        {R"([1, 30])", nullptr},
        {"42", nullptr},
        {"", nullptr},
    };
    // The same file is rewritten for every case, and SCOPED_TRACE tags any failure with the text
    // that caused it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(settings, c.text);
        Prefs expected = defaults();
        if (c.expect)
            c.expect(expected);
        EXPECT_EQ(Prefs::load(env), expected);
    }
}

// A damaged file is kept aside under a name of its own, what could be read
// of it is written in its place, and the user is told once; a file that
// reads whole, or none, changes nothing.
TEST_F(PrefsTest, ADamagedFileIsKeptAndWhatReadsIsKept) {
    // In this text "microphone": 1 is not a boolean and the export_dir string is cut short, so
    // only fps, recordings_dir and microphone_id should survive, as checked below.
    const std::string damaged = R"({"fps": 60, "recordings_dir": "/media/rec", "microphone": 1,
                                   "microphone_id": "mic-7", "export_dir": "/srv/o)";
    // One mebibyte of padding in an otherwise well-formed object; the test expects it to be
    // treated as damaged, just like the truncated text.
    const std::string oversized = R"({"fps": 60, "pad": ")" + std::string(1 << 20, 'x') + "\"}";
    for (const std::string& text : {damaged, oversized}) {
        SCOPED_TRACE(text.substr(0, 40));
        // Each round starts from an empty data folder, so exactly one kept-aside file can be
        // found.
        fs::remove_all(settings.parent_path());
        write_file(settings, text);
        // Replaces the log sink for this round, so the lines logged are collected here instead of
        // going to the default sink.
        LogCapture log;
        Prefs live;
        {
            PrefsStore store(env);
            live = store.get();
            const auto notice = store.take_notice();
            ASSERT_TRUE(notice);
            // The notice is handed out once; a second call finds nothing.
            EXPECT_FALSE(store.take_notice());  // once
            store.flush();
            std::vector<fs::path> kept;
            // Only the prefix of the kept file's name is fixed, so it is found by a search of the
            // folder.
            for (const auto& e : fs::directory_iterator(settings.parent_path()))
                if (e.path().filename().string().starts_with("settings.json.damaged-"))
                    kept.push_back(e.path());
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(read_file(kept[0]), text);
            EXPECT_NE(notice->find(kept[0].filename().string()), std::string::npos) << *notice;
        }
        // Once the store is gone, the file holds what could be read, so a plain load gives the
        // live copy.
        EXPECT_EQ(Prefs::load(env), live);  // the readable part, written back
        // A second store finds a file that now reads whole and raises no notice.
        PrefsStore again(env);
        EXPECT_FALSE(again.take_notice());
    }
    fs::remove_all(settings.parent_path());
    write_file(settings, damaged);
    Prefs expected = defaults();
    expected.fps = 60;
    expected.recordings_dir = "/media/rec";
    expected.microphone_id = "mic-7";
    EXPECT_EQ(PrefsStore(env).get(), expected);

    fs::remove_all(settings.parent_path());
    write_file(settings, R"({"fps": 60})");
    EXPECT_FALSE(PrefsStore(env).take_notice());
}

// A damaged file that cannot be kept aside (its folder read-only) is not
// saved over: the user is told the settings were reset, and nothing is
// written, even by a writer that could.
TEST_F(PrefsTest, ADamagedFileThatCannotBeKeptAsideIsNotSavedOver) {
    const std::string damaged = R"({"fps": 60, "mode": "ar)";
    write_file(settings, damaged);
    // Without write rights on the folder, no copy can be placed beside the damaged file.
    fs::permissions(settings.parent_path(), fs::perms::owner_write, fs::perm_options::remove);
    // Permissions do not bind root: the store runs in a child that gives up
    // the capabilities that pass over them (the folder stays its owner's to
    // read), and whose exit status says what it saw.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::geteuid() == 0) {
            // Version 3 of the capability interface fills two data words; the three capabilities
            // dropped all have numbers below 32, so they sit in the first word.
            __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct caps[2]{};
            if (::syscall(SYS_capget, &head, caps) != 0)
                ::_exit(100);
            // Only the effective set is cleared, which is enough for the kernel to apply the
            // folder's permission bits to this process.
            caps[0].effective &=
                ~(1u << CAP_DAC_OVERRIDE | 1u << CAP_DAC_READ_SEARCH | 1u << CAP_FOWNER);
            if (::syscall(SYS_capset, &head, caps) != 0)
                ::_exit(100);
        }
        // The writer counts its calls and reports success without touching the disk, so a save
        // attempted by the store would still show up in the count.
        std::atomic<int> writes = 0;
        PrefsStore store(env, [&](const fs::path&, std::string_view, mode_t) {
            ++writes;
            return std::expected<void, std::string>{};
        });
        store.flush();
        const auto notice = store.take_notice();
        // A missing notice, or one saying the file was kept, means the store went down the wrong
        // path; 100 and 101 stay apart from the small write counts.
        if (!notice || notice->find("kept") != std::string::npos)
            ::_exit(101);
        ::_exit(writes.load());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "100: the capabilities kept, 101: a wrong notice, else "
                                         "the number of writes";
    EXPECT_EQ(read_file(settings), damaged);
    // Only the damaged file itself should be in the folder: no kept copy and no leftover temporary
    // file.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(settings.parent_path()))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST_F(PrefsTest, NoReadableFileGivesTheDefaults) {
    EXPECT_EQ(Prefs::load(env), defaults());  // missing
    // A folder standing where the file should be must also give the defaults rather than an error.
    fs::create_directories(settings);         // a folder in its place
    EXPECT_EQ(Prefs::load(env), defaults());
    PrefsStore store(env);
    EXPECT_EQ(store.get(), defaults());
}

TEST_F(PrefsTest, SavedBytesAreTheGoldenTextAndLoadBack) {
    {
        PrefsStore store(env);
        store.update([](Prefs& p) {
            p.recordings_dir = "/home/ada/Videos/Orvelle";
            p.fps = 60;
            p.microphone = true;
            p.microphone_id = "alsa_input.usb-mic";
            // Escaped quotes and a non-ASCII letter check that the saved text, and its golden
            // copy, quote and encode strings byte for byte.
            p.microphone_name = "USB \"Studio\" Mic";
            p.camera_label = "Cam\u00e9ra";
            p.update_check = true;
        });
    }  // the store writes what is pending before it goes
    // ORVELLE_TEST_DATA is a string literal that is concatenated with the relative path at compile
    // time.
    const std::string golden = read_file(ORVELLE_TEST_DATA "/tests/golden/settings.json");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(read_file(settings), golden);

    Prefs loaded = Prefs::load(env);
    PrefsStore again(env);
    EXPECT_EQ(again.get(), loaded);
    // to_text of the loaded record reproduces the golden bytes, so a load followed by a save
    // leaves the file unchanged.
    EXPECT_EQ(loaded.to_text(), golden);
    EXPECT_EQ(loaded.microphone_name, "USB \"Studio\" Mic");

    // The data folder is made private to the user.
    struct stat st {};
    ASSERT_EQ(::stat(settings.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PrefsTest, TheOverrideMovesThisRunOnly) {
    write_file(settings, R"({"recordings_dir": "/file/dir", "fps": 24})");
    env.recordings_override = (root / "override").native();
    {
        PrefsStore store(env);
        // recordings_dir() reports the override for this run while the record keeps the file's
        // folder, so a later save does not store the override.
        EXPECT_EQ(store.recordings_dir(), root / "override");
        EXPECT_EQ(store.get().recordings_dir, "/file/dir");
        store.update([](Prefs& p) { p.fps = 60; });
    }
    Prefs saved = Prefs::load(env);
    EXPECT_EQ(saved.recordings_dir, "/file/dir");
    EXPECT_EQ(saved.fps, 60u);

    // A relative override is made absolute; an empty one is ignored.
    env.recordings_override = "rel";
    // A relative override is resolved against the current directory, root/work.
    EXPECT_EQ(PrefsStore(env).recordings_dir(), root / "work/rel");
    env.recordings_override = "";
    EXPECT_EQ(PrefsStore(env).recordings_dir(), "/file/dir");
    EXPECT_FALSE(PrefsStore(env).recordings_overridden());

    // A folder the user chooses wins over the override and is saved.
    env.recordings_override = (root / "override").native();
    {
        PrefsStore store(env);
        // Choosing a folder changes the saved record as well, so it wins over the override now and
        // in later runs.
        store.choose_recordings_dir(root / "chosen");
        EXPECT_EQ(store.recordings_dir(), root / "chosen");
    }
    EXPECT_EQ(Prefs::load(env).recordings_dir, root / "chosen");
}

TEST_F(PrefsTest, EveryWriterChangesTheLiveCopy) {
    // The update dismissal, then a change in the bar, then the exit.
    {
        PrefsStore store(env);
        store.update([](Prefs& p) { p.dismissed_update = "2.1.0"; });
        store.update([](Prefs& p) { p.update_check = false; });
        store.update([](Prefs& p) { p.max_long_side = 1920; });
        store.save();  // at exit
    }
    Prefs saved = Prefs::load(env);
    EXPECT_EQ(saved.dismissed_update, "2.1.0");
    EXPECT_EQ(saved.update_check, false);
    EXPECT_EQ(saved.max_long_side, 1920u);
}

TEST_F(PrefsTest, AFolderThatIsNotTextKeepsTheFilesFolder) {
    write_file(settings, R"({"recordings_dir": "/file/dir"})");
    LogCapture log;
    {
        PrefsStore store(env);
        store.update([](Prefs& p) {
            // These bytes are not valid UTF-8, so that member is not saved: the file's folder
            // stays, fps is still saved, and exactly one logged line names the member.
            p.recordings_dir = "/media/\xff\xfe";
            p.fps = 50;
        });
    }
    Prefs saved = Prefs::load(env);
    EXPECT_EQ(saved.recordings_dir, "/file/dir");
    EXPECT_EQ(saved.fps, 50u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("recordings_dir"), std::string::npos);
}

TEST_F(PrefsTest, AnInterruptedWriteLeavesTheOldFile) {
    const std::string old_text = R"({"fps": 24})";
    write_file(settings, old_text);
    LogCapture log;
    {
        // The helper's seam: the temporary file is written, then the write stops.
        PrefsStore store(env, [](const fs::path& file, std::string_view bytes, mode_t) {
            fs::path tmp = file;
            tmp += ".tmp";
            std::ofstream(tmp, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
            return std::expected<void, std::string>(std::unexpected("interrupted"));
        });
        store.update([](Prefs& p) { p.fps = 60; });
        store.flush();
    }
    EXPECT_EQ(read_file(settings), old_text);
    EXPECT_EQ(Prefs::load(env).fps, 24u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "could not save settings: interrupted");
}

TEST_F(PrefsTest, ASaveIntoAReadOnlyFolderLeavesTheOldFile) {
    const std::string old_text = R"({"fps": 24})";
    write_file(settings, old_text);
    // Each folder from the data folder up to root becomes rwxr-xr-x, so a child running as another
    // user can reach the file but cannot write into those folders.
    for (fs::path p = settings.parent_path(); p != root.parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
    // The data folder becomes r-xr-xr-x, so not even its owner can create the temporary file the
    // save needs.
    fs::permissions(settings.parent_path(), fs::perms::owner_read | fs::perms::owner_exec |
                                                fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
    // Permissions do not bind root: the save runs in a child without privileges.
    int err_pipe[2];
    ASSERT_EQ(::pipe(err_pipe), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(err_pipe[1], 2);
        // The group is changed before the user, because once the user is no longer root the group
        // can no longer be changed; exit status 3 means the privileges could not be dropped.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        {
            PrefsStore store(env);
            store.update([](Prefs& p) { p.fps = 60; });
        }
        ::_exit(0);
    }
    ::close(err_pipe[1]);
    std::string err;
    char buffer[512];
    for (ssize_t n; (n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;)
        err.append(buffer, static_cast<std::size_t>(n));
    ::close(err_pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(settings), old_text);
    EXPECT_EQ(err, "[orvelle] could not save settings: Permission denied\n");
}

}  // namespace
