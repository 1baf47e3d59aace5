#pragma once
// The timeline panel's model: the project on one time axis as six tracks of
// blocks under a ruler. Everything here is plain data and pure functions;
// `timeline_view.hpp` draws it and handles the pointer.
//
// [SECTION] View       (what the panel keeps between frames)
// [SECTION] Blocks     (rebuilt from the project every frame)
// [SECTION] Geometry   (the mapping between output time and points)
//
// The horizontal axis is the editing timeline's output time in ms: clips
// follow each other in list order, switched-off clips included. Items placed
// in source time (zoom regions, layouts, annotations, captions) appear where
// `ops::spans_out` puts them, so an item the cuts split shows as several
// blocks with one id. Music clips sit on the editing timeline directly.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvelle_core/project/project.hpp"
#include "orvelle_ui/color.hpp"

namespace orvelle_editor {
struct Sel;
}

namespace orvelle_editor::timeline {

using Peaks = std::shared_ptr<const std::vector<float>>;

// [SECTION] View

enum class BlockKind : std::uint8_t {
    Clip = 0,
    Ramp = 1,
    Zoom = 2,
    Layout = 3,
    Note = 4,
    Caption = 5,
    Music = 6
};

// Which part of a block a press took: its body or one of its end grips.
enum class Edge : std::uint8_t { Body = 0, Start = 1, End = 2 };

// The pointer press in progress.
struct NoPress {
    friend bool operator==(const NoPress&, const NoPress&) = default;
};
struct ScrubPress {  // on the ruler or on empty track space
    bool was_playing = false;
    friend bool operator==(const ScrubPress&, const ScrubPress&) = default;
};
struct ThumbPress {     // on the scrollbar's thumb
    float grab = 0.0f;  // pointer x minus the thumb's left at the press
    friend bool operator==(const ThumbPress&, const ThumbPress&) = default;
};
struct BlockPress {  // on a block
    std::string id;
    double start = 0.0, end = 0.0;             // output ms of the pressed block
    double offset = 0.0, in = 0.0, dur = 0.0;  // the pressed music clip's, else 0
    float x = 0.0f;                            // pointer x at the press
    bool moved = false;
    bool group = false;  // moves every selected item of its kind
    Edge edge = Edge::Body;
    BlockKind kind = BlockKind::Clip;
    friend bool operator==(const BlockPress&, const BlockPress&) = default;
};
using TimelinePress = std::variant<NoPress, ScrubPress, ThumbPress, BlockPress>;

// The live preview of a block drag.
struct TimelineDrag {
    bool reorder = false;    // a clip is being moved to a new position
    std::size_t target = 0;  // its new position
    bool music = false;      // offset, in and dur hold the music clip's preview
    double offset = 0.0, in = 0.0, dur = 0.0;
    std::string id;
    double start = 0.0, end = 0.0;  // preview output span of the dragged block
    friend bool operator==(const TimelineDrag&, const TimelineDrag&) = default;
};

// Scroll and zoom of the panel, one per editor. The vertical scroll of the
// tracks lives in the toolkit's per-id memory instead (see the view).
struct View {
    static constexpr double min_zoom = 1.0;
    static constexpr double max_zoom = 60.0;
    double zoom_factor = 1.0;  // 1: the whole timeline fits
    float scroll_x = 0.0f;     // points, 0 to the maximum scroll
    bool fit_pending = true;   // the next frame shows the whole timeline
    TimelinePress press;
    std::optional<TimelineDrag> drag;
};

// [SECTION] Blocks

// One drawn piece of a project item.
struct Block {
    std::string id{};  // the item's (a ramp: its first clip's)
    std::string label{};
    std::optional<std::string> detail{};  // second text line
    std::optional<std::string> speed{};   // speed badge of clips and ramps
    double start = 0.0, end = 0.0;        // output ms
    std::uint8_t track = 0;               // 0..5, see `track_names`
    std::size_t row = 0;                  // sub-row on the Notes track
    std::size_t index = 0;                // the clip's (a ramp's first clip's) position
    std::size_t clips = 1;                // clips a Video block stands for (a ramp run: all)
    Peaks peaks{};                        // a music block's waveform, once computed
    double music_in = 0.0, music_dur = 0.0, music_file_dur = 0.0;
    orvelle_ui::Color32 fill_color{};
    orvelle_ui::Color32 text_color{};
    bool selected = false;
    bool disabled = false;
    bool freeze = false;
    BlockKind kind = BlockKind::Clip;
};

// A cut between two clips: where it lies and the clip after it.
struct Cut {
    double time = 0.0;
    std::size_t clip = 0;
    friend bool operator==(const Cut&, const Cut&) = default;
};

struct Blocks {
    std::vector<Block> blocks;  // in drawing order: later ones lie on top
    std::vector<Cut> cuts;
    double total = 1.0;         // T: the timeline's length, at least 1 ms
    std::size_t note_rows = 0;  // rows of the Notes track
};

// The music waveform of a file name, or none (yet).
using PeaksLookup = std::function<Peaks(const std::string& file)>;

// The blocks and cuts of `project` for one frame: built from the project,
// the primary selection and the multi-selection (zoom or caption ids), with
// music waveforms from `peaks` (may be empty: none). With `caption_window`
// (output ms, ends included) only the caption pieces that meet it become
// blocks: the frame draws and hits only what it shows, however many
// captions the project holds. With `caption_pixel_ms` (the ms one pixel
// shows) captions packed closer than a pixel join the block before them
// while it is under three pixels wide (a selected one never joins nor is
// joined), so a zoomed-out view draws a few hundred blocks, not thousands
// of slivers; the joined block keeps its first caption's id and label.
Blocks build_blocks(const orvelle_core::project::Project& project, const Sel& selection,
                    std::span<const std::string> multi, const PeaksLookup& peaks,
                    std::optional<std::pair<double, double>> caption_window = std::nullopt,
                    double caption_pixel_ms = 0.0);
// The same into `out`, reusing its storage.
void build_blocks_into(Blocks& out, const orvelle_core::project::Project& project,
                       const Sel& selection, std::span<const std::string> multi,
                       const PeaksLookup& peaks,
                       std::optional<std::pair<double, double>> caption_window = std::nullopt,
                       double caption_pixel_ms = 0.0);

// A speed as its badge text: truncated to two decimals (after adding 1e-9,
// so 2.3 reads 2.3 and not 2.29), shortest form, then "×".
std::string speed_text(double speed);
// A ruler label: whole minutes, ":", the seconds zero-padded to four
// characters with one decimal, without a final ".0" (0:05, 1:02.5).
std::string ruler_label(double ms);
// The ruler's step in ms at `px_per_ms`: the first of the table at least 80
// points long, else 300000.
double ruler_step(double px_per_ms);

// [SECTION] Geometry

inline constexpr float label_column = 58;  // points left of the tracks
inline constexpr float ruler_height = 30;
inline constexpr float track_height = 38;
inline constexpr float note_height = 28;
inline constexpr float note_pitch = 32;
inline constexpr float scrollbar_band = 12;
inline constexpr float grip = 11;            // grip zones at each end
inline constexpr float grip_min_width = 24;  // narrower blocks have no grips or texts
inline constexpr std::string_view track_names[6] = {"Video", "Zoom",     "Camera",
                                                    "Notes", "Captions", "Music"};

// The Notes track's height for `rows` rows.
constexpr float notes_height(std::size_t rows) {
    return note_pitch * static_cast<float>(rows > 0 ? rows : 1) + 8;
}

// Where the panel lies and how time maps onto it in one frame.
struct Geometry {
    float left = 0, top = 0, right = 0, bottom = 0;  // the body widget, points
    float scroll_y = 0;                              // vertical scroll of the tracks
    float notes_h = 40;                              // N
    float scroll_x = 0;
    double zoom_factor = 1;
    double total = 1;  // T

    float track_x0() const { return left + label_column; }
    float track_w() const { return std::max(right - left - label_column, 100.0f); }
    double content_width() const { return static_cast<double>(track_w()) * zoom_factor; }  // W
    double px_per_ms() const { return content_width() / total; }
    float max_scroll() const {
        return static_cast<float>(std::max(content_width() - track_w(), 0.0));
    }
    float content_top() const { return top - scroll_y; }
    float content_height() const { return 254 + notes_h; }
    float track_top(std::uint8_t track) const;  // content top + the track's offset
    float track_h(std::uint8_t track) const { return track == 3 ? notes_h : track_height; }
    // Output ms to x, and back (the latter not clamped).
    double x(double t) const { return track_x0() - scroll_x + t * px_per_ms(); }
    double t(double x) const { return (x - track_x0() + scroll_x) / px_per_ms(); }
    // t(x) held to 0 .. T.
    double t_clamped(double x) const;
};

// The geometry of a frame over the body rectangle, its view and blocks.
Geometry geometry(float left, float top, float right, float bottom, const View& view,
                  const Blocks& blocks, float scroll_y = 0);

struct BlockRect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float width() const { return x1 - x0; }
    bool contains(float x, float y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};
// A block's rectangle, used for drawing and hit tests alike: the live drag's
// span for the dragged item (not for clips and ramps), a minimum width of 4
// (clips), 6 (ramps) or 14 (the rest).
BlockRect block_rect(const Geometry& g, const Block& b, const std::optional<TimelineDrag>& drag);

// Applies a pending fit (zoom 1, scroll 0) and holds the scroll to
// 0 .. `max_scroll`.
void settle(View& view, float max_scroll);

// While zoomed in and playing, a playhead beyond the panel's right end - 20
// or left of the tracks moves the view so that it sits at one fifth of the
// width. Returns whether the view moved.
bool follow_playhead(View& view, const Geometry& g, double playhead, bool playing);

}  // namespace orvelle_editor::timeline
