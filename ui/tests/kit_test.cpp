/*
 * Exercises the kit's widgets in a headless Harness. Each test draws widgets through the harness's
 * recording painter inside h.frame, then either inspects the recorded paint ops (kinds, rects,
 * colours, text) or drives the pointer with move, press, release and click and checks what the
 * widget reports or writes back. A click made by hand is a press, a frame, a release and a frame.
 * Pure helpers such as fit_text, slider_value and wrap_cells are also called directly with chosen
 * numbers. The probe keeps a record of each widget a frame draws, so a test can aim input at a
 * widget by kind and label.
 */
#include "orvelle_ui/kit.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <regex>

#include "orvelle_support/utf8.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

using namespace orvelle_ui;
using Kind = PaintOp::Kind;
using orvelle_ui_testing::Harness;

// Both pills are laid out in one frame, and their sizes are checked against the painter's own
// label widths. The first, given an icon and the last flag, is 2 * 11 plus its 13-point label plus
// 24 and 19, and is 33 high. The compact one, with no icon, is 2 * 9 plus a 12-point label, and is
// 27 high.
TEST(Kit, PillSizes) {
    Harness h;
    kit::Response normal, compact;
    h.frame([&] {
        normal = kit::pill(h.painter(), "mic", "Display", false, false, true);
        compact = kit::pill(h.painter(), std::nullopt, "Display", false, true, false);
    });
    const float label13 = h.painter().text_size("Display", theme::TextStyle::Button, 0, 13).x;
    const float label12 = h.painter().text_size("Display", theme::TextStyle::Button, 0, 12).x;
    EXPECT_FLOAT_EQ(normal.rect.width(), 2 * 11 + label13 + 24 + 19);
    EXPECT_FLOAT_EQ(normal.rect.height(), 33);
    EXPECT_FLOAT_EQ(compact.rect.width(), 2 * 9 + label12);
    EXPECT_FLOAT_EQ(compact.rect.height(), 27);
    // Icon and chevron are drawn through the icon cache.
    EXPECT_EQ(h.painter().of(Kind::Image).size(), 2u);
}

TEST(Kit, ToggleRowGrowsWithAWrappedHint) {
    Harness h({260, 400});
    bool on = false;
    float plain_h = 0, hinted_h = 0;
    h.frame([&] {
        const float y0 = ImGui::GetCursorScreenPos().y;
        kit::toggle_row(h.painter(), "Countdown", std::nullopt, on);
        plain_h = ImGui::GetCursorScreenPos().y - y0 - 6 - 6 - 6;  // spaces and item spacing
    });
    const PaintOp* title = h.painter().find_text("Countdown");
    ASSERT_NE(title, nullptr);
    // Without a hint, the row's height is 20 once the three 6-point gaps are taken off the
    // cursor's travel.
    EXPECT_FLOAT_EQ(plain_h, 20);
    const std::string_view hint = "Shows three seconds before every recording starts";
    h.frame([&] {
        const float y0 = ImGui::GetCursorScreenPos().y;
        kit::toggle_row(h.painter(), "Countdown", hint, on);
        hinted_h = ImGui::GetCursorScreenPos().y - y0 - 6 - 6 - 6;
    });
    const PaintOp* hint_op = h.painter().find_text(hint);
    ASSERT_NE(hint_op, nullptr);
    // This is one line of 12-point small text. In a 260-wide window the hint must take at least
    // two lines, and the row then grows to 13 + 2 + the wrapped height.
    const float line = h.painter().text_size("x", theme::TextStyle::Small, 0, 12).y;
    EXPECT_GE(hint_op->rect.height(), 2 * line);  // wrapped
    EXPECT_FLOAT_EQ(hinted_h, 13 + 2 + hint_op->rect.height());
    // Clicking anywhere on the row flips it.
    bool changed = false;
    // The click at (60, 30) falls inside the row drawn at the window's top. toggle_row returns
    // true on the frame it flips, and it writes the new state into on.
    h.click({60, 30}, [&] { changed |= kit::toggle_row(h.painter(), "Countdown", hint, on); });
    EXPECT_TRUE(changed);
    EXPECT_TRUE(on);
}

// At rest, the outline is four dashed lines and no stroke. Once hovered, it is a single rectangle
// stroke, it asks for the hand cursor and its label is drawn in OUTLINE_TEXT.
TEST(Kit, OutlineButtonIsDashedAtRestAndSolidOnHover) {
    Harness h;
    kit::Response r;
    auto gui = [&] { r = kit::btn_line_w(h.painter(), "Choose folder", false, 200); };
    h.frame(gui);
    EXPECT_EQ(h.painter().of(Kind::DashedLine).size(), 4u);
    EXPECT_TRUE(h.painter().of(Kind::RectStroke).empty());
    EXPECT_FLOAT_EQ(r.rect.height(), 33);
    // Two frames are run with the pointer at the button's centre, and r holds the response from
    // the later one.
    h.move(r.rect.center());
    h.frames(2, gui);
    EXPECT_TRUE(r.hovered);
    EXPECT_TRUE(h.painter().of(Kind::DashedLine).empty());
    EXPECT_EQ(h.painter().of(Kind::RectStroke).size(), 1u);
    EXPECT_EQ(h.requested_cursor(), Cursor::Hand);
    const PaintOp* label = h.painter().find_text("Choose folder");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->color, theme::OUTLINE_TEXT);
}

// The test runs once enabled and once disabled. In both runs the press and release report a click.
// Only the enabled button asks for the hand, draws its hover fill and keeps its icon at full
// alpha; the disabled icon takes ICON_DISABLED's alpha.
TEST(Kit, DisabledIconButtonReportsClicksWithoutTheHand) {
    for (bool enabled : {true, false}) {
        Harness h;
        kit::Response r;
        bool clicked = false;
        auto gui = [&] {
            r = kit::icon_btn_sized(h.painter(), "trash", "Delete", enabled, 32, 18);
            clicked |= r.clicked;
        };
        // This first frame only lays the button out, so that its rect is known before the pointer
        // is moved onto it.
        h.frame(gui);
        h.move(r.rect.center());
        h.frame(gui);
        EXPECT_EQ(h.requested_cursor() == Cursor::Hand, enabled);
        EXPECT_EQ(h.painter().of(Kind::RectFilled).size(), enabled ? 1u : 0u);  // hover fill
        h.press();
        h.frame(gui);
        h.release();
        h.frame(gui);
        EXPECT_TRUE(clicked) << enabled;
        const auto images = h.painter().of(Kind::Image);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0]->color.a, enabled ? 255 : theme::ICON_DISABLED.a);
    }
}

TEST(Kit, FitTextDropsWholeCodePoints) {
    Harness h;
    const RecordingPainter& p = h.painter();
    const std::string ell = "\u2026";
    struct Case {
        std::string text;
        float width;
    };
    const Case cases[] = {
        {"Built-in Retina Display", 90},
        {"Caf\u00e9 \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 60},  // two-byte
        {"\xF0\x9D\x90\x80\xF0\x9D\x90\x81\xF0\x9D\x90\x82\xF0\x9D\x90\x83 four", 30},  // four-byte
        {"Team \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 call", 50},
        {"word      next", 45},  // blanks before the cut go
    };
    // Each result must be valid UTF-8 ending in the ellipsis. Its stem must be a byte prefix of
    // the input with no trailing blank, and its measured width at 13 points must fit the limit. A
    // cut inside a multi-byte sequence would fail is_valid.
    for (const Case& c : cases) {
        const std::string got = kit::fit_text(p, c.text, 13, c.width);
        EXPECT_TRUE(orvelle_support::utf8::is_valid(got)) << got;
        ASSERT_GE(got.size(), ell.size());
        EXPECT_EQ(got.substr(got.size() - ell.size()), ell) << got;
        const std::string stem = got.substr(0, got.size() - ell.size());
        EXPECT_EQ(c.text.compare(0, stem.size(), stem), 0) << got;
        EXPECT_TRUE(stem.empty() || stem.back() != ' ') << got;
        EXPECT_LE(p.text_size(got, theme::TextStyle::Body, 0, 13).x, c.width) << got;
    }
    // Text that already fits is returned unchanged, with no ellipsis. When not even one code point
    // fits, the ellipsis alone comes back.
    EXPECT_EQ(kit::fit_text(p, "Mic", 13, 200), "Mic");
    EXPECT_EQ(kit::fit_text(p, "Microphone", 13, 1), ell);
    EXPECT_EQ(kit::fit_text(p, "word      next", 13, 45).find(" \u2026"), std::string::npos);
}

// The heading is drawn as one Text op per letter, upper-cased, in MUTED at 10.5 points, with a
// 1.26-point gap between each letter's box and the next.
TEST(Kit, H3IsUpperCaseAndLetterSpaced) {
    Harness h;
    h.frame([&] { kit::h3(h.painter(), "Audio", true); });
    const auto texts = h.painter().of(Kind::Text);
    ASSERT_EQ(texts.size(), 5u);
    const std::string word = "AUDIO";
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i]->text, std::string(1, word[i]));
        EXPECT_EQ(texts[i]->color, theme::MUTED);
        EXPECT_FLOAT_EQ(texts[i]->size, 10.5f);
        if (i > 0) {
            EXPECT_NEAR(texts[i]->rect.min.x - texts[i - 1]->rect.max.x, 1.26f, 1e-4);
        }
    }
}

TEST(Kit, ColorRowWritesSixLowerCaseDigits) {
    Harness h({400, 500});
    // The field starts as the three-digit, upper-case #ABC. Any colour picked through the pop-up
    // must be written back as # followed by six lower-case hex digits.
    std::string text = "#ABC";
    bool changed = false;
    auto gui = [&] { changed |= kit::color_row(h.painter(), "Background", text); };
    h.frame(gui);
    // The swatch sits at the row's right edge: 44 x 30 ending at the margin.
    const ImVec2 at{400 - 14 - 22, 14 + 6 + 14};
    // Taking 400 - 14 - 22 puts the pointer half the swatch's 44-point width in from the right
    // margin.
    h.click(at, gui);
    h.frames(2, gui);  // a new pop-up sizes itself over its first frames
    // The pop-up is found through ImGui's internal open-pop-up stack. The next click, 30 points in
    // from its content corner, lands inside the pop-up.
    ImGuiContext& g = *h.context();
    ASSERT_FALSE(g.OpenPopupStack.empty());
    ImGuiWindow* popup = g.OpenPopupStack.back().Window;
    ASSERT_NE(popup, nullptr);
    const ImVec2 inside{popup->ContentRegionRect.Min.x + 30, popup->ContentRegionRect.Min.y + 30};
    h.click(inside, gui);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(std::regex_match(text, std::regex("#[0-9a-f]{6}"))) << text;
}

TEST(Kit, SliderStepsAndEnds) {
    Harness h({400, 300});
    double value = 30;
    bool changed = false;
    auto gui = [&] {
        changed |= kit::slider(h.painter(), "Padding", value, 0, 60, 0.5,
                               [](double v) { return std::to_string(v); });
    };
    h.frame(gui);
    Rect rail{};
    for (const PaintOp* op : h.painter().of(Kind::RectFilled))
        if (op->rect.height() == 4)
            rail = op->rect;
    ASSERT_GT(rail.width(), 100);
    // The value's travel is the rail less 7 points at each end, so x = min + 7 + length * t maps
    // to 60 * t. A quarter gives 15, and 0.501 gives 30.06, which the 0.5 step rounds to 30.
    // rail.min.x lies 7 points before the travel starts and gives 0; max - 1 lies 6 points past
    // its end and gives 60.
    const float length = rail.width() - 14, cy = rail.center().y;
    struct Case {
        float x;
        double want;
    };
    const Case cases[] = {
        {rail.min.x + 7 + length / 4, 15},
        {rail.min.x, 0},
        {rail.max.x - 1, 60},
        {rail.min.x + 7 + length * 0.501f, 30},  // rounds to the step
    };
    // Each case is a press frame followed by a release frame at the same point.
    for (const Case& c : cases) {
        h.move({c.x, cy});
        h.press();
        h.frame(gui);
        h.release();
        h.frame(gui);
        EXPECT_DOUBLE_EQ(value, c.want) << c.x;
    }
    // Drag: press at the left end, move to the quarter while held.
    h.move({rail.min.x, cy});
    h.press();
    h.frame(gui);
    // While the button is held, moving to the quarter mark drags the value from 0 to 15.
    h.move({rail.min.x + 7 + length / 4, cy});
    h.frame(gui);
    EXPECT_DOUBLE_EQ(value, 15);
    // A frame without a pointer changes nothing, even with the button held.
    h.no_pointer();
    changed = false;
    h.frame(gui);
    EXPECT_FALSE(changed);
    EXPECT_DOUBLE_EQ(value, 15);
    h.release();
    h.frame(gui);

    // Ends that are not multiples of the step: the rounded value is held to
    // them (9.5 would round to 10, -0.5 to -1).
    EXPECT_EQ(*kit::slider_value(200, 100, 200, -0.5, 9.5, 1.0), 9.5);
    EXPECT_EQ(*kit::slider_value(100, 100, 200, -0.5, 9.5, 1.0), -0.5);
}

// slider_value takes the pointer's x, the rail's two ends, the value range and the step, and
// returns an optional. A rail of 14 points or less leaves no travel once 7 points are kept at each
// end, so widths 14, 10 and 0 give nothing. At width 15 there is one point of travel, and x = 107,
// its start, gives 0.
TEST(Kit, ShortRailsChangeNothing) {
    for (float width : {14.0f, 10.0f, 0.0f})
        EXPECT_FALSE(kit::slider_value(5, 100, 100 + width, 0, 60, 0.5)) << width;
    EXPECT_EQ(kit::slider_value(107, 100, 115, 0, 60, 0.5), 0.0);  // one point of travel
    // The widget on a 14-point rail: pressing anywhere writes nothing.
    Harness h({14 + 28, 200});
    double value = 12.25;
    bool changed = false;
    auto gui = [&] { changed |= kit::slider(h.painter(), "X", value, 0, 60, 0.5, nullptr); };
    h.frame(gui);
    h.move({20, 14 + 6 + 16 + 6 + 1 + 9});
    h.press();
    h.frames(2, gui);
    h.release();
    h.frame(gui);
    EXPECT_FALSE(changed);
    EXPECT_EQ(value, 12.25);
}

TEST(Kit, GridsAndTiles) {
    Harness h({400, 600});
    struct Case {
        int columns, tiles;
        float gap, tile_h, want_h;
    };
    // Two rows of 62 with one 6-point gap make 130. Three rows of 34 with two gaps make 114.
    const Case cases[] = {{4, 8, 6, 62, 130}, {2, 6, 6, 34, 114}};
    for (const Case& c : cases) {
        float top = 0, bottom = 0;
        std::vector<Rect> tiles;
        h.frame([&] {
            top = ImGui::GetCursorScreenPos().y;
            kit::grid(h.painter(), "g", c.columns, c.tiles, c.gap, c.tile_h,
                      [&](size_t, const Rect& r, const kit::Response&) { tiles.push_back(r); });
            // ItemSpacing.y is taken off because the cursor ends below the grid by that spacing.
            bottom = ImGui::GetCursorScreenPos().y - ImGui::GetStyle().ItemSpacing.y;
        });
        EXPECT_FLOAT_EQ(bottom - top, c.want_h);
        ASSERT_EQ(tiles.size(), static_cast<size_t>(c.tiles));
        // The content width is 400 less 14 on each side. It is shared among the columns after the
        // gaps, so (372 - 18) / 4 = 88.5.
        const float w = 400 - 28;
        EXPECT_FLOAT_EQ(tiles[0].width(), (w - c.gap * (c.columns - 1)) / c.columns);
        EXPECT_FLOAT_EQ(tiles.back().max.y - top, c.want_h);
    }
    EXPECT_FLOAT_EQ((372 - 18) / 4.0f, 88.5f);
    std::optional<size_t> clicked;
    // At x = 114 the pointer is 100 points into the content, past the first tile's 88.5 points and
    // the 6-point gap, so it lands on index 1 in the first row (40 < 62). grid returns the clicked
    // index and an empty value otherwise.
    h.click({14 + 100, 14 + 40}, [&] {
        if (auto i = kit::grid(h.painter(), "g", 4, 8, 6, 62, nullptr))
            clicked = i;
    });
    EXPECT_EQ(clicked, 1u);
}

TEST(Kit, PosGridMarksAndReportsAnchors) {
    Harness h({400, 400});
    // selected_glyphs draws the grid at a given anchor and collects the Text ops painted in WHITE,
    // which mark the selected cell. The centre's bullet is marked for 0.5, 0.5 and also for the
    // nearby 0.505, 0.495. No cell is marked for 0.3, 0.5.
    auto selected_glyphs = [&](double x, double y) {
        h.frame([&] { kit::pos_grid(h.painter(), "Position", x, y); });
        std::vector<std::string> out;
        for (const PaintOp* op : h.painter().of(Kind::Text))
            if (op->color == theme::WHITE)
                out.push_back(op->text);
        return out;
    };
    EXPECT_EQ(selected_glyphs(0.5, 0.5), std::vector<std::string>{"\u2022"});
    EXPECT_EQ(selected_glyphs(0.505, 0.495), std::vector<std::string>{"\u2022"});
    EXPECT_TRUE(selected_glyphs(0.3, 0.5).empty());
    std::optional<std::pair<double, double>> got;
    auto gui = [&] {
        if (auto a = kit::pos_grid(h.painter(), "Position", 1, 0))
            got = a;
    };
    h.frame(gui);
    const PaintOp* ne = h.painter().find_text("\u2197");
    ASSERT_NE(ne, nullptr);
    // Clicking the cell that is already selected at (1, 0) still reports its anchor.
    h.click(ne->rect.center(), gui);
    ASSERT_TRUE(got);  // the selected cell reports too
    EXPECT_NEAR(got->first, 1, 0.01);
    EXPECT_NEAR(got->second, 0, 0.01);
}

TEST(Kit, SegmentedWrapsGreedilyAndKeepsTheSelection) {
    const kit::Cell cells[] = {{"a", 80}, {"b", 80}, {"c", 80}, {"d", 250}, {"e", 30}};
    // The cells are wrapped greedily into a width of 200. 80 + 80 = 160 fits, but a third 80 would
    // reach 240, so c starts a new row. d at 250 overflows on its own, and e cannot join it, so e
    // takes a fourth row.
    const auto rows = kit::wrap_cells(cells, 200);
    const std::vector<std::vector<size_t>> want{{0, 1}, {2}, {3}, {4}};
    EXPECT_EQ(rows, want);
    // A first cell wider than the width takes the first row, leaving none empty.
    const kit::Cell wide_first[] = {{"d", 250}, {"a", 80}, {"b", 80}};
    EXPECT_EQ(kit::wrap_cells(wide_first, 200), (std::vector<std::vector<size_t>>{{0}, {1, 2}}));

    // In a 220-wide window the four choices need more than one row. Only the selected Left cell is
    // filled, and it is rounded by 7 at its top-left corner only.
    Harness h({220, 400});
    const std::pair<int, std::string_view> choices[] = {
        {1, "Left"}, {2, "Centre"}, {3, "Right"}, {4, "Justified text"}};
    int value = 1;
    bool changed = false;
    auto gui = [&] { changed |= kit::segmented<int>(h.painter(), "Align", choices, value); };
    h.frame(gui);
    const auto fills = h.painter().of(Kind::RectFilled);
    ASSERT_EQ(fills.size(), 1u);  // the selected cell
    EXPECT_FLOAT_EQ(fills[0]->radii.top_left, 7);
    EXPECT_FLOAT_EQ(fills[0]->radii.top_right, 0);
    EXPECT_FLOAT_EQ(fills[0]->radii.bottom_left, 0);  // more rows follow
    EXPECT_GT(h.painter().find_text("Justified text")->rect.min.y,
              h.painter().find_text("Left")->rect.max.y);  // wrapped to a later row
    const Rect left = h.painter().find_text("Left")->rect;
    // A click on the cell that is already selected returns false and leaves the value at 1. A
    // click on Centre writes 2 and returns true.
    h.click(left.center(), gui);
    EXPECT_FALSE(changed);  // already selected
    EXPECT_EQ(value, 1);
    h.frame(gui);
    const Rect centre = h.painter().find_text("Centre")->rect;
    h.click(centre.center(), gui);
    EXPECT_TRUE(changed);
    EXPECT_EQ(value, 2);
}

TEST(Kit, SelectShowsItsTextAndReportsTheOption) {
    Harness h({400, 400});
    const std::string_view options[] = {"H.264", "VP9", "AV1"};
    std::optional<size_t> picked;
    auto gui = [&] {
        if (auto i = kit::select(h.painter(), "codec", "100% %s %n", options, 200))
            picked = i;
    };
    h.frame(gui);
    // The click at (64, 24) falls inside the 200-wide select at the content's corner and opens its
    // pop-up. The pop-up is then given two frames to size itself.
    h.click({14 + 50, 14 + 10}, gui);
    h.frames(2, gui);
    ASSERT_FALSE(h.context()->OpenPopupStack.empty());
    ImGuiWindow* popup = h.context()->OpenPopupStack.back().Window;
    ASSERT_NE(popup, nullptr);
    // The pointer is 20 points in from the pop-up's left edge and, going down, past a 13-point
    // row, the item spacing and 6 more points. It sits on the second option, so select reports
    // index 1.
    const ImVec2 second{popup->ContentRegionRect.Min.x + 20,
                        popup->ContentRegionRect.Min.y + 13 + ImGui::GetStyle().ItemSpacing.y + 6};
    h.click(second, gui);
    EXPECT_EQ(picked, 1u);
}

}  // namespace

namespace {

TEST(Kit, ProbeRecordsEachWidgetOfTheFrame) {
    Harness h({400, 600});
    double value = 10;
    bool on = true;
    auto gui = [&] {
        kit::h3(h.painter(), "Look", true);
        kit::slider(h.painter(), "Width", value, 0, 100, 1,
                    [](double v) { return std::to_string(static_cast<int>(v)); });
        kit::toggle_row(h.painter(), "Shadow", std::nullopt, on);
        kit::btn_line_w(h.painter(), "Reset", false, 120);
    };
    // One frame of four widgets leaves five probe entries in draw order, because the slider adds a
    // Label entry before its Slider entry. Each entry carries the formatted value, a non-zero id
    // and the laid-out rect.
    h.frame(gui);
    const Probe& probe = h.probe();
    std::vector<ProbeKind> kinds;
    for (const ProbeEntry& e : probe.entries())
        kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector{ProbeKind::Heading, ProbeKind::Label, ProbeKind::Slider,
                                  ProbeKind::Toggle, ProbeKind::Button}));
    // find looks an entry up by kind and label. The label Width exists only as a Slider, so
    // looking it up as a Button finds nothing.
    const ProbeEntry* rail = probe.find(ProbeKind::Slider, "Width");
    ASSERT_TRUE(rail);
    EXPECT_EQ(rail->value, "10");
    EXPECT_NE(rail->id, 0u);
    EXPECT_EQ(probe.find(ProbeKind::Toggle, "Shadow")->value, "on");
    EXPECT_FLOAT_EQ(probe.find(ProbeKind::Button, "Reset")->rect.width(), 120);
    EXPECT_FALSE(probe.find(ProbeKind::Button, "Width"));

    // Input aimed at the recorded rail: a press at its middle, then the
    // frame after shows the new value; each frame starts a fresh record.
    h.move(rail->rect.center());
    h.press();
    h.frame(gui);
    h.release();
    h.frame(gui);
    // The rail's centre maps to the middle of 0..100, so the value becomes 50.
    EXPECT_EQ(value, 50);
    EXPECT_EQ(h.probe().entries().size(), 5u);
    EXPECT_EQ(h.probe().find(ProbeKind::Slider, "Width")->value, "50");
}

TEST(Harness, ANamedClickPressesOnlyTheControlUnderThePointer) {
    Harness h;
    int clicks = 0;
    bool covered = false;
    const auto gui = [&] {
        ImGui::SetCursorScreenPos({20, 20});
        if (kit::pill(h.painter(), std::nullopt, "Under", false, false, false).clicked)
            ++clicks;
        if (covered) {
            // A window in front takes the pointer over the pill.
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize({300, 120});
            ImGui::Begin("cover", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::InvisibleButton("cover", {280, 100});
            ImGui::End();
        }
    };
    // click by kind and label finds the control in the probe and succeeds only if that control is
    // the one under the pointer. Otherwise the result carries an error text.
    const auto clicked = h.click(ProbeKind::Button, "Under", gui);
    ASSERT_TRUE(clicked) << clicked.error();
    EXPECT_EQ(clicks, 1);

    // With a window drawn in front of the pill, the named click is refused with a message naming
    // the control and its position, and the pill is not pressed. A label with no matching control
    // fails too.
    covered = true;
    h.frame(gui);
    const auto refused = h.click(ProbeKind::Button, "Under", gui);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("\"Under\" at ("), std::string::npos) << refused.error();
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(h.click(ProbeKind::Button, "Missing", gui));
}

}  // namespace
