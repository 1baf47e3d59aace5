// [SECTION] Markup reader
// [SECTION] Attribute values and path data
// [SECTION] Elements
// [SECTION] Drawing with Cairo

#include "orvelle_ui/svg.hpp"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "orvelle_support/hex.hpp"

namespace orvelle_ui::svg {

namespace {

using Error = std::unexpected<std::string>;

// [SECTION] Markup reader

struct Attribute {
    // Both views point into the text the Reader was given, so an Attribute is only usable while
    // that text lives.
    std::string_view name, value;
};

// One tag as Reader::tag reads it; closing and self_closing are never both set, since a '/' before
// '>' counts as self-closing only on an opening tag.
struct Tag {
    std::string_view name;
    // Kept in document order, each name unique, at most max_attributes of them.
    std::vector<Attribute> attributes;
    bool closing = false;       // </name>
    bool self_closing = false;  // <name ... />
};

// Only these four ASCII blanks count as space; any other byte ends a run of space.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// ASCII letters, digits, '-' and ':' only, so a name may start with a digit and any other byte
// ends it.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == ':';
}

// Walks the text once, front to back, returning one tag per call. at_ only moves forward, and
// anything but blanks between tags is an error, so the subset has no character data and no
// comments.
class Reader {
  public:
    explicit Reader(std::string_view text) : s_(text) {}

    void skip_space() {
        while (at_ < s_.size() && is_space(s_[at_]))
            ++at_;
    }
    // True once only blanks remain; parse uses it to refuse anything after the closing svg tag.
    bool done() {
        skip_space();
        return at_ >= s_.size();
    }

    // Reads '<', an optional '/', the name, then attributes up to '>' or '/>'. A failure comes
    // back as a message with the byte offset reached, and the reader is not rewound.
    std::expected<Tag, std::string> tag() {
        skip_space();
        if (at_ >= s_.size() || s_[at_] != '<')
            return Error(where("expected '<'"));
        ++at_;
        Tag t;
        if (at_ < s_.size() && s_[at_] == '/') {
            t.closing = true;
            ++at_;
        }
        t.name = name();
        if (t.name.empty())
            return Error(where("expected an element name"));
        for (;;) {
            skip_space();
            if (at_ >= s_.size())
                return Error(where("unterminated element"));
            if (s_[at_] == '>') {
                ++at_;
                return t;
            }
            // On an opening tag a '/' must be followed at once by '>', so "<a / >" fails.
            if (s_[at_] == '/' && !t.closing) {
                if (at_ + 1 >= s_.size() || s_[at_ + 1] != '>')
                    return Error(where("expected '/>'"));
                at_ += 2;
                t.self_closing = true;
                return t;
            }
            // On a closing tag any other character would start an attribute, which is refused.
            if (t.closing)
                return Error(where("attributes on a closing element"));
            const std::string_view n = name();
            if (n.empty())
                return Error(where("expected an attribute name"));
            skip_space();
            if (at_ >= s_.size() || s_[at_] != '=')
                return Error(where("expected '='"));
            ++at_;
            skip_space();
            // Either quote may open a value, and the value ends at the next copy of that same
            // quote, so a single-quoted value may hold double quotes and the other way round.
            if (at_ >= s_.size() || (s_[at_] != '"' && s_[at_] != '\''))
                return Error(where("expected a quoted value"));
            const char quote = s_[at_++];
            const size_t end = s_.find(quote, at_);
            if (end == std::string_view::npos)
                return Error(where("unterminated value"));
            const std::string_view v = s_.substr(at_, end - at_);
            // Values are used raw, with no entity decoding, so '&' and '<' are refused rather than
            // passed through.
            if (v.find_first_of("<&") != std::string_view::npos)
                return Error(where("entities and '<' are not in the subset"));
            at_ = end + 1;
            for (const Attribute& a : t.attributes)
                if (a.name == n)
                    return Error(where("repeated attribute"));
            // The check above compares each name with those before it.
            if (t.attributes.size() == max_attributes)
                return Error(where(fmt::format("more than {} attributes", max_attributes)));
            t.attributes.push_back({n, v});
        }
    }

  private:
    // Empty when the next byte is not a name character; every caller treats an empty name as an
    // error.
    std::string_view name() {
        const size_t start = at_;
        while (at_ < s_.size() && is_name_char(s_[at_]))
            ++at_;
        return s_.substr(start, at_ - start);
    }
    // at_ is where reading stopped when the error was found.
    std::string where(std::string_view what) const {
        return std::string(what) + " at byte " + std::to_string(at_);
    }

    std::string_view s_;
    size_t at_ = 0;
};

// [SECTION] Attribute values and path data

// A number as SVG writes them: sign, digits, fraction, exponent; no blanks.
std::optional<double> read_number(std::string_view s, size_t& at) {
    // i scans ahead and at moves only on success, so a failed read leaves the caller's position
    // where it was.
    size_t i = at;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    const size_t digits = i;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i, any = true;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i, any = true;
    }
    // At least one digit is needed, before or after the point: "-.5" and "3." pass, "." and "-"
    // fail.
    if (!any)
        return std::nullopt;
    // The exponent is taken only when a digit follows the 'e' and its optional sign, so "2e" reads
    // as 2 and leaves the "e" unread.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-'))
            ++j;
        if (j < s.size() && s[j] >= '0' && s[j] <= '9') {
            while (j < s.size() && s[j] >= '0' && s[j] <= '9')
                ++j;
            i = j;
        }
    }
    double v = 0;
    // std::from_chars refuses a leading '+', so the span starts after it; a '-' stays and is
    // parsed.
    const char* first = s.data() + (s[at] == '+' ? at + 1 : at);
    (void)digits;
    const auto r = std::from_chars(first, s.data() + i, v);
    // The whole scanned span must convert and the value must be finite, so "1e400" fails.
    if (r.ec != std::errc() || r.ptr != s.data() + i || !std::isfinite(v))
        return std::nullopt;
    at = i;
    return v;
}

// Blanks and commas are interchangeable, and any number of them, none included, may stand between
// numbers.
void skip_separators(std::string_view s, size_t& at) {
    while (at < s.size() && (is_space(s[at]) || s[at] == ','))
        ++at;
}

// One number with optional separators around it and nothing else: "1.5 " passes, while "1.5px" and
// "" fail.
std::expected<double, std::string> number_value(std::string_view name, std::string_view v) {
    size_t at = 0;
    skip_separators(v, at);
    const auto n = read_number(v, at);
    skip_separators(v, at);
    if (!n || at != v.size())
        return Error("attribute " + std::string(name) + ": not a number: " + std::string(v));
    return *n;
}

// Numbers split by blanks or commas, each 0 or above; an empty or all-separator value gives an
// empty list, and one negative number fails the whole list.
std::expected<std::vector<double>, std::string> number_list(std::string_view name,
                                                            std::string_view v) {
    std::vector<double> out;
    size_t at = 0;
    skip_separators(v, at);
    while (at < v.size()) {
        const auto n = read_number(v, at);
        if (!n || *n < 0)
            return Error("attribute " + std::string(name) + ": bad list: " + std::string(v));
        out.push_back(*n);
        skip_separators(v, at);
    }
    return out;
}

// "none", "currentColor" (the root's color) or "#rrggbb".
struct Paint {
    bool none = false;
    bool current = false;
    // Read only when neither flag is set.
    Rgb rgb{};
};

// Exact, case-sensitive words only. The hex form needs all six digits and each pair makes one
// channel, so "#ff8000" gives 255, 128, 0.
std::expected<Paint, std::string> paint_value(std::string_view name, std::string_view v) {
    if (v == "none")
        return Paint{.none = true};
    if (v == "currentColor")
        return Paint{.current = true};
    if (v.size() == 7 && v[0] == '#') {
        int d[6];
        for (int i = 0; i < 6; ++i)
            if ((d[i] = orvelle_support::hex_digit(v[static_cast<size_t>(i) + 1])) < 0)
                return Error("attribute " + std::string(name) + ": bad colour " + std::string(v));
        auto byte = [&](int i) { return static_cast<std::uint8_t>(d[i] * 16 + d[i + 1]); };
        return Paint{.rgb = {byte(0), byte(2), byte(4)}};
    }
    return Error("attribute " + std::string(name) +
                 ": colour outside the subset: " + std::string(v));
}

// Reads at most `max_count` commands; more is an error.
std::expected<std::vector<Segment>, std::string> path_data(std::string_view d,
                                                           std::size_t max_count) {
    std::vector<Segment> out;
    size_t at = 0;
    // The last command letter, which numbers without a new letter repeat; 0 until the first
    // letter.
    char command = 0;
    // cx, cy is the current point in absolute units; start_x, start_y is where the open subpath
    // began, for Z to return to.
    double cx = 0, cy = 0, start_x = 0, start_y = 0;
    bool have_point = false;
    auto fail = [&](std::string_view what) {
        return Error("path d: " + std::string(what) + " at byte " + std::to_string(at));
    };
    // num and flag skip separators first, so a failure is reported at the byte where the number or
    // flag should begin.
    auto num = [&]() -> std::optional<double> {
        skip_separators(d, at);
        return read_number(d, at);
    };
    // A flag is a single '0' or '1' byte and needs no separator after it, so "a5 5 0 115 5" reads
    // large-arc 1, sweep 1, then x 5 and y 5.
    auto flag = [&]() -> std::optional<bool> {
        skip_separators(d, at);
        if (at < d.size() && (d[at] == '0' || d[at] == '1'))
            return d[at++] == '1';
        return std::nullopt;
    };
    for (;;) {
        skip_separators(d, at);
        if (at >= d.size())
            break;
        const char c = d[at];
        // A letter switches the command; anything else repeats the previous command, which Z
        // cannot do because it takes no numbers.
        if (std::string_view("MmLlHhVvZzAa").find(c) != std::string_view::npos) {
            command = c;
            ++at;
        } else if (!command || command == 'Z' || command == 'z') {
            return fail("expected a command of the subset (M L H V Z A)");
        }
        // Lower case means relative; ASCII lower and upper letters differ by 32, so 'l' becomes
        // 'L'.
        const bool rel = command >= 'a';
        const char upper = static_cast<char>(rel ? command - 32 : command);
        // Only M or m may open the path, and a leading m counts from 0, 0.
        if (upper != 'M' && !have_point)
            return fail("path must start with M");
        // Each command adds exactly one segment, so out.size() counts commands against the budget
        // passed in max_count.
        if (out.size() == max_count)
            return fail(fmt::format("more than {} commands in the drawing", max_segments));
        switch (upper) {
            // Z stores the subpath start as its end point and moves the current point there, so
            // relative commands after it count from that start.
            case 'Z':
                out.push_back({.op = Segment::Op::Close, .x = start_x, .y = start_y});
                cx = start_x, cy = start_y;
                break;
            case 'M':
            case 'L': {
                const auto x = num(), y = num();
                if (!x || !y)
                    return fail("expected x y");
                cx = rel ? cx + *x : *x;
                cy = rel ? cy + *y : *y;
                out.push_back(
                    {.op = upper == 'M' ? Segment::Op::Move : Segment::Op::Line, .x = cx, .y = cy});
                if (upper == 'M') {
                    start_x = cx, start_y = cy;
                    have_point = true;
                    // After a moveto, numbers without a new letter are lines, relative or absolute
                    // as the moveto was.
                    command = rel ? 'l' : 'L';  // further pairs are lines
                }
                break;
            }
            case 'H':
            case 'V': {
                const auto v = num();
                if (!v)
                    return fail("expected a coordinate");
                if (upper == 'H')
                    cx = rel ? cx + *v : *v;
                else
                    cy = rel ? cy + *v : *v;
                out.push_back({.op = Segment::Op::Line, .x = cx, .y = cy});
                break;
            }
            // Radii keep only their size, and the rotation is taken in degrees by add_arc.
            case 'A': {
                const auto rx = num(), ry = num(), rot = num();
                const auto large = flag(), sweep = flag();
                const auto x = num(), y = num();
                if (!rx || !ry || !rot || !large || !sweep || !x || !y)
                    return fail("expected rx ry rotation large-arc sweep x y");
                cx = rel ? cx + *x : *x;
                cy = rel ? cy + *y : *y;
                out.push_back({.op = Segment::Op::Arc,
                               .x = cx,
                               .y = cy,
                               .rx = std::fabs(*rx),
                               .ry = std::fabs(*ry),
                               .rotation = *rot,
                               .large_arc = *large,
                               .sweep = *sweep});
                break;
            }
        }
    }
    // A d holding only separators yields no segments and is refused.
    if (out.empty())
        return Error(std::string("path d: empty"));
    return out;
}

// [SECTION] Elements

struct Root {
    // Shapes start from these fill and stroke paints; color is what currentColor resolves to, and
    // stroke_width serves the whole drawing.
    double stroke_width = 1;
    Paint fill{.none = true};
    Paint stroke{.none = true};
    Rgb color{};
};

using AttrHandler = std::optional<std::string>;

// Every attribute must be one named below; any other name fails the whole document.
std::expected<Root, std::string> read_root(const Tag& t) {
    Root root;
    for (const Attribute& a : t.attributes) {
        if (a.name == "xmlns") {
            if (a.value != "http://www.w3.org/2000/svg")
                return Error("svg: xmlns is not the SVG namespace");
        } else if (a.name == "viewBox") {
            const auto v = number_list(a.name, a.value);
            // Separators are free, so "0,0,24,24" passes; the drawing always lies on the 24 by 24
            // grid that rasterize scales.
            if (!v || *v != std::vector<double>{0, 0, 24, 24})
                return Error("svg: viewBox must be 0 0 24 24");
        } else if (a.name == "fill" || a.name == "stroke") {
            auto p = paint_value(a.name, a.value);
            if (!p)
                return Error(p.error());
            (a.name == "fill" ? root.fill : root.stroke) = *p;
        } else if (a.name == "color") {
            auto p = paint_value(a.name, a.value);
            // color must be a concrete #rrggbb, because it is itself what currentColor stands for.
            if (!p || p->none || p->current)
                return Error("svg: color must be #rrggbb");
            root.color = p->rgb;
        } else if (a.name == "stroke-width") {
            auto w = number_value(a.name, a.value);
            if (!w || *w <= 0 || *w > max_stroke_width)
                return Error("svg: bad stroke-width");
            root.stroke_width = *w;
        } else if (a.name == "stroke-linecap" || a.name == "stroke-linejoin") {
            // draw and ink_bounds always use round caps and joins, so only that value is accepted.
            if (a.value != "round")
                return Error("svg: only round caps and joins are in the subset");
        } else {
            return Error("svg: attribute outside the subset: " + std::string(a.name));
        }
    }
    return root;
}

// What is left of the drawing's limits (svg.hpp) while it is read.
struct Budget {
    // Shared by all shapes of one parse: segments drops by each shape's path size, dashes by each
    // dashed shape's estimated number of dash pieces.
    std::size_t segments = max_segments;
    double dashes = max_dashes;
};

// An upper bound of the path's length on the grid.
double path_length(const std::vector<Segment>& path) {
    // Starts at 0, 0 as add_path does; a Move adds nothing and only sets the point.
    double length = 0, x = 0, y = 0;
    for (const Segment& s : path) {
        const double chord = std::hypot(s.x - x, s.y - y);
        if (s.op == Segment::Op::Line || s.op == Segment::Op::Close)
            length += chord;
        else if (s.op == Segment::Op::Arc)
            length += M_PI / 2 * chord + M_PI * (s.rx + s.ry);
        x = s.x, y = s.y;
    }
    return length;
}

// Two half arcs, from the right point to the left and back, because add_arc draws nothing for a
// single arc whose ends meet.
std::vector<Segment> ellipse_path(double cx, double cy, double rx, double ry) {
    return {{.op = Segment::Op::Move, .x = cx + rx, .y = cy},
            {.op = Segment::Op::Arc, .x = cx - rx, .y = cy, .rx = rx, .ry = ry, .sweep = true},
            {.op = Segment::Op::Arc, .x = cx + rx, .y = cy, .rx = rx, .ry = ry, .sweep = true},
            {.op = Segment::Op::Close, .x = cx + rx, .y = cy}};
}

// r is cut to half the shorter side, so w 10, h 4, r 3 gives r 2; an r of 0 gives four straight
// sides.
std::vector<Segment> rect_path(double x, double y, double w, double h, double r) {
    r = std::min({r, w / 2, h / 2});
    if (r <= 0)
        return {{.op = Segment::Op::Move, .x = x, .y = y},
                {.op = Segment::Op::Line, .x = x + w, .y = y},
                {.op = Segment::Op::Line, .x = x + w, .y = y + h},
                {.op = Segment::Op::Line, .x = x, .y = y + h},
                {.op = Segment::Op::Close, .x = x, .y = y}};
    auto arc = [r](double ex, double ey) {
        return Segment{.op = Segment::Op::Arc, .x = ex, .y = ey, .rx = r, .ry = r, .sweep = true};
    };
    // Clockwise on the y-down grid from the top edge: each side is shortened by r at both ends and
    // a quarter arc of radius r turns each corner.
    return {{.op = Segment::Op::Move, .x = x + r, .y = y},
            {.op = Segment::Op::Line, .x = x + w - r, .y = y},
            arc(x + w, y + r),
            {.op = Segment::Op::Line, .x = x + w, .y = y + h - r},
            arc(x + w - r, y + h),
            {.op = Segment::Op::Line, .x = x + r, .y = y + h},
            arc(x, y + h - r),
            {.op = Segment::Op::Line, .x = x, .y = y + r},
            arc(x + r, y),
            {.op = Segment::Op::Close, .x = x + r, .y = y}};
}

// Reads one child element into a Shape and charges its segments and dash pieces to budget; each
// element accepts only its own geometry names plus fill, stroke and stroke-dasharray.
std::expected<Shape, std::string> read_shape(const Tag& t, const Root& root, Budget& budget) {
    Shape shape;
    Paint fill = root.fill, stroke = root.stroke;
    // Geometry attributes by element; each must appear where required.
    std::vector<std::string_view> geometry;
    if (t.name == "path")
        geometry = {"d"};
    else if (t.name == "circle")
        geometry = {"cx", "cy", "r"};
    else if (t.name == "ellipse")
        geometry = {"cx", "cy", "rx", "ry"};
    else if (t.name == "rect")
        geometry = {"x", "y", "width", "height", "rx"};
    else
        return Error("element outside the subset: " + std::string(t.name));
    // g and seen are indexed like geometry, in the order listed above; five slots fit the longest
    // list, rect's.
    double g[5] = {0, 0, 0, 0, 0};
    bool seen[5] = {};
    std::string_view d;
    for (const Attribute& a : t.attributes) {
        const auto it = std::ranges::find(geometry, a.name);
        if (it != geometry.end()) {
            const size_t i = static_cast<size_t>(it - geometry.begin());
            seen[i] = true;
            // A path's d is kept as text and parsed after the loop, against the segments left in
            // the budget.
            if (t.name == "path") {
                d = a.value;
                continue;
            }
            auto v = number_value(a.name, a.value);
            if (!v)
                return Error(v.error());
            g[i] = *v;
        } else if (a.name == "fill" || a.name == "stroke") {
            auto p = paint_value(a.name, a.value);
            if (!p)
                return Error(p.error());
            (a.name == "fill" ? fill : stroke) = *p;
        } else if (a.name == "stroke-dasharray") {
            auto v = number_list(a.name, a.value);
            if (!v)
                return Error(v.error());
            shape.dashes = *v;
        } else {
            return Error(std::string(t.name) +
                         ": attribute outside the subset: " + std::string(a.name));
        }
    }
    // A rect's rx is optional and stays 0 when absent.
    const size_t required = t.name == "rect" ? 4 : geometry.size();
    for (size_t i = 0; i < required; ++i)
        if (!seen[i])
            return Error(std::string(t.name) + ": missing " + std::string(geometry[i]));
    // cx, cy, x and y are not clamped here; they face the coordinate check below instead.
    for (std::size_t i = 2; i < 5 && t.name != "path"; ++i)
        g[i] = std::min(g[i], max_radius);  // radii, and a rect's width and height
    if (t.name == "path") {
        auto p = path_data(d, budget.segments);
        if (!p)
            return Error(p.error());
        shape.path = std::move(*p);
        // Path arcs get the same radius cap as the built shapes.
        for (Segment& seg : shape.path) {
            seg.rx = std::min(seg.rx, max_radius);
            seg.ry = std::min(seg.ry, max_radius);
        }
    } else if (t.name == "circle") {
        if (g[2] <= 0)
            return Error(std::string("circle: r must be above 0"));
        shape.path = ellipse_path(g[0], g[1], g[2], g[2]);
    } else if (t.name == "ellipse") {
        if (g[2] <= 0 || g[3] <= 0)
            return Error(std::string("ellipse: radii must be above 0"));
        shape.path = ellipse_path(g[0], g[1], g[2], g[3]);
    } else {
        if (g[2] <= 0 || g[3] <= 0 || g[4] < 0)
            return Error(std::string("rect: bad size"));
        shape.path = rect_path(g[0], g[1], g[2], g[3], g[4]);
    }
    // path_data already stops at the budget; this check covers the segments built for circles,
    // ellipses and rects.
    if (shape.path.size() > budget.segments)
        return Error(fmt::format("{}: more than {} commands in the drawing", t.name, max_segments));
    budget.segments -= shape.path.size();
    // Written as a negated <= so that a NaN coordinate fails too.
    for (const Segment& seg : shape.path)
        if (!(std::fabs(seg.x) <= max_coordinate && std::fabs(seg.y) <= max_coordinate))
            return Error(
                fmt::format("{}: a point lies past {} from the origin", t.name, max_coordinate));
    if (!shape.dashes.empty()) {
        // Example: "2 1 1" sums to 4 and doubles to 8, so a path of length 24 is charged 3 pieces.
        double period = 0;
        for (double dash : shape.dashes)
            period += dash;
        if (shape.dashes.size() % 2 == 1)
            period *= 2;  // an odd list repeats once more
        const double pieces = period > 0 ? path_length(shape.path) / period : 0;
        // A list summing to 0 has no period and is refused, as is one with more than
        // max_dash_values entries.
        if (shape.dashes.size() > max_dash_values || !(period > 0) || pieces > budget.dashes)
            return Error(std::string(t.name) + ": stroke-dasharray cuts the strokes too fine");
        budget.dashes -= pieces;
    }
    // The paints become plain colours here: currentColor takes root.color, and none only clears
    // filled or stroked.
    shape.filled = !fill.none;
    shape.fill = fill.current ? root.color : fill.rgb;
    shape.stroked = !stroke.none;
    shape.stroke = stroke.current ? root.color : stroke.rgb;
    return shape;
}

// [SECTION] Drawing with Cairo

// The SVG endpoint arc as Cairo arcs (the SVG specification's conversion to
// centre parameters, radii scaled up when too small).
void add_arc(cairo_t* cr, double x1, double y1, const Segment& s) {
    double rx = s.rx, ry = s.ry;
    const double x2 = s.x, y2 = s.y;
    // An arc whose ends coincide adds nothing, and one with a zero radius becomes a straight line.
    if ((x1 == x2 && y1 == y2))
        return;
    if (rx == 0 || ry == 0) {
        cairo_line_to(cr, x2, y2);
        return;
    }
    const double phi = s.rotation * M_PI / 180, cp = std::cos(phi), sp = std::sin(phi);
    const double dx = (x1 - x2) / 2, dy = (y1 - y2) / 2;
    // x1p, y1p is the start point's offset from the chord's midpoint, turned into the ellipse's
    // own axes.
    const double x1p = cp * dx + sp * dy, y1p = -sp * dx + cp * dy;
    // lambda above 1 means the radii cannot span both ends, and scaling them by its root makes the
    // ellipse just fit. Example: (0,0) to (10,0) with radii 1 gives x1p -5, lambda 25, radii 5,
    // coef 0 and a centre at (5,0).
    const double lambda = x1p * x1p / (rx * rx) + y1p * y1p / (ry * ry);
    if (lambda > 1) {
        rx *= std::sqrt(lambda);
        ry *= std::sqrt(lambda);
    }
    const double num = rx * rx * ry * ry - rx * rx * y1p * y1p - ry * ry * x1p * x1p;
    const double den = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
    // Rounding after the scaling can push num below 0, so the ratio is clamped; den is 0 only when
    // x1p and y1p are both 0.
    double coef = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0;
    // The sign chooses which of the two possible centres is used.
    if (s.large_arc == s.sweep)
        coef = -coef;
    const double cxp = coef * rx * y1p / ry, cyp = -coef * ry * x1p / rx;
    const double cx = cp * cxp - sp * cyp + (x1 + x2) / 2;
    const double cy = sp * cxp + cp * cyp + (y1 + y2) / 2;
    // t1 and t2 are the start and end angles on the unit circle that the ellipse maps to.
    const double t1 = std::atan2((y1p - cyp) / ry, (x1p - cxp) / rx);
    const double t2 = std::atan2((-y1p - cyp) / ry, (-x1p - cxp) / rx);
    // The transform only shapes the arc: Cairo turns path points into device space as they are
    // added, so after restore the stroke width is taken under the outer matrix and stays round.
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_rotate(cr, phi);
    cairo_scale(cr, rx, ry);
    // sweep 1 runs toward increasing angle, so t2 is moved a full turn past t1 when needed; sweep
    // 0 runs the other way and moves t2 below t1.
    if (s.sweep)
        cairo_arc(cr, 0, 0, 1, t1, t2 < t1 ? t2 + 2 * M_PI : t2);
    else
        cairo_arc_negative(cr, 0, 0, 1, t1, t2 > t1 ? t2 - 2 * M_PI : t2);
    cairo_restore(cr);
}

// x, y trail the previous segment's end so each arc knows its start; after Z that is the subpath
// start, which the Close segment stores.
void add_path(cairo_t* cr, const std::vector<Segment>& path) {
    cairo_new_path(cr);
    double x = 0, y = 0;
    for (const Segment& s : path) {
        switch (s.op) {
            case Segment::Op::Move:
                cairo_move_to(cr, s.x, s.y);
                break;
            case Segment::Op::Line:
                cairo_line_to(cr, s.x, s.y);
                break;
            case Segment::Op::Arc:
                add_arc(cr, x, y, s);
                break;
            case Segment::Op::Close:
                cairo_close_path(cr);
                break;
        }
        x = s.x, y = s.y;
    }
}

void set_rgb(cairo_t* cr, Rgb c) {
    // Rgb channels run from 0 to 255, Cairo's from 0 to 1.
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

// Caps and joins are fixed to round, matching what read_root accepts, and the root's line width
// serves every shape.
void draw(cairo_t* cr, const Drawing& drawing) {
    cairo_set_line_width(cr, drawing.stroke_width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (const Shape& s : drawing.shapes) {
        add_path(cr, s.path);
        if (s.filled) {
            set_rgb(cr, s.fill);
            // The preserve calls keep the path so the stroke can follow the fill; new_path clears
            // it before the next shape.
            cairo_fill_preserve(cr);
        }
        if (s.stroked) {
            // Set for every stroked shape, since an empty list turns Cairo's dashing off and one
            // shape's dashes would otherwise carry into the next.
            cairo_set_dash(cr, s.dashes.data(), static_cast<int>(s.dashes.size()), 0);
            set_rgb(cr, s.stroke);
            cairo_stroke_preserve(cr);
        }
        cairo_new_path(cr);
    }
}

}  // namespace

// The document is exactly one svg element holding only self-closing shape elements; the first
// error ends parsing and is returned as text.
std::expected<Drawing, std::string> parse(std::string_view document) {
    Reader in(document);
    auto open = in.tag();
    if (!open)
        return Error(open.error());
    if (open->name != "svg" || open->closing || open->self_closing)
        return Error(std::string("the document must be one <svg> element"));
    auto root = read_root(*open);
    if (!root)
        return Error(root.error());
    Drawing drawing;
    drawing.stroke_width = root->stroke_width;
    // One budget for the whole document, so the limits bound the drawing as a whole rather than
    // each shape.
    Budget budget;
    for (;;) {
        auto t = in.tag();
        if (!t)
            return Error(t.error());
        if (t->closing) {
            if (t->name != "svg")
                return Error(fmt::format("unexpected </{}>", t->name));
            break;
        }
        // Shapes cannot nest or hold text, so each child must close itself.
        if (!t->self_closing)
            return Error(fmt::format("<{}> must be self-closing", t->name));
        if (drawing.shapes.size() == max_shapes)
            return Error(fmt::format("more than {} elements", max_shapes));
        auto shape = read_shape(*t, *root, budget);
        if (!shape)
            return Error(shape.error());
        drawing.shapes.push_back(std::move(*shape));
    }
    if (!in.done())
        return Error(std::string("text after </svg>"));
    return drawing;
}

// Returns an empty Image for a side below 1 or above max_side, or when Cairo cannot make the
// surface.
Image rasterize(const Drawing& drawing, int width, int height) {
    Image out;
    if (width <= 0 || height <= 0 || width > max_side || height > max_side)
        return out;
    // Cairo makes no surface past its own limits (32767 a side, or no memory).
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return out;
    }
    cairo_t* cr = cairo_create(surface);
    // Maps the 24 by 24 grid onto the whole image; unequal width and height stretch the drawing.
    cairo_scale(cr, width / 24.0, height / 24.0);
    draw(cr, drawing);
    cairo_destroy(cr);
    // Flushed before reading so all of Cairo's drawing is in the pixel memory.
    cairo_surface_flush(surface);
    out.width = width;
    out.height = height;
    out.rgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Rows may be padded, so each starts at y * stride bytes, not y * width * 4.
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = row[x];  // premultiplied ARGB in native order
            // Reading a whole 32-bit word puts alpha in the top byte whatever the machine's byte
            // order.
            const std::uint32_t a = p >> 24;
            // Undoes the premultiplication with rounding: with alpha 128 a stored 64 becomes (64 *
            // 255 + 64) / 128 = 128. Fully transparent pixels come out as 0.
            auto un = [a](std::uint32_t c) {
                return static_cast<std::uint8_t>(
                    a ? std::min<std::uint32_t>(255, (c * 255 + a / 2) / a) : 0);
            };
            std::uint8_t* o =
                out.rgba.data() +
                (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
            // The output is straight RGBA, one byte per channel, in that order.
            o[0] = un((p >> 16) & 0xFF);
            o[1] = un((p >> 8) & 0xFF);
            o[2] = un(p & 0xFF);
            o[3] = static_cast<std::uint8_t>(a);
        }
    }
    cairo_surface_destroy(surface);
    return out;
}

// Measures each shape in grid units on an unbounded recording surface without drawing any pixels;
// stroked shapes use stroke extents with the root's width and round caps, the others fill extents.
// With no shapes the starting values come back unchanged, x0 above x1.
Bounds ink_bounds(const Drawing& drawing) {
    cairo_surface_t* surface = cairo_recording_surface_create(CAIRO_CONTENT_ALPHA, nullptr);
    cairo_t* cr = cairo_create(surface);
    cairo_set_line_width(cr, drawing.stroke_width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    Bounds b{1e9, 1e9, -1e9, -1e9};
    for (const Shape& s : drawing.shapes) {
        add_path(cr, s.path);
        double x0, y0, x1, y1;
        if (s.stroked)
            cairo_stroke_extents(cr, &x0, &y0, &x1, &y1);
        else
            cairo_fill_extents(cr, &x0, &y0, &x1, &y1);
        b = {std::min(b.x0, x0), std::min(b.y0, y0), std::max(b.x1, x1), std::max(b.y1, y1)};
        cairo_new_path(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return b;
}

}  // namespace orvelle_ui::svg
