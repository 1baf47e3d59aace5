// The JSON forms of the project records: the default project against the
// golden file, read-back, and the edge cases of each record that a wrong
// table, default or rule would get wrong.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "orvelle_core/json/record.hpp"
#include "orvelle_core/project/project.hpp"

namespace {

using namespace orvelle_core::project;
namespace json = orvelle_core::json;

// Reads a record that the test expects to parse; on failure it reports the text and the error,
// then returns a default T so the following comparison fails instead of dereferencing an empty
// result.
template <typename T>
T read_ok(std::string_view text) {
    auto result = json::read<T>(text);
    // The error is formatted only when the read failed, since calling error() on a successful
    // result is not allowed.
    EXPECT_TRUE(result) << text << "\n-> " << (result ? "" : result.error().to_string());
    return result ? *result : T{};
}

// Writes a record in the pretty form into a fresh string, so the key order and layout can be
// compared byte for byte.
template <typename T>
std::string pretty(const T& value) {
    std::string out;
    json::write_pretty(out, value);
    return out;
}

// Opens the file in binary mode so line endings reach the comparison unchanged; if the file is
// missing the streamed text stays empty, which the caller asserts against.
std::string golden(const char* name) {
    std::ifstream file(std::string(ORVELLE_TEST_DATA) + "/tests/golden/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The default project must come out of every minimal document: an empty object, an empty config,
// surrounding whitespace, and an empty array.
TEST(ProjectJson, DefaultProjectMatchesTheGoldenFile) {
    const Project from_empty = read_ok<Project>("{}");
    EXPECT_EQ(from_empty, Project{});
    EXPECT_EQ(read_ok<Project>(R"({"config": {}})"), Project{});
    EXPECT_EQ(read_ok<Project>(" \n{ } \n"), Project{});
    // An empty array is the positional form with every trailing value omitted, so each field keeps
    // its default.
    EXPECT_EQ(read_ok<Project>("[]"), Project{});  // the array form, every value left off

    std::string written;
    Project{}.write_pretty(written);
    const std::string expected = golden("default_project.json");
    // Guards against a missing golden file, which would otherwise turn the byte comparison into a
    // confusing mismatch.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(written, expected);
    // The version key must be the first one written, with two-space indentation.
    EXPECT_TRUE(written.starts_with("{\n  \"version\": \"1.0.0\",\n"));

    // Reading the written text back must give the default project again, closing the loop between
    // writer and reader.
    const auto back = Project::read(written);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, Project{});
}

// A project holding a value in every field, away from the defaults.
Project full_project() {
    Media media;
    media.camera = "camera.mp4";
    media.duration_ms = 61234.5;
    media.width = 2880;
    media.height = 1800;
    // A negative x in the bounds checks that signed values survive both forms.
    media.bounds = {-1440, 25, 1440, 900};
    // A negative fractional offset checks that non-integral numbers are written without loss.
    media.camera_offset_ms = -33.25;
    media.has_system_audio = true;
    media.has_microphone = true;
    media.mic = "mic.wav";
    media.system_track = 0;
    media.mic_track = 1;
    // The name holds a non-ASCII letter, quotes, a newline and a tab, so the writer's string
    // escaping is exercised.
    Project p = Project::from_recording("Démo \"quoted\"\n\ttab", media);
    p.id = "18c1f0e2a40";
    p.created_at = "1702300000000";
    // Starts from the single slice that from_recording made, so only the changed fields differ
    // from it.
    Slice second = p.scene.slices[0];
    second.id = "slice-1";
    second.transition = Transition{"dissolve", 800};
    second.time_scale = 0.25;
    // Negative zero compares equal to zero, so its sign is checked separately after the read with
    // signbit.
    second.volume = -0.0;
    second.hide_cursor = second.disable_smooth_mouse = second.freeze = true;
    second.ramp = second.disabled = true;
    p.scene.slices.push_back(second);
    ZoomRegion zoom;
    zoom.id = "zoom-1";
    zoom.kind = ZoomKind::Manual;
    // 1e-7 is small enough to need an exponent when written, and must still read back exactly.
    zoom.manual_target_point = {0.125, 1e-7};
    // An ease of 0.0 is a set value, distinct from the null that a default zoom region writes.
    zoom.ease_in_ms = 0.0;
    // 1e300 checks that very large doubles survive the text form.
    zoom.ease_out_ms = 1e300;
    // A default zoom region is appended so the list holds both a changed and an untouched record.
    p.scene.zooms = {zoom, ZoomRegion{}};
    p.scene.music = MusicTrack{"a.m4a", "A", 1, 2};
    p.scene.music_clips.push_back({"music-1", "music/song.m4a", "Song", 10, 20, 30, 40, 50, 60});
    Annotation note;
    note.kind = "arrow";
    // Japanese text with a backslash and a slash checks escaping of both and the passing of
    // multi-byte UTF-8.
    note.text = "こんにちは \\ /";
    p.scene.annotations = {note};
    CameraLayoutRegion layout;
    layout.layout = "side-left";
    // settings is optional; giving it a value makes the nested camera settings appear in the
    // output instead of null.
    layout.settings = CameraConfig{};
    layout.settings->position = {0, 0.5};
    p.scene.camera_layouts = {layout, CameraLayoutRegion{}};
    p.scene.subtitles.push_back({"cap-1", 100, 900, "two words", {100, 450.5}});
    Config& c = p.config;
    c.crop = {0.1, 0.2, 0.5, 0.6};
    c.cursor.hide_not_moving_after_ms = 2000;
    c.cursor.loop_position_before_end_ms = 5;
    c.cursor.click_effect = ClickEffect::Ripple;
    c.cursor.click_sound = "pop";
    c.styles.background.kind = "image";
    // The background image is stored as shared text, here a data URL.
    c.styles.background.image = SharedText("data:image/png;base64,iVBORw0KGgo=");
    c.styles.inset.enabled = true;
    c.output = {"9:16", 2160, 30, "webm"};
    c.animations.mouse_spring.clamp = false;
    c.animations.screen_spring.precision = 0.001;
    c.audio.key_style = "thock";
    c.keystrokes.position = "top-right";
    // Applying a preset changes several caption fields at once, so they are all non-default for
    // the round trip.
    apply_caption_preset(c.subtitles, "classic");
    c.watermark.image = SharedText("data:image/png;base64,AAAA");
    return p;
}

// The full project must round-trip through both the pretty and the compact forms, and a second
// write must reproduce the first bytes exactly.
TEST(ProjectJson, EveryFieldRoundTrips) {
    const Project p = full_project();
    std::string text;
    p.write_pretty(text);
    const auto back = Project::read(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, p);
    EXPECT_TRUE(std::signbit(back->scene.slices[1].volume));  // -0.0 is written as such

    std::string compact;
    json::write_compact(compact, p);
    EXPECT_EQ(read_ok<Project>(compact), p);
    // The compact form must hold no newline anywhere.
    EXPECT_EQ(compact.find('\n'), std::string::npos);

    // Written again, the bytes are the same.
    std::string again;
    // Writing the read-back project again gives identical text, so writing is stable and field
    // order does not depend on how a record was built.
    back->write_pretty(again);
    EXPECT_EQ(again, text);
}

// Every field is written, even when it holds its default, and in a fixed order; whole-number
// doubles keep a trailing .0 and an empty optional is written as null.
TEST(ProjectJson, RecordsWrittenWithEveryKeyInOrder) {
    EXPECT_EQ(pretty(Slice{}),
              "{\n"
              "  \"id\": \"slice-0\",\n"
              "  \"sourceStartMs\": 0.0,\n"
              "  \"sourceEndMs\": 0.0,\n"
              "  \"timeScale\": 1.0,\n"
              "  \"volume\": 1.0,\n"
              "  \"hideCursor\": false,\n"
              "  \"disableSmoothMouse\": false,\n"
              "  \"freeze\": false,\n"
              "  \"ramp\": false,\n"
              "  \"disabled\": false,\n"
              "  \"transition\": null\n"
              "}");
    // A default zoom region writes its kind as follow-cursor and both eases as null.
    EXPECT_EQ(pretty(ZoomRegion{}),
              "{\n"
              "  \"id\": \"\",\n"
              "  \"zoom\": 2.0,\n"
              "  \"kind\": \"follow-cursor\",\n"
              "  \"manualTargetPoint\": {\n"
              "    \"x\": 0.5,\n"
              "    \"y\": 0.5\n"
              "  },\n"
              "  \"isDisabled\": false,\n"
              "  \"sourceStartMs\": 0.0,\n"
              "  \"sourceEndMs\": 0.0,\n"
              "  \"instant\": false,\n"
              "  \"easeInMs\": null,\n"
              "  \"easeOutMs\": null\n"
              "}");
    // The compact form repeats the same key order without any whitespace.
    std::string compact;
    json::write_compact(compact, Transition{});
    EXPECT_EQ(compact, R"({"kind":"fade","durationMs":500.0})");
    compact.clear();
    json::write_compact(compact, MusicClip{});
    EXPECT_EQ(compact, R"({"id":"","file":"","name":"","offsetMs":0.0,"inMs":0.0,"durMs":0.0,)"
                       R"("fileDurMs":0.0,"fadeInMs":0.0,"fadeOutMs":0.0})");
    compact.clear();
    // Word start times are written as a list of doubles.
    json::write_compact(compact, Subtitle{"c", 1, 2, "t", {1.5}});
    EXPECT_EQ(compact,
              R"({"id":"c","sourceStartMs":1.0,"sourceEndMs":2.0,"text":"t","wordStarts":[1.5]})");
    compact.clear();
    // A camera layout region without its own settings writes settings as null and the layout as
    // bubble.
    json::write_compact(compact, CameraLayoutRegion{});
    EXPECT_EQ(
        compact,
        R"({"id":"","sourceStartMs":0.0,"sourceEndMs":0.0,"layout":"bubble","settings":null})");
}

// Documents that read, each with the change it makes to the default project.
struct ReadCase {
    // The document to read.
    const char* text;
    // A plain function pointer: the capture-less lambdas in the table convert to it, and each one
    // applies to a default project the change the document should make.
    void (*change)(Project&);
};

// Read notes: an empty transition object takes the fade default of 500 ms while null means none;
// keys such as speed, unknown, z, export and newer are ignored; the slice array form stops at
// whatever values are given.
const ReadCase read_cases[] = {
    // Clips and transitions.
    {R"({"scene":{"slices":[{}]}})", [](Project& p) { p.scene.slices = {Slice{}}; }},
    {R"({"scene":{"slices":[{"transition":{}}, {"transition":null}]}})",
     [](Project& p) {
         p.scene.slices = {Slice{}, Slice{}};
         // {} yields a transition with the default kind and length; the second slice's null leaves
         // it empty.
         p.scene.slices.edit()[0].transition = Transition{"fade", 500};
     }},
    {R"({"scene":{"slices":[{"transition":{"kind":"wipe"},"speed":3}]}})",
     [](Project& p) {
         // Only the given kind changes; the duration stays 500, and the unknown speed key changes
         // nothing.
         p.scene.slices = {Slice{.transition = Transition{"wipe", 500}}};
     }},
    {R"({"scene":{"slices":[["a", 1, 2]]}})",  // the array form, trailing values left off
     [](Project& p) {
         p.scene.slices = {Slice{}};
         p.scene.slices.edit()[0].id = "a";
         p.scene.slices.edit()[0].source_start_ms = 1;
         p.scene.slices.edit()[0].source_end_ms = 2;
     }},
    // Zoom regions.
    {R"({"scene":{"zooms":[{"kind":"manual","easeInMs":0,"easeOutMs":null}]}})",
     [](Project& p) {
         // easeInMs 0 is kept as 0.0, unlike the explicit null of easeOutMs, which stays empty.
         p.scene.zooms.emplace_back().kind = ZoomKind::Manual;
         p.scene.zooms.edit()[0].ease_in_ms = 0.0;
     }},
    {R"({"scene":{"zooms":[{"kind":{"manual":null}}]}})",
     [](Project& p) { p.scene.zooms.emplace_back().kind = ZoomKind::Manual; }},
    // Music.
    {R"({"scene":{"music":null,"musicClips":[{}]}})",
     [](Project& p) { p.scene.music_clips = {MusicClip{}}; }},
    {R"({"scene":{"music":{}}})", [](Project& p) { p.scene.music = MusicTrack{}; }},
    // Camera settings and layout regions.
    {R"({"config":{"camera":{"sizeRatio":1,"unknown":[1,{"a":null}]}}})",
     [](Project& p) { p.config.camera.size_ratio = 1.0; }},
    {R"({"scene":{"cameraLayouts":[{"layout":"Bubble","settings":{"hide":true}},{"settings":null}]}})",
     [](Project& p) {
         p.scene.camera_layouts.resize(2);
         p.scene.camera_layouts.edit()[0].layout = "Bubble";
         p.scene.camera_layouts.edit()[0].settings = CameraConfig{};
         // Missing keys in a region's settings take CameraConfig's own defaults, not the values of
         // the project's camera config.
         p.scene.camera_layouts.edit()[0].settings->hide =
             true;  // the rest: defaults, not the project's
     }},
    // Annotations and captions.
    {R"({"scene":{"annotations":[{"kind":"Circle"}],"subtitles":[{}]}})",
     [](Project& p) {
         // Annotation kinds are free text, so a capitalised Circle is kept as written, unlike the
         // zoom kinds.
         p.scene.annotations.emplace_back().kind = "Circle";
         p.scene.subtitles.emplace_back();
     }},
    {R"({"config":{"subtitles":{"size":46}}})", [](Project& p) { p.config.subtitles.size = 46; }},
    // Frame styling.
    {R"({"config":{"styles":{"shadow":{"intensity":0.5},"inset":{},"background":{"kind":"color","image":null},"cornerRadius":14}}})",
     [](Project& p) {
         p.config.styles.shadow.intensity = 0.5;
         p.config.styles.background.kind = "color";
         p.config.styles.corner_radius = 14;
     }},
    {R"({"config":{"styles":{"background":{"kind":"Color","gradientAngle":90,"image":"data:x"}}}})",
     [](Project& p) {
         p.config.styles.background.kind = "Color";
         p.config.styles.background.gradient_angle = 90;
         p.config.styles.background.image = SharedText("data:x");
     }},
    // Cursor.
    {R"({"config":{"cursor":{"hideNotMovingAfterMs":2000,"clickEffect":"ripple","style":"Dot"}}})",
     [](Project& p) {
         p.config.cursor.hide_not_moving_after_ms = 2000.0;
         p.config.cursor.click_effect = ClickEffect::Ripple;
         p.config.cursor.style = "Dot";
     }},
    {R"({"config":{"cursor":{"clickEffect":{"circle":null},"hideNotMovingAfterMs":null}}})",
     [](Project& p) { p.config.cursor.click_effect = ClickEffect::Circle; }},
    // Output, motion, audio, overlays.
    {R"({"config":{"output":{"aspectRatio":"9:16"}}})",
     [](Project& p) { p.config.output.aspect_ratio = "9:16"; }},
    {R"({"config":{"output":{"aspectRatio":"Auto","fps":30,"resolution":4294967295}}})",
     [](Project& p) {
         p.config.output.aspect_ratio = "Auto";
         p.config.output.fps = 30;
         p.config.output.resolution = 4294967295u;
     }},
    {R"({"config":{"animations":{"mouseSpring":{"clamp":false},"follow":"EDGE"}}})",
     [](Project& p) {
         p.config.animations.mouse_spring.clamp = false;
         p.config.animations.follow = "EDGE";
     }},
    {R"({"config":{"audio":{"volume":1,"clickStyle":"Soft"}}})",
     [](Project& p) {
         p.config.audio.volume = 1.0;
         p.config.audio.click_style = "Soft";
     }},
    {R"({"config":{"keystrokes":{},"watermark":{"enabled":false}}})",
     [](Project& p) { p.config.watermark.enabled = false; }},
    // Settings record and media.
    {R"({"config":{"crop":{"x":0,"y":0,"width":0.5,"height":1,"z":9},"export":{"fps":24}}})",
     [](Project& p) {
         p.config.crop = {0, 0, 0.5, 1};
     }},
    {R"({"media":{"systemTrack":0,"micTrack":null,"camera":null,"durationMs":5,"newer":true}})",
     [](Project& p) {
         p.media.system_track = 0u;
         p.media.duration_ms = 5;
     }},
    {R"({"media":{"bounds":{"x":1,"y":2,"width":3,"height":4},"width":7}})",
     [](Project& p) {
         p.media.bounds = {1, 2, 3, 4};
         p.media.width = 7;
     }},
};

// Each document is compared with a default project to which its own change was applied, so every
// row states only what it alters.
TEST(ProjectJson, ReadsEachRecordsEdgeCases) {
    for (const auto& c : read_cases) {
        Project expected;
        c.change(expected);
        EXPECT_EQ(read_ok<Project>(c.text), expected) << c.text;
    }
}

// Documents that fail the whole read, with the failure's message.
struct FailCase {
    // The document expected to fail.
    const char* text;
    // The exact error message, without the position that to_string adds.
    const char* message;
};

// Rejections: the zoom kind and click effect are case-sensitive, a bare number or null does not
// name a variant, a u32 field refuses floating-point text even when whole (30.0) and anything out
// of range, and a positional array with more values than the record has fails with trailing
// characters.
const FailCase fail_cases[] = {
    {R"({"scene":{"slices":[{"timeScale":1,"timeScale":2}]}})", "duplicate field `timeScale`"},
    {R"({"scene":{"slices":[{"volume":null}]}})", "invalid type: null, expected f64"},
    {R"({"scene":{"slices":[{"transition":5}]}})",
     "invalid type: integer `5`, expected struct Transition"},
    {R"({"scene":{"slices":[1]}})", "invalid type: integer `1`, expected struct Slice"},
    {R"({"scene":{"slices":[{"freeze":1}]}})", "invalid type: integer `1`, expected a boolean"},
    {R"({"scene":{"zooms":[{"kind":"Manual"}]}})",
     "unknown variant `Manual`, expected `follow-cursor` or `manual`"},
    {R"({"scene":{"zooms":[{"kind":"follow"}]}})",
     "unknown variant `follow`, expected `follow-cursor` or `manual`"},
    {R"({"scene":{"zooms":[{"kind":2}]}})", "expected value"},
    {R"({"scene":{"zooms":[{"kind":null}]}})", "expected value"},
    {R"({"scene":{"zooms":[{"manualTargetPoint":{"x":1}}]}})", "missing field `y`"},
    {R"({"scene":{"zooms":[{"manualTargetPoint":null}]}})",
     "invalid type: null, expected struct Point"},
    {R"({"scene":{"zooms":null}})", "invalid type: null, expected a sequence"},
    {R"({"scene":{"musicClips":{}}})", "invalid type: map, expected a sequence"},
    {R"({"scene":{"music":["a","b",3,4,5]}})", "trailing characters"},
    {R"({"config":{"camera":{"hide":null}}})", "invalid type: null, expected a boolean"},
    {R"({"config":{"camera":{"position":{"x":0}}}})", "missing field `y`"},
    {R"({"config":{"camera":{"sizeRatio":"0.3"}}})", "invalid type: string \"0.3\", expected f64"},
    {R"({"config":{"styles":{"background":{"kind":null}}}})",
     "invalid type: null, expected a string"},
    {R"({"config":{"styles":{"shadow":{"directional":1}}}})",
     "invalid type: integer `1`, expected a boolean"},
    {R"({"config":{"cursor":{"clickEffect":"Ripple"}}})",
     "unknown variant `Ripple`, expected one of `none`, `circle`, `ripple`"},
    {R"({"config":{"cursor":{"clickEffect":false}}})", "expected value"},
    {R"({"config":{"cursor":{"style":null}}})", "invalid type: null, expected a string"},
    {R"({"config":{"output":{"fps":30.0}}})", "invalid type: floating point `30.0`, expected u32"},
    {R"({"config":{"output":{"fps":29.97}}})",
     "invalid type: floating point `29.97`, expected u32"},
    {R"({"config":{"output":{"fps":-1}}})", "invalid value: integer `-1`, expected u32"},
    {R"({"config":{"output":{"resolution":4294967296}}})",
     "invalid value: integer `4294967296`, expected u32"},
    {R"({"config":{"animations":{"mouseSpring":null}}})",
     "invalid type: null, expected struct SpringConfig"},
    {R"({"config":{"watermark":{"image":null}}})", "invalid type: null, expected a string"},
    {R"({"config":{"crop":{"x":0,"y":0}}})", "missing field `width`"},
    {R"({"config":{"crop":null}})", "invalid type: null, expected struct Rect"},
    {R"({"config":{"audio":null}})", "invalid type: null, expected struct AudioConfig"},
    {R"({"media":{"bounds":{"x":0,"y":0,"width":1}}})", "missing field `height`"},
    {R"({"media":{"systemTrack":-1}})", "invalid value: integer `-1`, expected u32"},
    {R"({"media":{"systemTrack":1.5}})", "invalid type: floating point `1.5`, expected u32"},
    {R"({"media":{"durationMs":null}})", "invalid type: null, expected f64"},
    {R"({"media":{"width":"1920"}})", "invalid type: string \"1920\", expected u32"},
    {R"({"scene":[[], [], null, [], [], [], [], []]})", "trailing characters"},
    {R"({"scene":{"slices":[["a",1,2,3,4,true,true,true,true,true,null,5]]}})",
     "trailing characters"},
    {R"({"scene":{"zooms":[["z",2,"manual",{"x":0,"y":0},false,0,1,false,null,null,0]]}})",
     "trailing characters"},
    {R"({}x)", "trailing characters"},
    {R"({"media":{"bounds":[0,0,1]}})", "invalid length 3, expected struct Rect with 4 elements"},
    {R"(null)", "invalid type: null, expected struct Project"},
};

// The whole read must fail and the message must match exactly, so the tables also pin the wording
// of errors.
TEST(ProjectJson, RejectsWhatTheRecordsDoNotAccept) {
    for (const auto& c : fail_cases) {
        const auto result = Project::read(c.text);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error().message, c.message) << c.text;
    }
}

TEST(ProjectJson, FailureTextCarriesThePosition) {
    const auto result = Project::read("{\n  \"config\": {\n    \"crop\": {\"x\": 0}\n  }\n}");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "missing field `y` at line 3 column 20");
}

// NaN and infinity must be written in a form the reader accepts; only success is checked, because
// NaN never compares equal.
TEST(ProjectJson, NonFiniteFloatsStillReadBack) {
    Project p;
    p.config.animations.motion_blur = std::numeric_limits<double>::quiet_NaN();
    p.media.duration_ms = std::numeric_limits<double>::infinity();
    std::string text;
    p.write_pretty(text);
    EXPECT_TRUE(Project::read(text)) << text;
}

// A name is cut to 255 bytes where it is read, never inside a character, and
// so is a window's title of whatever name it is given; shorter names stay.
TEST(ProjectJson, LongNamesAreCutAtACharacterBoundary) {
    // Builds a string by repeating a piece; used for both the oversized name and the expected cut.
    const auto repeat = [](std::string_view piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i)
            out += piece;
        return out;
    };
    // "\xc3\xa9" is two bytes: byte 255 falls inside one.
    const std::string cut = repeat("\xc3\xa9", 127);
    // 17 << 19 is 8,912,896 copies, about 17.8 MB of name, to check that a very long name is cut
    // to the same 254 bytes.
    const auto read = Project::read("{\"name\": \"" + repeat("\xc3\xa9", 17 << 19) + "\"}");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->name, cut);
    EXPECT_EQ(Project::read("{\"name\": \"Demo \xc3\xa9\"}")->name, "Demo \xc3\xa9");

    // The window title is cut the same way, and the " *" for unsaved changes is added after the
    // cut.
    EXPECT_EQ(window_title(repeat("\xc3\xa9", 1000), true), cut + " *");
    EXPECT_EQ(window_title("Demo", false), "Demo");
    EXPECT_EQ(window_title("Demo", true), "Demo *");
}

// The value form of styles, cursor and camera settings must round-trip on its own; its compact
// text lists keys sorted alphabetically, unlike the fixed order of the project text.
TEST(ValueForm, StylesCursorCameraRoundTripWithSortedKeys) {
    Project p = full_project();
    const Styles& styles = p.config.styles;
    const auto styles_back = Styles::from_value(styles.to_value());
    ASSERT_TRUE(styles_back) << styles_back.error().to_string();
    EXPECT_EQ(*styles_back, styles);

    // Circle is set so the round trip carries a non-default click effect.
    p.config.cursor.click_effect = ClickEffect::Circle;
    const auto cursor_back = CursorConfig::from_value(p.config.cursor.to_value());
    ASSERT_TRUE(cursor_back);
    EXPECT_EQ(*cursor_back, p.config.cursor);

    CameraConfig camera;
    camera.position = {0.0, 0.5};
    // An empty border colour is a value in its own right and must survive the round trip.
    camera.border_color = "";
    const json::Value value = camera.to_value();
    const auto camera_back = CameraConfig::from_value(value);
    ASSERT_TRUE(camera_back);
    EXPECT_EQ(*camera_back, camera);

    std::string text;
    json::write_compact(text, value);
    EXPECT_EQ(text,
              R"({"aspectRatio":1.0,"border":false,"borderColor":"","cornerRadiusRatio":0.25,)"
              R"("edgeFlush":false,"hide":false,"mirror":true,"paddingRatio":0.5,)"
              R"("position":{"x":0.0,"y":0.5},"shadow":true,"sizeRatio":0.3,"zoomedScale":0.7})");
}

// A preset is a partial object: from_value keeps the given keys and fills the rest with defaults,
// and bad values fail just as they do when reading text.
TEST(ValueForm, ReadsPresetPatchesAndFailsLikeText) {
    // A preset holds only some keys; the rest take the record's defaults.
    const auto styles = Styles::from_value(*json::read_value(
        R"({"paddingRatio":0.05,"cornerRadius":14,"background":{"kind":"wallpaper","wallpaper":"ocean"}})"));
    ASSERT_TRUE(styles) << styles.error().to_string();
    Styles expected;
    expected.padding_ratio = 0.05;
    expected.corner_radius = 14.0;
    expected.background.wallpaper = "ocean";
    EXPECT_EQ(*styles, expected);

    const auto camera = CameraConfig::from_value(*json::read_value(R"({"position":{"x":1}})"));
    ASSERT_FALSE(camera);
    // An error from a value carries no line and column, so to_string gives only the message.
    EXPECT_EQ(camera.error().to_string(), "missing field `y`");  // no position in a value
    const auto cursor = CursorConfig::from_value(*json::read_value(R"({"clickEffect":"Ripple"})"));
    // Ripple with a capital letter is rejected here too, as in the text rejection table.
    ASSERT_FALSE(cursor);
}

}  // namespace
