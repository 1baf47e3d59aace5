/*
 * Builds a Recorder on fake services for the permission tests. The fake permission layer is set
 * from the three constructor flags, and a prefs store uses a fresh temporary folder as HOME and
 * working directory. The flags are set before the recorder is built and refreshed, so its start-up
 * read sees them. The destructor tears down the recorder, then the store, then removes the folder.
 */
#pragma once
// A recorder on fakes whose permission layer the test sets, with HOME in a
// fresh folder.

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "fakes.hpp"
#include "orvelle_desktop/fake_desktop.hpp"
#include "orvelle_recorder/recorder.hpp"

namespace orvelle_permissions_testing {

namespace fs = std::filesystem;
using namespace orvelle_recorder_testing;

struct RecorderOnFakes {
    explicit RecorderOnFakes(bool screen, bool listening, bool accessibility) {
        // mkdtemp fills in the X's in place. If it fails, root stays an empty path and env gets
        // that empty path.
        std::string pattern = (fs::temp_directory_path() / "orvelle-perms-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            root = pattern;
        env.home = root.native();
        env.cwd = root;
        permissions->screen_capture = screen;
        permissions->input_listening = listening;
        permissions->accessibility = accessibility;
        store.emplace(env);
        RecorderServices services{engine, listings, permissions, opener, dialog, clock, [] {}};
        recorder.emplace(std::move(services), *store);
        // Copies the fake layer's three flags into the recorder, as start-up would.
        recorder->refresh(*store);  // the start-up read of the three flags
    }
    ~RecorderOnFakes() {
        // The recorder was built on *store, so it goes first. The folder is removed only once
        // nothing uses it.
        recorder.reset();
        store.reset();
        fs::remove_all(root);
    }

    fs::path root;
    orvelle::paths::Environment env;
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeListings> listings = std::make_shared<FakeListings>();
    // Shared, so a test can change the grants after construction and a later re-check reads the
    // new values.
    std::shared_ptr<orvelle::desktop::FakePermissions> permissions =
        std::make_shared<orvelle::desktop::FakePermissions>();
    std::shared_ptr<orvelle::desktop::FakeOpener> opener =
        std::make_shared<orvelle::desktop::FakeOpener>();
    std::shared_ptr<orvelle::desktop::FakeFolderDialog> dialog =
        std::make_shared<orvelle::desktop::FakeFolderDialog>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::optional<orvelle::prefs::PrefsStore> store;
    std::optional<Recorder> recorder;
};

}  // namespace orvelle_permissions_testing
