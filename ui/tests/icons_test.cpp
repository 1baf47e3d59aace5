#include "orvelle_ui/icons.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "orvelle_ui/svg.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

using namespace orvelle_ui;
namespace icons = orvelle_ui::icons;

constexpr std::string_view filled[] = {"play", "pause", "stop", "github", "x"};

bool is_filled(std::string_view name) {
    return std::ranges::find(filled, name) != std::end(filled);
}

TEST(Icons, NamesAliasesAndUnknown) {
    EXPECT_EQ(icons::names().size(), 50u);
    EXPECT_EQ(icons::markup("zoom-plus"), icons::markup("zoom"));
    EXPECT_EQ(icons::markup("annotate"), icons::markup("a-text"));
    EXPECT_EQ(icons::markup("check"), R"(<path d="M5 12l5 5 9-10"/>)");
    EXPECT_TRUE(icons::markup("no-such-icon").empty());
    EXPECT_TRUE(icons::markup("").empty());
    std::set<std::string_view> drawings;
    for (std::string_view n : icons::names())
        drawings.insert(icons::markup(n));
    EXPECT_EQ(drawings.size(), 48u);
}

TEST(Icons, CacheNamesAndColourTexts) {
    EXPECT_EQ(icons::cache_name("check", theme::WHITE), "bytes://icon-check-ffffff.svg");
    EXPECT_EQ(icons::cache_name("check", theme::ACCENT), "bytes://icon-check-6aaee8.svg");
    EXPECT_EQ(icons::color_text(theme::ICON), "#a9b4c9");
    // Premultiplied: a translucent colour gives darker digits.
    EXPECT_EQ(icons::color_text(theme::ICON_DISABLED), "#444850");
    const std::string doc = icons::document("play", theme::ACCENT);
    EXPECT_EQ(doc.find("currentColor"), std::string::npos);
    EXPECT_NE(doc.find(R"(fill="#6aaee8")"), std::string::npos);
}

TEST(Icons, PixelSizeFollowsThePixelRatio) {
    const Rect r{{10.3f, 20.2f}, {28.3f, 38.2f}};  // 18 x 18 points
    EXPECT_EQ(icons::pixel_size(r, 2), (std::array<int, 2>{36, 36}));
    EXPECT_EQ(icons::pixel_size(r, 1), (std::array<int, 2>{18, 18}));
    const Rect s = icons::snap(r, 2);
    EXPECT_FLOAT_EQ(s.min.x, 10.5f);
    EXPECT_FLOAT_EQ(s.min.y, 20.0f);
}

TEST(Icons, EveryIconDrawsInsideItsBox) {
    for (std::string_view name : icons::names()) {
        const auto drawing = svg::parse(icons::document(name, theme::WHITE));
        ASSERT_TRUE(drawing) << name << ": " << drawing.error();
        const svg::Bounds b = svg::ink_bounds(*drawing);
        EXPECT_GE(b.x0, 0) << name;
        EXPECT_GE(b.y0, 0) << name;
        EXPECT_LE(b.x1, 24) << name;
        EXPECT_LE(b.y1, 24) << name;
        const Image img = svg::rasterize(*drawing, 48, 48);
        int ink = 0;
        for (size_t i = 3; i < img.rgba.size(); i += 4)
            ink += img.rgba[i] > 0;
        EXPECT_GT(ink, 40) << name;
        // Filled icons are solid in the middle ("pause" in the middle of a bar:
        // its two bars leave the centre open).
        if (is_filled(name)) {
            const int x = name == "pause" ? 18 : 24;
            EXPECT_EQ(img.pixel(x, 24)[3], 255) << name;
        }
    }
    // Line icons whose drawing leaves the middle open.
    for (std::string_view name : {"back", "chev", "check", "camera", "monitor", "a-box",
                                  "a-ellipse", "captions", "folder", "music", "crop"}) {
        const auto img = icons::rasterize(name, theme::WHITE, 48, 48);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->pixel(24, 24)[3], 0) << name;
    }
}

// A name outside the table does not compile as an icon; no icon paints nothing.
static_assert(icons::is_name("check") && icons::is_name("zoom-plus"));
static_assert(!icons::is_name("no-such-icon") && !icons::is_name(""));

TEST(Icons, NoIconPaintsNothing) {
    orvelle_ui_testing::Harness h;
    h.frame([&] {
        icons::paint(h.painter(), icons::Name(), {{0, 0}, {18, 18}}, theme::WHITE);
        icons::paint(h.painter(), "check", {{0, 0}, {18, 18}}, theme::WHITE);
    });
    ASSERT_EQ(h.painter().ops().size(), 1u);
    EXPECT_EQ(h.icons().rasterized(), 1u);
}

TEST(Icons, PaintRasterisesOncePerColourAndSize) {
    orvelle_ui_testing::Harness h;
    auto gui = [&] {
        icons::paint(h.painter(), "check", {{0, 0}, {18, 18}}, theme::WHITE);
        icons::paint(h.painter(), "check", {{20, 0}, {38, 18}}, theme::ACCENT);
        icons::paint(h.painter(), "check", {{40, 0}, {58, 18}}, theme::ICON_DISABLED);
    };
    h.frames(3, gui);
    EXPECT_EQ(h.icons().rasterized(), 3u);
    const auto images = h.painter().of(PaintOp::Kind::Image);
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0]->color, theme::WHITE);  // opaque: tint leaves it unchanged
    EXPECT_EQ(images[2]->color.a, theme::ICON_DISABLED.a);
    const Image* picture = h.icon_picture(images[1]->texture);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->width, 18);
}

TEST(Svg, RefusesWhatIsOutsideTheSubset) {
    const std::string head =
        R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" stroke="#ffffff">)";
    const char* bad[] = {
        R"(<path d="M1 1C2 2 3 3 4 4"/>)",  // curves
        R"(<path d="M1 1Q2 2 3 3"/>)",
        R"(<line x1="1" y1="1" x2="2" y2="2"/>)",  // element
        R"(<polyline points="1 1 2 2"/>)",
        R"x(<path d="M1 1L2 2" transform="rotate(4)"/>)x",  // attribute
        R"(<path d="M1 1L2 2" fill="red"/>)",               // colour keyword
        R"(<path d="L2 2"/>)",                              // no move first
        R"(<path d="M1 1L2"/>)",                            // missing number
        R"(<circle cx="1" cy="1"/>)",                       // missing radius
        R"(<circle cx="1" cy="1" r="-2"/>)",
        R"(<rect x="1" y="1" width="0" height="2"/>)",
        R"(<path d="M1 1L2 2">)",             // not self-closing
        R"(<path d="M1 1&amp;"/>)",           // entities
        R"(<path d="M1 1A1 1 0 2 1 3 3"/>)",  // bad arc flag
    };
    for (const char* shape : bad)
        EXPECT_FALSE(svg::parse(head + shape + "</svg>")) << shape;
    EXPECT_FALSE(svg::parse(R"(<svg viewBox="0 0 48 48"></svg>)"));
    EXPECT_FALSE(svg::parse(head + "<path d=\"M1 1L2 2\"/>"));  // unclosed root
    EXPECT_FALSE(svg::parse(head + "</svg><svg>"));             // trailing
    EXPECT_FALSE(svg::parse(R"(<svg stroke-linecap="butt"></svg>)"));
    EXPECT_TRUE(svg::parse(head + R"(<path d="M4 9h10a6 6 0 010 12h-3"/></svg>)"));
}

// Whatever a document holds, its drawing costs work in proportion to the
// grid: huge radii are held to the drawing, dash patterns that would cut a
// stroke into millions of pieces are refused, and a size Cairo cannot make
// gives an empty picture instead of a crash.
TEST(Svg, HugeShapesAndDashesStayCheap) {
    const std::string head = R"(<svg viewBox="0 0 24 24" stroke="#ffffff">)";
    const auto huge =
        svg::parse(head + R"(<circle cx="12" cy="12" r="1e30"/>)"
                          R"(<path d="M1 1A1e300 1e300 0 1 1 20 20"/>)"
                          R"(<rect x="0" y="0" width="1e20" height="1e20" rx="1e20"/></svg>)");
    ASSERT_TRUE(huge) << huge.error();
    EXPECT_EQ(huge->shapes[0].path[1].rx, 48);
    EXPECT_EQ(huge->shapes[1].path[1].rx, 48);
    EXPECT_EQ(svg::rasterize(*huge, 32, 32).width, 32);

    for (const char* fine : {R"(<path d="M0 0L1e9 0" stroke-dasharray="1"/>)",
                             R"(<path d="M0 0L24 0" stroke-dasharray="0.001"/>)",
                             R"(<path d="M0 0L24 0" stroke-dasharray="0 0"/>)",
                             R"(<path d="M0 0L24 0" stroke-dasharray="1 1 1 1 1 1 1 1 1"/>)"})
        EXPECT_FALSE(svg::parse(head + fine + "</svg>")) << fine;
    const auto dashed = svg::parse(head + R"(<path d="M0 0L24 0" stroke-dasharray="2 1"/></svg>)");
    ASSERT_TRUE(dashed) << dashed.error();

    const Image none = svg::rasterize(*dashed, 40000, 1);
    EXPECT_EQ(none.width, 0);
    EXPECT_TRUE(none.rgba.empty());
}

// The first limit of svg.hpp that `drawing` passes, or nothing.
std::string past_the_limits(const svg::Drawing& drawing) {
    if (drawing.shapes.size() > svg::max_shapes)
        return "elements: " + std::to_string(drawing.shapes.size());
    std::size_t segments = 0;
    for (const svg::Shape& shape : drawing.shapes) {
        segments += shape.path.size();
        for (const svg::Segment& s : shape.path)
            if (!(std::fabs(s.x) <= svg::max_coordinate && std::fabs(s.y) <= svg::max_coordinate) ||
                s.rx > svg::max_radius || s.ry > svg::max_radius)
                return "point " + std::to_string(s.x) + " " + std::to_string(s.y) + " r " +
                       std::to_string(s.rx) + " " + std::to_string(s.ry);
    }
    if (segments > svg::max_segments)
        return "commands: " + std::to_string(segments);
    return {};
}

// Documents that once kept the reader busy for minutes or took gigabytes:
// arcs and lines to points some 1e13 to 1e113 away (an arc's radii scale up
// to half the distance of its ends, and Cairo cuts it into pieces in
// proportion), a huge circle with a dash pattern. Each is refused with a
// reason or read into a drawing within the limits, which then draws.
TEST(Svg, HostileDocumentsStayWithinTheLimits) {
    const std::filesystem::path dir =
        std::filesystem::path(ORVELLE_TEST_DATA) / "tests/data/svg_slow";
    int documents = 0, refused = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        ++documents;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        ASSERT_FALSE(text.empty());
        const auto drawing = svg::parse(text);
        if (!drawing) {
            EXPECT_FALSE(drawing.error().empty());
            ++refused;
            continue;
        }
        // Checked before drawing: past the limits, drawing may not end.
        ASSERT_EQ(past_the_limits(*drawing), "");
        const svg::Bounds b = svg::ink_bounds(*drawing);
        EXPECT_LE(b.x1 - b.x0, 2 * (svg::max_coordinate + svg::max_stroke_width));
        const Image img = svg::rasterize(*drawing, 48, 48);
        EXPECT_EQ(img.rgba.size(), 48u * 48 * 4);
    }
    EXPECT_EQ(documents, 14);
    EXPECT_GT(refused, 0);
}

// Each limit in turn: the most it allows is read, one more is refused, so a
// document's cost stays bounded whatever it holds.
TEST(Svg, LimitsBoundTheDrawing) {
    const std::string head = R"(<svg viewBox="0 0 24 24" stroke="#ffffff">)";
    auto repeat = [](std::string_view text, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += text;
        return out;
    };
    const std::string dot = R"(<path d="M1 1"/>)";
    // 1024 commands over 4 paths; the limit holds for the drawing, not each path.
    const std::string quarter = "<path d=\"M1 1" + repeat("L2 2", 255) + "\"/>";
    // Some 2500 dash pieces a circle: one is within the drawing's 4096, two are not.
    const std::string dashed = R"(<circle cx="12" cy="12" r="48" stroke-dasharray="0.18 0.18"/>)";
    struct Case {
        std::string shapes;
        bool read;
    } cases[] = {
        {repeat(dot, svg::max_shapes), true},
        {repeat(dot, svg::max_shapes + 1), false},
        {repeat(quarter, 4), true},
        {repeat(quarter, 4) + dot, false},
        {R"(<path d="M-240 240h480v-480z"/>)", true},
        {R"(<path d="M0 0h200h40.5"/>)", false},  // relative steps add up
        {R"(<path d="M0 0A2 2 0 0 1 0 1e30"/>)", false},
        {R"(<circle cx="1e6" cy="12" r="2"/>)", false},
        {R"(<rect x="230" y="0" width="20" height="2"/>)", false},  // its far corner
        {dashed, true},
        {dashed + dashed, false},
    };
    for (const Case& c : cases) {
        const auto d = svg::parse(head + c.shapes + "</svg>");
        EXPECT_EQ(d.has_value(), c.read)
            << c.shapes.substr(0, 80) << ": " << (d ? std::string() : d.error());
        if (d) {
            EXPECT_EQ(past_the_limits(*d), "");
        }
    }

    // Attribute names are compared with those before them: their number is
    // bounded before any name is looked at.
    std::string many = "<path";
    for (int i = 0; i < 1000; ++i)
        many += " a" + std::to_string(i) + "=\"1\"";
    const auto crowded = svg::parse(head + many + "/></svg>");
    ASSERT_FALSE(crowded);
    EXPECT_NE(crowded.error().find("more than 16 attributes"), std::string::npos)
        << crowded.error();

    const auto line = svg::parse(head + R"(<path d="M0 12H24"/></svg>)");
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(svg::rasterize(*line, svg::max_side, 1).width, svg::max_side);
    EXPECT_TRUE(svg::rasterize(*line, svg::max_side + 1, 1).rgba.empty());
    EXPECT_TRUE(svg::rasterize(*line, 1, svg::max_side + 1).rgba.empty());
}

TEST(Svg, ArcsAndRepeatsAreRead) {
    const auto d =
        svg::parse(R"(<svg viewBox="0 0 24 24" stroke="#ffffff"><path d="M2 2l2 0 0 2-2 0z"/>)"
                   R"(<path d="M4 9h10a6 6 0 010 12h-3"/></svg>)");
    ASSERT_TRUE(d) << d.error();
    ASSERT_EQ(d->shapes.size(), 2u);
    EXPECT_EQ(d->shapes[0].path.size(), 5u);  // M, three implicit l, z
    const auto& arc = d->shapes[1].path[2];
    EXPECT_EQ(arc.op, svg::Segment::Op::Arc);
    EXPECT_DOUBLE_EQ(arc.x, 14);
    EXPECT_DOUBLE_EQ(arc.y, 21);
    EXPECT_TRUE(arc.sweep);
    EXPECT_FALSE(arc.large_arc);
}

// All icons at 1x and 2x (18 points) on dark and light, compared with the
// checked-in sheet. ORVELLE_UPDATE_GOLDEN=1 writes the sheet instead.
TEST(Icons, ContactSheetMatchesTheReference) {
    const auto names = icons::names();
    const int cols = 10, rows = static_cast<int>((names.size() + 9) / 10);
    const int cell1 = 24, cell2 = 44;  // 18 px and 36 px icons with margins
    const int band_w = cols * (cell1 + cell2);
    Image sheet;
    sheet.width = band_w;
    sheet.height = rows * cell2 * 2;
    sheet.rgba.resize(static_cast<size_t>(sheet.width) * sheet.height * 4);
    auto put = [&](int x, int y, const std::uint8_t* c) {
        std::uint8_t* o = sheet.rgba.data() + (static_cast<size_t>(y) * sheet.width + x) * 4;
        // Source over an opaque background.
        for (int k = 0; k < 3; ++k)
            o[k] = static_cast<std::uint8_t>((c[k] * c[3] + o[k] * (255 - c[3]) + 127) / 255);
        o[3] = 255;
    };
    for (int band = 0; band < 2; ++band) {
        const Color32 bg = band == 0 ? theme::PANEL : theme::WHITE;
        const Color32 fg = band == 0 ? theme::ICON : theme::BG_DEEP;
        for (int y = band * rows * cell2; y < (band + 1) * rows * cell2; ++y)
            for (int x = 0; x < sheet.width; ++x) {
                std::uint8_t* o =
                    sheet.rgba.data() + (static_cast<size_t>(y) * sheet.width + x) * 4;
                o[0] = bg.r, o[1] = bg.g, o[2] = bg.b, o[3] = 255;
            }
        for (size_t i = 0; i < names.size(); ++i) {
            const int col = static_cast<int>(i) % cols, row = static_cast<int>(i) / cols;
            const int x0 = col * (cell1 + cell2), y0 = band * rows * cell2 + row * cell2;
            for (int scale : {1, 2}) {
                const int px = 18 * scale;
                const auto img = icons::rasterize(names[i], fg, px, px);
                ASSERT_TRUE(img);
                const int ox = x0 + (scale == 1 ? 3 : cell1 + 4), oy = y0 + (scale == 1 ? 13 : 4);
                for (int y = 0; y < px; ++y)
                    for (int x = 0; x < px; ++x)
                        put(ox + x, oy + y, img->pixel(x, y));
            }
        }
    }
    const std::string out = orvelle_ui_testing::artefact_path("icons_sheet.png");
    const std::string reference = std::string(ORVELLE_TEST_DATA) + "/tests/data/icons_sheet.png";
    const auto share = orvelle_ui_testing::compare_with_reference(sheet, reference, out, 3);
    ASSERT_TRUE(share) << share.error();
    EXPECT_LE(*share, 0.005) << "sheet in " << out;
}

}  // namespace
