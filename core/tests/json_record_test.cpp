// Records declared through the table: every field type, the three
// missing-key rules, the array form, enumerations, the value form, and the
// geometric records.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orvelle_core/json/record.hpp"
#include "orvelle_core/project/geometry.hpp"

namespace {

using orvelle_core::json::Error;
using orvelle_core::json::Value;
using orvelle_core::project::Point;
using orvelle_core::project::Rect;
namespace json = orvelle_core::json;

// Written as its variant name; a read accepts either that name as a string or an object whose
// single key is the name with a null value, as the Enumerations test shows.
enum class Kind { Auto, Manual, Follow };

// Nested record read under the field-default rule, so a missing "a" becomes 1.5 and a missing "on"
// becomes true; the RecordDefault test relies on that 1.5.
struct Inner {
    double a = 1.5;
    bool on = true;
    bool operator==(const Inner&) const = default;
};

// A record holding every field type, read under the field-default rule.
struct Sample {
    double f = 2.5;
    // Its upper bound 4294967295 is what IntegerFields and the round trip push against; one more
    // fails as an invalid value.
    std::uint32_t u = 7;
    // A value past 255 fails on read, as the 256 case checks.
    std::uint8_t b = 3;
    bool flag = false;
    std::string text = "hi";
    // Empty by default, so it is written as null, and a null read back leaves it empty.
    std::optional<double> maybe;
    // Starts as "x", so an absent key keeps "x", while a written null, as in the round trip, reads
    // back as empty.
    std::optional<std::string> maybe_text = "x";
    std::vector<double> list;
    Inner inner;
    std::vector<Inner> inners;
    Kind kind = Kind::Auto;
    // Empty by default and written as null; when present it is read as a full Point, so {"x":1}
    // alone fails on the missing y.
    std::optional<Point> point;
    bool operator==(const Sample&) const = default;
};

// Record-default rule: the start value differs from the members'
// initialisers.
struct Settings {
    // 0.0 here but 2.0 in default_value, so reading 2.0 for an absent key shows that the reader
    // starts from default_value.
    double scale = 0.0;
    std::string name;
    Inner inner;
    bool operator==(const Settings&) const = default;
};

// Required keys with two that may be absent, one left out when empty.
struct Event {
    // Only t must appear, because kind is marked defaulted and label omitted_when_empty in the
    // table; an absent kind reads as Follow, this initialiser.
    double t = 0.0;
    Kind kind = Kind::Follow;
    std::string label;
    bool operator==(const Event&) const = default;
};

}  // namespace

// The name appears in messages such as "expected enum Kind", and the order of the variants sets
// the order of the names in "one of" lists.
template <>
struct orvelle_core::json::Enum<Kind> {
    static constexpr std::string_view name = "Kind";
    static constexpr std::array<Variant<Kind>, 3> variants{{
        {Kind::Auto, "Auto"},
        {Kind::Manual, "Manual"},
        {Kind::Follow, "Follow"},
    }};
};

template <>
struct orvelle_core::json::Record<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr Missing missing = Missing::FieldDefault;
    // The tuple order is the order in which keys are written and the order of positions the array
    // form fills.
    static constexpr auto fields = std::tuple{field("a", &Inner::a), field("on", &Inner::on)};
};

template <>
struct orvelle_core::json::Record<Sample> {
    using T = Sample;
    static constexpr std::string_view name = "Sample";
    static constexpr Missing missing = Missing::FieldDefault;
    // Keys need not match member names ("maybeText"); this order fixes the compact text and the
    // array form, so "[1.0, 2]" fills f and then u.
    static constexpr auto fields = std::tuple{
        field("f", &T::f),
        field("u", &T::u),
        field("b", &T::b),
        field("flag", &T::flag),
        field("text", &T::text),
        field("maybe", &T::maybe),
        field("maybeText", &T::maybe_text),
        field("list", &T::list),
        field("inner", &T::inner),
        field("inners", &T::inners),
        field("kind", &T::kind),
        field("point", &T::point),
    };
};

template <>
struct orvelle_core::json::Record<Settings> {
    using T = Settings;
    static constexpr std::string_view name = "Settings";
    // A read starts from default_value() and overwrites only the keys present in the text.
    static constexpr Missing missing = Missing::RecordDefault;
    static constexpr auto fields = std::tuple{
        field("scale", &T::scale),
        field("name", &T::name),
        field("inner", &T::inner),
    };
    // Differs from every member initialiser; its inner of 9.0 and false is not used once "inner"
    // appears, since the nested record then starts from Inner's own defaults.
    static T default_value() { return T{2.0, "standard", Inner{9.0, false}}; }
};

template <>
struct orvelle_core::json::Record<Event> {
    using T = Event;
    static constexpr std::string_view name = "Event";
    // Every key must be present unless its field is marked otherwise below.
    static constexpr Missing missing = Missing::Required;
    // defaulted lets "kind" be absent on read; omitted_when_empty drops "label" from the output
    // while the string is empty.
    static constexpr auto fields = std::tuple{
        field("t", &T::t),
        field("kind", &T::kind).defaulted(),
        field("label", &T::label).omitted_when_empty(),
    };
};

namespace {

// Collects the compact text into a fresh string so tests can compare it directly.
template <typename T>
std::string compact(const T& value) {
    std::string out;
    json::write_compact(out, value);
    return out;
}

template <typename T>
std::string pretty(const T& value) {
    std::string out;
    json::write_pretty(out, value);
    return out;
}

// Gives the error text with its position, or the fixed "read succeeded" so that an unexpected
// success shows up as a mismatch instead of reaching error() on a success.
template <typename T>
std::string failure(std::string_view text) {
    const auto result = json::read<T>(text);
    if (result)
        return "read succeeded";
    return result.error().to_string();
}

// Whole numbers keep ".0" and no spaces are written, which the 48-character length pins down.
TEST(JsonRecord, CompactRectIsTheFortyEightCharacterLine) {
    const std::string text = compact(Rect{0, 0, 1920, 1080});
    EXPECT_EQ(text, R"({"x":0.0,"y":0.0,"width":1920.0,"height":1080.0})");
    EXPECT_EQ(text.size(), 48u);
}

// The pretty form indents by two spaces, puts ": " after each key and ends without a newline.
TEST(JsonRecord, PrettyRectIsSixLines) {
    EXPECT_EQ(pretty(Rect{0, 0, 1920, 1080}),
              "{\n"
              "  \"x\": 0.0,\n"
              "  \"y\": 0.0,\n"
              "  \"width\": 1920.0,\n"
              "  \"height\": 1080.0\n"
              "}");
}

TEST(JsonRecord, PointReadsAndFails) {
    EXPECT_EQ(json::read<Point>(R"({"x":1,"y":2})"), (Point{1.0, 2.0}));
    EXPECT_EQ(json::read<Point>(R"({"x":1,"y":2,"z":{"deep":[1,{"a":null}]}})"), (Point{1.0, 2.0}));
    EXPECT_EQ(json::read<Point>("[3, 4.5]"), (Point{3.0, 4.5}));
    EXPECT_EQ(json::read<Point>("{\"x\":1,\"y\":2}\n"), (Point{1.0, 2.0}));
    EXPECT_EQ(failure<Point>("{\"x\":1,\"y\":2}\nx"), "trailing characters at line 2 column 1");

    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Columns count from 1 and point at the last character read: in {"x":1,"x":2} the duplicate is
    // reported at column 10, the closing quote of the second key, and in [1,2,3,4] at column 6,
    // the third element, since the array form stops after Point's two fields.
    const Case cases[] = {
        {R"({})", "missing field `x` at line 1 column 2"},
        {R"({"x":1})", "missing field `y` at line 1 column 7"},
        {R"({"x":1,"x":2})", "duplicate field `x` at line 1 column 10"},
        {R"({"x":null,"y":2})", "invalid type: null, expected f64 at line 1 column 9"},
        {R"({"x":"1","y":2})", "invalid type: string \"1\", expected f64 at line 1 column 8"},
        {R"({"x":true,"y":2})", "invalid type: boolean `true`, expected f64 at line 1 column 9"},
        {R"({"x":[],"y":2})", "invalid type: sequence, expected f64 at line 1 column 6"},
        {R"("point")", "invalid type: string \"point\", expected struct Point at line 1 column 7"},
        {R"(7)", "invalid type: integer `7`, expected struct Point at line 1 column 1"},
        {R"([1])", "invalid length 1, expected struct Point with 2 elements at line 1 column 3"},
        {R"([1,2,3,4])", "trailing characters at line 1 column 6"},
        {R"([1,2, "x"])", "trailing characters at line 1 column 7"},
        {R"([])", "invalid length 0, expected struct Point with 2 elements at line 1 column 2"},
    };
    // Streams the case text so that a failure names its input.
    for (const auto& c : cases)
        EXPECT_EQ(failure<Point>(c.text), c.message) << c.text;
    // Rect follows the same rules; [1,2,3] fails at column 7, its closing bracket, because Rect
    // wants 4 elements.
    EXPECT_EQ(failure<Rect>("{}"), "missing field `x` at line 1 column 2");
    EXPECT_EQ(failure<Rect>("[1,2,3]"),
              "invalid length 3, expected struct Rect with 4 elements at line 1 column 7");
}

// Each value sits at an edge: the largest u32 and u8, a double that needs 17 digits, quote,
// backslash and control characters in text, a very small optional, an emptied optional and nested
// lists.
TEST(JsonRecord, EveryFieldTypeRoundTrips) {
    Sample s;
    s.f = -0.30000000000000004;
    s.u = 4294967295u;
    s.b = 255;
    s.flag = true;
    s.text = "quote \" slash \\ line\n tab\t bell\x07 é ✓";
    s.maybe = 1e-7;
    s.maybe_text.reset();
    s.list = {1.0, 0.5, 1e300};
    s.inner = Inner{-2.0, false};
    s.inners = {Inner{}, Inner{3.0, true}};
    s.kind = Kind::Manual;
    s.point = Point{1, 2};
    const std::string text = compact(s);
    EXPECT_EQ(text, R"({"f":-0.30000000000000004,"u":4294967295,"b":255,"flag":true,)"
                    R"("text":"quote \" slash \\ line\n tab\t bell\u0007 é ✓","maybe":1e-7,)"
                    R"("maybeText":null,"list":[1.0,0.5,1e300],"inner":{"a":-2.0,"on":false},)"
                    R"("inners":[{"a":1.5,"on":true},{"a":3.0,"on":true}],"kind":"Manual",)"
                    R"("point":{"x":1.0,"y":2.0}})");
    // The same record must come back from the compact text, the pretty text and the Value tree.
    EXPECT_EQ(json::read<Sample>(text), s);
    EXPECT_EQ(json::read<Sample>(pretty(s)), s);
    EXPECT_EQ(json::from_value<Sample>(json::to_value(s)), s);
}

// A non-empty list is expected on several lines indented four spaces deeper, an empty one as [] on
// a single line, and empty optionals as null.
TEST(JsonRecord, PrettyNestsListsAndEmptyContainers) {
    Sample s;
    s.list = {1.0};
    s.inners = {};
    EXPECT_EQ(pretty(s),
              "{\n"
              "  \"f\": 2.5,\n"
              "  \"u\": 7,\n"
              "  \"b\": 3,\n"
              "  \"flag\": false,\n"
              "  \"text\": \"hi\",\n"
              "  \"maybe\": null,\n"
              "  \"maybeText\": \"x\",\n"
              "  \"list\": [\n"
              "    1.0\n"
              "  ],\n"
              "  \"inner\": {\n"
              "    \"a\": 1.5,\n"
              "    \"on\": true\n"
              "  },\n"
              "  \"inners\": [],\n"
              "  \"kind\": \"Auto\",\n"
              "  \"point\": null\n"
              "}");
}

TEST(JsonRecord, FieldDefaultRule) {
    // With no keys, or a nested record with no keys, every member keeps its initialiser.
    EXPECT_EQ(json::read<Sample>("{}"), Sample{});
    EXPECT_EQ(json::read<Sample>(R"({"inner":{}})"), Sample{});
    // Keys may come in any order, an integer is accepted for a double, null empties an optional,
    // and an unknown key with an array value is skipped.
    const auto s = json::read<Sample>(R"({"u":1920,"f":7,"maybe":null,"unknown":[1,2]})");
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->u, 1920u);
    EXPECT_EQ(s->f, 7.0);
    // The 7 read from an integer is written back as 7.0.
    EXPECT_EQ(compact(s->f), "7.0");
    // Array form: trailing values left off take the defaults.
    const auto a = json::read<Sample>("[1.0, 2]");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->f, 1.0);
    EXPECT_EQ(a->u, 2u);
    EXPECT_EQ(a->text, "hi");
    // A key that names no field is skipped even when repeated.
    EXPECT_TRUE(json::read<Sample>(R"({"zz":1,"zz":2})"));
}

TEST(JsonRecord, RecordDefaultRule) {
    // The start value for every read of Settings.
    const Settings start = json::Record<Settings>::default_value();
    EXPECT_EQ(json::read<Settings>("{}"), start);
    const auto s = json::read<Settings>(R"({"name":"x"})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->scale, 2.0);
    EXPECT_EQ(s->name, "x");
    // A nested record present in the text starts from its own default.
    const auto n = json::read<Settings>(R"({"inner":{"on":true}})");
    ASSERT_TRUE(n);
    // The 9.0 and false from Settings' default are not used: a comes out as 1.5 and on comes from
    // the text.
    EXPECT_EQ(n->inner, (Inner{1.5, true}));
}

TEST(JsonRecord, RequiredRuleWithDefaultedAndOmittedKeys) {
    // An empty label is left out of the written text; a non-empty one is written last.
    EXPECT_EQ(compact(Event{1.0, Kind::Auto, ""}), R"({"t":1.0,"kind":"Auto"})");
    EXPECT_EQ(compact(Event{1.0, Kind::Auto, "A"}), R"({"t":1.0,"kind":"Auto","label":"A"})");
    // Absent kind and label read as Follow and an empty string; the array form [2] fills t only.
    EXPECT_EQ(json::read<Event>(R"({"t":2})"), (Event{2.0, Kind::Follow, ""}));
    EXPECT_EQ(json::read<Event>("[2]"), (Event{2.0, Kind::Follow, ""}));
    // Column 15 is the closing brace, where the missing key is found.
    EXPECT_EQ(failure<Event>(R"({"kind":"Auto"})"), "missing field `t` at line 1 column 15");
    // The length message counts all three fields, even though two of them may be absent by key.
    EXPECT_EQ(failure<Event>("[]"),
              "invalid length 0, expected struct Event with 3 elements at line 1 column 2");
}

// Any number with a point or exponent counts as floating point even when whole, so 1e3 is reported
// as 1000.0 and 1920.0 fails; -0 is reported as -0.0, and an out-of-range integer is reported with
// all its digits, even past 64 bits.
TEST(JsonRecord, IntegerFields) {
    struct Case {
        std::string_view text;
        std::string_view message;  // empty: reads
    };
    const Case cases[] = {
        {R"({"u":0})", ""},
        {R"({"u":4294967295})", ""},
        {R"({"u":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
        {R"({"u":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 8"},
        {R"({"u":1920.0})",
         "invalid type: floating point `1920.0`, expected u32 at line 1 column 11"},
        {R"({"u":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
        {R"({"u":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
        {R"({"u":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        {R"({"u":99999999999999999999999})",
         "invalid value: integer `99999999999999999999999`, expected u32 at line 1 column 28"},
        {R"({"b":256})", "invalid value: integer `256`, expected u8 at line 1 column 8"},
        {R"({"u":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 8"},
        {R"({"u":null})", "invalid type: null, expected u32 at line 1 column 9"},
        {R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
        {R"({"text":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"text":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"list":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
        {R"({"list":[1,null]})", "invalid type: null, expected f64 at line 1 column 15"},
        {R"({"inner":5})", "invalid type: integer `5`, expected struct Inner at line 1 column 10"},
        {R"({"maybe":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 12"},
        {R"({"point":{"x":1}})", "missing field `y` at line 1 column 16"},
    };
    for (const auto& c : cases) {
        const auto result = json::read<Sample>(c.text);
        if (c.message.empty()) {
            // The error text is built only if the expectation fails, so error() is not reached on
            // a success.
            EXPECT_TRUE(result) << c.text << ": " << result.error().to_string();
        } else {
            EXPECT_EQ(failure<Sample>(c.text), c.message) << c.text;
        }
    }
    // The largest u32 reads back exactly.
    EXPECT_EQ(json::read<Sample>(R"({"u":4294967295})")->u, 4294967295u);
}

TEST(JsonRecord, Enumerations) {
    EXPECT_EQ(json::read<Sample>(R"({"kind":"Follow"})")->kind, Kind::Follow);
    // The object form names the variant as its only key with a null value; whitespace around the
    // parts is allowed, as the next line shows.
    EXPECT_EQ(json::read<Sample>(R"({"kind":{"Manual":null}})")->kind, Kind::Manual);
    EXPECT_EQ(json::read<Sample>(R"({"kind": { "Manual" : null } })")->kind, Kind::Manual);
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Variant names match case-sensitively; a non-null payload fails as "expected unit variant"; a
    // second key fails at column 21, where the closing brace is expected; an empty object is the
    // wrong type; numbers, null and true fail at column 9, the start of the value.
    const Case cases[] = {
        {R"({"kind":"manual"})",
         "unknown variant `manual`, expected one of `Auto`, `Manual`, `Follow` at line 1 "
         "column 16"},
        {R"({"kind":{"Other":null}})",
         "unknown variant `Other`, expected one of `Auto`, `Manual`, `Follow` at line 1 "
         "column 16"},
        {R"({"kind":{"Auto":1}})",
         "invalid type: integer `1`, expected unit variant at line 1 "
         "column 17"},
        {R"({"kind":{"Auto":null,"Manual":null}})", "expected `}` at line 1 column 21"},
        {R"({"kind":{}})", "invalid type: map, expected enum Kind at line 1 column 10"},
        {R"({"kind":3})", "expected value at line 1 column 9"},
        {R"({"kind":null})", "expected value at line 1 column 9"},
        {R"({"kind":true})", "expected value at line 1 column 9"},
        {R"({"kind":)", "EOF while parsing a value at line 1 column 9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure<Sample>(c.text), c.message) << c.text;
}

TEST(JsonRecord, VariantListWording) {
    using json::detail::expected_variants;
    const std::string_view names[] = {"Auto", "Follow", "Manual"};
    // One name is quoted alone, two are joined by "or", and three or more follow "one of"
    // separated by commas; the count picks how many of the names are listed.
    EXPECT_EQ(expected_variants(names, 1), "`Auto`");
    EXPECT_EQ(expected_variants(names, 2), "`Auto` or `Follow`");
    EXPECT_EQ(expected_variants(names, 3), "one of `Auto`, `Follow`, `Manual`");
}

TEST(JsonRecord, ValueForm) {
    const Point p{1.5, -2.0};
    // The Value form of a record is an object; find returns a pointer to a member's value, which
    // the next line checks is not null for "x".
    const Value v = json::to_value(p);
    ASSERT_NE(v.find("x"), nullptr);
    EXPECT_EQ(*v.find("x"), Value(1.5));
    EXPECT_EQ(json::from_value<Point>(v), p);

    // Keys come out sorted by their bytes, integers stay integers.
    Sample s;
    s.list = {};
    std::string text;
    // Keys sort by bytes, so "b" comes first and "maybe" precedes "maybeText"; u stays the integer
    // 7 while f stays 2.5.
    json::write_compact(text, json::to_value(s));
    EXPECT_EQ(text, R"({"b":3,"f":2.5,"flag":false,"inner":{"a":1.5,"on":true},"inners":[],)"
                    R"("kind":"Auto","list":[],"maybe":null,"maybeText":"x","point":null,)"
                    R"("text":"hi","u":7})");

    // The same rules and messages, without a position.
    Value::Object only_x;
    only_x["x"] = Value(std::uint64_t{1});
    // Errors from a Value carry line and column 0, and to_string then leaves out the position.
    EXPECT_EQ(json::from_value<Point>(Value(only_x)).error(), (Error{"missing field `y`", 0, 0}));
    EXPECT_EQ(json::from_value<Point>(Value(only_x)).error().to_string(), "missing field `y`");
    // A signed integer Value is accepted for a double field.
    only_x["y"] = Value(std::int64_t{-3});
    EXPECT_EQ(json::from_value<Point>(Value(only_x)), (Point{1.0, -3.0}));
    only_x["y"] = Value(nullptr);
    EXPECT_EQ(json::from_value<Point>(Value(only_x)).error().to_string(),
              "invalid type: null, expected f64");
}

}  // namespace

namespace {

// Documents mutated at random, byte by byte: every read either fails with a
// positioned message or gives a record that writes and reads back to the
// same text. Under the sanitizers this also checks that no input reads out
// of bounds.
TEST(JsonRecord, MutatedDocumentsFailCleanlyOrRoundTrip) {
    // The seed document has non-empty lists, nested records, a point and text with a newline and
    // non-ASCII bytes, so mutations reach every kind of field.
    Sample s;
    s.list = {1.0, -2.5e-7};
    s.inners = {Inner{}, Inner{3.0, false}};
    s.point = Point{1, 2};
    s.text = "t\xc3\xa9xt\n";
    // Even iterations mutate the compact seed, odd ones the pretty seed.
    const std::string seeds[] = {compact(s), pretty(s)};
    // Mixes structural characters, escape letters, digits, letters of the literals, whitespace and
    // high bytes, so that edits tend to form near-valid tokens.
    static constexpr std::string_view alphabet =
        "{}[]:,\"\\u0123456789.eE+-ntrfalsN \n\t\xc3\xa9\xff";
    // A fixed seed makes every run see the same documents.
    std::mt19937 random(99);
    for (int i = 0; i < 20'000; ++i) {
        std::string text = seeds[i % 2];
        // One to four edits per document.
        const int edits = 1 + static_cast<int>(random() % 4);
        // The empty check stops edits once erasing has used up the text, since the position below
        // is a remainder by its size.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            // Replace, insert before, or erase one byte at the chosen position.
            switch (random() % 3) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
                    break;
                default:
                    text.erase(at, 1);
            }
        }
        const auto read = json::read<Sample>(text);
        if (read) {
            // A successful read must write text that reads again and writes the same text, so the
            // output is stable after one pass.
            const std::string again = compact(*read);
            const auto reread = json::read<Sample>(again);
            ASSERT_TRUE(reread) << text;
            EXPECT_EQ(compact(*reread), again) << text;
        } else {
            // Every failure must carry a position; line and column both start at 1.
            EXPECT_GT(read.error().line, 0u) << text;
            EXPECT_GT(read.error().column, 0u) << text;
        }
        // The untyped reader must also round trip whatever it accepts.
        const auto value = json::read_value(text);
        if (value) {
            std::string written;
            json::write_compact(written, *value);
            EXPECT_EQ(json::read_value(written), value) << text;
        }
    }
}

}  // namespace
