// The library's track against the plain scanning computation, bit for bit,
// on generated small projects and logs: unsorted and overlapping lists,
// reversed and empty spans, gaps, NaN and infinite values, odd frame rates.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "orvelle_core/track/render_track.hpp"
#include "track_reference.hpp"

namespace {

using namespace orvelle_core;

// Quiet NaN and positive infinity feed the odd values, time scales and frame rates below, so the
// comparison also covers arithmetic on invalid input.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Makes every generated case from one seed. All draws come from a single engine in call order, so
// a seed always gives the same project, log, rate and edit sequence. Calling project, log, rate
// and edited in a different order changes every case for every seed.
class Generator {
  public:
    explicit Generator(std::uint64_t seed) : random_(seed) {}

    // Reduces a 64-bit draw modulo n, so below(100) gives 0 to 99. n must be positive, since 0
    // would divide by zero. Callers check lists for emptiness first or pass a fixed non-empty
    // count.
    int below(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }
    // True for draws 0 to percent-1, so chance(25) holds for 25 of the 100 outcomes.
    bool chance(int percent) { return below(100) < percent; }
    double uniform(double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random_);
    }
    // A time in ms, on a 10 ms grid half of the time so values coincide.
    double time(double lo, double hi) {
        const double t = uniform(lo, hi);
        // The grid makes equal times, and so ties, common. For example, 1234.5 becomes
        // round(123.45) * 10 = 1230.
        return chance(50) ? std::round(t / 10.0) * 10.0 : t;
    }
    // Now and then a value that breaks the usual rules.
    double odd(double usual) {
        // Six percent of calls replace the value. Both signed zeros are included because same_bits
        // tells them apart.
        if (!chance(6))
            return usual;
        const double odd_values[] = {nan, inf, -inf, -0.0, 0.0, -1.0};
        return odd_values[below(6)];
    }
    template <typename T>
    const T& pick(const std::vector<T>& values) {
        // The list must not be empty. Repeated entries weight the choice, so {1, 1, 2, 0.5, 1.7}
        // gives 1 two times in five.
        return values[static_cast<std::size_t>(below(static_cast<int>(values.size())))];
    }
    template <typename T>
    void maybe_shuffle(std::vector<T>& list) {
        // Lists stay in time order three times in four. Otherwise they arrive unsorted, which
        // exercises any path that has to order them first.
        if (chance(25))
            std::shuffle(list.begin(), list.end(), random_);
        else
            std::stable_sort(list.begin(), list.end(),
                             [](const T& a, const T& b) { return a.t < b.t; });
    }

    project::Project project() {
        project::Project p;
        // Zero to six clips, so empty scenes are part of the set.
        const int clips = below(7);
        double cursor = 0.0;
        for (int k = 0; k < clips; ++k) {
            project::Slice s;
            // Mostly cut from the recording in order, sometimes jumping back.
            const double start = chance(70) ? cursor + time(0, 300) : time(0, 2000);
            s.source_start_ms = odd(start);
            // The added length can be as low as -100 ms, which gives reversed spans even without
            // an odd value.
            s.source_end_ms = odd(start + time(-100, 600));
            s.time_scale = chance(4) ? pick<double>({nan, inf}) : pick<double>({1, 1, 2, 0.5, 1.7});
            // This branch overwrites start, end and scale together, so the odd values drawn above
            // are discarded for these clips.
            if (chance(8)) {
                // A still, or a speed of 0 or below: lengths count 0.001,
                // so the span stays short.
                s.source_start_ms = start;
                s.source_end_ms = start + pick<double>({2, 0.5, -1});
                s.time_scale = pick<double>({0.001, 0, -1, 0.0004});
            }
            // The cursor advances from the drawn start, not from the stored and possibly odd
            // value, so an odd value in one clip does not move the clips after it.
            cursor = start + 600;
            s.hide_cursor = chance(15);
            s.disable_smooth_mouse = chance(15);
            if (chance(50))
                s.transition = project::Transition{
                    pick<std::string>({"fade", "dissolve", "dissolve", "zoom", "wipe"}),
                    odd(pick<double>({1, 200, 500, 1000, 2500, 0, -40}))};
            p.scene.slices.push_back(s);
        }
        // Zero to five zoom regions, with starts and ends that can be reversed or odd like the
        // clips.
        for (int r = below(6); r > 0; --r) {
            project::ZoomRegion z;
            const double start = time(-100, 2500);
            z.source_start_ms = odd(start);
            z.source_end_ms = odd(start + time(-100, 1500));
            z.zoom = odd(pick<double>({2, 1.5, 3, 0.5}));
            z.kind = chance(30) ? project::ZoomKind::Manual : project::ZoomKind::FollowCursor;
            // Manual targets can lie outside 0 to 1 horizontally.
            z.manual_target_point = {uniform(-0.2, 1.2), uniform(0, 1)};
            z.is_disabled = chance(10);
            z.instant = chance(20);
            if (chance(40))
                z.ease_in_ms = odd(time(0, 800));
            if (chance(40))
                z.ease_out_ms = odd(time(0, 800));
            p.scene.zooms.push_back(z);
        }
        // Zero to four camera layout entries, using the same reversed and odd span scheme. The
        // layout name is drawn from a fixed list of six.
        for (int r = below(5); r > 0; --r) {
            const double start = time(0, 2500);
            p.scene.camera_layouts.push_back(
                {"",
                 odd(start),
                 odd(start + time(-100, 1500)),
                 pick<std::string>({"large", "hidden", "camera", "side-left", "bubble", "x"}),
                 {}});
        }
        // Every animation timing goes through odd, so NaN, infinite, negative and zero smoothing
        // lengths all occur.
        auto& anim = p.config.animations;
        anim.follow = chance(40) ? "edge" : "center";
        anim.ease_in_ms = odd(time(0, 800));
        anim.ease_out_ms = odd(time(0, 800));
        anim.follow_smooth_ms = odd(time(0, 800));
        anim.cursor_smooth_ms = odd(time(0, 300));
        anim.typing_smooth_ms = odd(time(0, 300));
        p.config.cursor.hide = chance(5);
        if (chance(40))
            p.config.cursor.hide_not_moving_after_ms = odd(time(0, 2000));
        if (chance(30))
            p.config.crop = {odd(uniform(0, 0.5)), odd(uniform(0, 0.5)), odd(uniform(-0.1, 0.7)),
                             odd(uniform(-0.1, 0.7))};
        p.media.duration_ms = odd(time(0, 5000));
        return p;
    }

    input::InputLog log() {
        input::InputLog log;
        // The bounds can have zero or fractional width and zero height.
        log.bounds = {odd(uniform(-100, 100)), odd(0.0), odd(pick<double>({1920, 0.5, 800})),
                      odd(pick<double>({1080, 600, 0}))};
        // Up to 39 moves. Cursor kinds are cast from 0 to 8, and only the time and y coordinate
        // can be odd.
        for (int i = below(40); i > 0; --i)
            log.moves.push_back({odd(time(-100, 3000)), uniform(-50, 1900), odd(uniform(0, 1100)),
                                 static_cast<input::CursorKind>(below(9))});
        for (int i = below(12); i > 0; --i)
            log.clicks.push_back({odd(time(-100, 3000)), uniform(0, 1900), uniform(0, 1100),
                                  static_cast<input::Button>(below(3)), chance(55)});
        // Key entries pair a code from a fixed list with a flag, a modifier byte from 0 to 15, and
        // a label that is empty half the time.
        for (int i = below(14); i > 0; --i)
            log.keys.push_back({odd(time(-100, 3000)),
                                pick<std::string>({"0", "49", "36", "76", "51", "117", "48", "8"}),
                                chance(70), static_cast<std::uint8_t>(below(16)),
                                chance(50) ? "" : pick<std::string>({"A", "⌘C", "Space"})});
        for (int i = below(10); i > 0; --i)
            log.carets.push_back({odd(time(-100, 3000)), uniform(0, 1900), uniform(0, 1100),
                                  pick<double>({2, 300, 41}), pick<double>({18, 22, 90})});
        // Each list is ordered or shuffled with its own draw, so one log can mix sorted and
        // unsorted lists.
        maybe_shuffle(log.moves);
        maybe_shuffle(log.clicks);
        maybe_shuffle(log.keys);
        maybe_shuffle(log.carets);
        // Called after ordering, so it sees the lists in their final order.
        log.refine_carets();
        return log;
    }

    // The project after one edit in the editor: a zoom region, a camera
    // layout or a clip changed, added, split or removed, or a setting changed.
    project::Project edited(project::Project p) {
        auto& scene = p.scene;
        // Only valid for non-empty lists. Every use below sits behind an emptiness check.
        const auto index = [&](const auto& list) {
            return static_cast<std::size_t>(below(static_cast<int>(list.size())));
        };
        switch (below(9)) {
            case 0:
                if (!scene.zooms.empty()) {
                    auto& z = scene.zooms.edit()[index(scene.zooms)];
                    z.source_start_ms += time(-400, 400);
                    z.source_end_ms += time(-400, 400);
                }
                break;
            case 1:
                if (!scene.zooms.empty())
                    scene.zooms.edit()[index(scene.zooms)].zoom = pick<double>({1.2, 2, 4});
                break;
            case 2: {
                project::ZoomRegion z;
                z.source_start_ms = time(0, 2500);
                z.source_end_ms = z.source_start_ms + time(100, 1500);
                z.kind = chance(50) ? project::ZoomKind::Manual : project::ZoomKind::FollowCursor;
                // The position ranges from 0 to size inclusive, so the new region can also be
                // appended at the end.
                scene.zooms.insert(
                    scene.zooms.begin() + below(static_cast<int>(scene.zooms.size()) + 1), z);
                break;
            }
            case 3:
                if (!scene.zooms.empty())
                    scene.zooms.erase(scene.zooms.begin() + static_cast<long>(index(scene.zooms)));
                break;
            case 4:
                if (!scene.camera_layouts.empty()) {
                    auto& r = scene.camera_layouts.edit()[index(scene.camera_layouts)];
                    r.source_end_ms += time(-300, 300);
                    r.layout = pick<std::string>({"large", "hidden", "side-right"});
                }
                break;
            case 5:
                if (!scene.camera_layouts.empty())
                    scene.camera_layouts.erase(scene.camera_layouts.begin() +
                                               static_cast<long>(index(scene.camera_layouts)));
                break;
            case 6:
                if (!scene.slices.empty()) {
                    auto& s = scene.slices.edit()[index(scene.slices)];
                    s.source_end_ms += time(-200, 200);
                    if (chance(50))
                        s.transition = project::Transition{"dissolve", time(0, 1000)};
                }
                break;
            case 7:
                if (!scene.slices.empty()) {
                    auto& slices = scene.slices.edit();
                    const auto at = slices.begin() + static_cast<long>(index(slices));
                    if (chance(50)) {
                        slices.erase(at);
                    } else {
                        // A split: the first part ends where the second starts.
                        auto second = *at;
                        second.source_start_ms = at->source_start_ms + time(0, 600);
                        // Changed before the insert, because inserting can invalidate the iterator
                        // at.
                        at->source_end_ms = second.source_start_ms;
                        slices.insert(at + 1, second);
                    }
                }
                break;
            // Handles draw 8, a settings-only edit that changes no list.
            default:
                p.config.animations.follow_smooth_ms = time(0, 800);
                break;
        }
        return p;
    }

    double rate() {
        // Sixty is drawn three times in fifteen. Zero, negative, NaN and non-integer rates are
        // included.
        return pick<double>({60, 60, 60, 30, 30, 24, 15, 29.97, 0, -1, nan, 1, 7.5, 240, 1000});
    }

  private:
    std::mt19937_64 random_;
};

// Compares bit patterns, which is stricter than ==. A NaN matches a NaN with the same bits, and
// 0.0 does not match -0.0.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Checks the sizes first, then reports the first differing index. Doubles are compared by bits and
// all other element types with ==.
template <typename T>
::testing::AssertionResult same_list(const char* name, const std::vector<T>& a,
                                     const std::vector<T>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure()
               << name << ": " << a.size() << " against " << b.size() << " elements";
    for (std::size_t i = 0; i < a.size(); ++i) {
        bool same = false;
        if constexpr (std::is_same_v<T, double>)
            same = same_bits(a[i], b[i]);
        else
            same = a[i] == b[i];
        if (!same)
            return ::testing::AssertionFailure() << name << " differs at " << i;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_track(const track::RenderTrack& a, const track::RenderTrack& b) {
    // All nineteen lists are compared up front, and the loop below returns the first failure in
    // this order.
    std::vector<::testing::AssertionResult> results{
        same_list("source_ms", a.source_ms, b.source_ms),
        same_list("zoom_scale", a.zoom_scale, b.zoom_scale),
        same_list("center_x", a.center_x, b.center_x),
        same_list("center_y", a.center_y, b.center_y),
        same_list("cursor_x", a.cursor_x, b.cursor_x),
        same_list("cursor_y", a.cursor_y, b.cursor_y),
        same_list("cursor_kind", a.cursor_kind, b.cursor_kind),
        same_list("cursor_scale", a.cursor_scale, b.cursor_scale),
        same_list("cursor_alpha", a.cursor_alpha, b.cursor_alpha),
        same_list("cursor_angle", a.cursor_angle, b.cursor_angle),
        same_list("transition_kind", a.transition_kind, b.transition_kind),
        same_list("transition_progress", a.transition_progress, b.transition_progress),
        same_list("dissolve_source_ms", a.dissolve_source_ms, b.dissolve_source_ms),
        same_list("dissolve_weight", a.dissolve_weight, b.dissolve_weight),
        same_list("layout_kind", a.layout_kind, b.layout_kind),
        same_list("prev_layout_kind", a.prev_layout_kind, b.prev_layout_kind),
        same_list("layout_blend", a.layout_blend, b.layout_blend),
        same_list("layout_region", a.layout_region, b.layout_region),
        same_list("prev_layout_region", a.prev_layout_region, b.prev_layout_region),
    };
    for (auto& r : results)
        if (!r)
            return r;
    // Flattens each mark's time, plus x and y for mark types that have an x member, into bits.
    // Lists can then be compared exactly, NaN and signed zero included.
    const auto mark_bits = [](const auto& list) {
        std::vector<std::uint64_t> bits;
        for (const auto& m : list) {
            bits.push_back(std::bit_cast<std::uint64_t>(m.t));
            if constexpr (requires { m.x; }) {
                bits.push_back(std::bit_cast<std::uint64_t>(m.x));
                bits.push_back(std::bit_cast<std::uint64_t>(m.y));
            }
        }
        return bits;
    };
    if (a.click_marks.size() != b.click_marks.size() ||
        mark_bits(a.click_marks) != mark_bits(b.click_marks))
        return ::testing::AssertionFailure() << "click marks differ";
    if (a.key_marks.size() != b.key_marks.size() ||
        mark_bits(a.key_marks) != mark_bits(b.key_marks))
        return ::testing::AssertionFailure() << "key marks differ";
    // Marks already match in bits here, so this loop only checks the kind. The loop for combo
    // marks below checks label and modifiers the same way.
    for (std::size_t i = 0; i < a.key_marks.size(); ++i)
        if (a.key_marks[i].kind != b.key_marks[i].kind)
            return ::testing::AssertionFailure() << "key mark " << i << " differs";
    if (a.combo_marks.size() != b.combo_marks.size() ||
        mark_bits(a.combo_marks) != mark_bits(b.combo_marks))
        return ::testing::AssertionFailure() << "combo marks differ";
    for (std::size_t i = 0; i < a.combo_marks.size(); ++i)
        if (a.combo_marks[i].label != b.combo_marks[i].label ||
            a.combo_marks[i].mods != b.combo_marks[i].mods)
            return ::testing::AssertionFailure() << "combo mark " << i << " differs";
    // The rate is compared by bits, so a NaN rate must come out with identical bits in both
    // tracks.
    if (!same_bits(a.frame_rate, b.frame_rate) ||
        !same_bits(a.output_duration_ms, b.output_duration_ms) || a.frame_count != b.frame_count)
        return ::testing::AssertionFailure() << "rate, length or frame count differ";
    return ::testing::AssertionSuccess();
}

TEST(TrackEquivalence, GeneratedProjectsGiveIdenticalTracks) {
    std::size_t frames = 0, marks = 0, transitions = 0, zoomed = 0;
    // Declared outside the loop, so each call overwrites the previous seed's track. Leftover
    // contents must not change the result. The first seed starts from a default-constructed track.
    track::RenderTrack reused;
    // Each seed builds its own Generator, so a failing seed can be reproduced alone from the
    // printed number.
    for (std::uint64_t seed = 1; seed <= 1500; ++seed) {
        Generator gen(seed);
        const auto project = gen.project();
        const auto log = gen.log();
        const double rate = gen.rate();
        const auto fast = track::compute_track(project, log, rate);
        const auto plain = track::reference::compute_track(project, log, rate);
        ASSERT_TRUE(same_track(fast, plain)) << "seed " << seed;
        // A track reused from the previous seed gives the same track.
        track::compute_track_into(reused, project, log, rate);
        ASSERT_TRUE(same_track(reused, fast)) << "reused, seed " << seed;
        frames += fast.frame_count;
        marks += fast.click_marks.size() + fast.key_marks.size();
        for (std::size_t i = 0; i < fast.frame_count; ++i) {
            // A frame counts when either the transition kind or its progress is non-zero.
            transitions += fast.transition_kind[i] != 0 || fast.transition_progress[i] != 0.0;
            // A NaN scale fails the comparison and is not counted.
            zoomed += fast.zoom_scale[i] > 1.0;
        }
    }
    // The generated cases reach every part of the track.
    EXPECT_GT(frames, 100000u);
    EXPECT_GT(marks, 1000u);
    EXPECT_GT(transitions, 10000u);
    EXPECT_GT(zoomed, 100000u);
}

// After an edit, the track brought up to date from the one before equals
// the track computed anew, for edits in a row.
TEST(TrackEquivalence, UpdatedTracksEqualRecomputedOnes) {
    // Four edits in a row per seed. The track is updated in place each time, so any mismatch left
    // by one edit carries into the next comparison.
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        Generator gen(seed);
        auto project = gen.project();
        const auto log = gen.log();
        const double rate = gen.rate();
        auto track = track::compute_track(project, log, rate);
        for (int edit = 0; edit < 4; ++edit) {
            // Draws continue after rate(), so the edit sequence is fixed by the seed.
            const auto after = gen.edited(project);
            // Receives the project the track was computed from along with the edited one.
            track::update_track(track, project, after, log, rate);
            ASSERT_TRUE(same_track(track, track::compute_track(after, log, rate)))
                << "seed " << seed << ", edit " << edit;
            project = after;
        }
    }
}

// A change that reaches a few seconds of a long project leaves the frames
// before and, once the camera has settled, after them as they were: a value
// planted in the last frame survives, while the edited stretch changes.
TEST(TrackEquivalence, UpdateComputesOnlyTheFramesAChangeReaches) {
    project::Project p;
    project::Slice whole;
    // A single two-minute clip. The ten zoom regions start every 11 s from 5 s and last 3 s each.
    whole.source_end_ms = 120000.0;
    p.scene.slices = {whole};
    p.media.duration_ms = 120000.0;
    for (int r = 0; r < 10; ++r) {
        project::ZoomRegion z;
        z.source_start_ms = 5000.0 + r * 11000.0;
        z.source_end_ms = z.source_start_ms + 3000.0;
        z.zoom = 2.0;
        p.scene.zooms.push_back(z);
    }
    input::InputLog log;
    log.bounds = {0, 0, 1920, 1080};
    // One move every 100 ms for 120 s. The x coordinate cycles through seven values from 900 to
    // 1020, so the cursor never stops.
    for (int i = 0; i < 1200; ++i)
        log.moves.push_back({i * 100.0, 900.0 + (i % 7) * 20.0, 500.0, input::CursorKind::Arrow});
    auto track = track::compute_track(p, log, 60);
    auto after = p;
    // Region 3 starts at 5000 + 3 * 11000 = 38000 ms and ends at 41000 ms.
    after.scene.zooms.edit()[3].source_start_ms += 1000.0;  // 38 s to 39 s, two seconds in all
    // Planted values that a recompute would replace. Their survival shows the update left the
    // first and last frames untouched.
    track.cursor_angle.front() = 7.0;
    track.cursor_angle.back() = 7.0;
    track::update_track(track, p, after, log, 60);
    EXPECT_EQ(track.cursor_angle.front(), 7.0);
    EXPECT_EQ(track.cursor_angle.back(), 7.0);
    // Reset before comparing, so the rest of the track can match a full recompute. This requires
    // the recomputed angle in those frames to be 0.0.
    track.cursor_angle.front() = 0.0;
    track.cursor_angle.back() = 0.0;
    EXPECT_TRUE(same_track(track, track::compute_track(after, log, 60)));
}

// Trimming a clip's end, or splitting it, leaves its frames before the
// nearer end as they were: a value planted in a frame of the first minute
// survives an edit in the second, and the rest equals a full recompute.
TEST(TrackEquivalence, ATrimOrSplitKeepsTheClipsFramesBeforeIt) {
    project::Project p;
    project::Slice first;
    // The first clip covers 0 to 100 s. The second, from 110 to 150 s, enters with an 800 ms
    // dissolve, leaving a 10 s source gap between the clips.
    first.source_end_ms = 100000.0;
    project::Slice second = first;
    second.source_start_ms = 110000.0;
    second.source_end_ms = 150000.0;
    second.transition = project::Transition{"dissolve", 800.0};
    p.scene.slices = {first, second};
    p.media.duration_ms = 150000.0;
    input::InputLog log;
    log.bounds = {0, 0, 1920, 1080};
    for (int i = 0; i < 1500; ++i)
        log.moves.push_back({i * 100.0, 900.0 + (i % 7) * 20.0, 500.0, input::CursorKind::Arrow});
    auto trimmed = p;
    trimmed.scene.slices.edit()[0].source_end_ms = 90000.0;
    // The split keeps the first part from 0 to 70 s and inserts a copy of the original clip
    // starting at 70 s. The two parts together still cover 0 to 100 s.
    auto split = p;
    split.scene.slices.edit()[0].source_end_ms = 70000.0;
    split.scene.slices.insert(split.scene.slices.begin() + 1, first);
    split.scene.slices.edit()[1].source_start_ms = 70000.0;
    for (const auto* after : {&trimmed, &split}) {
        // Each edit starts from a fresh track of the unedited project.
        auto track = track::compute_track(p, log, 60);
        // At 60 frames a second this is frame 3600. That lies before both the 70 s split point and
        // the 90 s trim point.
        const std::size_t planted = 60 * 60;  // one minute in
        track.cursor_angle[planted] = 7.0;
        track::update_track(track, p, *after, log, 60);
        EXPECT_EQ(track.cursor_angle[planted], 7.0);
        track.cursor_angle[planted] = 0.0;
        EXPECT_TRUE(same_track(track, track::compute_track(*after, log, 60)));
    }
}

}  // namespace
