// Records without their JSON forms: defaults, equality, the timeline helpers,
// the small tables, the output-size rule, package file names, and making
// projects (from a recording, camera-only, effective).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvelle_core/project/package.hpp"
#include "orvelle_core/project/project.hpp"

namespace {

using namespace orvelle_core::project;
namespace timeline = orvelle_core::timeline;

// Non-finite values used to check how timeline lengths, equality and frame sizes treat unusable
// numbers.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Builds a slice over the given source span; speed sets time_scale, and disabled cuts the slice
// out of the export.
Slice clip(double start, double end, double speed = 1.0, bool disabled = false) {
    Slice s;
    s.source_start_ms = start;
    s.source_end_ms = end;
    s.time_scale = speed;
    s.disabled = disabled;
    return s;
}

// Fields compare by numeric value: the smallest step above 1.0 differs, NaN differs even from
// itself, and -0.0 equals 0.0.
TEST(Equality, NumbersCompareAsNumbers) {
    Slice a;
    Slice b;
    b.volume = std::nextafter(1.0, 2.0);
    EXPECT_NE(a, b);  // however slight
    a.time_scale = nan;
    EXPECT_NE(a, a);  // NaN: not even equal to itself
    Project p;
    p.config.crop.x = -0.0;
    EXPECT_EQ(p, Project{});  // -0.0 == 0.0
    Project q = p;
    q.scene.zooms.push_back({});
    // The NaN goes into a zoom list that q and then r share.
    q.scene.zooms.edit().back().ease_in_ms = nan;
    // A list shared by two copies is the same list, NaN or not; one copied
    // for a change compares its values again.
    Project r = q;
    // Both copies still share one list, so they compare equal even though the NaN inside would
    // never equal itself.
    EXPECT_EQ(q, r);
    // Calling edit() alone gives r its own list, so the values are now compared one by one and the
    // NaN makes them unequal.
    r.scene.zooms.edit();
    EXPECT_NE(q, r);
}

// Each change touches a field that is only stored, never shown, and still makes the projects
// unequal.
TEST(Equality, StoredOnlyFieldsCount) {
    Project a;
    Project b;
    b.config.styles.inset.size = 7.0;
    EXPECT_NE(a, b);
    b = a;
    b.config.output.fps = 30;
    EXPECT_NE(a, b);
    b = a;
    b.config.animations.mouse_spring.clamp = false;
    EXPECT_NE(a, b);
    b = a;
    b.config.cursor.click_sound = "";
    EXPECT_NE(a, b);  // empty text is not "no value"
}

// Swapping two zoom regions makes the scenes unequal: lists compare item by item in order.
TEST(Equality, ListOrderMatters) {
    Scene a;
    ZoomRegion z1;
    z1.id = "zoom-1";
    ZoomRegion z2;
    z2.id = "zoom-2";
    a.zooms = {z1, z2};
    Scene b = a;
    std::swap(b.zooms.edit()[0], b.zooms.edit()[1]);
    EXPECT_NE(a, b);
}

// Copies of shared text point at the same bytes; separate texts compare by content, and an absent
// image differs from an empty one.
TEST(SharedText, CopiesShareAndCompareByBytes) {
    std::string big(5'000'000, 'A');
    Background a;
    a.image = SharedText(big);
    Background b = a;  // copy shares the bytes
    EXPECT_EQ(a, b);
    // The data pointers match, proving the 5 MB text was shared rather than copied.
    EXPECT_EQ(a.image->view().data(), b.image->view().data());
    Background c;
    c.image = SharedText(big);  // equal bytes, separate storage
    EXPECT_EQ(a, c);
    c.image = SharedText(big + "B");
    EXPECT_NE(a, c);
    Background none;
    Background empty;
    empty.image = SharedText("");
    EXPECT_NE(none, empty);  // no picture differs from an empty text
    Watermark w;
    // The watermark image is a different kind of field: its default reads as empty and compares
    // equal to "".
    EXPECT_TRUE(w.image.empty());
    EXPECT_EQ(w.image, "");
}

// Copies of a scene share each list until one side changes it; a change on
// either side never shows on the other.
TEST(SharedList, CopiesShareUntilEitherSideChanges) {
    // Builds a zoom region that differs only by id, so list positions can be traced by name.
    const auto zoom = [](std::string id) {
        ZoomRegion z;
        z.id = std::move(id);
        return z;
    };
    Scene a;
    a.zooms = {zoom("z0"), zoom("z1"), zoom("z2")};
    a.slices.push_back(Slice{});
    Scene b = a;
    // Right after the copy both scenes point at the same list storage.
    EXPECT_EQ(a.zooms.data(), b.zooms.data());

    // edit() gives the copy its own list before the change, so the original keeps the default
    // zoom.
    b.zooms.edit()[0].zoom = 4.0;  // the copy changes: it takes its own list
    EXPECT_EQ(a.zooms[0].zoom, ZoomRegion{}.zoom);
    EXPECT_NE(a.zooms.data(), b.zooms.data());
    EXPECT_EQ(a.slices.data(), b.slices.data());  // untouched lists stay shared

    Scene c = a;  // the original changes after lending its list
    // Here the original changes after the copy, and it too takes its own list, leaving c with one
    // slice.
    a.slices.push_back(Slice{});
    EXPECT_EQ(c.slices.size(), 1u);
    EXPECT_EQ(a.slices.size(), 2u);

    // A position taken in the shared list still names the same item after
    // the list was copied for the change.
    Scene d = a;
    // The iterator is taken while a.zooms is still shared with d; the erase that follows must map
    // it onto a's new copy, so z1 is removed from a and d keeps z0, z1, z2.
    const auto second = a.zooms.begin() + 1;
    a.zooms.erase(second);
    a.zooms.insert(a.zooms.begin(), zoom("new"));
    EXPECT_EQ(a.zooms.size(), 3u);
    EXPECT_EQ(a.zooms[0].id, "new");
    EXPECT_EQ(a.zooms[1].id, "z0");
    EXPECT_EQ(a.zooms[2].id, "z2");
    EXPECT_EQ(d.zooms.size(), 3u);
    EXPECT_EQ(d.zooms[1].id, "z1");
}
// Output length is the source span divided by speed; a zero, negative or NaN speed counts as
// 0.001, and a reversed or NaN span as 0. For example, 3000 ms at speed 2 gives 1500, and a 2 ms
// span at 0.001 gives a 2000 ms still.
TEST(Timeline, OutputLength) {
    struct Case {
        Slice slice;
        double length;
    };
    const Case cases[] = {
        {clip(1000, 4000, 2), 1500},
        {clip(1000, 4000, 0), 3'000'000},   // speed 0 counts as 0.001
        {clip(1000, 4000, -1), 3'000'000},  // negative too
        {clip(4000, 1000), 0},              // reversed span
        {clip(7000, 7002, 0.001), 2000},    // a 2000 ms freeze frame
        {clip(0, 1000, nan), 1'000'000},    // NaN speed counts as 0.001
        {clip(nan, 1000), 0},               // NaN span counts as 0
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(output_length(c.slice), c.length, 1e-6)
            << c.slice.source_start_ms << ".." << c.slice.source_end_ms << " @"
            << c.slice.time_scale;
    }
}

// On the editing timeline a disabled slice still takes its length: 1000 ms at speed 2 is 500, so
// the third slice starts at 1500 and the total is 3500. An index past the end returns the total.
TEST(Timeline, OutputStartOnEditingAndExportTimelines) {
    const std::vector<Slice> slices = {clip(0, 1000), clip(1000, 2000, 2, true), clip(2000, 4000)};
    EXPECT_EQ(output_start(slices, 0), 0.0);
    EXPECT_EQ(output_start(slices, 1), 1000.0);
    EXPECT_EQ(output_start(slices, 2), 1500.0);
    EXPECT_EQ(timeline_length(slices), 3500.0);
    EXPECT_EQ(output_start(slices, 9), 3500.0);
    // enabled() drops disabled slices, so the last slice moves up to start at 1000 on the export
    // timeline.
    const auto kept = timeline::enabled(slices);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1], slices[2]);
    EXPECT_EQ(output_start(kept, 1), 1000.0);
}

// Codes come from exact, case-sensitive names; an unknown or empty name gives 0, which for layouts
// is the same code as bubble.
TEST(Tables, TransitionAndLayoutCodes) {
    const std::pair<const char*, int> transitions[] = {{"fade", 1},  {"flash", 2}, {"blur", 3},
                                                       {"slide", 4}, {"zoom", 5},  {"dissolve", 6},
                                                       {"wipe", 0},  {"Fade", 0},  {"", 0}};
    for (auto [kind, code] : transitions)
        EXPECT_EQ(transition_code(kind), code) << kind;
    const std::pair<const char*, int> layouts[] = {
        {"bubble", 0},    {"hidden", 1}, {"large", 2},     {"camera", 3}, {"side-right", 4},
        {"side-left", 5}, {"Bubble", 0}, {"side_left", 0}, {"", 0}};
    for (auto [layout, code] : layouts)
        EXPECT_EQ(layout_code(layout), code) << layout;
    // Six layouts, matching the six codes from 0 to 5.
    ASSERT_EQ(camera_layouts().size(), 6u);
    EXPECT_EQ(camera_layouts()[5].label, "Side by side ◂");
}

// The classic preset overwrites its own fields and keeps y and width; an unknown name falls back
// to minimal; tiktok gives back the default style.
TEST(CaptionPresets, ApplyWritesTheirFields) {
    SubtitleStyle style;
    style.y = 0.5;
    style.width = 0.9;
    style.style = "custom";
    apply_caption_preset(style, "classic");
    SubtitleStyle classic;
    classic.style = "classic";
    classic.size = 46;
    classic.outline_width = 0;
    classic.background = "#000000b3";
    classic.uppercase = false;
    classic.pop = false;
    classic.highlight = "";
    classic.y = 0.5;  // kept
    classic.width = 0.9;
    EXPECT_EQ(style, classic);

    apply_caption_preset(style, "neon");  // unknown: "minimal"
    EXPECT_EQ(style.style, "minimal");
    EXPECT_EQ(style.size, 42.0);
    EXPECT_EQ(style.outline_width, 3.0);
    EXPECT_EQ(style.background, "");
    EXPECT_EQ(style.y, 0.5);
    EXPECT_EQ(style.width, 0.9);

    apply_caption_preset(style, "tiktok");
    EXPECT_EQ(style, SubtitleStyle{});  // the default look, y 0.8 and width 0.6 included
}

// Named ratios give their fraction; any other text, including a capitalised Auto, falls back to
// 16/9. Lowercase auto uses the crop applied to the recording size: 0.5 × 1920 / 1080 = 960/1080.
TEST(OutputSize, RatioFromAspectText) {
    const Rect whole{0, 0, 1, 1};
    struct Case {
        const char* aspect;
        Rect crop;
        double ratio;
    };
    const Case cases[] = {
        {"16:9", whole, 16.0 / 9.0},
        {"9:16", whole, 0.5625},
        {"1:1", whole, 1.0},
        {"4:3", whole, 4.0 / 3.0},
        {"3:4", whole, 0.75},
        {"4:5", whole, 0.8},
        {"21:9", whole, 7.0 / 3.0},
        {"Auto", whole, 16.0 / 9.0},
        {"cinema", whole, 16.0 / 9.0},
        {"auto", whole, 1920.0 / 1080.0},
        {"auto", {0, 0, 0.5, 1}, 960.0 / 1080.0},
        {"auto", {0, 0, 1, 0}, 1920.0},  // the height is taken as at least 1
    };
    // The last two arguments are the recording's width and height, which only the auto case uses.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(output_ratio(c.aspect, c.crop, 1920, 1080), c.ratio) << c.aspect;
}

// base is the shorter side, and each side is doubled from a half rounded away from zero. For a
// ratio of 960/1080 at base 1080, the long side is 1215, half of it is 607.5, which rounds to 608,
// giving 1216.
TEST(OutputSize, FrameSizes) {
    struct Case {
        double ratio;
        double base;
        FrameSize size;
    };
    const Case cases[] = {
        {16.0 / 9.0, 1080, {1920, 1080}},
        {9.0 / 16.0, 1080, {1080, 1920}},
        {7.0 / 3.0, 1080, {2520, 1080}},
        {960.0 / 1080.0, 1080, {1080, 1216}},  // portrait crop of a 1920 x 1080 recording
        {1.0, 721, {722, 722}},                // halves round away from zero: 360.5 -> 361
        {1.0, 1, {2, 2}},                      // never below 2
        {1.0, 0, {2, 2}},
        // A ratio that is no usable number is taken as 16/9.
        {0.0, 1080, {1920, 1080}},
        {-1.0, 1080, {1920, 1080}},
        {nan, 1080, {1920, 1080}},
        {inf, 1080, {1920, 1080}},
        {-inf, 1080, {1920, 1080}},
        // Extreme shapes stay within 16384.
        {1920.0, 1080, {16384, 1080}},
        {1e-300, 1080, {1080, 16384}},
        {1.0, 1e12, {16384, 16384}},
        {1.0, nan, {2, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(output_size(c.ratio, c.base), c.size) << c.ratio << " base " << c.base;
    }
}

// Accepts relative names whose parts are never . or ..; a part that only starts or contains dots,
// such as ..hidden, is fine. Empty names, absolute paths and embedded NUL bytes are refused.
TEST(PackageFile, AcceptsOnlyPlainRelativeNames) {
    const std::pair<std::string, bool> names[] = {
        {"screen.mp4", true},
        {"music/song.m4a", true},
        {"..hidden", true},
        {"a..b", true},
        {"", false},
        {"/etc/passwd", false},
        {"..", false},
        {".", false},
        {"../x.mp4", false},
        {"a/../../x", false},
        {"./screen.mp4", false},
        {"music/./a", false},
        {"music/..", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [name, ok] : names) {
        EXPECT_EQ(is_package_file_name(name), ok) << name;
        // package_file returns a path exactly when the name is accepted, so both checks must agree
        // on every row.
        const auto path = package_file("/pkg/Rec.orvelle", name);
        EXPECT_EQ(path.has_value(), ok) << name;
    }
    EXPECT_EQ(package_file("/pkg/Rec.orvelle", "music/song.m4a"),
              std::filesystem::path("/pkg/Rec.orvelle/music/song.m4a"));
}

// A recording with system audio on track 0, used to build projects; bounds are half the pixel
// size.
Media recorded_media(double duration) {
    Media media;
    media.duration_ms = duration;
    media.width = 2880;
    media.height = 1800;
    media.bounds = {0, 0, 1440, 900};
    media.has_system_audio = true;
    media.system_track = 0;
    return media;
}

TEST(MakeProject, DefaultProject) {
    const Project p;
    EXPECT_EQ(p.version, "1.0.0");
    EXPECT_EQ(p.name, "Untitled");
    EXPECT_TRUE(p.id.empty() && p.created_at.empty());
    EXPECT_EQ(p.media, Media{});
    EXPECT_EQ(p.scene, Scene{});
    EXPECT_EQ(p.config, Config{});
    EXPECT_EQ(p.config.crop, (Rect{0, 0, 1, 1}));
}

// from_recording sets the name, the media and a single slice covering 0 to the duration with id
// slice-0; clearing those must leave the default project.
TEST(MakeProject, FromRecordingAndTalkingHead) {
    const Project p = Project::from_recording("Demo", recorded_media(12345.5));
    EXPECT_EQ(p.name, "Demo");
    EXPECT_EQ(p.media, recorded_media(12345.5));
    ASSERT_EQ(p.scene.slices.size(), 1u);
    EXPECT_EQ(p.scene.slices[0], clip(0, 12345.5));
    EXPECT_EQ(p.scene.slices[0].id, "slice-0");
    Project rest = p;
    rest.scene.slices.clear();
    rest.name = "Untitled";
    rest.media = {};
    EXPECT_EQ(rest, Project{});  // nothing else differs from the default project

    // A talking-head project is the same project marked camera-only, with padding, corners and
    // shadow set to zero and the cursor hidden.
    const Project t = Project::talking_head("Demo", recorded_media(12345.5));
    Project expected = p;
    expected.media.camera_only = true;
    expected.config.styles.padding_ratio = 0.0;
    expected.config.styles.corner_radius = 0.0;
    expected.config.styles.shadow.intensity = 0.0;
    expected.config.cursor.hide = true;
    EXPECT_EQ(t, expected);
}

// Builds a project with the given slices and one 100 ms music clip at each offset.
Project with_music(std::vector<Slice> slices, std::vector<double> offsets) {
    Project p;
    p.scene.slices = std::move(slices);
    for (double offset : offsets) {
        MusicClip m;
        m.offset_ms = offset;
        m.dur_ms = 100;
        p.scene.music_clips.push_back(m);
    }
    return p;
}

// Collects the music offsets in list order, so a case can compare them all at once.
std::vector<double> offsets_of(const Project& p) {
    std::vector<double> out;
    for (const auto& m : p.scene.music_clips)
        out.push_back(m.offset_ms);
    return out;
}

// effective() drops disabled slices and moves music offsets from the editing timeline onto the
// export timeline. With slices a (0..1000), a cut-out b (1000..2000 while editing) and c
// (2000..3000): 1500 inside b goes to b's start, 1000; 2500 goes to 1500; 3500, past the end, goes
// to the export end, 2000.
TEST(Effective, MovesMusicOntoTheExportTimeline) {
    struct Case {
        const char* what;
        std::vector<Slice> slices;
        std::vector<double> offsets;
        std::vector<double> moved;
        std::size_t clips_left;
    };
    // The three slices shared by several cases; b_off is 2000 ms at speed 2 and disabled.
    const Slice a = clip(0, 1000);
    const Slice b_off = clip(1000, 3000, 2, true);  // 1000 ms on the editing timeline
    const Slice c = clip(3000, 4000);
    const Case cases[] = {
        {"inside and across a cut-out clip",
         {a, b_off, c},
         {500, 1000, 1500, 2000, 2500, 3500},
         {500, 1000, 1000, 1000, 1500, 2000},
         2},
        {"on a boundary: the later clip",
         {clip(0, 1000, 1, true), clip(1000, 2000)},
         {1000},
         {0},
         1},
        {"on a boundary into a cut-out clip", {a, b_off, c}, {1000}, {1000}, 2},
        {"past the end with a cut-out clip", {a, b_off, c}, {9000}, {2000}, 2},
        {"past the end, nothing cut out", {a, c}, {9000}, {9000}, 2},
        {"before the start, first clip kept", {a, b_off}, {-300}, {-300}, 1},
        {"before the start, first clip cut out", {b_off, a}, {-300}, {0}, 1},
        {"every clip cut out",
         {clip(0, 10, 1, true), clip(10, 20, 1, true)},
         {0, 5, 50},
         {0, 0, 0},
         0},
        {"two clips, the first cut out",
         {clip(0, 3000, 1, true), clip(3000, 7000)},
         {5000},
         {2000},
         1},
    };
    for (const auto& c_ : cases) {
        const Project p = with_music(c_.slices, c_.offsets);
        const Project before = p;
        const Project e = p.effective();
        // effective() must return a new project and leave the one it was called on unchanged.
        EXPECT_EQ(p, before) << c_.what;  // the argument is left alone
        EXPECT_EQ(offsets_of(e), c_.moved) << c_.what;
        // The kept slices are exactly what timeline::enabled gives for the same list.
        EXPECT_EQ(e.scene.slices, timeline::enabled(p.scene.slices)) << c_.what;
        EXPECT_EQ(e.scene.slices.size(), c_.clips_left) << c_.what;
    }
}

// Apart from the slices and the moved music offsets, effective() leaves every part of the project
// unchanged: zooms, annotations, captions, layouts, music, name and config.
TEST(Effective, KeepsEverythingElse) {
    Project p = with_music({clip(0, 3000, 1, true), clip(3000, 7000)}, {5000});
    p.scene.zooms.emplace_back().source_start_ms = 4000;
    p.scene.annotations.emplace_back();
    p.scene.subtitles.emplace_back().text = "hi";
    p.scene.camera_layouts.emplace_back();
    p.scene.music.emplace().file = "a.m4a";
    p.name = "X";
    p.config.output.aspect_ratio = "9:16";
    Project e = p.effective();
    // The offset 5000 minus the 3000 ms of the cut-out first slice gives 2000.
    EXPECT_EQ(e.scene.music_clips[0].offset_ms, 2000.0);
    e.scene.slices = p.scene.slices;
    e.scene.music_clips.edit()[0].offset_ms = 5000;
    // With the slices and the offset put back, the result must equal the original completely.
    EXPECT_EQ(e, p);

    Project plain = p;
    plain.scene.slices.edit()[0].disabled = false;
    plain.scene.music_clips.edit()[0].offset_ms = nan;  // nothing cut out: a plain copy
    const Project copy = plain.effective();
    EXPECT_TRUE(std::isnan(copy.scene.music_clips[0].offset_ms));
    EXPECT_EQ(copy.scene.slices, plain.scene.slices);
}

}  // namespace
