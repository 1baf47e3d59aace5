/*
 * Sizes and places the recorder bar's root window and picks the outline rectangle drawn around
 * what is recorded or selected. root_size turns the recorder state, open menu, tip and note into a
 * window size. place_root compares that size against the Placed record from its last call and
 * returns a placement only when something changed. The bar goes either home, centred near the
 * bottom of the main display, or stays anchored at the current window's bottom centre.
 * choose_frame picks the outline's rectangle and tag per state and mode.
 */
#include "orvelle_app/placement.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "orvelle_ui/look.hpp"

namespace orvelle::shell {

namespace {

using recorder::RecState;

// The idle bar is never wider than this; on a narrower main display it takes the display width
// less 24, e.g. 1000 gives 976.
constexpr float full_width = 1260;
constexpr float bottom_gap = 90;
// A 1 x 1 window moved this far off-screen stands for the hidden bar.
constexpr float hidden_at = -20000;

// Going from any of these states back to Idle or Starting sends the bar home in place_root.
bool recording_state(RecState s) {
    return s == RecState::Countdown || s == RecState::Recording || s == RecState::ConfirmDiscard ||
           s == RecState::Stopping;
}

orvelle_capture::PointRect rect_of(const auto& r) {
    return {r.x, r.y, r.w, r.h};
}

}  // namespace

std::optional<orvelle_capture::DisplayInfo> main_display(
    std::span<const orvelle_capture::DisplayInfo> displays) {
    // Returns the first display flagged main, or nullopt when none is flagged or the list is
    // empty.
    auto it = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.main; });
    return it == displays.end() ? std::nullopt : std::optional(*it);
}

// One header, an entry without a hint and one with a hint sum to 25 + 34 + 52 = 111.
float menu_rows_height(std::span<const recorder::MenuItem> items) {
    float sum = 0;
    for (const auto& item : items) {
        if (std::holds_alternative<recorder::MenuItem::Header>(item.what))
            sum += 25;
        else
            sum += std::get<recorder::MenuItem::Entry>(item.what).hint.empty() ? 34 : 52;
    }
    return sum;
}

ImVec2 root_size(RecState state, std::optional<double> main_width, bool camera,
                 std::optional<float> menu_rows, bool note, bool tip, float note_text) {
    const float tip_room = tip ? orvelle_ui::theme::bar::tip_room : 0.0f;
    switch (state) {
        case RecState::Idle:
        case RecState::Starting: {
            const float w = main_width ? std::min(static_cast<float>(*main_width) - 24, full_width)
                                       : full_width;
            // An open menu counts at most 300, so the tallest idle window is 406; the tip room is
            // added only without a menu.
            const float h = menu_rows ? 106 + std::min(*menu_rows, 300.0f) : 76 + tip_room;
            return {w, h};
        }
        case RecState::Countdown:
            return {240, 60 + tip_room};
        case RecState::Recording:
        case RecState::Stopping:
            // The note widens the bar to the larger of note_width and the rounded-up text width
            // plus note_pad.
            return {(camera ? 380.0f : 340.0f) +
                        (note ? std::max(note_width, std::ceil(note_text) + note_pad) : 0.0f),
                    60 + tip_room};
        case RecState::ConfirmDiscard:
            return {420, 60 + tip_room};
    }
    // Reached only for a state value outside the enumerators.
    return {full_width, 76};
}

// Returns true on each of the first two frames after the tip goes, unless the pointer is on the
// bar; a shown tip restarts the count.
bool TipRoom::frame(bool tip, bool pointer_on_bar) {
    if (tip) {
        frames_without_ = 0;
        return false;
    }
    if (frames_without_ >= 2 || pointer_on_bar)
        return false;
    ++frames_without_;
    return true;
}

std::optional<Placement> place_root(const PlaceInput& in, Placed& placed) {
    using Menu = Placed::Menu;
    // Hidden while an editor is open and nothing records.
    if (in.editors_open && in.state == RecState::Idle) {
        // The hide is detected from the previous call's record, so the off-screen placement is
        // sent once and later frames return nullopt.
        const bool hidden = placed.menu == Menu::Open && placed.size.x == 1 && placed.size.y == 1 &&
                            placed.state == RecState::Idle;
        placed.size = {1, 1};
        placed.state = RecState::Idle;
        placed.menu = Menu::Open;
        if (hidden)
            return std::nullopt;
        return Placement{{1, 1}, {hidden_at, hidden_at}};
    }

    const ImVec2 size = root_size(in.state, in.main ? std::optional(in.main->w) : std::nullopt,
                                  in.camera, in.menu_rows, in.note, in.tip, in.note_text);
    // A 1 x 1 size with Menu::Open is what the hiding branch leaves behind; Menu::Never forces a
    // move home and also defeats the unchanged check below.
    if (placed.menu == Menu::Open && placed.size.x == 1 && placed.size.y == 1)
        placed.menu = Menu::Never;  // back from hiding: home
    // The listing of displays arrives after the first frame: a bar placed
    // on an assumed display goes home once the real one is known.
    if (placed.menu != Menu::Never && placed.assumed_display && in.main)
        placed.menu = Menu::Never;

    const Menu menu_now = in.menu_rows ? Menu::Open : Menu::Closed;
    if (placed.menu != Menu::Never && placed.menu == menu_now && placed.size.x == size.x &&
        placed.size.y == size.y && placed.state == in.state)
        return std::nullopt;

    orvelle_capture::DisplayInfo assumed;
    assumed.w = 1440;
    assumed.h = 900;
    const auto display = in.main.value_or(assumed);
    // On a 1920 x 1080 main display at the origin with a 1260 x 76 bar, this is x = 330 and y =
    // 1080 - 76 - 90 = 914.
    const ImVec2 home{static_cast<float>(display.x + (display.w - size.x) / 2),
                      static_cast<float>(display.y + display.h - size.y - bottom_gap)};
    ImVec2 position = home;
    const bool recording_ended = (in.state == RecState::Idle || in.state == RecState::Starting) &&
                                 recording_state(placed.state);
    // Keeps the bottom centre fixed so a growing window extends upward: a centre of 960 and a
    // bottom of 990 with size 1260 x 406 give (330, 584).
    if (placed.menu != Menu::Never && in.current && !recording_ended) {
        const float centre = in.current->center().x;
        const float bottom = in.current->max.y;
        position = {centre - size.x / 2, bottom - size.y};
    }
    placed.size = size;
    placed.state = in.state;
    placed.menu = menu_now;
    // Remembered so that the real display, once listed, sends the bar home.
    placed.assumed_display = !in.main;
    return Placement{size, position};
}

std::optional<FrameChoice> choose_frame(const FrameInput& in) {
    switch (in.state) {
        case RecState::Countdown:
        case RecState::Starting:
        case RecState::Recording:
        case RecState::ConfirmDiscard:
            switch (in.mode) {
                case recorder::Mode::Display: {
                    const auto& ds = in.displays;
                    // The chosen display is tried first, then the main one, then the first listed;
                    // only an empty list gives no frame.
                    auto it = std::find_if(ds.begin(), ds.end(), [&](const auto& d) {
                        return in.display && d.id == *in.display;
                    });
                    if (it == ds.end())
                        it = std::find_if(ds.begin(), ds.end(),
                                          [](const auto& d) { return d.main; });
                    if (it == ds.end())
                        it = ds.begin();
                    if (it == ds.end())
                        return std::nullopt;
                    return FrameChoice{rect_of(*it), "rec"};
                }
                case recorder::Mode::Window: {
                    if (!in.window)
                        return std::nullopt;
                    const auto& ws = in.windows;
                    auto it = std::find_if(ws.begin(), ws.end(),
                                           [&](const auto& w) { return w.id == *in.window; });
                    if (it == ws.end())
                        return std::nullopt;
                    return FrameChoice{rect_of(*it), "rec"};
                }
                case recorder::Mode::Area:
                    if (!in.area)
                        return std::nullopt;
                    return FrameChoice{*in.area, "rec"};
                case recorder::Mode::Camera:
                    return std::nullopt;
            }
            return std::nullopt;
        case RecState::Idle:
            // In Idle, a hovered window's highlight takes precedence over any selection.
            if (in.hover)
                return FrameChoice{rect_of(*in.hover), "hl"};
            if (in.mode == recorder::Mode::Area && in.area && !in.picker_open)
                return FrameChoice{*in.area, "sel"};
            // The chosen window, where the listing last saw it, while the bar shows.
            if (in.mode == recorder::Mode::Window && in.window && !in.bar_hidden) {
                for (const auto& w : in.windows) {
                    if (w.id == *in.window)
                        return FrameChoice{rect_of(w), "sel"};
                }
            }
            return std::nullopt;
        case RecState::Stopping:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace orvelle::shell
