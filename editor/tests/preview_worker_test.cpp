// The preview worker with a fake source and a fake compositor: which
// requests it decodes and composes, its errors and how it ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "preview_fakes.hpp"

namespace {

using namespace preview_fakes;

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
    EXPECT_EQ(fx.log->fetches(),
              (std::vector<double>{fx.track->source_ms[0], fx.track->source_ms[60]}));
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
    // The release may come before or after the destructor's empty request
    // reaches the queue: the frame being decoded, and at most the newest of
    // the two waiting requests (never both), are decoded and composed.
    EXPECT_LE(fx.log->fetches().size(), 2u);
    EXPECT_LE(fx.compositor.renders.size(), 2u);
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

// While the playhead moves the pictures of the next frames are decoded
// ahead, each once and in order, and serve those frames; frames skipped over
// make room for the decoder to go on; a jump elsewhere starts again there.
TEST(PreviewWorker, WhilePlayingTheNextFramesAreDecodedAheadOnce) {
    Fixture fx;
    auto worker = fx.spawn(fx.seams());
    const auto playing = [&](std::uint64_t f) {
        Want w = fx.want(f);
        w.playing = true;
        return w;
    };
    // Every frame shows another screen sample (10 ms samples, 16.7 ms frames).
    worker->request(playing(0));
    EXPECT_EQ(reply_of(fx.waker.next(*worker)).frame, 0u);
    ASSERT_TRUE(fx.log->wait_fetches(4)) << "frames 1 to 3 decoded ahead";
    for (std::uint64_t f = 1; f <= 2; ++f) {
        worker->request(playing(f));
        EXPECT_EQ(reply_of(fx.waker.next(*worker)).frame, f);
    }
    ASSERT_TRUE(fx.log->wait_fetches(6)) << "frames 3 to 5 decoded ahead";
    // Composing fell behind: frames 3 to 5 are passed over.
    worker->request(playing(7));
    EXPECT_EQ(reply_of(fx.waker.next(*worker)).frame, 7u);
    worker->request(playing(50));
    EXPECT_EQ(reply_of(fx.waker.next(*worker)).frame, 50u);
    worker.reset();
    const auto fetched = fx.log->fetches();
    ASSERT_GE(fetched.size(), 9u);
    for (std::size_t f = 0; f <= 7; ++f)
        EXPECT_EQ(fetched[f], fx.track->source_ms[f]) << "frame " << f;
    // Frames 8 to 10 may have been decoded ahead before the jump; then 50.
    const auto jump = std::find(fetched.begin(), fetched.end(), fx.track->source_ms[50]);
    ASSERT_NE(jump, fetched.end());
    EXPECT_LE(jump - fetched.begin(), 11);
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), fx.track->source_ms[2]), 1);
    EXPECT_EQ(fx.compositor.renders.size(), 5u);
}

// A playing request carries the frames the playhead reaches after it, one
// each 1/60 s: with no request after it, the worker composes them in their
// turn. A request whose schedule has run out, or a paused one, composes its
// own frame only.
TEST(PreviewWorker, APlayingRequestComposesItsScheduleUntilItEnds) {
    Fixture fx;
    auto worker = fx.spawn(fx.seams());
    Want w = fx.want(0);
    w.playing = true;
    w.ahead = {2, 4, 6, 8};
    w.made = orvelle_editor::preview::Clock::now();
    worker->request(w);
    // The answers follow the schedule in order (a late worker may pass over
    // a frame, the waiter may see only the newest) and end at its last.
    std::vector<std::uint64_t> frames;
    while (frames.empty() || frames.back() != 8) {
        const auto answer = fx.waker.next(*worker);
        ASSERT_TRUE(answer.has_value()) << "the schedule was not composed";
        frames.push_back(reply_of(answer).frame);
    }
    EXPECT_TRUE(std::ranges::is_sorted(frames));
    for (const auto f : frames)
        EXPECT_TRUE(f % 2 == 0 && f <= 8) << f;
    EXPECT_GE(worker->counters().composes.load(), 3u);

    Want late = fx.want(20);
    late.playing = true;
    late.ahead = {22, 24};
    late.made = orvelle_editor::preview::Clock::now() - std::chrono::seconds(1);
    worker->request(late);
    EXPECT_EQ(reply_of(fx.waker.next(*worker)).frame, 20u);
    const auto composed = worker->counters().composes.load();
    worker->request(fx.want(30));
    EXPECT_EQ(reply_of(fx.waker.next(*worker)).frame, 30u);
    EXPECT_EQ(worker->counters().composes.load(), composed + 1) << "frames 22 and 24 composed";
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
