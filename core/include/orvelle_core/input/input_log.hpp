#pragma once
// The input log of one recording: pointer samples with the cursor's shape,
// mouse-button edges, key presses and text-caret rectangles, in global screen
// points (the space of `bounds`), times in ms from the recording's start
// clock. Stored as "input.json" in the compact form; each list keeps the
// order it was captured (ascending t) and the reader keeps the file's order.
//
// Reading: every key of the log may be absent (default bounds 0, 0, 1, 1 and
// empty lists); inside an event every key is required except a move's
// `cursor` (arrow), a key's `mods` (0) and `label` (empty). A key event with
// an empty label is written without the `label` key.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orvelle_core/json/record.hpp"
#include "orvelle_core/project/geometry.hpp"

namespace orvelle_core::input {

// The system cursor's shape; the numeric code is what the render track
// stores per frame.
enum class CursorKind : std::uint8_t {
    Arrow = 0,
    IBeam = 1,
    Pointer = 2,
    Crosshair = 3,
    OpenHand = 4,
    ClosedHand = 5,
    ResizeLeftRight = 6,
    ResizeUpDown = 7,
    NotAllowed = 8,
};

enum class Button : std::uint8_t { Left = 0, Right = 1, Other = 2 };

// One pointer sample.
struct MoveEvent {
    double t = 0.0;
    double x = 0.0;
    double y = 0.0;
    CursorKind cursor = CursorKind::Arrow;
};

// One mouse-button edge.
struct ClickEvent {
    double t = 0.0;
    double x = 0.0;
    double y = 0.0;
    Button button = Button::Left;
    bool down = false;  // true for a press
};

// Modifier bits of a key event.
inline constexpr std::uint8_t mod_command = 1;
inline constexpr std::uint8_t mod_shift = 2;
inline constexpr std::uint8_t mod_option = 4;
inline constexpr std::uint8_t mod_control = 8;

// One key press.
struct KeyEvent {
    double t = 0.0;
    std::string key;  // the virtual key code in decimal ("49" is Space)
    bool down = false;
    std::uint8_t mods = 0;
    std::string label;  // display name for the keystroke overlay; may be empty
};

// One sample of the text caret's rectangle (or of the focused text field's
// frame where no caret could be had).
struct CaretEvent {
    double t = 0.0;
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;
};

namespace detail {

// Halving search as if `list` were partitioned: the base moves to the middle
// element unless `stop(middle)`, and the last element looked at counts when
// `counts(it)`. It stays in bounds on any list.
template <typename List, typename Stop, typename Counts>
std::size_t halving_count(const List& list, Stop stop, Counts counts) {
    if (list.empty())
        return 0;
    std::size_t base = 0;
    std::size_t size = list.size();
    while (size > 1) {
        const std::size_t half = size / 2;
        const std::size_t mid = base + half;
        if (!stop(list[mid]))
            base = mid;
        size -= half;
    }
    return counts(list[base]) ? base + 1 : base;
}

}  // namespace detail

// The number of leading events with t <= T, found by halving as if the list
// were in ascending t: the base moves to the middle unless the middle event
// is later than T. Every time search over the log goes through here, so on an
// unsorted list or a NaN time each search still stays in bounds and gives the
// same defined answer everywhere.
template <typename List>
std::size_t count_until(const List& list, double t_ms) {
    return detail::halving_count(
        list, [t_ms](const auto& e) { return e.t > t_ms; },
        [t_ms](const auto& e) { return e.t <= t_ms; });
}

// The number of leading events with t < T (the index of the first event at
// or after T on a sorted list), by the same halving.
template <typename List>
std::size_t count_before(const List& list, double t_ms) {
    const auto before = [t_ms](const auto& e) { return e.t < t_ms; };
    return detail::halving_count(
        list, [&](const auto& e) { return !before(e); }, before);
}

// A point of the log's space normalised to `bounds`: 0 to 1 across the
// recorded area, each extent taken as at least 1 (NaN counts as 1).
inline project::Point normalised(const project::Rect& bounds, double x, double y) {
    // std::fmax(extent, 1.0), without the library call (the render track
    // asks for several points a frame).
    const auto extent = [](double e) { return e >= 1.0 ? e : 1.0; };
    return {(x - bounds.x) / extent(bounds.width), (y - bounds.y) / extent(bounds.height)};
}

struct InputLog {
    project::Rect bounds{0.0, 0.0, 1.0, 1.0};
    std::vector<MoveEvent> moves;
    std::vector<ClickEvent> clicks;
    std::vector<KeyEvent> keys;
    std::vector<CaretEvent> carets;

    // Reads a log from the bytes of "input.json".
    static json::Result<InputLog> deserialize(std::string_view bytes);
    // The compact form written to "input.json".
    std::string serialize() const;

    // The caret's centre at source time `t_ms`, normalised to `bounds`: the
    // latest sample at most 2500 ms before, else the first at most 2500 ms
    // after, else nothing.
    std::optional<project::Point> caret_near(double t_ms) const;
    // As caret_near, but between two samples less than 700 ms apart the
    // centre is interpolated.
    std::optional<project::Point> caret_smooth(double t_ms) const;
    // Replaces runs of identical text-field frames (wider than 40, at most
    // 80 high) by thin caret rectangles placed by the characters typed.
    // Changes only x, y, w and h of such samples; idempotent.
    void refine_carets();
};

}  // namespace orvelle_core::input

template <>
struct orvelle_core::json::Enum<orvelle_core::input::CursorKind> {
    using E = orvelle_core::input::CursorKind;
    static constexpr std::string_view name = "CursorKind";
    static constexpr std::array<Variant<E>, 9> variants{{
        {E::Arrow, "arrow"},
        {E::IBeam, "iBeam"},
        {E::Pointer, "pointer"},
        {E::Crosshair, "crosshair"},
        {E::OpenHand, "openHand"},
        {E::ClosedHand, "closedHand"},
        {E::ResizeLeftRight, "resizeLeftRight"},
        {E::ResizeUpDown, "resizeUpDown"},
        {E::NotAllowed, "notAllowed"},
    }};
};

template <>
struct orvelle_core::json::Enum<orvelle_core::input::Button> {
    using E = orvelle_core::input::Button;
    static constexpr std::string_view name = "Button";
    static constexpr std::array<Variant<E>, 3> variants{{
        {E::Left, "left"},
        {E::Right, "right"},
        {E::Other, "other"},
    }};
};

template <>
struct orvelle_core::json::Record<orvelle_core::input::MoveEvent> {
    using T = orvelle_core::input::MoveEvent;
    static constexpr std::string_view name = "MoveEvent";
    static constexpr Missing missing = Missing::Required;
    static constexpr auto fields = std::tuple{
        field("t", &T::t),
        field("x", &T::x),
        field("y", &T::y),
        field("cursor", &T::cursor).defaulted(),
    };
};

template <>
struct orvelle_core::json::Record<orvelle_core::input::ClickEvent> {
    using T = orvelle_core::input::ClickEvent;
    static constexpr std::string_view name = "ClickEvent";
    static constexpr Missing missing = Missing::Required;
    static constexpr auto fields = std::tuple{
        field("t", &T::t),           field("x", &T::x),       field("y", &T::y),
        field("button", &T::button), field("down", &T::down),
    };
};

template <>
struct orvelle_core::json::Record<orvelle_core::input::KeyEvent> {
    using T = orvelle_core::input::KeyEvent;
    static constexpr std::string_view name = "KeyEvent";
    static constexpr Missing missing = Missing::Required;
    static constexpr auto fields = std::tuple{
        field("t", &T::t),
        field("key", &T::key),
        field("down", &T::down),
        field("mods", &T::mods).defaulted(),
        field("label", &T::label).omitted_when_empty(),
    };
};

template <>
struct orvelle_core::json::Record<orvelle_core::input::CaretEvent> {
    using T = orvelle_core::input::CaretEvent;
    static constexpr std::string_view name = "CaretEvent";
    static constexpr Missing missing = Missing::Required;
    static constexpr auto fields = std::tuple{
        field("t", &T::t), field("x", &T::x), field("y", &T::y),
        field("w", &T::w), field("h", &T::h),
    };
};

template <>
struct orvelle_core::json::Record<orvelle_core::input::InputLog> {
    using T = orvelle_core::input::InputLog;
    static constexpr std::string_view name = "InputLog";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("bounds", &T::bounds), field("moves", &T::moves),   field("clicks", &T::clicks),
        field("keys", &T::keys),     field("carets", &T::carets),
    };
};
