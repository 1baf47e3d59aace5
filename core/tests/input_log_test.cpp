// The input log's JSON form: the compact text, defaults of absent keys, the
// label left out when empty, and the failures that make a file unreadable.

#include "orvelle_core/input/input_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace orvelle_core::input;

// Two logs count as equal when they serialize to the same text, so this compares exactly the
// fields the writer emits and nothing else.
bool same_log(const InputLog& a, const InputLog& b) {
    return a.serialize() == b.serialize();
}

// A read that wrongly succeeds returns a fixed marker instead of an error text, so it shows up as
// a mismatch against the expected message.
std::string failure(std::string_view text) {
    const auto log = InputLog::deserialize(text);
    return log ? "read succeeded" : log.error().to_string();
}

// Default bounds are the unit rectangle, every event array is written even when empty, and whole
// numbers keep a ".0".
TEST(InputLog, DefaultLogIsWrittenWithEveryKey) {
    EXPECT_EQ(InputLog{}.serialize(), R"({"bounds":{"x":0.0,"y":0.0,"width":1.0,"height":1.0},)"
                                      R"("moves":[],"clicks":[],"keys":[],"carets":[]})");
}

TEST(InputLog, CompactFormRoundTrips) {
    InputLog log;
    log.bounds = {-1920, 0, 1920, 1080};
    log.moves = {{0.0, 10.5, 20.0, CursorKind::Arrow}, {8.25, 11.0, 20.0, CursorKind::IBeam}};
    log.clicks = {{100.0, 11.0, 20.0, Button::Left, true},
                  {180.5, 11.0, 20.0, Button::Right, false}};
    // The modifier mask mod_command | mod_shift is written as 3, and only the second key carries a
    // label, because an empty label is left out of the text.
    log.keys = {{200.0, "0", true, 0, ""}, {250.0, "36", true, mod_command | mod_shift, "Return"}};
    log.carets = {{300.0, 5.0, 6.0, 2.0, 18.0}};
    const std::string text = log.serialize();
    EXPECT_EQ(text, R"({"bounds":{"x":-1920.0,"y":0.0,"width":1920.0,"height":1080.0},)"
                    R"("moves":[{"t":0.0,"x":10.5,"y":20.0,"cursor":"arrow"},)"
                    R"({"t":8.25,"x":11.0,"y":20.0,"cursor":"iBeam"}],)"
                    R"("clicks":[{"t":100.0,"x":11.0,"y":20.0,"button":"left","down":true},)"
                    R"({"t":180.5,"x":11.0,"y":20.0,"button":"right","down":false}],)"
                    R"("keys":[{"t":200.0,"key":"0","down":true,"mods":0},)"
                    R"({"t":250.0,"key":"36","down":true,"mods":3,"label":"Return"}],)"
                    R"("carets":[{"t":300.0,"x":5.0,"y":6.0,"w":2.0,"h":18.0}]})");
    const auto back = InputLog::deserialize(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(same_log(*back, log));
    // The first key had no "label" in the text, so reading gives the empty label back.
    EXPECT_EQ(back->keys[0].label, "");
}

TEST(InputLog, EveryCursorKindAndButtonReadsBack) {
    InputLog log;
    // The casts treat cursor kinds as the codes 0 to 8 and buttons as 0 to 2, so each code must
    // survive a write and a read unchanged.
    for (int code = 0; code <= 8; ++code) {
        log.moves.push_back({static_cast<double>(code), 0, 0, static_cast<CursorKind>(code)});
    }
    for (int code = 0; code <= 2; ++code) {
        log.clicks.push_back({0, 0, 0, static_cast<Button>(code), true});
    }
    const auto back = InputLog::deserialize(log.serialize());
    ASSERT_TRUE(back);
    for (int code = 0; code <= 8; ++code)
        EXPECT_EQ(static_cast<int>(back->moves[code].cursor), code);
    for (int code = 0; code <= 2; ++code)
        EXPECT_EQ(static_cast<int>(back->clicks[code].button), code);
    // Names of several words are written in camel case.
    EXPECT_NE(log.serialize().find(R"("cursor":"resizeLeftRight")"), std::string::npos);
}

TEST(InputLog, AbsentKeysTakeTheirDefaults) {
    // "{}" yields exactly the default log, and unknown keys are skipped even when their values
    // nest objects and arrays.
    const auto empty = InputLog::deserialize("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(same_log(*empty, InputLog{}));
    EXPECT_TRUE(InputLog::deserialize(R"({"extra":{"a":[1,2]},"moves":[]})"));

    const auto log = InputLog::deserialize(
        R"({"moves":[{"t":1,"x":2,"y":3}],"keys":[{"t":4,"key":"49","down":true}],)"
        R"("unknown":1})");
    // The move has no cursor and the key has no mods or label, so these defaults, together with
    // the unit bounds, come from absent keys.
    ASSERT_TRUE(log) << log.error().to_string();
    EXPECT_EQ(log->moves[0].cursor, CursorKind::Arrow);
    EXPECT_EQ(log->keys[0].mods, 0);
    EXPECT_EQ(log->keys[0].label, "");
    EXPECT_EQ(log->bounds, (orvelle_core::project::Rect{0, 0, 1, 1}));

    // Array forms: events and the log itself, trailing defaults left off.
    const auto arrays = InputLog::deserialize(R"([{"x":5,"y":6,"width":7,"height":8},)"
                                              R"([[1,2,3],[4,5,6,"pointer"]],)"
                                              R"([[7,1,2,"other",true]],[[8,"12",true]]])");
    // The top-level array is read in the order bounds, moves, clicks, keys, carets; the omitted
    // carets stay empty, and a 3-element move takes the default cursor.
    ASSERT_TRUE(arrays) << arrays.error().to_string();
    EXPECT_EQ(arrays->bounds, (orvelle_core::project::Rect{5, 6, 7, 8}));
    EXPECT_EQ(arrays->moves[1].cursor, CursorKind::Pointer);
    EXPECT_EQ(arrays->clicks[0].button, Button::Other);
    EXPECT_EQ(arrays->keys[0].key, "12");
    EXPECT_TRUE(arrays->carets.empty());
}

TEST(InputLog, FileOrderIsKept) {
    // Reading keeps the file's order and does not sort by time, so the move at 9 stays before the
    // move at 1.
    const auto log =
        InputLog::deserialize(R"({"moves":[{"t":9,"x":0,"y":0},{"t":1,"x":0,"y":0}]})");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->moves[0].t, 9.0);
    EXPECT_EQ(log->moves[1].t, 1.0);
}

TEST(InputLog, UnreadableFiles) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // A missing field is reported at the closing brace of its event (column 42 in the first case),
    // a duplicate key at the closing quote of its second copy, and "mods" rejects a whole-valued
    // float. A 2-element move array fails even though a 3-element one is accepted.
    const Case cases[] = {
        {R"({"clicks":[{"t":1,"x":2,"y":3,"down":true}]})",
         "missing field `button` at line 1 column 42"},
        {R"({"clicks":[{"t":1,"x":2,"y":3,"button":"left"}]})",
         "missing field `down` at line 1 column 46"},
        {R"({"carets":[{"t":1,"x":2,"y":3,"h":4}]})", "missing field `w` at line 1 column 36"},
        {R"({"moves":[{"x":2,"y":3}]})", "missing field `t` at line 1 column 23"},
        {R"({"keys":[{"key":"1","down":true}]})", "missing field `t` at line 1 column 32"},
        {R"({"moves":[{"t":1,"x":2,"y":3,"cursor":"hand"}]})",
         "unknown variant `hand`, expected one of `arrow`, `iBeam`, `pointer`, `crosshair`, "
         "`openHand`, `closedHand`, `resizeLeftRight`, `resizeUpDown`, `notAllowed` at line 1 "
         "column 44"},
        {R"({"clicks":[{"t":1,"x":2,"y":3,"button":"middle","down":true}]})",
         "unknown variant `middle`, expected one of `left`, `right`, `other` at line 1 column 47"},
        {R"({"keys":[{"t":1,"key":49,"down":true}]})",
         "invalid type: integer `49`, expected a string at line 1 column 24"},
        {R"({"keys":[{"t":1,"key":"49","down":true,"mods":16.0}]})",
         "invalid type: floating point `16.0`, expected u8 at line 1 column 50"},
        {R"({"moves":[{"t":1,"x":2,"y":3,"t":4}]})", "duplicate field `t` at line 1 column 32"},
        {R"({"moves":[[1,2]]})",
         "invalid length 2, expected struct MoveEvent with 4 elements at line 1 column 15"},
        {R"({"moves":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
        {R"({"moves":[],"moves":[]})", "duplicate field `moves` at line 1 column 19"},
        {R"({"moves":[{"t":1,"x":2,"y":3}])", "EOF while parsing an object at line 1 column 31"},
    };
    // The text is streamed after each mismatch so the failing case can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.text), c.message) << c.text;
}

}  // namespace
