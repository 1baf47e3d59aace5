#pragma once
// A fake source for the preview worker (a gate holds its fetches), a waiter
// for the worker's answers through its repaint requests, and a fixture that
// spawns workers on them with the exports' fake compositor.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fake_clock.hpp"
#include "fake_compositor.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_editor/preview.hpp"

namespace preview_fakes {

using namespace std::chrono_literals;
using orvelle_core::project::Project;
using orvelle_editor::preview::Answer;
using orvelle_editor::preview::PreviewSource;
using orvelle_editor::preview::PreviewWorker;
using orvelle_editor::preview::Reply;
using orvelle_editor::preview::Want;
using orvelle_engine::source::Frames;
using orvelle_ui::RepaintHandle;

constexpr auto deadline = 10s;

// What the test and the fake source share: the fetches made and a gate that
// holds fetches until opened.
struct SourceLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<double> fetched;  // main_ms of each fetch begun
    bool held = false;
    bool fail_next = false;

    void hold() {
        std::lock_guard l(lock);
        held = true;
    }
    void release() {
        {
            std::lock_guard l(lock);
            held = false;
        }
        changed.notify_all();
    }
    bool wait_fetches(std::size_t n) {
        std::unique_lock l(lock);
        return changed.wait_for(l, deadline, [&] { return fetched.size() >= n; });
    }
    std::vector<double> fetches() {
        std::lock_guard l(lock);
        return fetched;
    }
};

// A screen of 100 samples every 10 ms; a camera of 50 every 20 ms when set.
struct FakeSource final : PreviewSource {
    std::shared_ptr<SourceLog> log;
    std::vector<double> screen, camera;
    bool with_camera = false;

    FakeSource(std::shared_ptr<SourceLog> l, bool cam) : log(std::move(l)), with_camera(cam) {
        for (int i = 0; i < 100; ++i)
            screen.push_back(i * 10.0);
        for (int i = 0; i < 50; ++i)
            camera.push_back(i * 20.0);
    }
    const std::vector<double>& screen_times() const override { return screen; }
    const std::vector<double>* camera_times() const override {
        return with_camera ? &camera : nullptr;
    }
    double camera_offset_ms() const override { return 0.0; }
    orvelle_engine::source::Result<Frames> fetch(bool, double main_ms, double) override {
        std::unique_lock l(log->lock);
        log->fetched.push_back(main_ms);
        log->changed.notify_all();
        log->changed.wait(l, [&] { return !log->held; });
        if (std::exchange(log->fail_next, false))
            return std::unexpected(std::string("could not decode a frame"));
        Frames frames;
        auto picture = orvelle_encode::types::I420::new_(4, 4);
        picture.y[0] = static_cast<std::uint8_t>(main_ms / 10.0);
        frames.slots[Frames::screen] =
            std::make_shared<const orvelle_encode::types::I420>(std::move(picture));
        if (with_camera)
            frames.slots[Frames::camera] = std::make_shared<const orvelle_encode::types::I420>(
                orvelle_encode::types::I420::new_(4, 4));
        return frames;
    }
};

// Counts repaint requests and lets the test wait for the next one.
struct Waker {
    std::shared_ptr<RepaintHandle::State> state = std::make_shared<RepaintHandle::State>();
    std::mutex lock;
    std::condition_variable woke;
    int wakes = 0;

    Waker() {
        state->wake = [this] {
            {
                std::lock_guard l(lock);
                ++wakes;
            }
            woke.notify_all();
        };
    }
    RepaintHandle handle() { return RepaintHandle(state); }

    // The first answer the worker gives from now, within the deadline.
    std::optional<Answer> next(PreviewWorker& worker, std::chrono::seconds within = deadline) {
        const auto until = std::chrono::steady_clock::now() + within;
        for (;;) {
            int seen = 0;
            {
                std::lock_guard l(lock);
                seen = wakes;
            }
            state->deadline_ns.store(RepaintHandle::State::none);
            if (auto answer = worker.poll())
                return answer;
            std::unique_lock l(lock);
            if (!woke.wait_until(l, until, [&] { return wakes != seen; }))
                return worker.poll();
        }
    }
};

struct Fixture {
    std::shared_ptr<SourceLog> log = std::make_shared<SourceLog>();
    fake::FakeCompositor compositor;
    Waker waker;
    std::shared_ptr<const Project> project;
    std::shared_ptr<const orvelle_core::track::RenderTrack> track;

    Fixture() {
        Project p;
        p.scene.slices = {editor_test::clip("a", 0, 1000)};
        project = std::make_shared<const Project>(p);
        track = std::make_shared<const orvelle_core::track::RenderTrack>(
            orvelle_core::track::compute_track(p, {}, 60));
    }

    PreviewWorker::Seams seams(bool camera = false, std::optional<std::string> open_error = {}) {
        PreviewWorker::Seams s;
        s.open_source = [this, camera, open_error](const std::filesystem::path&, const Project&)
            -> orvelle_editor::preview::Result<std::unique_ptr<PreviewSource>> {
            if (open_error)
                return std::unexpected(*open_error);
            return std::make_unique<FakeSource>(log, camera);
        };
        s.make_compositor =
            [this]() -> orvelle_engine::export_::Result<
                         std::unique_ptr<orvelle_engine::export_::FrameCompositor>> {
            return std::make_unique<fake::BorrowedCompositor>(compositor);
        };
        return s;
    }
    std::unique_ptr<PreviewWorker> spawn(PreviewWorker::Seams s) {
        return PreviewWorker::spawn("/tmp/none.orvelle", *project, waker.handle(), std::move(s));
    }
    // A worker held in the middle of decoding frame 0; none when the
    // decode did not begin in time.
    std::unique_ptr<PreviewWorker> spawn_decoding_frame_0() {
        auto worker = spawn(seams());
        log->hold();
        worker->request(want(0));
        if (log->wait_fetches(1))
            return worker;
        log->release();
        return nullptr;
    }
    // Frame f (60 per second: source time f x 16.67 ms) at 64 x 36.
    Want want(std::uint64_t f, std::uint64_t generation = 1) const {
        return Want{project, track, generation, f, 64, 36};
    }
};

}  // namespace preview_fakes
