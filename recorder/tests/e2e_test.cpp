// A whole recording through the frame logic against the real engine, on the
// private X server and PulseAudio: the hot key pressed through xdotool, the
// countdown skipped by the test's clock, two seconds recorded, the hot key
// again, and the package read back by ffprobe.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "desktop_testing.hpp"
#include "fakes.hpp"
#include "orvelle_desktop/fake_desktop.hpp"
#include "orvelle_recorder/app_core.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_testing/temp_dir.hpp"
#include "run_program.hpp"

namespace {

using namespace orvelle_recorder_testing;
using namespace std::chrono_literals;

void press_hot_key() {
    ASSERT_EQ(std::system("xdotool key --clearmodifiers shift+super+r"), 0);
}

TEST(RecorderEndToEnd, AHotKeyRecordingBecomesAReadablePackage) {
    // An empty address means the service is absent, and the test fails instead of skipping.
    for (const auto* s : {&orvelle_testing::xvfb, &orvelle_testing::pulse}) {
        if (orvelle_testing::address(*s).empty())
            GTEST_FAIL() << orvelle_testing::missing_message(*s);
    }
    const fs::path root = orvelle_testing::make_temp_dir("e2e");
    ASSERT_FALSE(root.empty());
    orvelle::paths::Environment env;
    // HOME points at the temp root, so packages land under root/Videos/Orvelle, as checked below.
    env.home = root.native();
    env.cwd = root;

    auto hot_key = orvelle::desktop::grab_hot_key({});
    ASSERT_TRUE(hot_key) << hot_key.error();
    auto clock = std::make_shared<FakeClock>();
    auto port = std::make_shared<FakeEditorPort>();
    {
        orvelle::prefs::PrefsStore store(env);
        store.update([](auto& p) { p.max_long_side = 1280; });
        Recorder recorder(RecorderServices{system_engine(),
                                           system_listings(),
                                           orvelle::desktop::system_permissions(),
                                           std::make_shared<orvelle::desktop::FakeOpener>(),
                                           std::make_shared<orvelle::desktop::FakeFolderDialog>(),
                                           clock,
                                           {}},
                          store);
        AppCore core(recorder, store, std::move(*hot_key), port);
        // Each poll runs one whole frame (refresh, logic, open queue) before checking done, until
        // the limit.
        auto frames_until = [&](auto done, std::chrono::seconds limit) {
            return orvelle_desktop_testing::eventually(
                [&] {
                    recorder.refresh(store);
                    core.logic();
                    core.open_queued();
                    return done();
                },
                limit);
        };

        // has_value only says the listing came back; the next line checks that it succeeded.
        ASSERT_TRUE(frames_until([&] { return recorder.sources.has_value(); }, 10s));
        ASSERT_TRUE(*recorder.sources) << recorder.sources->error();
        press_hot_key();
        ASSERT_TRUE(frames_until([&] { return recorder.state == RecState::Countdown; }, 10s));
        // The countdown runs on FakeClock, so moving it three seconds ends it without waiting.
        clock->advance(3s);
        ASSERT_TRUE(frames_until([&] { return recorder.state != RecState::Countdown; }, 10s));
        ASSERT_TRUE(frames_until([&] { return recorder.state == RecState::Recording; }, 20s))
            << recorder.toast.value_or("");
        // FakeClock does not move by itself, so the real steady clock times the recording.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(
            frames_until([&] { return std::chrono::steady_clock::now() - started >= 2s; }, 10s));
        press_hot_key();
        // The second press stops the recording; Idle comes after the stop and after the package is
        // handed to the editor port.
        ASSERT_TRUE(frames_until([&] { return recorder.state == RecState::Idle; }, 30s));
        EXPECT_FALSE(recorder.toast) << *recorder.toast;
        ASSERT_EQ(core.editors.size(), 1u);
        const fs::path screen = core.editors[0].folder / "screen.mp4";
        EXPECT_EQ(core.editors[0].folder.parent_path(), root / "Videos/Orvelle");

        const auto probe = orvelle_encode_test::run_program(
            {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
             "stream=codec_name,width,height:format=duration", "-of", "default=nw=1",
             screen.native()});
        ASSERT_EQ(probe.status, 0) << probe.err;
        EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << probe.out;
        const auto at = probe.out.find("duration=");
        ASSERT_NE(at, std::string::npos) << probe.out;
        // strtod parses the number just past the nine characters of "duration="; 1.5 leaves room
        // below the two seconds recorded.
        EXPECT_GE(std::strtod(probe.out.c_str() + at + 9, nullptr), 1.5) << probe.out;
    }
    fs::remove_all(root);
}

}  // namespace
