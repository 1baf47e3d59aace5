#pragma once
// One recorder and its frame logic on fakes, with HOME in a fresh folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <optional>

#include "desktop_testing.hpp"
#include "fakes.hpp"
#include "orvelle_desktop/fake_desktop.hpp"
#include "orvelle_recorder/app_core.hpp"
#include "orvelle_testing/temp_dir.hpp"

namespace orvelle_recorder_testing {

class Flow : public ::testing::Test {
  public:
    void SetUp() override {
        root = orvelle_testing::make_temp_dir("flow");
        ASSERT_FALSE(root.empty());
        env.home = root.native();
        env.cwd = root;
        recordings = root / "Videos/Orvelle";
        listings->set_sources(two_displays());
        make();
    }
    void TearDown() override {
        // Held starts and stops go on, so the controller's thread can end.
        engine->start_gate.open();
        engine->stop_gate.open();
        core.reset();
        recorder.reset();
        store.reset();
        fs::remove_all(root);
        engine = std::make_shared<FakeEngine>();  // for a following SetUp
    }
    // (Re)builds the store, recorder and frame logic from the settings file.
    void make() {
        core.reset();
        recorder.reset();
        store.reset();
        store.emplace(env);
        RecorderServices services{engine, listings, permissions,          opener,
                                  dialog, clock,    [w = wakes] { ++*w; }};
        recorder.emplace(std::move(services), *store);
        core.emplace(*recorder, *store, hot_key, port);
    }
    // One frame: the recorder's refresh, the frame logic, then the open queue.
    void frame() {
        recorder->refresh(*store);
        core->logic();
        core->open_queued();
    }
    // Frames until `done`, for at most 10 s.
    template <typename F>
    bool frames_until(F done) {
        return orvelle_desktop_testing::eventually([&] {
            frame();
            return done();
        });
    }
    RecState state() const { return recorder->state; }
    template <typename A>
    void act(A a) {
        core->handle_action(Action{std::move(a)});
    }
    // Packages in the recordings folder.
    int packages() const {
        if (!fs::exists(recordings))
            return 0;
        int n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(recordings))
            ++n;
        return n;
    }
    // Drives the flow to `target` from idle, the way a user would.
    void drive_to(RecState target) {
        frames_until([&] { return recorder->sources.has_value(); });
        if (target == RecState::Idle)
            return;
        act(Action::Record{});
        ASSERT_EQ(state(), RecState::Countdown);
        if (target == RecState::Countdown)
            return;
        clock->advance(std::chrono::seconds(3));
        core->logic();
        ASSERT_EQ(state(), RecState::Starting);
        if (target == RecState::Starting)
            return;
        ASSERT_TRUE(frames_until([&] { return state() != RecState::Starting; }));
        ASSERT_EQ(state(), RecState::Recording);
        if (target == RecState::ConfirmDiscard)
            act(Action::AskDiscard{});
        if (target == RecState::Stopping) {
            engine->script.stop_wait.reset();  // held until the gate opens
            act(Action::Stop{});
        }
        ASSERT_EQ(state(), target);
    }

    fs::path root;
    fs::path recordings;
    orvelle::paths::Environment env;
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeListings> listings = std::make_shared<FakeListings>();
    std::shared_ptr<orvelle::desktop::FakePermissions> permissions =
        std::make_shared<orvelle::desktop::FakePermissions>();
    std::shared_ptr<orvelle::desktop::FakeOpener> opener =
        std::make_shared<orvelle::desktop::FakeOpener>();
    std::shared_ptr<orvelle::desktop::FakeFolderDialog> dialog =
        std::make_shared<orvelle::desktop::FakeFolderDialog>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<orvelle::desktop::FakeHotKey> hot_key =
        std::make_shared<orvelle::desktop::FakeHotKey>();
    std::shared_ptr<FakeEditorPort> port = std::make_shared<FakeEditorPort>();
    std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
    std::optional<orvelle::prefs::PrefsStore> store;
    std::optional<Recorder> recorder;
    std::optional<AppCore> core;
};

}  // namespace orvelle_recorder_testing
