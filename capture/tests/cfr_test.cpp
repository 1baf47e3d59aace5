#include "orvelle_capture/cfr.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using orvelle_capture::cfr::Cfr;
using Frame = std::shared_ptr<const std::string>;
using Slots = std::vector<std::pair<std::uint64_t, std::string>>;

constexpr std::uint64_t kMs = 1'000'000;
constexpr double k30Fps = 1e9 / 30.0;

Frame frame(std::string name) {
    return std::make_shared<const std::string>(std::move(name));
}

Slots names(const Cfr<Frame>::Slots& slots) {
    Slots out;
    for (const auto& [slot, f] : slots)
        out.emplace_back(slot, *f);
    return out;
}

// Each step pushes a picture (or finishes, name empty) and lists the slots
// that come out.
struct Step {
    std::uint64_t time_ms;
    std::string name;
    Slots expected;
};

void play(Cfr<Frame>& cfr, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        const auto out =
            s.name.empty() ? cfr.finish(s.time_ms * kMs) : cfr.push(s.time_ms * kMs, frame(s.name));
        EXPECT_EQ(names(out), s.expected) << "at " << s.time_ms << " ms";
    }
}

TEST(Cfr, PlacesPicturesOnTheGrid) {
    const std::vector<Step> steps = {
        {0, "A", {}},
        {40, "B", {{0, "A"}}},
        {45, "C", {}},  // B is replaced before any slot takes it
        {120, "D", {{1, "C"}, {2, "C"}, {3, "C"}}},
        {200, "", {{4, "D"}, {5, "D"}}},
    };
    Cfr<Frame> cfr(k30Fps);
    play(cfr, steps);
    EXPECT_EQ(cfr.next, 6u);
    EXPECT_EQ(*cfr.held.value(), "D");  // finish keeps the held picture
}

// At 25 fps slots are 40 ms and their half-interval marks fall on whole
// milliseconds (20, 60, 100, ...), so pictures and ends can land exactly on
// them: a picture that comes exactly at a slot's mark still belongs to it,
// and a finish exactly at a mark fills that slot.
TEST(Cfr, TimesExactlyOnTheMarksAt25Fps) {
    const std::vector<Step> steps = {
        {0, "A", {}},
        {20, "B", {}},                    // at slot 0's mark: B, not A, fills it
        {60, "C", {{0, "B"}}},            // at slot 1's mark: slot 1 waits for C
        {100, "", {{1, "C"}, {2, "C"}}},  // a finish at slot 2's mark fills slot 2
    };
    Cfr<Frame> cfr(1e9 / 25.0);
    play(cfr, steps);
    EXPECT_EQ(cfr.next, 3u);
}

TEST(Cfr, RepeatedSlotsShareOnePicture) {
    Cfr<Frame> cfr(k30Fps);
    const Frame a = frame("A");
    cfr.push(0, a);
    const auto out = cfr.push(200 * kMs, frame("B"));
    ASSERT_EQ(out.size(), 6u);
    for (const auto& [slot, f] : out)
        EXPECT_EQ(f.get(), a.get());
}

TEST(Cfr, FirstPushAndFinish) {
    // The first push emits nothing, whatever its time; a finish right after
    // it fills slot 0.
    Cfr<Frame> cfr(k30Fps);
    EXPECT_TRUE(cfr.push(5'000 * kMs, frame("A")).empty());
    EXPECT_EQ(names(cfr.finish(5'000 * kMs)), (Slots{{0, "A"}}));

    Cfr<Frame> empty(k30Fps);
    EXPECT_TRUE(empty.finish(1'000 * kMs).empty());
}

TEST(Cfr, PictureBeforeTheOriginCountsAsTheOrigin) {
    Cfr<Frame> cfr(k30Fps);
    cfr.push(100 * kMs, frame("A"));
    EXPECT_TRUE(cfr.push(50 * kMs, frame("B")).empty());
    // B is held as if it had come at the origin: the next picture places it.
    EXPECT_EQ(names(cfr.push(120 * kMs, frame("C"))), (Slots{{0, "B"}}));
}

}  // namespace
