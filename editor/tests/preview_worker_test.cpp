// The preview worker with a fake source and a fake compositor: which
// requests it decodes and composes, its errors and how it ends.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_clock.hpp"
#include "fake_compositor.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_editor/preview.hpp"

namespace {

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
    std::optional<Answer> next(PreviewWorker& worker) {
        const auto until = std::chrono::steady_clock::now() + deadline;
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
        s.make_compositor = [this]() -> orvelle_engine::export_::Result<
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

Reply reply_of(std::optional<Answer> a) {
    if (!a || !std::holds_alternative<Reply>(*a)) {
        ADD_FAILURE() << "no picture: "
                      << (a ? std::get<std::string>(*a) : std::string("no answer"));
        return {};
    }
    return std::get<Reply>(std::move(*a));
}

TEST(PreviewWorker, RequestsQueuedDuringADecodeGiveOneMoreDecodeOfTheNewest) {
    Fixture fx;
    auto worker = fx.spawn_decoding_frame_0();
    ASSERT_TRUE(worker);
    for (std::uint64_t f = 1; f <= 10; ++f)
        worker->request(fx.want(f * 6));  // 100 ms apart: ten different screen samples
    fx.log->release();
    // The answers to the first and the tenth, perhaps polled together.
    std::uint64_t last_frame = 0;
    while (last_frame != 60) {
        const auto answer = fx.waker.next(*worker);
        ASSERT_TRUE(answer.has_value());
        last_frame = reply_of(answer).frame;
    }
    EXPECT_EQ(fx.log->fetches(), (std::vector<double>{fx.track->source_ms[0],
                                                      fx.track->source_ms[60]}));
    EXPECT_EQ(worker->counters().decodes.load(), 2u);
    EXPECT_EQ(worker->counters().composes.load(), 2u);
}

TEST(PreviewWorker, AnEmptyRequestBehindRealOnesEndsWithoutDecodingThem) {
    Fixture fx;
    auto worker = fx.spawn_decoding_frame_0();
    ASSERT_TRUE(worker);
    worker->request(fx.want(12));
    worker->request(fx.want(24));
    // The destructor sends the empty request behind them and joins.
    std::thread release([&] { fx.log->release(); });
    worker.reset();
    release.join();
    EXPECT_EQ(fx.log->fetches().size(), 1u);
    // Stopped between decoding and composing: nothing composed.
    EXPECT_TRUE(fx.compositor.renders.empty());
}

TEST(PreviewWorker, AScreenThatDoesNotOpenGivesItsErrorOnceAndEnds) {
    Fixture fx;
    auto worker = fx.spawn(fx.seams(false, "the file has no video track"));
    const auto first = fx.waker.next(*worker);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<std::string>(*first));
    EXPECT_EQ(std::get<std::string>(*first), "the file has no video track");
    worker->request(fx.want(3));
    EXPECT_FALSE(worker->poll().has_value());
    EXPECT_TRUE(fx.log->fetches().empty());
    worker.reset();
    EXPECT_TRUE(fx.compositor.calls.empty());
}

TEST(PreviewWorker, ACompositorThatCannotBeMadeIsTheFirstAnswer) {
    Fixture fx;
    auto seams = fx.seams();
    seams.make_compositor = [] {
        return orvelle_engine::export_::Result<
            std::unique_ptr<orvelle_engine::export_::FrameCompositor>>(
            std::unexpected(std::string("no GPU adapter: EGL_NOT_INITIALIZED")));
    };
    auto worker = fx.spawn(std::move(seams));
    const auto first = fx.waker.next(*worker);
    ASSERT_TRUE(first && std::holds_alternative<std::string>(*first));
    EXPECT_EQ(std::get<std::string>(*first), "no GPU adapter: EGL_NOT_INITIALIZED");
}

TEST(PreviewWorker, WithoutACameraThePicturesHaveNoCameraAndNoError) {
    for (const bool camera : {false, true}) {
        SCOPED_TRACE(camera ? "camera" : "no camera");
        Fixture fx;
        auto worker = fx.spawn(fx.seams(camera));
        worker->request(fx.want(5));
        const Reply r = reply_of(fx.waker.next(*worker));
        EXPECT_EQ(r.key.camera.has_value(), camera);
        worker.reset();
        EXPECT_EQ(fx.compositor.slots[Frames::camera].has_value(), camera);
    }
}

TEST(PreviewWorker, OnlyTheGenerationChangedComposesAgainWithoutDecoding) {
    Fixture fx;
    auto worker = fx.spawn(fx.seams());
    worker->request(fx.want(7, 1));
    const Reply a = reply_of(fx.waker.next(*worker));
    EXPECT_EQ(a.generation, 1u);
    EXPECT_EQ(a.geo.width, 64u);
    EXPECT_EQ(a.rgba.size(), 64u * 36u * 4u);
    worker->request(fx.want(7, 2));
    const Reply b = reply_of(fx.waker.next(*worker));
    EXPECT_EQ(b.generation, 2u);
    // Frame 8 shows the same screen sample as frame 7 (10 ms samples, 16.7
    // ms frames: 116.7 and 133.3 ms fall in samples 11 and 13): a new one.
    worker->request(fx.want(8, 2));
    EXPECT_EQ(reply_of(fx.waker.next(*worker)).frame, 8u);
    EXPECT_EQ(worker->counters().decodes.load(), 2u);
    EXPECT_EQ(worker->counters().composes.load(), 3u);
}

TEST(PreviewWorker, ADecodingErrorAnswersThatRequestOnlyAndTheNextIsServed) {
    Fixture fx;
    auto worker = fx.spawn(fx.seams());
    {
        std::lock_guard l(fx.log->lock);
        fx.log->fail_next = true;
    }
    worker->request(fx.want(1));
    const auto first = fx.waker.next(*worker);
    ASSERT_TRUE(first && std::holds_alternative<std::string>(*first));
    // The same frame again is decoded again, not taken as already shown.
    worker->request(fx.want(1, 2));
    EXPECT_EQ(reply_of(fx.waker.next(*worker)).frame, 1u);
    EXPECT_EQ(worker->counters().decodes.load(), 2u);
}

TEST(PreviewWorker, ClosingWhileDecodingJoinsTheWorker) {
    Fixture fx;
    auto worker = fx.spawn_decoding_frame_0();
    ASSERT_TRUE(worker);
    // The editor closes while the fetch is held; the fetch then finishes and
    // the worker ends on its own thread.
    std::thread closing([&] { worker.reset(); });
    fx.log->release();
    closing.join();
    EXPECT_EQ(fx.log->fetches().size(), 1u);
    EXPECT_LE(fx.compositor.renders.size(), 1u);
}

}  // namespace
