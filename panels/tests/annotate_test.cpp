// The annotations panel in the harness: the add grid, the list and its rows,
// each kind's controls with their keyed transactions, the background's
// colour and opacity texts, and the shortcut display section.

#include "orvelle_panels/annotate.hpp"

#include <imgui_internal.h>

#include <regex>
#include <string>
#include <vector>

#include "orvelle_editor/ops.hpp"
#include "panel_rig.hpp"

namespace {

using namespace panels_test;
using orvelle_core::project::Annotation;
using orvelle_editor::Sel;
using orvelle_editor::SelKind;
namespace annotate = panels::annotate;

// Start 1000 and end 4500 are why EachKindsControls expects the hint to say "3.5 s long".
Annotation note(std::string_view kind, std::string id = "annot-1") {
    return orvelle_editor::ops::new_annotation(kind, std::move(id), 1000, 4500);
}

Project with_notes(std::vector<Annotation> notes) {
    Project p = one_clip();
    p.scene.annotations = std::move(notes);
    return p;
}

struct NotesRig : Rig {
    // The rig redraws the annotate panel each frame and draws one frame now, so the probe and
    // painter have entries before the test reads them.
    explicit NotesRig(Project p = one_clip()) : Rig(std::move(p), {320, 1400}) {
        gui = [this] { annotate::show(editor, h.painter()); };
        frame();
    }
    // Selects annotation `id` and draws a frame.
    void select(const std::string& id) {
        editor.select(Sel::of(SelKind::Annotation, id));
        frame();
    }
    // Mutable access through edit(), so tests can change a field directly and frame() to see the
    // panel show it.
    Annotation& at(std::size_t i) { return editor.project.scene.annotations.edit().at(i); }
    // A probe entry's value, e.g. "selected" for a segment, "off" for a toggle or the shown slider
    // text.
    std::string shown(ProbeKind kind, std::string_view label) { return find(kind, label).value; }
    // Opens the colour row's picker and clicks inside it.
    void pick_colour(std::string_view row) {
        click(ProbeKind::Color, row);
        // Two frames so the pop-up's content rectangle is in place before the click point is taken
        // from it.
        frames(2);  // a new pop-up sizes itself over its first frames
        ImGuiContext& g = *h.context();
        ASSERT_FALSE(g.OpenPopupStack.empty());
        const ImRect content = g.OpenPopupStack.back().Window->ContentRegionRect;
        // Clicks 40 px right and 30 px down inside the picker; the tests check only the stored
        // text's form, not which colour this picks.
        h.move({content.Min.x + 40, content.Min.y + 30});
        frame();
        h.press();
        frame();
        h.release();
        frame();
        // A click outside the picker closes it.
        h.move({5, h.context()->IO.DisplaySize.y - 5});
        frame();
        h.press();
        frame();
        h.release();
        frame();
    }
    // The hint's text (the one wrapped text that starts with the length).
    std::string hint() {
        // Returns the first wrapped text containing " s long.", or an empty string when there is
        // none.
        for (const auto* op : h.painter().of(orvelle_ui::PaintOp::Kind::TextWrapped))
            if (op->text.find(" s long.") != std::string::npos)
                return op->text;
        return {};
    }
};

TEST(Annotate, HexAndOpacityTexts) {
    const std::pair<const char*, const char*> hex[] = {
        {"#ff000080", "#ff0000"},
        {"#abcdef", "#abcdef"},
        {"#ABCDEF", "#ABCDEF"},
        {"abcdef", "#000000"},
        {"#ab", "#000000"},
        {"", "#000000"},
        {"#abcd\xc3\xa9", "#000000"},  // "#abcdé": seven bytes, the cut inside é
        {"#abcd\xc3\xa9"
         "f",
         "#000000"},  // "#abcdéf"
        {"#abcdeg", "#000000"},
    };
    // hex6 keeps "#" plus six hex digits with their case, drops trailing opacity digits and turns
    // anything else into "#000000".
    for (const auto& [text, want] : hex)
        EXPECT_EQ(annotate::hex6(text), want) << text;

    const std::pair<const char*, double> opacity[] = {
        {"#ff000080", 128.0 / 255},
        {"#000000b3", 179.0 / 255},
        {"#abcdefFF", 1.0},
        {"#abcdef", 1.0},
        {"abcdef", 1.0},
        {"#ab", 1.0},
        {"", 1.0},
        {"none", 1.0},
        {"#abcdef8g", 1.0},
        {"#abcdef\xc3\xa9", 1.0},  // nine bytes ending in é
        {"x12345680", 1.0},
    };
    // opacity_of reads the last two hex digits of a nine-character colour, e.g. 80 is 128/255;
    // every other text gives 1.
    for (const auto& [text, want] : opacity)
        EXPECT_DOUBLE_EQ(annotate::opacity_of(text), want) << text;

    // 0.5 and 128/255 both give 80, and out-of-range or NaN opacities come out as ff; 0 gives 00.
    EXPECT_EQ(annotate::with_opacity("#abcdef", 0.5), "#abcdef80");
    EXPECT_EQ(annotate::with_opacity("#abcdef", 128.0 / 255), "#abcdef80");
    EXPECT_EQ(annotate::with_opacity("#ff0000", annotate::opacity_of("#abcdef80")), "#ff000080");
    EXPECT_EQ(annotate::with_opacity("#000000", 0), "#00000000");
    EXPECT_EQ(annotate::with_opacity("#000000", 2), "#000000ff");
    EXPECT_EQ(annotate::with_opacity("#000000", std::nan("")), "#000000ff");
}

TEST(Annotate, RowTexts) {
    Annotation text = note("text");
    text.text = "Hello, world, this is a long caption";
    // Kind label, a middle dot, then the first 26 characters: "Hello, world, this is a lo" is
    // exactly 26.
    EXPECT_EQ(annotate::row_text(text), "Text \u00b7 Hello, world, this is a lo");
    text.text = "";
    EXPECT_EQ(annotate::row_text(text), "Text \u00b7 ");
    // Characters, not bytes: 30 two-byte letters keep 26.
    text.text.clear();
    for (int i = 0; i < 30; ++i)
        text.text += "\u00e9";
    // 26 two-byte characters are 52 bytes, so the row keeps whole characters, not 26 bytes.
    EXPECT_EQ(annotate::row_text(text), "Text \u00b7 " + text.text.substr(0, 52));
    EXPECT_EQ(annotate::row_text(note("ellipse")), "Ellipse");
    // A kind the panel does not know shows as its raw string with no dot.
    EXPECT_EQ(annotate::row_text(note("squiggle")), "squiggle");
}

TEST(Annotate, EmptyProjectAndTheAddGrid) {
    NotesRig r;
    EXPECT_EQ(of_kind(r.h, ProbeKind::Heading),
              (std::vector<std::string>{"Annotate", "Shortcut display"}));
    EXPECT_EQ(of_kind(r.h, ProbeKind::Tile).size(), 8u);
    for (const char* label :
         {"Text", "Arrow", "Box", "Circle", "Highlight", "Blur", "Pixelate", "Spotlight"})
        EXPECT_TRUE(r.h.painter().find_text(label)) << label;
    // Eight tiles and eight icon images, one per kind.
    EXPECT_EQ(r.h.painter().of(orvelle_ui::PaintOp::Kind::Image).size(), 8u);  // the icons

    // The fourth tile adds an ellipse ("Circle") at the playhead and selects it.
    r.editor.playhead = 2000;
    const ProbeEntry* circle = nullptr;
    for (const ProbeEntry& e : r.h.probe().entries())
        if (e.kind == ProbeKind::Tile && e.value == "3")
            circle = &e;
    ASSERT_TRUE(circle);
    r.h.move(circle->rect.center());
    r.frame();
    // Hovering a tile asks for the hand cursor.
    EXPECT_EQ(r.h.requested_cursor(), orvelle_ui::Cursor::Hand);
    // Press and release on separate frames make one click.
    r.h.press();
    r.frame();
    r.h.release();
    r.frame();
    ASSERT_EQ(r.editor.project.scene.annotations.size(), 1u);
    EXPECT_EQ(r.at(0).kind, "ellipse");
    EXPECT_EQ(r.editor.selection, Sel::of(SelKind::Annotation, r.at(0).id));
    // One more frame so the panel draws the new selection's heading.
    r.frame();
    EXPECT_EQ(of_kind(r.h, ProbeKind::Heading),
              (std::vector<std::string>{"Annotate", "Ellipse", "Shortcut display"}));
}

TEST(Annotate, ListRowsSelect) {
    Annotation text = note("text", "annot-a");
    text.text = "Hello, world, this is a long caption";
    Project p = with_notes({text, note("box", "annot-b"), note("box", "annot-c")});
    NotesRig r(p);
    r.editor.playhead = 1234;
    // Set beforehand so the test can check that clicking a row clears it.
    r.editor.multi_selection = {"zoom-1"};
    EXPECT_EQ(of_kind(r.h, ProbeKind::Heading),
              (std::vector<std::string>{"Annotate", "On the timeline", "Shortcut display"}));
    std::vector<const ProbeEntry*> rows;
    for (const ProbeEntry& e : r.h.probe().entries())
        if (e.kind == ProbeKind::Button)
            rows.push_back(&e);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]->label, "Text \u00b7 Hello, world, this is a lo");
    // Each list row is 32 px tall.
    EXPECT_EQ(rows[0]->rect.height(), 32);
    EXPECT_NE(rows[1]->id, rows[2]->id);  // rows of equal text stay apart
    // The second "Box" row.
    r.h.move(rows[2]->rect.center());
    r.frame();
    r.h.press();
    r.frame();
    r.h.release();
    r.frame();
    EXPECT_EQ(r.editor.selection, Sel::of(SelKind::Annotation, "annot-c"));
    EXPECT_TRUE(r.editor.multi_selection.empty());
    EXPECT_EQ(r.editor.playhead, 1234);
    // Selecting a row moves neither the playhead nor the project.
    EXPECT_EQ(r.editor.project, p);
    // A stale selection shows the list.
    r.select("annot-gone");
    EXPECT_TRUE(r.h.probe().find(ProbeKind::Heading, "On the timeline"));
}

TEST(Annotate, EachKindsControls) {
    struct Case {
        const char* kind;
        const char* heading;
        // Probe labels of sliders, toggles and colour rows, in drawn order, without the shortcut
        // section's "Show shortcuts".
        std::vector<std::string> controls;  // sliders, toggles and colour rows in order
        bool timing;                        // "Appears" and "Stays"
    };
    const Case cases[] = {
        {"text",
         "Text",
         {"Size", "Text color", "Background", "Background color", "Background opacity"},
         true},
        {"arrow", "Arrow", {"Color", "Thickness"}, true},
        {"box", "Box", {"Color", "Thickness"}, true},
        {"ellipse", "Ellipse", {"Color", "Thickness"}, true},
        {"highlight", "Highlight", {"Color"}, true},
        {"blur", "Blur", {"Strength"}, false},
        {"pixelate", "Pixelate", {"Strength"}, false},
        {"spotlight", "Spotlight", {"Dim outside"}, false},
        {"squiggle", "squiggle", {}, false},
    };
    for (const Case& c : cases) {
        NotesRig r(with_notes({note(c.kind)}));
        r.select("annot-1");
        EXPECT_EQ(of_kind(r.h, ProbeKind::Heading)[1], c.heading) << c.kind;
        std::vector<std::string> controls;
        for (const ProbeEntry& e : r.h.probe().entries())
            if ((e.kind == ProbeKind::Slider || e.kind == ProbeKind::Toggle ||
                 e.kind == ProbeKind::Color) &&
                e.label != "Show shortcuts")
                controls.push_back(e.label);
        EXPECT_EQ(controls, c.controls) << c.kind;
        // The two timing segments are looked up by one label each: "Fade" and "On the frame".
        EXPECT_EQ(r.h.probe().find(ProbeKind::Segment, "Fade") != nullptr, c.timing) << c.kind;
        EXPECT_EQ(r.h.probe().find(ProbeKind::Segment, "On the frame") != nullptr, c.timing)
            << c.kind;
        EXPECT_TRUE(r.h.probe().find(ProbeKind::Button, "Delete")) << c.kind;
        EXPECT_EQ(r.hint(),
                  std::string("3.5 s long. Drag the block on the Notes track to move it, its "
                              "ends to trim. Drag on the preview to position") +
                      (c.kind == std::string_view("text") ? "." : " and resize."))
            << c.kind;
    }
}

TEST(Annotate, ChoicesShowTheStoredValue) {
    Annotation a = note("box");
    a.anim = "pop";
    // "sideways" matches no choice, so none of the space segments shows as selected.
    a.space = "sideways";
    NotesRig r(with_notes({a}));
    r.select("annot-1");
    EXPECT_EQ(r.shown(ProbeKind::Segment, "Pop"), "selected");
    EXPECT_EQ(r.shown(ProbeKind::Segment, "On the recording"), "");
    EXPECT_EQ(r.shown(ProbeKind::Segment, "On the frame"), "");
    r.click(ProbeKind::Segment, "Instant");
    // Instant stores "none", and each control has its own key per annotation.
    EXPECT_EQ(r.at(0).anim, "none");
    EXPECT_EQ(r.editor.last_edit_key, "an-anim-annot-1");
    r.click(ProbeKind::Segment, "On the frame");
    EXPECT_EQ(r.at(0).space, "screen");
    EXPECT_EQ(r.editor.last_edit_key, "an-space-annot-1");
    // Two keys mean two undo steps.
    EXPECT_EQ(r.editor.undo_stack.size(), 2u);
}

TEST(Annotate, BackgroundSwitchColourAndOpacity) {
    Annotation a = note("text");
    // An empty fill means the background is off, and the colour and opacity rows are hidden.
    a.fill = "";
    NotesRig r(with_notes({a}));
    r.select("annot-1");
    EXPECT_EQ(r.shown(ProbeKind::Toggle, "Background"), "off");
    EXPECT_FALSE(r.h.probe().find(ProbeKind::Color, "Background color"));
    r.click(ProbeKind::Toggle, "Background");
    // Turning it on stores black at b3; the next frame shows "#000000" and 70% (179/255 is about
    // 0.70).
    EXPECT_EQ(r.at(0).fill, "#000000b3");
    EXPECT_EQ(r.editor.last_edit_key, "an-fill-annot-1");
    r.frame();
    EXPECT_EQ(r.shown(ProbeKind::Color, "Background color"), "#000000");
    EXPECT_EQ(r.shown(ProbeKind::Slider, "Background opacity"), "70%");  // 179 / 255

    // A colour keeps the opacity digits; the opacity keeps the colour.
    r.at(0).fill = "#abcdef80";
    r.frame();
    EXPECT_EQ(r.shown(ProbeKind::Slider, "Background opacity"), "50%");  // 128 / 255
    r.pick_colour("Background color");
    // A new colour keeps the 80 opacity digits, and only the six colour digits change.
    EXPECT_TRUE(std::regex_match(r.at(0).fill, std::regex("#[0-9a-f]{6}80"))) << r.at(0).fill;
    EXPECT_NE(r.at(0).fill, "#abcdef80");
    EXPECT_EQ(r.editor.last_edit_key, "an-fc-annot-1");

    r.at(0).fill = "#abcdef";
    r.frame();
    EXPECT_EQ(r.shown(ProbeKind::Slider, "Background opacity"), "100%");
    // Dragging opacity from 100% to 50% keeps "#abcdef" and appends 80.
    r.drag("Background opacity", {0.1, 1, 0.05}, {1, 0.5});
    EXPECT_EQ(r.at(0).fill, "#abcdef80");
    EXPECT_EQ(r.editor.last_edit_key, "an-fo-annot-1");

    // Off stores the empty text.
    r.click(ProbeKind::Toggle, "Background");
    EXPECT_EQ(r.at(0).fill, "");
}

TEST(Annotate, ColourWithOpacityDigitsStartsFromSixDigits) {
    Annotation a = note("box");
    a.color = "#ff000080";
    NotesRig r(with_notes({a}));
    r.select("annot-1");
    EXPECT_EQ(r.shown(ProbeKind::Color, "Color"), "#ff0000");
    r.pick_colour("Color");
    // The picker starts from the six-digit colour, and the stored result has no opacity digits.
    EXPECT_TRUE(std::regex_match(r.at(0).color, std::regex("#[0-9a-f]{6}"))) << r.at(0).color;
    EXPECT_EQ(r.editor.last_edit_key, "an-col-annot-1");
    // Within 900 ms "Thickness": another key, another step.
    r.drag("Thickness", {1, 24, 1}, {5, 12});
    // The drag from 5 to 12 stores the end value, under its own key, making a second undo step.
    EXPECT_EQ(r.at(0).thickness, 12);
    EXPECT_EQ(r.editor.last_edit_key, "an-th-annot-1");
    EXPECT_EQ(r.editor.undo_stack.size(), 2u);
}

TEST(Annotate, TwoSecondsOfTypingAreOneStep) {
    Annotation a = note("text");
    a.text = "";
    NotesRig r(with_notes({a}));
    r.select("annot-1");
    r.click(ProbeKind::Label, "Text field");
    // One letter a frame for more than 2 s at 60 frames a second.
    std::string want;
    // 130 frames at 60 a second is about 2.2 s, and all of it remains one undo step under one key.
    for (int i = 0; i < 130; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        // Characters are fed as codepoints; 0xe9 is é and is stored as two UTF-8 bytes.
        r.h.text(static_cast<unsigned char>(c));
        r.frame();
        want += c;
    }
    r.h.text(0xe9);  // é: stored as typed, in UTF-8
    r.frame();
    want += "\u00e9";
    EXPECT_EQ(r.at(0).text, want);
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    EXPECT_EQ(r.editor.last_edit_key, "an-text-annot-1");
    r.frame();
    EXPECT_EQ(r.shown(ProbeKind::Label, "Text field"), want);
    // One undo brings back the empty text from before the typing.
    r.editor.undo();
    EXPECT_EQ(r.editor.project.scene.annotations[0].text, "");
}

TEST(Annotate, DeleteRemovesTheSelected) {
    NotesRig r(with_notes({note("box", "annot-a"), note("blur", "annot-b")}));
    r.select("annot-b");
    r.click(ProbeKind::Button, "Delete");
    ASSERT_EQ(r.editor.project.scene.annotations.size(), 1u);
    EXPECT_EQ(r.at(0).id, "annot-a");
    // Deleting the selected annotation also clears the selection.
    EXPECT_EQ(r.editor.selection, Sel::none());
}

TEST(Annotate, ShortcutDisplay) {
    NotesRig r;
    EXPECT_TRUE(r.h.painter().find_text(
        "Pops up keys like Ctrl+C or Esc as you press them. Only recordings made after this "
        "feature was added carry shortcut data."));
    // The size slider appears only once shortcuts are switched on.
    EXPECT_FALSE(r.h.probe().find(ProbeKind::Slider, "Size"));
    r.click(ProbeKind::Toggle, "Show shortcuts");
    EXPECT_TRUE(r.editor.project.config.keystrokes.enabled);
    // Switching shortcuts on sets no edit key.
    EXPECT_FALSE(r.editor.last_edit_key);
    r.frame();
    // Position shows "Bottom" until the Top segment stores "top-center".
    EXPECT_EQ(r.shown(ProbeKind::Segment, "Bottom"), "selected");
    // Moves the rig's clock forward one second before the next click.
    r.clock->advance_ms(1000);
    r.click(ProbeKind::Segment, "Top");
    EXPECT_EQ(r.editor.project.config.keystrokes.position, "top-center");
    r.drag("Size", {16, 64, 1}, {30, 40});
    EXPECT_EQ(r.editor.project.config.keystrokes.size, 40);
    EXPECT_EQ(r.editor.last_edit_key, "ks-size");

    // Hold range 600 to 3000 ms in 100 ms steps, shown in seconds with one decimal, e.g. 3000
    // reads "3.0 s".
    const panels::Range hold{600, 3000, 100};
    r.drag("Stays on screen", hold, {1400, 3000});
    EXPECT_EQ(r.editor.project.config.keystrokes.hold_ms, 3000);
    EXPECT_EQ(r.shown(ProbeKind::Slider, "Stays on screen"), "3.0 s");
    // The drag goes past the rail's start to -500 and stops at the minimum, 600.
    r.drag("Stays on screen", hold, {3000, 1000, 100, -500});  // past the rail's start
    EXPECT_EQ(r.editor.project.config.keystrokes.hold_ms, 600);
    EXPECT_EQ(r.shown(ProbeKind::Slider, "Stays on screen"), "0.6 s");
    EXPECT_EQ(r.editor.last_edit_key, "ks-hold");
}

}  // namespace
