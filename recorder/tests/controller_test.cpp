/*
 * Tests Controller on a thread it spawns over a FakeEngine, with a wake callback that bumps a
 * shared counter. Harness gives each test a fresh temp package folder and the spawned controller.
 * A test sends start and stop commands, waits until the counter reaches a total, then drains every
 * queued event and checks them against what the engine recorded. The counter is never reset, so
 * later waits in one test use running totals.
 */
#include "orvelle_recorder/controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "desktop_testing.hpp"
#include "fakes.hpp"
#include "orvelle_testing/temp_dir.hpp"

namespace {

using namespace orvelle_recorder_testing;
using orvelle_desktop_testing::eventually;

struct Harness {
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    // Shared with the wake lambda so the count outlives the controller; the tests expect one wake
    // for each command handled.
    std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
    // Optional so a test can destroy the controller early with reset() and watch its thread end.
    std::optional<Controller> controller;
    fs::path folder;

    Harness() {
        folder = orvelle_testing::make_temp_dir("controller");
        controller.emplace(Controller::spawn(engine, [w = wakes] { ++*w; }));
    }
    ~Harness() {
        // The controller goes first, so its thread has joined and released any held recording
        // before the folder is removed.
        controller.reset();
        fs::remove_all(folder);
    }
    RecordOptions options() const {
        RecordOptions o;
        o.package = folder;
        return o;
    }
    // The events after `wakes` reached `n`.
    std::vector<Evt> events_after(int n) {
        // A failed wait is recorded but the drain still runs, so the test sees whatever events
        // arrived.
        EXPECT_TRUE(eventually([&] { return wakes->load() >= n; }));
        std::vector<Evt> out;
        // Reads until the queue is empty, so events from earlier commands that were not yet read
        // are returned too.
        while (auto e = controller->try_event())
            out.push_back(std::move(*e));
        return out;
    }
};

TEST(Controller, AStopWithNothingHeldOnlyWakes) {
    Harness h;
    h.controller->stop();
    EXPECT_TRUE(h.events_after(1).empty());
}

TEST(Controller, AFailedStartGivesOneFailed) {
    Harness h;
    h.engine->script.fail_start = "no display";
    h.controller->start(h.options());
    h.controller->stop();
    auto events = h.events_after(2);
    ASSERT_EQ(events.size(), 1u);
    auto* failed = std::get_if<Evt::Failed>(&events[0].what);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "no display");
    // A failed start holds no recording, so the later stop never reaches Running::stop.
    EXPECT_EQ(h.engine->stops, 0);
}

TEST(Controller, StartThenAnImmediateStop) {
    Harness h;
    h.controller->start(h.options());
    h.controller->stop();
    auto events = h.events_after(2);
    ASSERT_EQ(events.size(), 2u);
    auto* started = std::get_if<Evt::Started>(&events[0].what);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->folder, h.folder);
    EXPECT_TRUE(started->stats);
    auto* stopped = std::get_if<Evt::Stopped>(&events[1].what);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(stopped->result) << stopped->result.error();
    EXPECT_EQ(stopped->result->package, h.folder);
    // The Run object is destroyed after its stop, which is what raises released.
    EXPECT_EQ(h.engine->released, 1);
    {
        std::lock_guard lock(h.engine->mutex);
        EXPECT_EQ(h.engine->start_thread, "orvelle-control");  // the OS keeps 15 bytes
    }

    // A failed stop reaches the GUI as its text.
    h.engine->script.fail_stop = "the encoder failed";
    h.controller->start(h.options());
    h.controller->stop();
    // Four wakes is the running total: two from the first round plus this start and stop; the
    // earlier events were already drained, so only two come back.
    events = h.events_after(4);
    ASSERT_EQ(events.size(), 2u);
    auto* failed_stop = std::get_if<Evt::Stopped>(&events[1].what);
    ASSERT_TRUE(failed_stop);
    EXPECT_EQ(failed_stop->result.error(), "the encoder failed");
}

TEST(Controller, DroppingTheHandleEndsTheThread) {
    Harness h;
    h.controller->start(h.options());
    ASSERT_TRUE(eventually([&] { return h.wakes->load() >= 1; }));
    // The recording is held after the start's wake, so nothing has been released yet.
    EXPECT_EQ(h.engine->released, 0);
    // The destructor joins: the held recording is released without a stop.
    h.controller.reset();
    EXPECT_EQ(h.engine->released, 1);
    EXPECT_EQ(h.engine->stops, 0);
}

}  // namespace
