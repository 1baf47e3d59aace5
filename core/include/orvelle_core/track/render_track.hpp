#pragma once
// The render track: for one project at one frame rate, everything that
// changes from output frame to output frame (the moment of the recording
// shown, the virtual camera's zoom and centre, the pointer, the cut
// transition and dissolve, the camera layout) and the clicks and key presses
// placed in output time. Every per-frame list holds frame_count elements,
// element i belonging to frame i at output time i * 1000 / frame_rate ms.
//
// Stored per-frame values and mark times and positions are rounded to 4
// decimals (halves away from zero); the state carried from frame to frame
// while computing keeps full precision.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvelle_core/input/input_log.hpp"
#include "orvelle_core/project/project.hpp"

namespace orvelle_core::track {

// One mouse-button press in output time.
struct ClickMark {
    double t = 0.0;  // output ms
    double x = 0.0;  // normalised by the log's bounds
    double y = 0.0;
    friend bool operator==(const ClickMark&, const ClickMark&) = default;
};

// One key press with the kind of sound it makes: 0 other, 1 space, 2 return,
// 3 delete, 4 tab.
struct KeyMark {
    double t = 0.0;  // output ms
    std::uint8_t kind = 0;
    friend bool operator==(const KeyMark&, const KeyMark&) = default;
};

// One key press that has a label, for the keystroke overlay.
struct ComboMark {
    std::string label;
    double t = 0.0;         // output ms
    std::uint8_t mods = 0;  // the key event's modifier bits
    friend bool operator==(const ComboMark&, const ComboMark&) = default;
};

// The state the computation carries from one frame to the next. The track
// keeps it as it stands before every resume_stride-th frame, so that
// update_track can start at the last such frame before a change and stop
// where the state is again what it was.
struct PointerState {
    double x = 0.0, y = 0.0;  // smoothed pointer
    double vx = 0.0, vy = 0.0;
    double prev_raw_x = 0.0, prev_raw_y = 0.0;
    double last_move_ms = 0.0;  // output time of the last movement
    bool typing = false;
    std::size_t key_index = 0;
    double press = 1.0, press_v = 0.0;  // press scale spring
    double alpha = 1.0;
    // This frame: the shape, and the number of keys up to the source time.
    std::uint8_t kind = 0;
    std::size_t keys_done = 0;
};

struct CameraState {
    double z = 1.0, vz = 0.0;
    double acc = 0.0, z_target = 1.0;  // the last zoom sum and its factor
    double cx = 0.0, cy = 0.0;         // smoothed follow centre
    double vcx = 0.0, vcy = 0.0;
};

// With this frame's region and kind.
struct LayoutState {
    double blend = 1.0;
    std::int32_t region = -1;  // this frame's (after the step), -1 for none
    std::uint8_t kind = 0;
    std::int32_t prev_region = -1;  // the region being left
    std::uint8_t prev_kind = 0;
};

struct ResumePoint {
    PointerState pointer;
    CameraState camera;
    LayoutState layout;
};

inline constexpr std::uint64_t resume_stride = 64;

// Whether the log's moves, keys and caret samples each run in ascending
// time without NaN (which lets the frame loop count them from where the
// previous frame's count ended), with the sizes of the lists it was found
// for.
struct LogOrder {
    bool known = false;
    std::size_t moves = 0, keys = 0, carets = 0;
    bool moves_ascending = false, keys_ascending = false, carets_ascending = false;
};

struct RenderTrack {
    std::vector<double> source_ms;   // moment of the screen recording shown
    std::vector<double> zoom_scale;  // 1 or more; 1 shows the whole crop
    std::vector<double> center_x;    // centre of the visible area, normalised
    std::vector<double> center_y;
    std::vector<double> cursor_x;  // smoothed pointer, normalised
    std::vector<double> cursor_y;
    std::vector<std::uint8_t> cursor_kind;  // input::CursorKind code
    std::vector<double> cursor_scale;       // press scale, about 0.78 to 1
    std::vector<double> cursor_alpha;       // pointer opacity, 0 to 1
    std::vector<double> cursor_angle;       // pointer tilt in radians
    std::vector<ClickMark> click_marks;     // in the log's order
    std::vector<KeyMark> key_marks;         // in the log's order
    std::vector<ComboMark> combo_marks;     // in the log's order
    // 0 none, 1 fade, 2 flash, 3 blur, 4 slide, 5 zoom, 6 dissolve.
    std::vector<std::uint8_t> transition_kind;
    // Positive before the cut (rising to 1), negative from the cut on (-1 at
    // the cut, back towards 0 after it).
    std::vector<double> transition_progress;
    std::vector<double> dissolve_source_ms;  // the other clip's moment; source_ms when none
    std::vector<double> dissolve_weight;     // weight of the other clip's picture
    // 0 bubble (or any other name), 1 hidden, 2 large, 3 camera, 4 side-right,
    // 5 side-left.
    std::vector<std::uint8_t> layout_kind;
    std::vector<std::uint8_t> prev_layout_kind;  // layout being left
    std::vector<double> layout_blend;            // progress from the previous layout
    std::vector<std::int32_t> layout_region;     // index in camera_layouts, -1 for none
    std::vector<std::int32_t> prev_layout_region;
    double frame_rate = 0.0;          // frames per second the track was computed at
    double output_duration_ms = 0.0;  // length of the edited result, not rounded
    std::uint64_t frame_count = 0;    // 1 or more
    // The carried state before frames 0, resume_stride, 2 * resume_stride...
    // (not a value of the track: what update_track resumes from).
    std::vector<ResumePoint> resume_points;
    // The order of the log it was computed with, which update_track, given
    // the same log, need not find again.
    LogOrder log_order;
};

// Longest output the frame grid covers: a longer (or non-finite) output
// length gives the frames of at most this long.
inline constexpr double max_track_ms = 24.0 * 60.0 * 60.0 * 1000.0;

// Computes the track of `project` (all its clips, switched-off ones
// included: pass the effective project to leave them out) with its input log
// (already refined) at `frame_rate`. A rate outside 1 to 240 is limited to
// that range, with 0 and NaN taken as 1. A project without clips gives the
// track of an empty timeline: one frame at source time 0, no marks.
RenderTrack compute_track(const project::Project& project, const input::InputLog& log,
                          double frame_rate);

// As compute_track, into `track`: everything it held is replaced, and its
// lists keep their storage, so a caller that recomputes a track of about the
// same length (the editor after every change) neither allocates nor clears
// memory again.
void compute_track_into(RenderTrack& track, const project::Project& project,
                        const input::InputLog& log, double frame_rate);

// As compute_track_into for `after`, where `track` holds the track last
// computed for `before` with the same log and rate (the editor after one
// change): only the frames the change can reach are computed again. Those
// start at the first frame whose clip, cut, zoom region or camera layout
// differs between the two projects (a clip whose end alone moved, as a trim
// of its end or a split makes, differs from the nearer of its two ends on;
// any other change of the settings or the media starts at frame 0); when no
// clip differs, they end where the
// carried state is again bit for bit what it was and no later frame shows a
// moment a changed region covers. The result is the one compute_track_into
// gives for `after`.
void update_track(RenderTrack& track, const project::Project& before, const project::Project& after,
                  const input::InputLog& log, double frame_rate);

}  // namespace orvelle_core::track
