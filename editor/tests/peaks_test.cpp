// Music waveforms: the reduction, one decode per file and editor, files
// that cannot be decoded, and an editor closed while its thread decodes.

#include "orvelle_editor/peaks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "fake_clock.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_support/workers.hpp"

namespace {

using namespace std::chrono_literals;
using orvelle_editor::EditorState;
using orvelle_editor::peaks::Pcm;
using orvelle_editor::peaks::reduce;
using orvelle_ui::RepaintHandle;

constexpr auto deadline = 10s;

TEST(Peaks, TheReductionFollowsTheFileLength) {
    // 1000 frames (2000 samples): one value per frame, the loudest at 1.
    std::vector<float> short_file(2000, 0.0f);
    short_file[2 * 10] = -0.25f;    // left of frame 10
    short_file[2 * 20 + 1] = 0.5f;  // right of frame 20
    auto v = reduce(short_file);
    ASSERT_EQ(v.size(), 1000u);
    EXPECT_EQ(v[10], 0.5f);
    EXPECT_EQ(v[20], 1.0f);
    EXPECT_EQ(v[0], 0.0f);

    // 60 s at 48 kHz: 3000 values of 960 frames; a peak in the last frame of
    // bucket 7 and one in the first of bucket 8 stay apart.
    std::vector<float> minute(2 * 48'000 * 60, 0.1f);
    minute[2 * (8 * 960 - 1)] = 0.8f;
    minute[2 * (8 * 960) + 1] = -0.4f;
    v = reduce(minute);
    ASSERT_EQ(v.size(), 3000u);
    EXPECT_EQ(orvelle_editor::peaks::bucket_frames(minute.size()), 960u);
    EXPECT_EQ(v[7], 1.0f);
    EXPECT_EQ(v[8], 0.5f);
    EXPECT_FLOAT_EQ(v[0], 0.125f);

    // Samples that are not finite count as silence: the other buckets still
    // reach 1.
    for (const float odd :
         {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
          std::numeric_limits<float>::quiet_NaN()}) {
        std::vector<float> broken(2000, 0.0f);
        broken[2 * 5] = odd;
        broken[2 * 20 + 1] = odd;
        broken[2 * 20] = 0.25f;
        broken[2 * 30] = 0.5f;
        v = reduce(broken);
        EXPECT_EQ(v[5], 0.0f) << odd;
        EXPECT_EQ(v[20], 0.5f) << odd;
        EXPECT_EQ(v[30], 1.0f) << odd;
    }

    // Silence: zeros, no division. A last bucket may be shorter.
    v = reduce(std::vector<float>(2 * 7001, 0.0f));
    EXPECT_EQ(v.size(), 3501u);  // 2 frames per bucket, the last one alone
    EXPECT_TRUE(std::ranges::all_of(v, [](float x) { return x == 0.0f; }));
    EXPECT_TRUE(reduce({}).empty());
}

// Counts the decodes by path; a decode of "slow" waits until released.
struct FakeDecoder {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, int> calls;
    bool slow_started = false, release = false;

    orvelle_editor::peaks::Decode decode() {
        return [this](const std::filesystem::path& path) -> Pcm {
            std::unique_lock l(m);
            ++calls[path.filename().string()];
            cv.notify_all();
            if (path.filename() == "bad.mp3")
                return nullptr;
            if (path.filename() == "slow.mp3") {
                slow_started = true;
                cv.notify_all();
                cv.wait(l, [&] { return release; });
            }
            return std::make_shared<const std::vector<float>>(std::vector<float>{0, 0.5f, 0, 1});
        };
    }
    int count(const std::string& name) {
        std::lock_guard l(m);
        return calls[name];
    }
};

// A repaint handle whose wakes a test can wait for.
struct Waker {
    std::shared_ptr<RepaintHandle::State> state = std::make_shared<RepaintHandle::State>();
    std::mutex m;
    std::condition_variable cv;
    int wakes = 0;
    Waker() {
        state->wake = [this] {
            std::lock_guard l(m);
            ++wakes;
            cv.notify_all();
        };
    }
    // Waits for a wake after `seen`, then lets the next request wake again.
    bool wait_past(int seen) {
        std::unique_lock l(m);
        const bool woke = cv.wait_for(l, deadline, [&] { return wakes > seen; });
        state->deadline_ns.store(RepaintHandle::State::none);
        return woke;
    }
};

struct PeaksFixture : ::testing::Test {
    FakeDecoder decoder;
    Waker waker;
    EditorState editor = editor_test::editor_on({}, std::make_shared<editor_test::FakeClock>());
    PeaksFixture() {
        editor.decode_music = decoder.decode();
        editor.repaint = RepaintHandle(waker.state);
    }
    ~PeaksFixture() override {
        editor.peaks_thread.reset();  // closes the queue, as closing the editor does
        orvelle_support::app_workers().join_all();
    }
};

TEST_F(PeaksFixture, OneDecodePerFileSharedByItsClips) {
    EXPECT_FALSE(editor.peaks_for("song.mp3"));
    EXPECT_FALSE(editor.peaks_for("song.mp3"));  // a second clip of the same file
    ASSERT_TRUE(waker.wait_past(0));
    EXPECT_TRUE(editor.take_peaks());
    const auto first = editor.peaks_for("song.mp3");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (std::vector<float>{0.5f, 1}));
    EXPECT_EQ(editor.peaks_for("song.mp3"), first);
    EXPECT_EQ(decoder.count("song.mp3"), 1);
    EXPECT_FALSE(editor.take_peaks());
}

TEST_F(PeaksFixture, AFileThatCannotBeDecodedIsNeverTriedAgain) {
    EXPECT_FALSE(editor.peaks_for("bad.mp3"));
    EXPECT_FALSE(editor.peaks_for("../outside.mp3"));  // rejected: never decoded
    // A good file after it shows the thread went on past the failure.
    EXPECT_FALSE(editor.peaks_for("good.mp3"));
    ASSERT_TRUE(waker.wait_past(0));
    editor.take_peaks();
    EXPECT_TRUE(editor.peaks_for("good.mp3"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(editor.peaks_for("bad.mp3"));
        EXPECT_FALSE(editor.peaks_for("../outside.mp3"));
    }
    EXPECT_EQ(decoder.count("bad.mp3"), 1);
    EXPECT_EQ(decoder.count("outside.mp3"), 0);
}

TEST_F(PeaksFixture, ClosingWhileDecodingDropsTheResultAndTheThreadIsJoined) {
    {
        EditorState closing =
            editor_test::editor_on({}, std::make_shared<editor_test::FakeClock>());
        closing.decode_music = decoder.decode();
        closing.repaint = RepaintHandle(waker.state);
        EXPECT_FALSE(closing.peaks_for("slow.mp3"));
        EXPECT_FALSE(closing.peaks_for("queued.mp3"));
        std::unique_lock l(decoder.m);
        ASSERT_TRUE(decoder.cv.wait_for(l, deadline, [&] { return decoder.slow_started; }));
    }  // the editor closes while its thread decodes
    {
        std::lock_guard l(decoder.m);
        decoder.release = true;
    }
    decoder.cv.notify_all();
    orvelle_support::app_workers().join_all();
    EXPECT_EQ(orvelle_support::app_workers().running(), 0u);
    EXPECT_EQ(decoder.count("queued.mp3"), 0);  // dropped with the queue
    std::lock_guard l(waker.m);
    EXPECT_EQ(waker.wakes, 0);  // no result was delivered
}

}  // namespace
