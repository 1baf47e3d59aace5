// The captions panel in the harness: the texts of its list, the list and the
// three selection views, the text box, the style controls with the preset
// table, the model list, and the run's busy view with a caption state set
// by hand.

#include "orvelle_panels/captions.hpp"

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "panel_rig.hpp"

namespace {

using namespace panels_test;
using editor_test::clip;
using orvelle_core::project::Subtitle;
using orvelle_core::project::SubtitleStyle;
using orvelle_editor::Sel;
using orvelle_editor::SelKind;
namespace captions = panels::captions;

// A negative end means none was given, and the caption then lasts 1500 ms from its start.
Subtitle caption(std::string id, double start, std::string text, double end = -1) {
    Subtitle s;
    s.id = std::move(id);
    s.source_start_ms = start;
    s.source_end_ms = end < 0 ? start + 1500 : end;
    s.text = std::move(text);
    return s;
}

Project with_captions(std::vector<Subtitle> subtitles) {
    // A single clip of 10,000 ms, so source times past it map to no output time.
    Project p = one_clip(10'000);
    p.scene.subtitles = std::move(subtitles);
    return p;
}

// Each entry gives an id, the label shown in the select, and a flag. en-us is also the id that
// built_models ends with below.
const std::vector<captions::Model> whisper_models = {
    {"small.en", "Accurate \u00b7 English \u00b7 488 MB", true},
    {"base", "Multilingual \u00b7 148 MB", true},
    {"en-us", "PocketSphinx, US English", false},
};

struct CaptionsRig : Rig {
    explicit CaptionsRig(Project p = with_captions({}),
                         std::vector<captions::Model> offered = whisper_models)
        : Rig(std::move(p), {320, 1600}), models(std::move(offered)) {
        // The panel draws from the editor, the caption state kept in panels.captions and the
        // offered models. That state lives outside the project, so changes to it record no undo
        // step.
        gui = [this] { captions::show(editor, panels.captions, h.painter(), models); };
        frame();
    }
    bool has(ProbeKind kind, std::string_view label) { return h.probe().find(kind, label); }
    bool shows(std::string_view text) { return h.painter().find_text(text); }
    // The list rows' texts, top to bottom.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        bool in_list = false;
        for (const ProbeEntry& e : h.probe().entries()) {
            // A heading opens the list only when it starts with a digit and ends in caption or
            // captions, such as 3 captions. Any other heading, like 2 captions selected, closes
            // it, and buttons are collected only while it is open.
            if (e.kind == ProbeKind::Heading)
                in_list = !e.label.empty() &&
                          std::isdigit(static_cast<unsigned char>(e.label[0])) &&
                          (e.label.ends_with(" caption") || e.label.ends_with(" captions"));
            else if (in_list && e.kind == ProbeKind::Button)
                out.push_back(e.label);
        }
        return out;
    }
    const SubtitleStyle& style() const { return editor.project.config.subtitles; }
    std::vector<captions::Model> models;
};

TEST(Captions, RowTexts) {
    using orvelle_core::project::Slice;
    // Clip b plays 4000 source ms in 2000 output ms, so output time runs through a, then b at half
    // length, then c from 4000 ms.
    const std::vector<Slice> clips = {clip("a", 1000, 3000), clip("b", 3000, 7000, 2.0),
                                      clip("c", 10'000, 80'000)};
    struct TimeCase {
        double source;
        const char* text;
    };
    // Worked cases: 5000 is 2000 ms into b, which is 1000 output ms after a's 2000, so it reads
    // 0:03.0. 75,340 is 65,340 ms into c; adding c's start of 4000 gives 69,340, which reads
    // 1:09.3. 500 lies before a and 8000 between b and c, so both read a dash.
    for (const TimeCase c : {TimeCase{1000, "0:00.0"}, TimeCase{3000, "0:02.0"},  // a's end
                             TimeCase{5000, "0:03.0"}, TimeCase{75'340, "1:09.3"},
                             TimeCase{500, "\u2014"}, TimeCase{8000, "\u2014"}})
        EXPECT_EQ(captions::time_text(captions::output_time(clips, c.source)), c.text) << c.source;
    // Times read as minutes and seconds with one decimal, and negative times are clamped to zero.
    EXPECT_EQ(captions::time_text(65'340), "1:05.3");
    EXPECT_EQ(captions::time_text(-20), "0:00.0");
    // Tenths are cut, never rounded up into the next second.
    EXPECT_EQ(captions::time_text(59'999), "0:59.9");
    EXPECT_EQ(captions::time_text(60'000), "1:00.0");

    // Each string is 35 characters long. preview keeps 34 of them whatever their width: 68 bytes
    // of the two-byte letter and 136 of the four-byte one, so it counts characters rather than
    // bytes.
    const std::string ascii35 = "abcdefghijklmnopqrstuvwxyz012345678";
    std::string two_byte, four_byte;
    for (int i = 0; i < 35; ++i) {
        two_byte += "\u00e9";
        four_byte += "\U0001F600";
    }
    struct PreviewCase {
        std::string text, want;
    };
    // Whitespace alone, including the ideographic space, reads (empty). Runs of whitespace
    // collapse to one space and the ends are trimmed. An invalid byte becomes the replacement
    // character.
    const PreviewCase cases[] = {
        {"", "(empty)"},
        {" \t\n\u3000 ", "(empty)"},
        {"  so   it\n begins ", "so it begins"},
        {ascii35, ascii35.substr(0, 34)},
        {two_byte, two_byte.substr(0, 68)},
        {four_byte, four_byte.substr(0, 136)},
        {"bad \xff byte", "bad \uFFFD byte"},
    };
    for (const PreviewCase& c : cases)
        EXPECT_EQ(captions::preview(c.text), c.want) << c.text;
}

TEST(Captions, TheListInStartOrder) {
    // No captions means no count heading and no rows.
    CaptionsRig none;
    EXPECT_TRUE(none.rows().empty());
    EXPECT_FALSE(none.has(ProbeKind::Heading, "0 captions"));

    CaptionsRig one(with_captions({caption("cap-1", 2000, "hello")}));
    // One caption gives the singular heading, and a row is its output time, two spaces, then the
    // preview.
    EXPECT_TRUE(one.has(ProbeKind::Heading, "1 caption"));
    EXPECT_EQ(one.rows(), (std::vector<std::string>{"0:02.0  hello"}));

    // Equal starts keep their project order.
    CaptionsRig order(with_captions({caption("c", 3000, "third"), caption("a", 1000, "first"),
                                     caption("b", 3000, "fourth"), caption("d", 2000, "second")}));
    // c and b both start at 3000 and c comes first in the project, so third precedes fourth.
    EXPECT_EQ(order.rows(), (std::vector<std::string>{"0:01.0  first", "0:02.0  second",
                                                      "0:03.0  third", "0:03.0  fourth"}));
    // The project's own list stays as it was.
    EXPECT_EQ(order.editor.project.scene.subtitles.front().id, "c");

    // A start that is no number goes last, with no time.
    CaptionsRig odd(
        with_captions({caption("n", std::nan(""), "odd", 500), caption("a", 900, "ok")}));
    EXPECT_EQ(odd.rows(), (std::vector<std::string>{"0:00.9  ok", "\u2014  odd"}));

    // 61 captions are added latest first. The heading counts all 61, but the list draws only the
    // first 60 in start order, from n0 at 0 ms to n59 at 5900 ms.
    std::vector<Subtitle> many;
    for (int i = 60; i >= 0; --i)
        many.push_back(caption("cap-" + std::to_string(i), i * 100.0, "n" + std::to_string(i)));
    CaptionsRig sixty_one(with_captions(std::move(many)));
    EXPECT_TRUE(sixty_one.has(ProbeKind::Heading, "61 captions"));
    const auto rows = sixty_one.rows();
    ASSERT_EQ(rows.size(), 60u);
    EXPECT_EQ(rows.front(), "0:00.0  n0");
    EXPECT_EQ(rows.back(), "0:05.9  n59");
}

TEST(Captions, ARowSelectsAndSeeks) {
    CaptionsRig r(
        with_captions({caption("in", 4000, "inside"), caption("out", 20'000, "outside")}));
    // Clicking a row selects it and seeks. outside starts at 20,000, past the only clip, so its
    // row shows a dash and the playhead moves to 0.
    r.editor.playhead = 2000;
    r.click(ProbeKind::Button, "\u2014  outside");
    EXPECT_EQ(r.editor.selection, Sel::of(SelKind::Caption, "out"));
    EXPECT_EQ(r.editor.playhead, 0);

    r.editor.select(Sel::none());
    r.editor.multi_selection = {"x", "y"};
    r.frame();
    // A row click replaces a multi-selection and records no undo step; inside seeks to its output
    // time of 4000.
    r.click(ProbeKind::Button, "0:04.0  inside");
    EXPECT_EQ(r.editor.selection, Sel::of(SelKind::Caption, "in"));
    EXPECT_TRUE(r.editor.multi_selection.empty());
    EXPECT_EQ(r.editor.playhead, 4000);
    EXPECT_TRUE(r.editor.undo_stack.empty());
}

TEST(Captions, TypingIsOneStepAndKeepsTheWordTimes) {
    // The caption runs from 1000 to 2600, so the view states 1.6 s; word_starts is set to check
    // that typing leaves it alone.
    Subtitle c = caption("cap-1", 1000, "hi", 2600);
    c.word_starts = {1000};
    CaptionsRig r(with_captions({c}));
    r.editor.select(Sel::of(SelKind::Caption, "cap-1"));
    r.frame();
    EXPECT_TRUE(r.has(ProbeKind::Heading, "Selected caption"));
    EXPECT_TRUE(
        r.shows("1.6 s. Drag the block on the Captions track to move it, its ends to trim."));
    // The selection view replaces the list.
    EXPECT_TRUE(r.rows().empty());

    // Click at the end of the text, then type " there" with short pauses.
    const ProbeEntry box = r.find(ProbeKind::Label, "Text");
    // The text box carries the label Text with the text as its value; pressing near its
    // bottom-right corner places the cursor after hi.
    EXPECT_EQ(box.value, "hi");
    r.h.move({box.rect.max.x - 10, box.rect.max.y - 10});
    r.frame();
    r.h.press();
    r.frame();
    r.h.release();
    r.frame();
    // Each character gets its own frame with 400 ms between characters, and the whole typing still
    // ends in one undo step under text_key.
    for (const char ch : std::string(" there")) {
        r.h.text(static_cast<unsigned char>(ch));
        r.frame();
        r.clock->advance_ms(400);
    }
    const Subtitle& edited = r.editor.project.scene.subtitles.front();
    EXPECT_EQ(edited.text, "hi there");
    EXPECT_EQ(edited.word_starts, std::vector<double>{1000});
    EXPECT_EQ(edited.source_end_ms, 2600);
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    EXPECT_EQ(r.editor.last_edit_key, captions::text_key("cap-1"));

    // Delete removes the caption and clears the selection.
    r.click(ProbeKind::Button, "Delete caption");
    EXPECT_TRUE(r.editor.project.scene.subtitles.empty());
    EXPECT_EQ(r.editor.selection, Sel::none());
}

TEST(Captions, SeveralSelected) {
    CaptionsRig r(with_captions(
        {caption("a", 1000, "one"), caption("b", 3000, "two"), caption("c", 5000, "three")}));
    r.editor.select(Sel::of(SelKind::Caption, "a"));
    // A multi-selection of two shows the count heading and no text box.
    r.editor.multi_selection = {"a", "c"};
    r.frame();
    EXPECT_TRUE(r.has(ProbeKind::Heading, "2 captions selected"));
    EXPECT_TRUE(
        r.shows("Drag any selected caption to move them all together. Ctrl-click adds or "
                "removes one, Shift-click selects a range, Ctrl+A selects all."));
    EXPECT_FALSE(r.has(ProbeKind::Label, "Text"));
    // Deselect clears both the selection and the multi-selection, and the list returns with all
    // three captions.
    r.click(ProbeKind::Button, "Deselect");
    EXPECT_EQ(r.editor.selection, Sel::none());
    EXPECT_TRUE(r.editor.multi_selection.empty());
    r.frame();
    EXPECT_TRUE(r.has(ProbeKind::Heading, "3 captions"));

    r.editor.select(Sel::of(SelKind::Caption, "a"));
    r.editor.multi_selection = {"a", "c"};
    r.frame();
    // The delete button names the count and removes a and c, leaving b.
    r.click(ProbeKind::Button, "Delete 2 captions");
    ASSERT_EQ(r.editor.project.scene.subtitles.size(), 1u);
    EXPECT_EQ(r.editor.project.scene.subtitles.front().id, "b");

    // A stale id shows the list.
    r.editor.select(Sel::of(SelKind::Caption, "a"));
    r.frame();
    EXPECT_TRUE(r.has(ProbeKind::Heading, "1 caption"));
}

TEST(Captions, StyleIdOnEntry) {
    // An empty style id with a hand-set size and case is replaced by the default style on first
    // draw. This takes one undo step that later frames do not repeat, and the default shows as
    // TikTok.
    Project empty = with_captions({});
    empty.config.subtitles.style = "";
    empty.config.subtitles.size = 30;
    empty.config.subtitles.uppercase = false;
    CaptionsRig r(empty);
    EXPECT_EQ(r.style(), SubtitleStyle{});
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    r.frames(3);
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    EXPECT_EQ(r.find(ProbeKind::Segment, "TikTok").value, "selected");

    // Letter case counts, and an id of another program stays with its style.
    for (const char* id : {"neon", "TikTok"}) {
        Project other = with_captions({});
        other.config.subtitles.style = id;
        other.config.subtitles.size = 30;
        // An id other than the panel's presets keeps its style untouched, leaves the project saved
        // and selects no preset cell.
        CaptionsRig o(other);
        EXPECT_EQ(o.style().style, id);
        EXPECT_EQ(o.style().size, 30);
        EXPECT_FALSE(o.editor.unsaved);
        for (const char* cell : {"TikTok", "Classic", "Minimal"})
            EXPECT_EQ(o.find(ProbeKind::Segment, cell).value, "") << cell;
    }
}

TEST(Captions, PresetsAndStyleRows) {
    CaptionsRig r;
    // The default style shows a size of 70 px and a height of 80%.
    EXPECT_EQ(r.find(ProbeKind::Slider, "Size").value, "70 px");
    EXPECT_EQ(r.find(ProbeKind::Slider, "Height").value, "80%");
    // A preset writes exactly what apply_caption_preset gives. For classic, that turns the
    // highlight and stroke off, so their colour rows vanish from the next frame, and turns the box
    // on.
    r.click(ProbeKind::Segment, "Classic");
    SubtitleStyle classic;
    orvelle_core::project::apply_caption_preset(classic, "classic");
    EXPECT_EQ(r.style(), classic);
    EXPECT_EQ(r.style().y, 0.8);
    EXPECT_EQ(r.style().width, 0.6);
    EXPECT_EQ(r.style().background, "#000000b3");
    EXPECT_EQ(r.style().outline_width, 0);
    EXPECT_FALSE(r.style().uppercase || r.style().pop);
    r.frame();
    EXPECT_FALSE(r.has(ProbeKind::Color, "Highlight color"));
    EXPECT_FALSE(r.has(ProbeKind::Color, "Stroke color"));
    EXPECT_EQ(r.find(ProbeKind::Toggle, "Box behind text").value, "on");

    // A second passes before each control so that each change is a separate step.
    r.clock->advance_ms(1000);
    r.click(ProbeKind::Toggle, "Highlight spoken word");
    // Turning highlighting on sets the colour #ffe14a.
    EXPECT_EQ(r.style().highlight, "#ffe14a");
    EXPECT_FALSE(r.has(ProbeKind::Color, "Highlight color"));  // from the next frame on
    r.frame();
    EXPECT_EQ(r.find(ProbeKind::Color, "Highlight color").value, "#ffe14a");

    r.clock->advance_ms(1000);
    // The stroke width drag ends at 6 under key sub-ow, and the change by hand keeps the preset
    // id.
    r.drag("Stroke width", captions::stroke_range, {0, 4, 6});
    EXPECT_EQ(r.style().outline_width, 6);
    EXPECT_EQ(r.editor.last_edit_key, "sub-ow");
    EXPECT_TRUE(r.has(ProbeKind::Color, "Stroke color"));
    EXPECT_EQ(r.style().style, "classic");  // hand changes keep the preset's id

    r.clock->advance_ms(1000);
    r.click(ProbeKind::Toggle, "Box behind text");
    // Turning the box off empties the background.
    EXPECT_EQ(r.style().background, "");
}

TEST(Captions, Models) {
    // This build's engines: PocketSphinx alone, English only.
    const auto built = captions::built_models();
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(built.back().id, "en-us");
    EXPECT_EQ(built.back().label, "PocketSphinx, US English");

    CaptionsRig r;
    // Model choice and language live in the panel state; en-us offers no language segments and
    // shows its credit line.
    r.panels.captions.model_id = "en-us";
    r.frame();
    EXPECT_EQ(r.find(ProbeKind::Select, "whisper-model").value, "PocketSphinx, US English");
    EXPECT_FALSE(r.has(ProbeKind::Segment, "Auto"));
    EXPECT_TRUE(
        r.shows("Speech recognition by CMU PocketSphinx and its US English model (BSD "
                "licence)."));

    // base offers languages with Auto selected. Picking French writes fr to the panel state only,
    // so there is no undo step and no unsaved mark.
    r.panels.captions.model_id = "base";
    r.frame();
    EXPECT_EQ(r.find(ProbeKind::Segment, "Auto").value, "selected");
    r.click(ProbeKind::Segment, "French");
    EXPECT_EQ(r.panels.captions.language, "fr");
    EXPECT_TRUE(r.editor.undo_stack.empty());
    EXPECT_FALSE(r.editor.unsaved);

    // small.en has no language row, yet the stored fr is kept.
    r.panels.captions.model_id = "small.en";
    r.frame();
    EXPECT_FALSE(r.has(ProbeKind::Segment, "French"));
    EXPECT_EQ(r.panels.captions.language, "fr");
    EXPECT_TRUE(
        r.shows("Speech recognition by whisper.cpp (github.com/ggml-org/whisper.cpp, MIT "
                "licence) with OpenAI's Whisper models (MIT licence)."));

    // An id that no offered model has leaves the select empty.
    r.panels.captions.model_id = "gone";
    r.frame();
    EXPECT_EQ(r.find(ProbeKind::Select, "whisper-model").value, "");
}

TEST(Captions, BusyShowsTheStatusAndTakesNoClick) {
    CaptionsRig r;
    EXPECT_TRUE(r.has(ProbeKind::Button, "Generate captions"));
    orvelle_editor::CapState& cap = r.editor.caption_run;
    // busy and status are set by hand, without running a transcription.
    cap.busy = true;
    cap.status = "Transcribing 40%";
    r.frame();
    EXPECT_FALSE(r.has(ProbeKind::Button, "Generate captions"));
    EXPECT_TRUE(r.shows("Transcribing 40%"));
    // While busy the button reads Working…, and a click on it changes neither busy nor the status.
    r.click(ProbeKind::Button, "Working\u2026");
    EXPECT_TRUE(cap.busy);
    EXPECT_EQ(cap.status, "Transcribing 40%");

    // Clearing both brings the Generate button back and removes the status text.
    cap.busy = false;
    cap.status.clear();
    r.frame();
    EXPECT_TRUE(r.has(ProbeKind::Button, "Generate captions"));
    EXPECT_FALSE(r.shows("Transcribing 40%"));
}

TEST(Captions, AddCaptionFromTheButtonRow) {
    CaptionsRig r;
    const ProbeEntry add = r.find(ProbeKind::Button, "Add caption");
    const ProbeEntry import = r.find(ProbeKind::Button, "Import SRT\u2026");
    const ProbeEntry exp = r.find(ProbeKind::Button, "Export SRT\u2026");
    // Add, Import and Export share one row. Import starts 6 px after Add, and Add to Export spans
    // the 320 px width less the window padding on both sides.
    EXPECT_EQ(add.rect.min.y, exp.rect.min.y);
    EXPECT_FLOAT_EQ(import.rect.min.x - add.rect.max.x, 6);
    EXPECT_FLOAT_EQ(exp.rect.max.x - add.rect.min.x, 320 - 2 * ImGui::GetStyle().WindowPadding.x);
    // Adding a caption also selects it.
    r.click(ProbeKind::Button, "Add caption");
    ASSERT_EQ(r.editor.project.scene.subtitles.size(), 1u);
    EXPECT_EQ(r.editor.selection.kind, SelKind::Caption);
}

}  // namespace
