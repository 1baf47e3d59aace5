#pragma once
// The theme's named colours and sizes: the palette every window draws with,
// the size table beside it, and the colours and sizes of the screens that
// paint themselves (the recorder bar and its menus, the area picker, the
// permissions window, the timeline, the stage, the editor window, the
// inspector's cursor tiles and the dialogs). No ImGui here, so models
// that name colours build without it; `theme.hpp` installs the look into the
// toolkit and includes this header.
//
// Colours are premultiplied; `rgb` takes the straight form #RRGGBB and an
// opacity of 255. Sizes are in points.
//
// Index:
// [SECTION] Palette
// [SECTION] Colours beyond the palette
// [SECTION] Sizes
// [SECTION] Recorder bar
// [SECTION] Recorder bar menus
// [SECTION] Area picker and recorded-area frame
// [SECTION] Permissions window
// [SECTION] Timeline
// [SECTION] Stage and editor window
// [SECTION] Inspector and dialogs

#include <cstdint>

#include "orvelle_ui/color.hpp"

namespace orvelle_ui::theme {

// #RRGGBB at opacity `alpha` of 255.
constexpr Color32 rgb(std::uint32_t hex, std::uint8_t alpha = 255) noexcept {
    return Color32::straight(static_cast<std::uint8_t>(hex >> 16),
                             static_cast<std::uint8_t>(hex >> 8), static_cast<std::uint8_t>(hex),
                             alpha);
}

// An opaque colour at opacity `alpha` of 255.
constexpr Color32 at_alpha(Color32 opaque, std::uint8_t alpha) noexcept {
    return Color32::straight(opaque.r, opaque.g, opaque.b, alpha);
}

// [SECTION] Palette (the comments give the straight form where it is not opaque)
inline constexpr Color32 TEXT = rgb(0xE5EAF4);
inline constexpr Color32 BG_DEEP = rgb(0x090D14);
inline constexpr Color32 PANEL = rgb(0x0F1520);
inline constexpr Color32 CONTROL = rgb(0x141C2A);
inline constexpr Color32 CONTROL_HOVER = rgb(0x182132);
inline constexpr Color32 LINE_FAINT = rgb(0x1D2738);
inline constexpr Color32 LINE = rgb(0x2A374D);
inline constexpr Color32 ACCENT = rgb(0x6AAEE8);
inline constexpr Color32 PRIMARY = rgb(0x3B82C4);
inline constexpr Color32 PRIMARY_SOFT = rgb(0x3B82C4, 0x40);  // #3B82C440
inline constexpr Color32 SELECTION = rgb(0x3B82C4, 0x80);     // #3B82C480
inline constexpr Color32 SHADOW = rgb(0x000000, 0x8C);        // #0000008C
inline constexpr Color32 LABEL = rgb(0xC4CDE0);
inline constexpr Color32 MUTED = rgb(0x8693AA);
inline constexpr Color32 ICON = rgb(0xA9B4C9);
inline constexpr Color32 ICON_DISABLED = rgb(0xA9B4C9, 0x66);  // #A9B4C966
inline constexpr Color32 PILL_TEXT = rgb(0xD3DBEA);
inline constexpr Color32 OUTLINE_TEXT = rgb(0xCDD5E5);
inline constexpr Color32 TILE_TEXT = rgb(0xCDD6E8);
inline constexpr Color32 WARN_TEXT = rgb(0xFF8A97);
inline constexpr Color32 PRIMARY_EDGE = rgb(0xFFFFFF, 0x29);  // #FFFFFF29
inline constexpr Color32 WHITE = rgb(0xFFFFFF);

// [SECTION] Colours beyond the palette, shared by several screens
inline constexpr Color32 BLACK = rgb(0x000000);
inline constexpr Color32 RECORD_RED = rgb(0xFF5566);  // recording, discarding, what is missing
inline constexpr Color32 RED_TEXT = rgb(0xFF9AA6);    // red words and icons on a dark ground
inline constexpr Color32 GREEN = rgb(0x3DDC97);       // a level in range, what is granted
inline constexpr Color32 SOFT_ICON = rgb(0xB9C4D9);   // icons at rest outside the kit
inline constexpr Color32 SOFT_WHITE = rgb(0xE1E7F5);  // text of a secondary button
inline constexpr Color32 VEIL = rgb(0x030508, 168);   // over a window behind a dialog

// [SECTION] Sizes
inline constexpr float line_width = 1;  // every border and foreground stroke
inline constexpr float control_radius = 7;
inline constexpr float window_radius = 12;
inline constexpr float popup_radius = 10;
inline constexpr float slider_width = 150;
inline constexpr float window_margin = 14;
inline constexpr float scrollbar_width = 8;
inline constexpr float text_cursor_width = 1.5f;

// A panel that paints itself: rounded, filled, a `line_width` border in
// `LINE`, over a soft shadow that is the panel grown by `shadow_grow` and
// moved down by `shadow_drop`.
struct RaisedPanel {
    float radius;
    Color32 fill;
    float shadow_grow;
    float shadow_drop;
    float shadow_radius;
    Color32 shadow;
};

// [SECTION] Recorder bar
// The bar is a panel anchored at the bottom of its window. Offsets named
// `..._x` run from the left edge of what holds them; text sizes are in the
// proportional font.
namespace bar {

// The panel and its height by state.
inline constexpr float idle_height = 76;  // idle and starting
// Room above a control for its hover text, and the gap between the two.
inline constexpr float tip_room = 50;
inline constexpr float tip_gap = 6;
// The least room between a hover text and the window's left or right edge.
inline constexpr float tip_edge = 4;
inline constexpr float height = 60;  // counting down, recording, asking, saving
inline constexpr RaisedPanel panel{.radius = 14,
                                   .fill = rgb(0x0B101A, 245),
                                   .shadow_grow = 1,
                                   .shadow_drop = 6,
                                   .shadow_radius = 16,
                                   .shadow = at_alpha(BLACK, 36)};
inline constexpr float end_margin = 12;     // the controls at either end, from the edge
inline constexpr float drag_threshold = 2;  // pointer travel that starts a window drag

// Red buttons (Cancel, Stop, Discard), as wide as their text plus a pad.
inline constexpr Color32 RED = RECORD_RED;
inline constexpr Color32 RED_HOVER = rgb(0xFF6B7A);
inline constexpr float button_radius = 9;
inline constexpr float button_text = 13;
inline constexpr float button_gap = 10;  // between neighbouring buttons
inline constexpr float stop_pad = 36;    // Cancel and Stop
inline constexpr float stop_height = 40;
inline constexpr float answer_pad = 28;  // the discard question's answers
inline constexpr float answer_height = 38;
inline constexpr Color32 KEEP_TEXT = SOFT_WHITE;
inline constexpr float question_x = 14;

// Countdown.
inline constexpr float digit_x = 60;  // the digit's centre
inline constexpr float digit_text = 30;

// Recording: camera picture, pulsing dot, timer, two level meters, discard.
inline constexpr float camera_size = 34;
inline constexpr float camera_advance = 48;
inline constexpr float dot_size = 11;
inline constexpr float dot_radius = 3;
inline constexpr float dot_advance = 25;
inline constexpr double pulse_period_s = 1.2;
inline constexpr double pulse_low = 0.35;    // the dot's faintest opacity
inline constexpr double pulse_range = 0.65;  // from faintest to full
inline constexpr float timer_text = 18;
inline constexpr float meter_gap = 14;  // from the timer's end
inline constexpr float meter_step = 44;
inline constexpr float meter_width = 34;
inline constexpr float meter_height = 5;
inline constexpr float meter_radius = 3;
inline constexpr Color32 METER_TRACK = at_alpha(WHITE, 36);
inline constexpr float trash_size = 40;
inline constexpr float trash_icon = 18;
inline constexpr Color32 TRASH_HOVER_FILL = at_alpha(RECORD_RED, 41);
inline constexpr Color32 TRASH_HOVER_EDGE = at_alpha(RECORD_RED, 128);
inline constexpr Color32 TRASH_ICON = SOFT_ICON;
inline constexpr Color32 TRASH_ICON_HOVER = RED_TEXT;

// Level meters: green, then yellow from 65 %, then red from 80 %.
inline constexpr Color32 METER_LOW = GREEN;
inline constexpr Color32 METER_MID = rgb(0xF6C453);
inline constexpr Color32 METER_HIGH = rgb(0xFF6B6B);
inline constexpr float meter_mid_from = 0.65f;
inline constexpr float meter_high_from = 0.8f;

// Toast, over the whole bar.
inline constexpr Color32 TOAST_FILL = rgb(0x3A1117, 247);
inline constexpr Color32 TOAST_EDGE = rgb(0x7B2230);
inline constexpr float toast_text_x = 16;
inline constexpr float toast_inset = 10;  // the text is clipped this far inside the bar

// The idle bar: sections of one row of controls, each section headed by a
// spaced capital heading above the row and parted from the next by a line.
inline constexpr float row_above = 8;  // the row's top above the bar's centre
inline constexpr float row_below = 26;
inline constexpr float first_separator_x = 52.5f;
inline constexpr float first_section_x = 65;
inline constexpr float separator_after = 10.5f;  // from a section's end
inline constexpr float section_gap = 23;         // from a section's end to the next one's
inline constexpr float separator_half = 20;
inline constexpr float heading_x = 2;
inline constexpr float heading_above = 25;  // the heading's top above the bar's centre
inline constexpr float heading_text = 9.5f;
inline constexpr float heading_spacing = 1.14f;

// Close button.
inline constexpr float close_size = 30;
inline constexpr float cross_half = 5;
inline constexpr float cross_width = 2.2f;
inline constexpr Color32 CLOSE_HOVER_FILL = at_alpha(RECORD_RED, 38);
inline constexpr Color32 CROSS_HOVER = rgb(0xFF9AA5);

// Chips and the mode control's segments.
inline constexpr float chip_radius = 9;
inline constexpr float chip_text = 12.5f;
inline constexpr float chip_gap = 6;
inline constexpr float chip_inset = 10;  // content from a chip's left edge, and its right
inline constexpr float chip_icon = 17;
inline constexpr float chip_label_x = 34;  // after an icon
inline constexpr float chip_pad =
    44;  // an input chip's and the Projects chip's width beyond its label
inline constexpr float segment_pad = 45;
inline constexpr float input_chip_max = 108;
inline constexpr float quality_pad = 62;
inline constexpr float quality_max = 138;
inline constexpr float chevron = 11;
inline constexpr float chevron_from_right = 15.5f;
inline constexpr float vertical_pad = 39;
inline constexpr float vertical_label_x = 28;
inline constexpr float portrait_width = 8;  // the 9:16 chip's little upright frame
inline constexpr float portrait_height = 13;
inline constexpr float portrait_radius = 2;
inline constexpr float portrait_stroke = 1.6f;
inline constexpr float thumb_size = 26;     // the camera chip's live picture
inline constexpr float thumb_label_x = 43;  // the label after it
inline constexpr float anchor_min = 8;      // a menu's anchor from the bar's left edge
inline constexpr float anchor_max = 940;
inline constexpr Color32 SOFT_TEXT = rgb(0xB9C3D6);  // content of a chip at rest
inline constexpr Color32 SEGMENT_HOVER = at_alpha(WHITE, 13);
inline constexpr Color32 CHIP_ON_EDGE = at_alpha(ACCENT, 140);
inline constexpr Color32 CHIP_OFF_INK = at_alpha(SOFT_TEXT, 165);
inline constexpr Color32 CHIP_OFF_HOVER_INK = at_alpha(WHITE, 165);
inline constexpr Color32 ON_PRIMARY_EDGE = at_alpha(WHITE, 46);  // the 9:16 chip when on, Record

// An input chip's level track along its bottom.
inline constexpr float chip_meter_inset = 8;
inline constexpr float chip_meter_bottom = 3;  // above the chip's bottom
inline constexpr float chip_meter_height = 2;
inline constexpr float chip_meter_radius = 1;
inline constexpr Color32 CHIP_METER_TRACK = at_alpha(WHITE, 26);

// The spinner of a chip whose device is starting: dots on a turning ring,
// the i-th at opacity spinner_alpha × i / spinner_dots.
inline constexpr int spinner_dots = 12;
inline constexpr float spinner_radius = 7;
inline constexpr float spinner_dot = 1.2f;
inline constexpr float spinner_speed = 8;  // radians per second
inline constexpr int spinner_alpha = 200;
inline constexpr Color32 SPINNER = ACCENT;

// Record button: four corner brackets, a white dot in a ring, the word.
inline constexpr float record_text = 13.5f;
inline constexpr float record_pad = 55;
inline constexpr float record_height = 46;
inline constexpr float record_radius = 10;
inline constexpr float bracket_arm = 7;
inline constexpr float bracket_inset_x = 6;
inline constexpr float bracket_inset_y = 8;
inline constexpr float ring_x = 23;  // the ring's centre
inline constexpr float ring_radius = 10;
inline constexpr float record_dot_radius = 7;
inline constexpr float record_label_x = 39;
inline constexpr Color32 RECORD_BUSY = at_alpha(PRIMARY, 128);
inline constexpr Color32 BRACKET = at_alpha(WHITE, 178);
inline constexpr Color32 RING = at_alpha(WHITE, 71);

}  // namespace bar

// [SECTION] Recorder bar menus
// A panel that opens upwards above the bar, its rows scrolling inside it.
namespace bar_menu {

inline constexpr RaisedPanel panel{.radius = 11,
                                   .fill = rgb(0x0D131E, 250),
                                   .shadow_grow = 2,
                                   .shadow_drop = 8,
                                   .shadow_radius = 13,
                                   .shadow = at_alpha(BLACK, 60)};
inline constexpr float margin = 8;  // from the bar's top and its ends
inline constexpr float inset = 6;   // the rows inside the panel
inline constexpr float min_width = 300;
inline constexpr float max_width = 420;
inline constexpr float max_rows_height = 300;
inline constexpr float row_extra = 46;  // a row's width beyond its widest text

inline constexpr float header_height = 25;
inline constexpr float entry_height = 34;
inline constexpr float hinted_height = 52;  // an entry with a hint line
inline constexpr float wheel_step = 34;     // one wheel notch scrolls one entry
inline constexpr float scrollbar_gap = 2;   // between the rows and the scroll bar
inline constexpr float scrollbar_min_thumb = 24;
inline constexpr float header_x = 10;
inline constexpr float header_y = 9;
inline constexpr float header_text = 10;
inline constexpr float header_spacing = 1;
inline constexpr float row_radius = 7;
inline constexpr Color32 ROW_HOVER = at_alpha(WHITE, 18);
inline constexpr float tick_x = 10;
inline constexpr float label_x = 26;
inline constexpr float label_y = 17;  // the label's centre above a hint
inline constexpr float hint_y = 36;
inline constexpr float label_text = 13;
inline constexpr float hint_text = 11;
inline constexpr Color32 LABEL = rgb(0xD5DCEC);

}  // namespace bar_menu

// [SECTION] Area picker and recorded-area frame
namespace area {

inline constexpr Color32 HIGHLIGHT_FILL = at_alpha(ACCENT, 36);  // a window about to be chosen

}  // namespace area

// [SECTION] Permissions window
namespace permissions {

inline constexpr Color32 NOTE_TEXT = rgb(0xCFE3F7);
inline constexpr Color32 NEUTRAL_DOT = rgb(0x56627A);
inline constexpr Color32 REQUIRED_FILL = at_alpha(RECORD_RED, 36);
inline constexpr Color32 OPTIONAL_FILL = at_alpha(MUTED, 38);
inline constexpr Color32 OPTIONAL_TEXT = rgb(0x9FB0D0);

}  // namespace permissions

// [SECTION] Timeline
// Blocks by kind (clips, zoom regions, layouts, captions, notes, music), the
// stripes of disabled, frozen and ramped clips, and the panel around them.
namespace timeline {

inline constexpr Color32 CLIP = rgb(0xD9895E);
inline constexpr Color32 CLIP_DARK = rgb(0x2D1405);  // text, grips and marks on a clip
inline constexpr Color32 DISABLED_TEXT = rgb(0xA9B4C8);
inline constexpr Color32 OFF_TEXT = rgb(0x7D8AA3);  // a disabled clip's grips and detail
inline constexpr Color32 ZOOM = PRIMARY;
inline constexpr Color32 LAYOUT = rgb(0x7C5CD6);
inline constexpr Color32 CAPTION = rgb(0x1F8F87);
inline constexpr Color32 MUSIC = rgb(0x2F9A72);
inline constexpr Color32 MUSIC_DARK = rgb(0x0B3A28);
inline constexpr Color32 MUSIC_HOVER_TEXT = rgb(0xD3F5E5);
inline constexpr Color32 NOTE_SHAPE = rgb(0xB8483C);  // box, arrow, ellipse, highlight
inline constexpr Color32 NOTE_HIDE = rgb(0x5D6B82);   // blur, pixelate
inline constexpr Color32 NOTE_SPOTLIGHT = rgb(0x8A6D12);
inline constexpr Color32 NOTE_OTHER = rgb(0xC9792A);  // text, keys and the rest

struct Stripes {
    Color32 base, stripe;
    float period;
};
inline constexpr Stripes DISABLED_STRIPES{rgb(0x242C3B), rgb(0x2C3546), 16};
inline constexpr Stripes FREEZE_STRIPES{rgb(0x5D6B82), rgb(0x4F5C72), 16};
inline constexpr Stripes RAMP_STRIPES{rgb(0xC98A63), rgb(0xBE7D57), 20};

inline constexpr Color32 TICK = rgb(0x35435C);
inline constexpr Color32 GRID = at_alpha(WHITE, 7);
inline constexpr Color32 LIFT_SHADOW = at_alpha(BLACK, 90);  // under a dragged block
inline constexpr Color32 GRIP_SHADE = at_alpha(BLACK, 56);
inline constexpr Color32 GRIP_BAR = at_alpha(WHITE, 235);  // on blocks but clips and music
inline constexpr Color32 SPEED_PILL = at_alpha(CLIP_DARK, 41);
inline constexpr Color32 CLIP_DETAIL = at_alpha(CLIP_DARK, 178);
inline constexpr Color32 WAVEFORM = at_alpha(WHITE, 191);
inline constexpr Color32 NAME_PILL = at_alpha(BLACK, 82);
inline constexpr Color32 CUT_SHADOW = at_alpha(BLACK, 60);
inline constexpr Color32 CUT_PLAIN = at_alpha(WHITE, 140);  // a cut without a transition
inline constexpr Color32 CUT_MARK = rgb(0x222222);
inline constexpr Color32 ADD_MUSIC_HOVER = at_alpha(MUSIC, 20);
inline constexpr Color32 SCROLL_THUMB = rgb(0x2B3850);

}  // namespace timeline

// [SECTION] Stage and editor window
namespace stage {

inline constexpr Color32 GLOW = rgb(0x0E1624);  // the light behind the picture

}  // namespace stage

namespace editor_window {

inline constexpr Color32 UPDATE = rgb(0x5FD38D);  // the update offer in the top bar
inline constexpr Color32 TITLE_HOVER = at_alpha(WHITE, 0x0F);
inline constexpr Color32 ADD_ZOOM = at_alpha(PRIMARY, 0x29);
inline constexpr Color32 ADD_ZOOM_HOVER = at_alpha(PRIMARY, 0x52);
inline constexpr Color32 ADD_ZOOM_EDGE = at_alpha(ACCENT, 0x73);
inline constexpr Color32 ADD_ZOOM_TEXT = rgb(0xD9EAFF);
inline constexpr Color32 TAB_ICON = rgb(0x7F8BA1);  // an inspector tab not chosen

}  // namespace editor_window

// [SECTION] Inspector and dialogs
namespace cursor_tiles {

inline constexpr Color32 TILE = rgb(0x2A2C3D);
inline constexpr Color32 INK = rgb(0x111111);
inline constexpr Color32 CHOSEN = at_alpha(PRIMARY, 0x59);
inline constexpr Color32 DOT_FILL = at_alpha(WHITE, 0xE6);
inline constexpr Color32 DOT_EDGE = at_alpha(BLACK, 0x80);

}  // namespace cursor_tiles

namespace dialogs {

inline constexpr Color32 SAVE_VEIL = rgb(0x020407, 158);
inline constexpr Color32 OFFER_EDGE = at_alpha(ACCENT, 140);  // About's update offer
inline constexpr Color32 OFFER_FILL = at_alpha(PRIMARY, 31);
inline constexpr Color32 SMALL_DIM = at_alpha(SOFT_WHITE, 110);

}  // namespace dialogs

}  // namespace orvelle_ui::theme
