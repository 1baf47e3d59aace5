// The appearance panel in the harness: the background kinds and their rows,
// the wallpaper grid and its textures, the framing rows, the watermark, and
// what is stored when the picture chooser answers.

#include "orvelle_panels/appearance.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvelle_desktop/fake_desktop.hpp"
#include "orvelle_editor/imports.hpp"
#include "orvelle_panels/cursor.hpp"
#include "orvelle_render/images.hpp"
#include "orvelle_support/workers.hpp"
#include "orvelle_testing/temp_dir.hpp"
#include "panel_rig.hpp"

namespace {

using namespace panels_test;
namespace appearance = panels::appearance;
namespace fs = std::filesystem;
using orvelle_render::overlay::DecodedImage;

// Encodes `bytes` as standard base64 with `=` padding, reading three bytes at a time into one
// 24-bit group and writing four characters per group.
std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t b0 = bytes[i], b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0,
                            b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
        // The first byte takes the top eight bits of the group. Each output character is the next
        // six bits, taken from the high end down.
        const std::uint32_t g = b0 << 16 | b1 << 8 | b2;
        out += alphabet[g >> 18 & 63];
        out += alphabet[g >> 12 & 63];
        // With one byte left, the group yields two real characters and two `=`; with two bytes
        // left, three characters and one `=`.
        out += i + 1 < bytes.size() ? alphabet[g >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[g & 63] : '=';
    }
    return out;
}

// A data URL whose PNG header says `w` x `h` (the panel reads no further).
std::string png_url(std::uint32_t w, std::uint32_t h) {
    // The PNG signature is followed by the IHDR chunk's length (13) and type. Width and height are
    // appended right after, which is all the panel's size check needs.
    std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                   0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    // Width, then height, are written as four big-endian bytes each; for example 800 becomes 00 00
    // 03 20.
    for (std::uint32_t v : {w, h})
        for (int shift = 24; shift >= 0; shift -= 8)
            b.push_back(static_cast<std::uint8_t>(v >> shift));
    // Bit depth 8, colour type 6 (RGBA), then zero compression, filter and interlace bytes,
    // followed by four fixed bytes where the chunk's CRC sits; no image data follows.
    b.insert(b.end(), {8, 6, 0, 0, 0, 0x12, 0x34, 0x56, 0x78});
    return "data:image/png;base64," + base64(b);
}

// Builds the usual one-clip project and lets the callable edit its config before the rig is made
// from it, so a test can start from any stored style.
Project styled(auto change) {
    Project p = one_clip();
    change(p.config);
    return p;
}

// Drives the appearance panel in the harness; every query reads the probe entries left by the most
// recent frame, so a test must draw a frame after a change before checking what is shown.
struct AppearanceRig : Rig {
    // Tall enough for the whole panel with the watermark rows.
    explicit AppearanceRig(Project p = one_clip()) : Rig(std::move(p), {320, 1300}) {
        // The panel is drawn with the rig's shared swatch cache. One frame is drawn at once so the
        // probe already holds entries when the test starts.
        gui = [this] { appearance::show(editor, panels.swatches, h.painter()); };
        frame();
    }
    bool has(ProbeKind kind, std::string_view label) {
        return h.probe().find(kind, label) != nullptr;
    }
    // True only when the entry exists and reports "selected"; a missing entry counts as not
    // selected.
    bool selected(ProbeKind kind, std::string_view label) {
        const ProbeEntry* e = h.probe().find(kind, label);
        return e && e->value == "selected";
    }
    // Counts every entry with this kind and label. Duplicates matter here: the background and the
    // watermark can each show a "Choose image…" button.
    int count(ProbeKind kind, std::string_view label) {
        int n = 0;
        for (const ProbeEntry& e : h.probe().entries())
            n += e.kind == kind && e.label == label;
        return n;
    }
    // The labels of the rows in order (headings, buttons, toggles, colour rows, sliders).
    std::vector<std::string> rows() {
        // Labels, segments and tiles are left out, so the list holds only the rows themselves, in
        // drawing order.
        std::vector<std::string> out;
        for (const ProbeEntry& e : h.probe().entries())
            if (e.kind != ProbeKind::Label && e.kind != ProbeKind::Segment &&
                e.kind != ProbeKind::Tile)
                out.push_back(e.label);
        return out;
    }
    orvelle_core::project::Config& config() { return editor.project.config; }
};

TEST(AppearancePanel, NewProjectShowsSunsetStillAndEveryRow) {
    AppearanceRig r;
    EXPECT_TRUE(r.selected(ProbeKind::Segment, "Wallpaper"));
    EXPECT_TRUE(r.selected(ProbeKind::Tile, "sunset"));
    EXPECT_FALSE(r.selected(ProbeKind::Tile, "aurora"));
    EXPECT_TRUE(r.selected(ProbeKind::Segment, "Still"));
    EXPECT_TRUE(r.selected(ProbeKind::Segment, "None"));
    EXPECT_TRUE(r.selected(ProbeKind::Segment, "Directional"));
    // The default project draws the wallpaper grid, no picture button for the background, and the
    // watermark's chooser as the last row.
    EXPECT_EQ(r.rows(), (std::vector<std::string>{"Background", "Device frame", "Background blur",
                                                  "Padding", "Screen Corners", "Shadow",
                                                  "Shadow distance", "Shadow blur", "Shadow angle",
                                                  "Watermark", "Choose image\u2026"}));
    EXPECT_EQ(r.find(ProbeKind::Slider, "Padding").value, "2%");
    EXPECT_EQ(r.find(ProbeKind::Slider, "Screen Corners").value, "16");
    EXPECT_EQ(r.find(ProbeKind::Slider, "Shadow angle").value, "45\u00b0");

    // Six columns, two rows, 7-point gaps across the whole width.
    const ProbeEntry first = r.find(ProbeKind::Tile, "sunset");
    const ProbeEntry last = r.find(ProbeKind::Tile, "rose");
    // The span runs from the left edge of the first tile (top-left) to the right edge of the last
    // tile (bottom-right of the six-column grid).
    const float width = last.rect.max.x - first.rect.min.x;
    // Six tiles share the width with five 7-point gaps (5 × 7 = 35), so one tile is (width − 35) /
    // 6.
    EXPECT_NEAR(first.rect.width(), (width - 35) / 6, 1e-3);
    // Tiles are 1.2 times as wide as they are tall.
    EXPECT_NEAR(first.rect.height(), first.rect.width() / 1.2f, 1e-3);
    // The second row begins one tile height plus one 7-point gap below the first.
    EXPECT_NEAR(last.rect.min.y - first.rect.min.y, first.rect.height() + 7, 1e-3);
}

TEST(AppearancePanel, TypeWritesOnlyTheKind) {
    AppearanceRig r;
    // Comparing the whole project against a fresh one shows that the click wrote the kind and
    // nothing else; the gradient's colours and angle are not copied into the config.
    r.click(ProbeKind::Segment, "Gradient");
    Project want = one_clip();
    want.config.styles.background.kind = "gradient";
    EXPECT_EQ(r.editor.project, want);
    // A new frame is needed before the gradient rows appear; they show the panel's defaults, and
    // the wallpaper grid is gone.
    r.frame();
    EXPECT_EQ(r.find(ProbeKind::Color, "From").value, "#4776e6");
    EXPECT_EQ(r.find(ProbeKind::Color, "To").value, "#8e54e9");
    EXPECT_EQ(r.find(ProbeKind::Slider, "Angle").value, "135\u00b0");
    EXPECT_FALSE(r.has(ProbeKind::Tile, "sunset"));
}

TEST(AppearancePanel, KindsOtherThanTheFourOfferAPicture) {
    // Covers the empty kind, "image" itself and an unknown name; only "image" lights the Image
    // segment, yet all three draw the picture button and the blur slider.
    for (const char* kind : {"", "image", "tartan"}) {
        AppearanceRig r(styled([&](auto& c) { c.styles.background.kind = kind; }));
        EXPECT_EQ(r.selected(ProbeKind::Segment, "Image"), kind == std::string_view("image"));
        EXPECT_FALSE(r.selected(ProbeKind::Segment, "Wallpaper")) << kind;
        // The background's button, then the watermark's.
        EXPECT_EQ(r.count(ProbeKind::Button, "Choose image\u2026"), 2) << kind;
        EXPECT_TRUE(r.has(ProbeKind::Slider, "Background blur")) << kind;
    }
}

TEST(AppearancePanel, BlurIsHiddenForColourAndKept) {
    AppearanceRig r(styled([](auto& c) {
        c.styles.background.kind = "color";
        c.styles.background.blur = 12;
    }));
    // A colour background hides the blur slider but leaves the stored blur alone. Switching back
    // to Wallpaper shows 12 again.
    EXPECT_FALSE(r.has(ProbeKind::Slider, "Background blur"));
    EXPECT_EQ(r.find(ProbeKind::Color, "Color").value, "#4776e6");
    r.click(ProbeKind::Segment, "Wallpaper");
    r.frame();
    EXPECT_EQ(r.find(ProbeKind::Slider, "Background blur").value, "12");
    EXPECT_EQ(r.config().styles.background.blur, 12.0);
}

TEST(AppearancePanel, ABadColourTextIsShownAndLeftAlone) {
    AppearanceRig r(styled([](auto& c) {
        c.styles.background.kind = "gradient";
        c.styles.background.gradient_from = "not a colour";
    }));
    // Several frames pass with the unparsable text showing. None of them rewrites the config or
    // pushes an undo step.
    r.frames(3);
    EXPECT_EQ(r.find(ProbeKind::Color, "From").value, "not a colour");
    EXPECT_EQ(r.config().styles.background.gradient_from, "not a colour");
    EXPECT_TRUE(r.editor.undo_stack.empty());
}

TEST(AppearancePanel, SwatchClicks) {
    AppearanceRig r;
    // Clicking the tile that is already chosen records nothing and leaves the project unmarked.
    r.click(ProbeKind::Tile, "sunset");  // already chosen
    EXPECT_TRUE(r.editor.undo_stack.empty());
    EXPECT_FALSE(r.editor.unsaved);
    r.click(ProbeKind::Tile, "ocean");
    Project want = one_clip();
    want.config.styles.background.wallpaper = "ocean";
    EXPECT_EQ(r.editor.project, want);
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    r.frame();
    EXPECT_TRUE(r.selected(ProbeKind::Tile, "ocean"));

    // An unknown wallpaper name selects no tile at all rather than falling back to the first one.
    AppearanceRig odd(styled([](auto& c) { c.styles.background.wallpaper = "plaid"; }));
    for (const ProbeEntry& e : odd.h.probe().entries())
        EXPECT_FALSE(e.kind == ProbeKind::Tile && e.value == "selected") << e.label;
}

TEST(AppearancePanel, EmptyMotionAndDeviceShowTheirFirstChoice) {
    AppearanceRig r(styled([](auto& c) {
        c.styles.background.motion = "";
        c.styles.device = "";
    }));
    // Empty motion and device strings display as the first segment of each row.
    EXPECT_TRUE(r.selected(ProbeKind::Segment, "Still"));
    EXPECT_TRUE(r.selected(ProbeKind::Segment, "None"));
    r.click(ProbeKind::Segment, "Still");
    r.click(ProbeKind::Segment, "None");
    // Clicking those first segments while the stored value is empty writes nothing. Once another
    // value is stored, clicking back writes the explicit "none".
    EXPECT_TRUE(r.editor.undo_stack.empty());
    r.click(ProbeKind::Segment, "Drift");
    EXPECT_EQ(r.config().styles.background.motion, "drift");
    r.click(ProbeKind::Segment, "Still");
    EXPECT_EQ(r.config().styles.background.motion, "none");
    r.click(ProbeKind::Segment, "Phone");
    EXPECT_EQ(r.config().styles.device, "phone");
    r.click(ProbeKind::Segment, "None");
    EXPECT_EQ(r.config().styles.device, "none");
}

TEST(AppearancePanel, ClassicShadowKeepsEveryShadowRow) {
    AppearanceRig r(styled([](auto& c) { c.styles.shadow.directional = false; }));
    EXPECT_TRUE(r.selected(ProbeKind::Segment, "Classic"));
    // With the classic shadow the angle and distance sliders are still drawn and still write their
    // values; each drag goes from the first value to the second within the given range.
    r.drag("Shadow angle", appearance::angle_range, {45, 180});
    EXPECT_EQ(r.config().styles.shadow.angle, 180.0);
    r.drag("Shadow distance", appearance::distance_range, {25, 40});
    EXPECT_EQ(r.config().styles.shadow.distance, 40.0);
    r.click(ProbeKind::Segment, "Directional");
    EXPECT_TRUE(r.config().styles.shadow.directional);
}

TEST(AppearancePanel, AThreeSecondPaddingDragIsOneStep) {
    AppearanceRig r;
    std::vector<double> path;
    // 181 points at 1/60 s each, moving evenly from 2% to 10%; for example i = 90 gives 0.02 +
    // 0.04 = 0.06.
    for (int i = 0; i <= 180; ++i)  // 180 frames of 1/60 s
        path.push_back(0.02 + 0.08 * i / 180);
    const ProbeEntry rail = r.find(ProbeKind::Slider, "Padding");
    // The pointer is placed on the start value before the press, so the press does not itself jump
    // the slider.
    r.h.move(slider_point(rail, appearance::padding_range, path[0]));
    r.h.press();
    for (double v : path) {
        r.h.move(slider_point(rail, appearance::padding_range, v));
        r.frame();
    }
    r.h.release();
    // One frame after the release the ratio is already 0.1. The label is checked after a further
    // frame, since queries read the previous frame's probe.
    r.frame();
    EXPECT_DOUBLE_EQ(r.config().styles.padding_ratio, 0.1);
    r.frame();
    EXPECT_EQ(r.find(ProbeKind::Slider, "Padding").value, "10%");
    // All 181 frames of movement fold into a single undo step, which restores the value held
    // before the press.
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    r.editor.undo();
    EXPECT_EQ(r.config().styles.padding_ratio, 0.02);
}

TEST(AppearancePanel, WatermarkRowsComeAndGoWithThePicture) {
    AppearanceRig r(styled([](auto& c) { c.watermark.enabled = false; }));
    EXPECT_FALSE(r.has(ProbeKind::Toggle, "Show watermark"));
    // Storing a picture also turns the watermark on, as one undo step.
    appearance::store_watermark(r.editor, png_url(800, 200));
    EXPECT_EQ(r.config().watermark.image, png_url(800, 200));
    EXPECT_TRUE(r.config().watermark.enabled);
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    r.frame();
    EXPECT_TRUE(r.has(ProbeKind::Button, "Change image\u2026"));
    EXPECT_EQ(r.find(ProbeKind::Toggle, "Show watermark").value, "on");
    EXPECT_EQ(r.find(ProbeKind::Slider, "Size").value, "12%");
    EXPECT_EQ(r.find(ProbeKind::Slider, "Opacity").value, "70%");

    // Moving the clock a second on keeps the position click from joining the previous step, as the
    // chooser rig's pause does.
    r.clock->advance_ms(1000);
    // The bottom-left cell: x and y in one step.
    std::optional<ProbeEntry> cell;
    // The position grid's cells share the label "Position"; the arrow value picks out the
    // bottom-left one.
    for (const ProbeEntry& e : r.h.probe().entries())
        if (e.kind == ProbeKind::Tile && e.label == "Position" && e.value == "\u2199")
            cell = e;
    ASSERT_TRUE(cell);
    const std::size_t steps = r.editor.undo_stack.size();
    // Hover first, then press and release on separate frames, so the panel sees a full click on
    // the cell.
    r.h.move(cell->rect.center());
    r.frame();
    r.h.press();
    r.frame();
    r.h.release();
    r.frame();
    // Bottom-left writes x = 0 and y = 1 together in one undo step.
    EXPECT_EQ(r.config().watermark.x, 0.0);
    EXPECT_EQ(r.config().watermark.y, 1.0);
    EXPECT_EQ(r.editor.undo_stack.size(), steps + 1);

    r.click(ProbeKind::Toggle, "Show watermark");
    EXPECT_FALSE(r.config().watermark.enabled);
    // Removing the picture clears only the image; the enabled flag stays as the toggle left it.
    r.click(ProbeKind::Button, "Remove watermark");
    EXPECT_TRUE(r.config().watermark.image.empty());
    EXPECT_FALSE(r.config().watermark.enabled);  // kept as it was
    r.frame();
    EXPECT_FALSE(r.has(ProbeKind::Slider, "Opacity"));
    // The one button left is the watermark's, since a wallpaper background draws no picture
    // button.
    EXPECT_EQ(r.count(ProbeKind::Button, "Choose image\u2026"), 1);
}

TEST(AppearancePanel, ChosenPicturesWithinTheLimitsAreStored) {
    struct Case {
        std::uint32_t w, h;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {2560, 1440, std::nullopt},
        {1, 16384, std::nullopt},
        {8192, 8192, std::nullopt},  // exactly 64 Mi pixels
        {2560, 60000, "Could not open that image: too large (2560 x 60000)"},
        {16385, 10, "Could not open that image: too large (16385 x 10)"},
        {8192, 8193, "Could not open that image: too large (8192 x 8193)"},
    };
    // No window: what follows a pick needs only the editor.
    auto editor = [] {
        // A bare editor state with a fake clock is enough, because the store functions take the
        // URL directly.
        return EditorState::with_project(one_clip(), {}, "/tmp/none.orvelle",
                                         editor_test::with_clock(std::make_shared<FakeClock>()));
    };
    for (const Case& c : cases) {
        EditorState r = editor();
        // The size is judged from the header alone; a refused picture leaves the project and undo
        // stack untouched and sets the message.
        appearance::store_background(r, png_url(c.w, c.h));
        EXPECT_EQ(r.error_message, c.error) << c.w << " x " << c.h;
        if (c.error) {
            EXPECT_EQ(r.project, one_clip());
            EXPECT_TRUE(r.undo_stack.empty());
        } else {
            EXPECT_EQ(r.project.config.styles.background.image, png_url(c.w, c.h));
            // Storing a background picture does not switch the kind to "image".
            EXPECT_EQ(r.project.config.styles.background.kind, "wallpaper");  // unchanged
            EXPECT_EQ(r.undo_stack.size(), 1u);
        }
        EditorState w = editor();
        appearance::store_watermark(w, png_url(c.w, c.h));
        EXPECT_EQ(w.error_message, c.error);
        // The watermark's picture is stored exactly when the background's would be.
        EXPECT_EQ(w.project.config.watermark.image.empty(), c.error.has_value());
    }
    // An empty string, an empty payload, characters outside the base64 alphabet, and a JPEG media
    // type are each refused by the check.
    for (const char* bad :
         {"", "data:image/png;base64,", "data:image/png;base64,!!!!AAAAAAAAAAAAAAAAAAAAAAAAAAAA",
          "data:image/jpeg;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB"}) {
        EXPECT_FALSE(appearance::check_picture(bad)) << bad;
    }
}

// The choosers through the whole road: the button, the file chooser (a fake
// the test answers), the import's thread, and what the panel stores.
struct ChooserRig : AppearanceRig {
    ChooserRig()
        : AppearanceRig(styled([](auto& c) {
              c.styles.background.kind = "image";
              c.watermark.enabled = false;
          })) {
        dir = orvelle_testing::make_temp_dir("appearance");
        EXPECT_FALSE(dir.empty());
        // The editor asks this fake for files, so each test answers the chooser itself.
        editor.file_dialog = chooser;
    }
    ~ChooserRig() {
        // The import workers are joined before the directory goes, so no import is still reading a
        // file from it.
        orvelle_support::app_workers().join_all();
        orvelle_testing::remove_unless_failed(dir);
    }

    // A picture of `w` x `h` whose every pixel differs from its neighbours.
    static DecodedImage picture(std::uint32_t w, std::uint32_t h) {
        // Each byte is a cast of the pixel index (or its row for green) scaled by a factor,
        // truncated to eight bits; for example pixel 1 gives 7, 0, 43 with full alpha.
        DecodedImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
        for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
            const std::size_t px = i / 4;
            img.rgba[i] = static_cast<std::uint8_t>(px * 7);
            img.rgba[i + 1] = static_cast<std::uint8_t>(px / w * 11);
            img.rgba[i + 2] = static_cast<std::uint8_t>(px * 3 + 40);
            img.rgba[i + 3] = 255;
        }
        return img;
    }
    fs::path write(const std::string& name, std::string_view bytes) const {
        // The stream is a temporary that is destroyed at the end of the statement, so the file is
        // complete before its path is returned.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    }
    fs::path write_png(const std::string& name, const DecodedImage& img) const {
        const auto png = orvelle_editor::imgdata::encode_png(img);
        EXPECT_TRUE(png);
        return write(name, {reinterpret_cast<const char*>(png->data()), png->size()});
    }

    // Clicks the background's (0) or the watermark's (1) "Choose image…",
    // closes the chooser with `file` (none: cancelled) and draws frames, as
    // the editor window does, until the import has answered. The clock
    // stands still while the worker is waited for (how many frames that takes
    // depends on the machine) and then moves on a second, the user's pause
    // before the next choice: two choices are always two undo steps.
    void choose(int which, std::optional<fs::path> file) {
        // Buttons come in drawing order, background first, so `which` indexes them directly.
        std::vector<ProbeEntry> buttons;
        for (const ProbeEntry& e : h.probe().entries())
            if (e.kind == ProbeKind::Button && e.label == "Choose image\u2026")
                buttons.push_back(e);
        ASSERT_EQ(buttons.size(), 2u);
        // The chooser's request count is taken before the click, so exactly one new request can be
        // checked afterwards.
        const std::size_t asked = chooser->asked.size();
        h.move(buttons[static_cast<std::size_t>(which)].rect.center());
        frame();
        h.press();
        frame();
        h.release();
        frame();
        ASSERT_EQ(chooser->asked.size(), asked + 1);
        // A null file closes the chooser as cancelled.
        chooser->close(std::move(file));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            // The chooser's answer is taken in before each frame. The loop ends once neither a
            // pending follow-up nor an import run remains.
            editor.take_file_answers();
            h.frame([&] { gui(); });
            if (!editor.file_then && !editor.import_run) {
                // The clock moves only after the worker has answered, so the number of waiting
                // frames never changes which undo steps merge.
                clock->advance_ms(1000);
                return;
            }
            // A short sleep between polls gives the import thread time; after 30 seconds the test
            // fails instead of hanging.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (std::chrono::steady_clock::now() < deadline);
        FAIL() << "the import did not answer";
    }

    fs::path dir;
    std::shared_ptr<orvelle::desktop::FakeFileDialog> chooser =
        std::make_shared<orvelle::desktop::FakeFileDialog>();
};

TEST(AppearancePanel, ChosenPicturesAreScaledToTheirSlotsWidth) {
    ChooserRig r;
    const DecodedImage wide = ChooserRig::picture(4000, 100);
    const fs::path wide_file = r.write_png("wide.png", wide);

    ASSERT_NO_FATAL_FAILURE(r.choose(0, wide_file));
    EXPECT_EQ(r.chooser->asked.back().filter, orvelle_editor::imgdata::image_filter());
    EXPECT_FALSE(r.editor.error_message);
    auto stored =
        orvelle_render::overlay::decode_image(r.config().styles.background.image.value_or(""));
    ASSERT_TRUE(stored);
    // The background slot is 2560 wide: 2560 / 4000 = 0.64, and 100 × 0.64 = 64 rows.
    EXPECT_EQ(std::pair(stored->width, stored->height), std::pair(2560u, 64u));  // 100 * 0.64
    // A chosen file keeps the "image" kind and adds one undo step.
    EXPECT_EQ(r.config().styles.background.kind, "image");
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);

    ASSERT_NO_FATAL_FAILURE(r.choose(1, wide_file));
    stored = orvelle_render::overlay::decode_image(r.config().watermark.image);
    ASSERT_TRUE(stored);
    // The watermark slot is 1024 wide: 1024 / 4000 = 0.256, and 100 × 0.256 = 25.6, rounded down
    // to 25.
    EXPECT_EQ(std::pair(stored->width, stored->height), std::pair(1024u, 25u));  // 25.6 down
    EXPECT_TRUE(r.config().watermark.enabled);
    EXPECT_EQ(r.editor.undo_stack.size(), 2u);
    r.frame();
    EXPECT_TRUE(r.has(ProbeKind::Button, "Change image\u2026"));

    // Narrower than the watermark's width: stored pixel for pixel.
    ChooserRig n;
    // At 1000 wide it fits the 1024 slot. The stored pixels match the source byte for byte, so
    // nothing is resampled.
    const DecodedImage narrow = ChooserRig::picture(1000, 30);
    ASSERT_NO_FATAL_FAILURE(n.choose(1, n.write_png("narrow.png", narrow)));
    stored = orvelle_render::overlay::decode_image(n.config().watermark.image);
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::pair(stored->width, stored->height), std::pair(1000u, 30u));
    EXPECT_EQ(stored->rgba, narrow.rgba);
}

TEST(AppearancePanel, ACancelledOrFailedChoiceChangesNothing) {
    ChooserRig r;
    const Project before = r.editor.project;
    // A PNG header that says 20000 x 100 and nothing after it: refused from
    // the header (a decoder would have failed on the missing data instead).
    std::string huge = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n',
                        0,      0,   0,   13,  'I',  'H',  'D',    'R'};
    // The header claims 20000 × 100 but carries no CRC and no image data, so only a header-based
    // size check can name the dimensions in its message.
    for (std::uint32_t v : {20000u, 100u})
        for (int shift = 24; shift >= 0; shift -= 8)
            huge += static_cast<char>(v >> shift);
    // The explicit length keeps the three zero bytes, which would otherwise end the literal.
    huge += std::string("\x08\x06\0\0\0", 5);
    struct Case {
        int which;
        std::optional<fs::path> file;
        std::optional<std::string> says;  // in the error window, after the prefix
    };
    const Case cases[] = {
        {0, std::nullopt, std::nullopt},
        {1, std::nullopt, std::nullopt},
        {0, r.write("broken.png", "not a picture at all"), "not a .png picture"},
        {1, r.write("huge.png", huge), "20000 x 100"},
        {0, r.dir / "missing.png", ""},
    };
    for (const Case& c : cases) {
        const std::string name = c.file ? c.file->filename().native() : "cancel";
        // The message is cleared before each case so a leftover one cannot pass or fail the next.
        r.editor.error_message.reset();
        ASSERT_NO_FATAL_FAILURE(r.choose(c.which, c.file)) << name;
        EXPECT_EQ(r.editor.project, before) << name;
        EXPECT_TRUE(r.editor.undo_stack.empty()) << name;
        EXPECT_FALSE(r.editor.unsaved) << name;
        if (!c.says) {
            EXPECT_FALSE(r.editor.error_message) << name;
            continue;
        }
        ASSERT_TRUE(r.editor.error_message) << name;
        EXPECT_TRUE(r.editor.error_message->starts_with("Could not open that image: "))
            << *r.editor.error_message;
        EXPECT_NE(r.editor.error_message->find(*c.says), std::string::npos)
            << *r.editor.error_message;
    }
}

TEST(AppearancePanel, PreviewsAreMadeOnceAndFreedWithThePanelsState) {
    AppearanceRig r;
    auto& made = r.h.textures();
    // The first frame uploads one 120 × 90 RGBA preview for each of the 12 wallpapers.
    EXPECT_EQ(made.uploads(), 12);
    std::vector<std::string> ids;
    for (const auto& [id, texture] : r.panels.swatches) {
        ids.push_back(id);
        const orvelle_ui::Image* picture = made.picture(texture.id());
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture->width, 120);
        EXPECT_EQ(picture->height, 90);
        EXPECT_EQ(picture->rgba.size(), 120u * 90 * 4);
    }
    EXPECT_EQ(ids.size(), 12u);
    EXPECT_EQ(r.panels.swatches.count("lavender"), 1u);
    // The grid paints the cached textures.
    const auto images = r.h.painter().of(orvelle_ui::PaintOp::Kind::Image);
    ASSERT_EQ(images.size(), 12u);
    EXPECT_EQ(images[0]->texture, r.panels.swatches.at("sunset").id());
    EXPECT_EQ(images[0]->rect, r.find(ProbeKind::Tile, "sunset").rect);

    // Another tab, another kind, and back: nothing made again.
    r.gui = [&] { panels::cursor::show(r.editor, r.h.painter()); };
    r.frames(3);
    r.gui = [&] { appearance::show(r.editor, r.panels.swatches, r.h.painter()); };
    r.frames(3);
    r.click(ProbeKind::Segment, "Color");
    r.click(ProbeKind::Segment, "Wallpaper");
    EXPECT_EQ(made.uploads(), 12);
    EXPECT_EQ(made.releases(), 0);

    { const orvelle::editor::panels::PanelsState closed = std::move(r.panels); }
    EXPECT_EQ(made.releases(), 12);
}

}  // namespace
