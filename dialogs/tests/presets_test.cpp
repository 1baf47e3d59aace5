// The style presets: the merge, applying built-in and user presets, and the
// presets file with its names, renames, deletions and failures.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "orvelle_core/json/record.hpp"
#include "orvelle_dialogs/dialogs.hpp"
#include "orvelle_engine/atomic_file.hpp"
#include "temp_dir.hpp"

namespace {

namespace dl = orvelle::editor::dialogs;
namespace fs = std::filesystem;
namespace json = orvelle_core::json;
using orvelle_core::project::ClickEffect;
using orvelle_core::project::Config;
using Object = json::Value::Object;

// Reads JSON text for a test case. Unreadable text records a non-fatal failure that names the
// text, and yields a default Value so the case still runs to its comparison.
json::Value parse(std::string_view text) {
    auto v = json::read_value(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value{};
}

// Looks up the patch of the built-in preset with this name. An unknown name fails the test and
// returns an empty Value.
json::Value builtin(std::string_view name) {
    for (auto& p : dl::builtin())
        if (p.name == name)
            return p.patch;
    ADD_FAILURE() << name;
    return {};
}

// Each case merges `patch` into a fresh `base` in place and compares the result to `want`. In the
// first case, "b" becomes 5, while "c" and the top-level "d" keep 2 and 3.
TEST(DeepMerge, Table) {
    struct Case {
        const char* base;
        const char* patch;
        const char* want;
    };
    const Case cases[] = {
        // Nested objects merge; other keys stay.
        {R"({"a":{"b":1,"c":2},"d":3})", R"({"a":{"b":5}})", R"({"a":{"b":5,"c":2},"d":3})"},
        // A missing object is made.
        {R"({})", R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{"c":1}}})"},
        // Null sets null; arrays are replaced whole.
        {R"({"a":1,"l":[1,2,3]})", R"({"a":null,"l":[9]})", R"({"a":null,"l":[9]})"},
        // A base member that is no object stays, whatever lies below it.
        {R"({"k":"text","n":1})", R"({"k":{"x":1},"n":2})", R"({"k":"text","n":2})"},
        // Nothing happens unless both are objects.
        {R"([1,2])", R"({"a":1})", R"([1,2])"},
        {R"({"a":1})", R"([3])", R"({"a":1})"},
        {R"({"a":1})", R"("text")", R"({"a":1})"},
    };
    // `base` is parsed again for each case because deep_merge changes it in place. The streamed
    // base and patch name the case that failed.
    for (const Case& c : cases) {
        json::Value base = parse(c.base);
        dl::deep_merge(base, parse(c.patch));
        EXPECT_EQ(base, parse(c.want)) << c.base << " + " << c.patch;
    }
}

// The starting config has a plain colour background, so switching it to a gradient shows the
// preset's keys landing. The old `color` surviving shows that keys the preset leaves out are kept.
TEST(ApplyPreset, VividOntoAPlainColour) {
    Config config;
    config.styles.background.kind = "color";
    config.styles.background.color = "#123456";
    config.styles.corner_radius = 3;
    config.camera.size_ratio = 0.31;
    // A full copy from before the preset, so that whole sections the preset does not touch can be
    // compared at once.
    const Config before = config;

    dl::apply_preset(config, builtin("Vivid"));
    const auto& bg = config.styles.background;
    EXPECT_EQ(bg.kind, "gradient");
    EXPECT_EQ(bg.gradient_from, "#ff6ad5");
    EXPECT_EQ(bg.gradient_to, "#3b82c4");
    EXPECT_EQ(bg.gradient_angle, 135);
    EXPECT_EQ(config.styles.corner_radius, 24);
    EXPECT_EQ(config.cursor.click_effect, ClickEffect::Ripple);
    EXPECT_EQ(config.cursor.size, 34);
    // Every key the preset does not name stays.
    EXPECT_EQ(bg.color, "#123456");
    // Camera, shadow and cursor style are compared whole against the copy: Vivid must not touch
    // them.
    EXPECT_EQ(config.camera, before.camera);
    EXPECT_EQ(config.styles.shadow, before.styles.shadow);
    EXPECT_EQ(config.cursor.style, before.cursor.style);
}

// Each case applies its patch to a config with padding 0.1 and cursor size 50. Padding must then
// be 0.02 whatever the patch is, and the case's own check compares the config before and after.
TEST(ApplyPreset, EdgeCases) {
    Config saved_wide;
    saved_wide.styles.padding_ratio = 0.1;
    saved_wide.styles.corner_radius = 5;
    // The user preset is captured from a config with padding 0.1 and corner radius 5. The case
    // using it shows that the radius comes through but the captured padding does not.
    const json::Value user = dl::capture_preset(saved_wide);

    struct Case {
        const char* what;
        json::Value patch;
        // Receives the config as it was before apply_preset and as it is after.
        std::function<void(const Config& before, const Config& after)> check;
    };
    const Case cases[] = {
        {"a built-in preset resets the padding", builtin("Clean"),
         [](const Config&, const Config& a) {
             EXPECT_EQ(a.styles.corner_radius, 14);
             EXPECT_EQ(a.styles.background.wallpaper, "sunset");
         }},
        {"a user preset saved at 0.1 resets it too", user,
         [](const Config&, const Config& a) { EXPECT_EQ(a.styles.corner_radius, 5); }},
        {"an unreadable cursor member is skipped, its styles still apply",
         parse(R"({"cursor":{"size":"big"},"styles":{"cornerRadius":7}})"),
         [](const Config& b, const Config& a) {
             // The cursor section stays at size 50, because "big" is not a number. The styles
             // section of the same patch still applies.
             EXPECT_EQ(a.cursor, b.cursor);
             EXPECT_EQ(a.styles.corner_radius, 7);
         }},
        {"a text changes only the padding", parse(R"("Vivid")"),
         [](const Config& b, const Config& a) {
             // A patch that is no object applies nothing, so the only difference from the starting
             // config is the padding.
             Config want = b;
             want.styles.padding_ratio = 0.02;
             EXPECT_EQ(a, want);
         }},
        {"an array changes only the padding", parse(R"([{"styles":{"cornerRadius":1}}])"),
         [](const Config& b, const Config& a) {
             Config want = b;
             want.styles.padding_ratio = 0.02;
             EXPECT_EQ(a, want);
         }},
        {"a camera section applies, keeping the camera keys it does not name",
         parse(R"({"camera":{"sizeRatio":0.4,"mirror":false}})"),
         [](const Config& b, const Config& a) {
             // Only the two named camera keys change, and every other field equals the starting
             // config.
             Config want = b;
             want.styles.padding_ratio = 0.02;
             want.camera.size_ratio = 0.4;
             want.camera.mirror = false;
             EXPECT_EQ(a, want);
             // These two asserts prove the defaults differ from the patched values, so a camera
             // section that was ignored could not pass by chance.
             EXPECT_NE(b.camera.size_ratio, 0.4);
             EXPECT_TRUE(b.camera.mirror);
         }},
        {"an object as the background kind leaves the kind",
         parse(R"({"styles":{"background":{"kind":{"x":1},"color":"#00ff00"}}})"),
         [](const Config& b, const Config& a) {
             // A kind that is no string leaves the old kind, while the sibling colour in the same
             // object still applies.
             EXPECT_EQ(a.styles.background.kind, b.styles.background.kind);
             EXPECT_EQ(a.styles.background.color, "#00ff00");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Config config;
        config.styles.padding_ratio = 0.1;
        config.cursor.size = 50;
        const Config before = config;
        dl::apply_preset(config, c.patch);
        // Checked for every case, even non-object patches: applying any preset sets the padding to
        // 0.02.
        EXPECT_EQ(config.styles.padding_ratio, 0.02);
        c.check(before, config);
    }
}

// Each test gets a temporary folder as its home, data folder and working folder, so the presets
// file never touches the user's real files.
class PresetsFile : public orvelle_engine_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        env.home = dir_.string();
        env.xdg_data_home = (dir_ / "data").string();
        env.cwd = dir_;
        // Dereferenced without a check: with `xdg_data_home` set, presets_path is expected to give
        // a path.
        file = *dl::presets_path(env);
    }
    // Reads the raw bytes in binary mode, so tests can compare the exact text written, including
    // whether it ends with a newline.
    std::string content() const {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Writes text straight to the presets file, bypassing save_user_presets, to set up broken or
    // hand-edited files. The parent folders are created first because no save has made them yet.
    void write(std::string_view text) const {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    // "Save Preset" as the menu does it.
    std::optional<std::string> save_one(const Config& config = {}) {
        // Reads the file fresh, appends one preset with the next free name, and saves. The result
        // is the save's message, which is nullopt on success.
        dl::Presets list = dl::read_user_presets(env);
        list.push_back({dl::new_preset_name(list), dl::capture_preset(config)});
        return dl::save_user_presets(list, env);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& p : dl::read_user_presets(env))
            out.push_back(p.name);
        return out;
    }

    orvelle::paths::Environment env;
    fs::path file;
};

TEST_F(PresetsFile, LivesInTheDataFolder) {
    // The file sits in an "Orvelle" folder under the XDG data folder, not under home.
    EXPECT_EQ(file, dir_ / "data" / "Orvelle" / "presets.json");
    // An empty Environment gives no path. Reading then lists nothing, and saving returns no
    // message even though nothing was written.
    EXPECT_FALSE(dl::presets_path({}));
    EXPECT_TRUE(dl::read_user_presets({}).empty());
    EXPECT_EQ(dl::save_user_presets({{"A", 1}}, {}), std::nullopt);
}

TEST_F(PresetsFile, TheFirstSaveWritesOnePresetOfThreeSections) {
    EXPECT_EQ(save_one(), std::nullopt);
    const auto list = dl::read_user_presets(env);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "My preset 1");
    const auto* members = list[0].patch.get_if<Object>();
    ASSERT_TRUE(members);
    std::vector<std::string> keys;
    for (const auto& [k, _] : *members)
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"camera", "cursor", "styles"}));
    // Masking with perms::all drops any special bits, so the file's mode must be exactly owner
    // read-write, with group and others read-only.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
}

TEST_F(PresetsFile, NamesCountOnPastTakenOnes) {
    save_one();
    save_one();
    save_one();
    EXPECT_EQ(names(), (std::vector<std::string>{"My preset 1", "My preset 2", "My preset 3"}));
    dl::Presets list = dl::read_user_presets(env);
    // delete_user_preset writes the file itself. It returns nullopt on success.
    EXPECT_EQ(dl::delete_user_preset(list, "My preset 1", env), std::nullopt);
    // Two presets remain, so counting starts at 3. "My preset 3" is taken, so the new preset
    // becomes "My preset 4".
    save_one();
    EXPECT_EQ(names(), (std::vector<std::string>{"My preset 2", "My preset 3", "My preset 4"}));
    // Counting starts at the number of presets plus one.
    EXPECT_EQ(dl::new_preset_name({{"My preset 2", {}}}), "My preset 3");
}

TEST_F(PresetsFile, Renames) {
    save_one();
    save_one();
    dl::Presets list = dl::read_user_presets(env);
    std::optional<std::string> message;
    // The surrounding spaces are trimmed before the name is checked and stored. Success gives true
    // and leaves `message` empty.
    EXPECT_TRUE(dl::rename_user_preset(list, "My preset 1", "  Talk  ", env, message));
    EXPECT_EQ(message, std::nullopt);
    EXPECT_EQ(names(), (std::vector<std::string>{"My preset 2", "Talk"}));

    const std::string before = content();
    // The list is read again so that it matches the file as the rename left it.
    list = dl::read_user_presets(env);
    // All three are refused: a name already taken, a name that is blank once trimmed, and "Talk "
    // which trims to the preset's own name. The file must stay byte for byte as it was.
    EXPECT_FALSE(dl::rename_user_preset(list, "Talk", "My preset 2", env, message));
    EXPECT_FALSE(dl::rename_user_preset(list, "Talk", "   ", env, message));
    EXPECT_FALSE(dl::rename_user_preset(list, "Talk", "Talk ", env, message));
    EXPECT_EQ(content(), before);
    // Built-in names are not consulted.
    EXPECT_TRUE(dl::rename_user_preset(list, "Talk", "Clean", env, message));
    EXPECT_EQ(names(), (std::vector<std::string>{"Clean", "My preset 2"}));
}

TEST_F(PresetsFile, TheLastDeleteWritesAnEmptyObject) {
    save_one();
    dl::Presets list = dl::read_user_presets(env);
    EXPECT_EQ(dl::delete_user_preset(list, "My preset 1", env), std::nullopt);
    // An empty list is written as exactly "{}", with no newline.
    EXPECT_EQ(content(), "{}");
}

TEST_F(PresetsFile, WritesSortedPrettyText) {
    // The patch can be any JSON value. Of the two "b" entries the later one is written, the keys
    // come out sorted at every level with two-space indents, and the file has no final newline.
    const dl::Presets list{
        {"b", parse(R"([1, {"z": true, "a": null}])")},
        {"a", parse(R"({"styles": {"cornerRadius": 3, "background": {"kind": "color"}}})")},
        {"b", parse(R"("last wins")")},
    };
    EXPECT_EQ(dl::save_user_presets(list, env), std::nullopt);
    EXPECT_EQ(content(),
              "{\n"
              "  \"a\": {\n"
              "    \"styles\": {\n"
              "      \"background\": {\n"
              "        \"kind\": \"color\"\n"
              "      },\n"
              "      \"cornerRadius\": 3\n"
              "    }\n"
              "  },\n"
              "  \"b\": \"last wins\"\n"
              "}");
}

TEST_F(PresetsFile, ListsNothingFromFilesThatAreNoObject) {
    // Each text is rejected: a top-level array, text after the object, an extra closing brace, an
    // empty file and an unclosed object. Every one gives an empty list.
    for (const char* text : {"[1, 2]", "{\"A\": 1} trailing", "{\"A\": 1}}", "", "{ broken"}) {
        write(text);
        EXPECT_TRUE(dl::read_user_presets(env).empty()) << text;
    }
    // Whitespace around the object is accepted, and a preset whose value is a plain number is
    // still listed.
    write("  {\"A\": 1, \"B\": {\"styles\": {}}}\n\t ");
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
}

// A file over the cap is not read (as a broken one), and presets that would
// pass it are not written: the file stays as it was and the message says why.
TEST_F(PresetsFile, TheFileIsCappedBothWays) {
    write(R"({"A": 1})");
    // The file now exceeds the cap without those bytes being written, and reading treats it like a
    // broken file.
    fs::resize_file(file, dl::presets_size_cap + 1);  // sparse: nothing written
    EXPECT_TRUE(dl::read_user_presets(env).empty());

    write(R"({"A": 1})");
    const std::string before = content();
    // The "Picture" string alone is `presets_size_cap` bytes, so with its quotes and the rest of
    // the object the text is over the cap.
    dl::Presets huge{{"A", 1}, {"Picture", std::string(dl::presets_size_cap, 'x')}};
    const auto message = dl::save_user_presets(huge, env);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message,
              "Could not save presets: they would take 33 MiB, more than the 32 MiB a presets "
              "file may hold");
    // The refused save leaves the earlier file exactly as it was.
    EXPECT_EQ(content(), before);
}

TEST_F(PresetsFile, AnEditInPlaceIsSeenAtOnce) {
    write(R"({"A": 1})");
    EXPECT_EQ(names(), (std::vector<std::string>{"A"}));
    const auto old = fs::last_write_time(file);
    // The modification time is moved back five seconds.
    fs::last_write_time(file, old - std::chrono::seconds(5));
    EXPECT_EQ(names(), (std::vector<std::string>{"A"}));  // now kept
    // The same size, written in place with the time put back: the change
    // time still tells.
    write(R"({"B": 2})");
    // Both `{"A": 1}` and `{"B": 2}` are 8 bytes, and the modification time is set back to the
    // same value. So neither size nor modification time shows the change.
    fs::last_write_time(file, old - std::chrono::seconds(5));
    EXPECT_EQ(names(), (std::vector<std::string>{"B"}));
    dl::Presets list = dl::read_user_presets(env);
    // Saving from the list just read must keep "B", which shows the fresh read was used.
    list.push_back({"C", 3});
    dl::save_user_presets(list, env);
    EXPECT_EQ(names(), (std::vector<std::string>{"B", "C"}));
}

TEST_F(PresetsFile, ABrokenFileIsKeptBeforeTheNextSave) {
    write("{ broken");
    // The broken file reads as an empty list, so the save writes one new preset. The message still
    // reports the unreadable file and where its copy went.
    const auto message = save_one();
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->starts_with("presets.json could not be read (")) << *message;
    EXPECT_NE(message->find("); it was kept as presets.json.bad-"), std::string::npos) << *message;

    // Exactly one copy of the broken file must exist, its name must appear in the message, and its
    // content must be the original broken text.
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with("presets.json.bad-"))
            kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(message->find(kept[0].filename().string()), std::string::npos);
    std::ifstream in(kept[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ broken");
    // A message does not mean the save failed here: the new preset was written.
    EXPECT_EQ(names(), (std::vector<std::string>{"My preset 1"}));
}

TEST_F(PresetsFile, AFailedWriteKeepsTheOldFileAndSaysWhy) {
    save_one();
    const std::string before = content();
    // The write's flush fails, as on a full disk (also for root, who writes
    // into read-only folders).
    const auto sync_before = orvelle_engine::atomic_file::set_sync_for_tests([](int) {
        // Setting errno lets the failure carry its reason, no space left on the device, into the
        // message.
        errno = ENOSPC;
        return -1;
    });
    const auto message = save_one();
    // The previous sync is put back before the ASSERT below, which would return early. A failure
    // there would otherwise leave the failing sync in place for later tests.
    orvelle_engine::atomic_file::set_sync_for_tests(sync_before);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->starts_with("Could not save presets: ")) << *message;
    // The failed save leaves the old file and its one preset unchanged.
    EXPECT_EQ(content(), before);
    EXPECT_EQ(names(), (std::vector<std::string>{"My preset 1"}));
}

}  // namespace
