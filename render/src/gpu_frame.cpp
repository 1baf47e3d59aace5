/*
 * Reads the raw values in a MainBlock and turns them into what the GPU passes need: derived values
 * written back into the block, shader "#define ORV_..." text, and rectangles to draw.
 * add_frame_values writes cursor_pos, cursor_turn and bg_margin, which frame_draws, behind_screen
 * and background_source_size read, so it runs before them. features sorts the block into a
 * Features record, and static_defines and frame_defines turn that record into define lines.
 * frame_draws tiles the output and then adds overlay boxes, so each box is compiled with only the
 * features that can reach it. place_pixelate_blocks and place_blur_bands pack per-region rows into
 * an atlas and set block_row, which frame_draws reads to pick banded effect calls. behind_screen
 * and recording_key keep only what the static layer or the recording depend on.
 */
#include "gpu_frame.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace orvelle_render::gpu {

// Each derived slot is written only on its own branch, so the gradient, blob-centre and picture
// slots keep what the block already held when the background kind, or a missing picture, skips
// them.
void add_frame_values(MainBlock& block) {
    namespace n = slots;
    // w and h are the output size in pixels; they scale the blob radii, the blob centres and the
    // picture fit below.
    const float w = get(block, n::out_size);
    const float h = at(block, n::out_size)[1];

    // Cut transition: c^2 (3 - 2c) of the progress's size.
    const float c = std::clamp(std::fabs(get(block, n::transition_progress)), 0.0f, 1.0f);
    // Smoothstep of the progress's size: progress 0.5 gives 0.5, and 0.25 or -0.25 gives 0.15625;
    // the clamp holds values past 1 at 1.
    put(block, n::transition_eased, {c * c * (3.0f - 2.0f * c)});

    // Pointer: its place in output pixels, through the view mapping, and
    // the matrix that turns an output offset into atlas pixels.
    const auto screen = at(block, n::screen);
    const auto view_at = at(block, n::view_center);
    const auto crop = at(block, n::crop);
    // Zoom is floored at 0.01 so crop divided by it stays finite; view_w and view_h are the
    // visible source extent, in the units of view_center and cursor_at.
    const float zoom = std::max(get(block, n::zoom), 0.01f);
    const float view_w = crop[2] / zoom;
    const float view_h = crop[3] / zoom;
    const auto cursor = at(block, n::cursor_at);
    const float rotation = get(block, n::cursor_rotation);
    // Example: crop width 1 at zoom 2 gives view_w 0.5, and a cursor 0.25 right of view_center
    // maps to 0.25/0.5+0.5 = 1, the screen's right edge screen[0]+screen[2].
    put(block, n::cursor_pos,
        {screen[0] + ((cursor[0] - view_at[0]) / view_w + 0.5f) * screen[2],
         screen[1] + ((cursor[1] - view_at[1]) / view_h + 0.5f) * screen[3]});
    // Size 40 unpressed gives 80/40 = 2; the floors keep the divisor at least 0.05, so per_px is
    // at most 1600.
    const float per_px = 80.0f / (std::max(get(block, n::cursor_size), 1.0f) *
                                  std::max(get(block, n::cursor_press), 0.05f));
    // cursor_turn has length per_px at the cursor's rotation; frame_draws takes the length back
    // with hypot to size the pointer's box.
    put(block, n::cursor_turn, {std::cos(rotation) * per_px, std::sin(rotation) * per_px});

    // Background, by kind.
    const float kind = get(block, n::bg_kind);
    const auto picture = at(block, n::picture_size);
    // A blurred background, and a wallpaper with a motion, is drawn once per
    // frame with a margin of the blur's reach (two taps of half the blur to
    // each side), and read from there.
    const float blur = get(block, n::bg_blur);
    // A picture kind with either dimension under half a pixel counts as missing; features makes
    // the same test to fall back to plain colour, so the margin and the shader agree.
    const bool picture_missing = kind >= 2.5f && (picture[0] < 0.5f || picture[1] < 0.5f);
    const bool blurred = blur > 0.5f && kind >= 1.5f && !picture_missing;
    const bool moving = kind >= 1.5f && kind < 2.5f && get(block, n::motion) > 1.5f;
    // Example: blur 10.3 gives ceil 11 + 2 = 13 margin pixels on each side, with blur capped at
    // 4096 first; a moving wallpaper without blur needs only 1. background_source_size turns this
    // margin into the source texture's size.
    put(block, n::bg_margin,
        {blurred  ? std::ceil(std::min(blur, 4096.0f)) + 2.0f
         : moving ? 1.0f
                  : 0.0f});
    const float longer = std::max(w, h);
    for (std::size_t i = 0; i < 3; ++i) {
        // A blob's radius is a fraction of the output's longer side; a radius that is not
        // positive, or NaN, stores 1e30 instead of dividing by it.
        const float reach = at(block, n::blob, i)[2] * longer;
        put(block, n::blob_inv_radius, {reach > 0.0f ? 1.0f / reach : 1e30f}, i);
    }
    // Kind is read in float bands: under 0.5 plain, 0.5 to 1.5 gradient, 1.5 to 2.5 blobs, 2.5 and
    // up picture, the same bands features uses.
    if (kind >= 0.5f && kind < 1.5f) {
        const float angle = get(block, n::gradient_angle);
        // Angle 0 gives direction (0, -1), toward smaller y; inv_len is one over the output's
        // extent along that direction, e.g. 1/1080 for 1920x1080 at angle 0, with the extent
        // floored at 1.
        const float dx = std::sin(angle);
        const float dy = -std::cos(angle);
        put(block, n::gradient_dir, {dx, dy});
        put(block, n::gradient_inv_len,
            {1.0f / std::max(std::fabs(w * dx) + std::fabs(h * dy), 1.0f)});
    } else if (kind >= 1.5f && kind < 2.5f) {
        const float drift = get(block, n::drift);
        const float t = get(block, n::time);
        // Each blob wanders around its base position by at most 0.07 times drift of the output
        // size, with rates and phases that differ per index.
        const slots::Field centres[] = {n::blob_centre_0, n::blob_centre_1, n::blob_centre_2};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto blob = at(block, n::blob, i);
            const float fi = static_cast<float>(i);
            put(block, centres[i],
                {(blob[0] + drift * std::sin(t * 0.22f + fi * 2.1f) * 0.07f) * w,
                 (blob[1] + drift * std::cos(t * 0.17f + fi * 1.7f) * 0.07f) * h});
        }
    } else if (kind >= 2.5f) {
        const float iw = picture[0];
        const float ih = picture[1];
        if (iw >= 0.5f && ih >= 0.5f) {
            // k is the cover scale, the smallest that makes the picture fill the output both ways.
            // Example: 1920x1080 output and 1000x1000 picture give k 1.92, scale 1/1920 each way
            // and offset (0, 0.21875), so picture rows 0.21875 to 0.78125 show.
            const float k = std::max(w / iw, h / ih);
            put(block, n::picture_scale, {1.0f / (k * iw), 1.0f / (k * ih)});
            put(block, n::picture_offset, {0.5f - w / (2.0f * k * iw), 0.5f - h / (2.0f * k * ih)});
        }
    }
}

namespace {

// Shader switches for one draw; each member becomes one ORV_ define through static_defines,
// frame_defines or post_defines.
struct Features {
    // Set from bg_kind with the same bands add_frame_values uses: plain, gradient, blobs, picture.
    int bg = 0;  // 0..3
    // Only 0, 2, 3 or 4; motion values up to 1.5 map to 0, and any motion is 0 unless bg is 2.
    int motion = 0;
    int bg_blur = 0;         // 0 none, 2 the 25 taps
    bool bg_source = false;  // the background is read from "compose-background"
    bool bg_rows = false;    // the blur's row sums are read from "compose-background-rows"
    bool shadow = false, under = false;
    // Both start on; frame_draws turns them off for boxes where the screen has no coverage or
    // covers fully.
    bool static_layer = true, screen = true;
    bool static_cache = false;  // the static layer is read from "compose-static"
    int rec = 0;                // the recording: sampled, sampled and kept, or read (ORV_REC)
    // 1 to 4, from box_taps.
    int taps = 1;
    bool dissolve = false, fx_blur = false, fx_pixelate = false, content = false;
    bool halo = false, ripples = false, pointer = false;
    // 1 to 5, from transition_kind; only post_defines emits it.
    int transition = 0;
};

}  // namespace

// How many source pixels one output pixel spans on the longer axis, rounded up and capped at 4.
// Example: the whole picture (crop 1, zoom 1) 3840 wide on a 1920-wide screen gives 2 taps; a
// footprint of 1 or less gives 1.
int box_taps(const MainBlock& b) {
    namespace n = slots;
    const auto screen = at(b, n::screen);
    const auto crop = at(b, n::crop);
    const auto source = at(b, n::src_size);
    const float zoom = std::max(get(b, n::zoom), 0.01f);
    const float foot_x = crop[2] / zoom * source[0] / screen[2];
    const float foot_y = crop[3] / zoom * source[1] / screen[3];
    const float foot = std::max(foot_x, foot_y);
    return foot > 1.0f ? static_cast<int>(std::min(std::ceil(foot), 4.0f)) : 1;
}

namespace {

// The flags say whether the background is read from its pre-drawn texture and its row sums;
// bg_rows needs both flags and a blurred background.
Features features(const MainBlock& b, bool background_source, bool background_rows = false) {
    namespace n = slots;
    Features f;
    const float kind = get(b, n::bg_kind);
    f.bg = kind < 0.5f ? 0 : kind < 1.5f ? 1 : kind < 2.5f ? 2 : 3;
    // A picture background without its picture shows a plain colour.
    const auto picture = at(b, n::picture_size);
    // A picture kind without its picture drops to bg 0, which also turns off motion and blur
    // below, since both need bg 2 or more.
    if (f.bg == 3 && (picture[0] < 0.5f || picture[1] < 0.5f))
        f.bg = 0;
    const float motion = get(b, n::motion);
    if (f.bg == 2)
        f.motion = motion > 3.5f ? 4 : motion > 2.5f ? 3 : motion > 1.5f ? 2 : 0;
    if (get(b, n::bg_blur) > 0.5f && f.bg >= 2)
        f.bg_blur = 2;
    f.bg_source = background_source;
    f.bg_rows = background_source && background_rows && f.bg_blur == 2;
    f.shadow = get(b, n::shadow_strength) > 0.0f;
    f.under = get(b, n::has_under) > 0.5f;
    f.content = get(b, n::has_content) > 0.5f;
    // The same 0.003 threshold gates dissolve in place_blur_bands and recording_key.
    f.dissolve = get(b, n::dissolve) > 0.003f;
    f.taps = box_taps(b);
    // Clamped to 0..8 and truncated, so 2.7 gives 2 regions; a first param under 1.5 is a blur,
    // anything else a pixelate.
    const auto effects = static_cast<std::size_t>(std::clamp(get(b, n::effect_count), 0.0f, 8.0f));
    for (std::size_t e = 0; e < effects; ++e) {
        if (get(b, n::effect_params, e) < 1.5f)
            f.fx_blur = true;
        else
            f.fx_pixelate = true;
    }
    const float cursor_alpha = get(b, n::cursor_alpha);
    f.halo = get(b, n::halo_radius) > 0.0f && cursor_alpha > 0.0f;
    for (std::size_t i = 0; i < 4; ++i)
        f.ripples = f.ripples || at(b, n::ripple, i)[2] >= 0.0f;
    // The pointer needs more alpha than the halo, so a cursor with alpha up to 0.002 can show a
    // halo without the pointer.
    f.pointer = cursor_alpha > 0.002f;
    const float transition = get(b, n::transition_kind);
    // Up to 1.5 gives 1, each further unit adds one, and 4.5 and above gives 5.
    f.transition = transition < 1.5f   ? 1
                   : transition < 2.5f ? 2
                   : transition < 3.5f ? 3
                   : transition < 4.5f ? 4
                                       : 5;
    return f;
}

// Appends "#define ORV_<name> <value>" and a newline; bool features arrive as 0 or 1.
void define(std::string& out, std::string_view name, int value) {
    out += "#define ORV_";
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// The defines that every pass drawing the background and the layer under the screen shares; the
// other define builders start from this text.
std::string static_defines(const Features& f) {
    std::string out;
    define(out, "BG", f.bg);
    define(out, "MOTION", f.motion);
    define(out, "BG_BLUR", f.bg_blur);
    define(out, "BG_SOURCE", f.bg_source);
    define(out, "BG_ROWS", f.bg_rows);
    define(out, "SHADOW", f.shadow);
    define(out, "UNDER", f.under);
    return out;
}

// calls, when given, already starts with a space, so " FX_BLUR(0) FX_PIXELATE(2)" yields "#define
// ORV_FX_CALLS FX_BLUR(0) FX_PIXELATE(2)". STATIC_CACHE is 1 only where the static layer is drawn,
// and REC appears only on boxes that show the screen.
std::string frame_defines(const Features& f, bool with_effects, const std::string& calls = {}) {
    std::string out = static_defines(f);
    define(out, "STATIC", f.static_layer);
    define(out, "STATIC_CACHE", f.static_layer && f.static_cache);
    define(out, "SCREEN", f.screen);
    if (f.screen && f.rec != 0)
        define(out, "REC", f.rec);
    define(out, "TAPS", f.taps);
    define(out, "DISSOLVE", f.dissolve);
    // Effect code is compiled in only when the caller asks, so boxes that no region reaches skip
    // it even when the frame has regions.
    define(out, "FX_BLUR", with_effects && f.fx_blur);
    define(out, "FX_PIXELATE", with_effects && f.fx_pixelate);
    define(out, "CONTENT", f.content);
    define(out, "HALO", f.halo);
    define(out, "RIPPLES", f.ripples);
    define(out, "POINTER", f.pointer);
    if (!calls.empty())
        out += "#define ORV_FX_CALLS" + calls + "\n";
    return out;
}

using Box = FrameBox;

// Each edge is clamped into 0..w or 0..h, so a box wholly outside the output collapses to zero
// width or height.
Box clip(Box b, std::int32_t w, std::int32_t h) {
    return {std::clamp(b.x0, 0, w), std::clamp(b.y0, 0, h), std::clamp(b.x1, 0, w),
            std::clamp(b.y1, 0, h)};
}

// An empty input yields the all-zero box; otherwise the overlap, whose edges cross when the two do
// not meet, which callers test with empty().
Box intersect(Box a, Box b) {
    if (a.empty() || b.empty())
        return {0, 0, 0, 0};
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// Draws are stored as origin and size; empty boxes are dropped, so callers can pass bands of zero
// width.
void add(std::vector<FrameDraw>& draws, const std::string& defines, Box b, bool background = true) {
    if (!b.empty())
        draws.push_back({defines, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0, background});
}

// Whole pixels whose centres may lie in [lo, hi).
// (A value that is not a number counts as 0.)
float limited(float v) {
    // NaN becomes 0, and the clamp to ±1e8 keeps the value within int32 range for the casts in
    // floor_px and ceil_px.
    return std::isnan(v) ? 0.0f : std::clamp(v, -1e8f, 1e8f);
}
std::int32_t floor_px(float v) {
    return static_cast<std::int32_t>(std::floor(limited(v)));
}
std::int32_t ceil_px(float v) {
    return static_cast<std::int32_t>(std::ceil(limited(v)));
}

}  // namespace

// Nullopt unless alpha is above 0 and both sizes are positive; NaN fails these tests too. Example:
// a screen at x 10.3, 100 wide, gives columns floor(9.3) = 9 to ceil(111.3) = 112, then clipped to
// the output.
std::optional<FrameBox> screen_box(const MainBlock& block) {
    namespace n = slots;
    const auto c = at(block, n::screen);
    if (!(get(block, n::screen_alpha) > 0.0f && c[2] > 0.0f && c[3] > 0.0f))
        return std::nullopt;
    const auto w = static_cast<std::int32_t>(std::max(get(block, n::out_size), 0.0f));
    const auto h = static_cast<std::int32_t>(std::max(at(block, n::out_size)[1], 0.0f));
    // The screen's coverage is 0 past half a pixel outside its rectangle.
    return clip({floor_px(c[0] - 1.0f), floor_px(c[1] - 1.0f), ceil_px(c[0] + c[2] + 1.0f),
                 ceil_px(c[1] + c[3] + 1.0f)},
                w, h);
}

// First tiles the output once, with four bands outside the screen box and the box itself as a ring
// and inner part, then appends overlay boxes that redraw pixels over those tiles.
std::vector<FrameDraw> frame_draws(const MainBlock& block, bool background_source,
                                   bool background_rows, bool static_cache,
                                   RecordingSource recording) {
    // static_cache and the recording source only affect frame_defines, so they are set on the
    // result rather than passed to features.
    Features all = features(block, background_source, background_rows);
    all.static_cache = static_cache;
    all.rec = static_cast<int>(recording);
    namespace n = slots;
    const auto w = static_cast<std::int32_t>(std::max(get(block, n::out_size), 0.0f));
    const auto h = static_cast<std::int32_t>(std::max(at(block, n::out_size)[1], 0.0f));
    const Box frame{0, 0, w, h};
    std::vector<FrameDraw> draws;

    const auto c = at(block, n::screen);
    const float alpha = get(block, n::screen_alpha);
    const std::optional<Box> screen = screen_box(block);
    // No visible screen: a single draw covers the whole output with the screen off, keeping every
    // other feature from all, including pointer, halo and ripples.
    if (!screen) {
        Features f = all;
        f.screen = false;
        add(draws, frame_defines(f, false), frame);
        return draws;
    }
    // The screen's coverage is 1 a pixel inside its rounded corners.
    const Box outer = *screen;
    // Radius plus one pixel. Example: a screen at x 10, 100 wide, with radius 8 gives inner
    // columns ceil(19) = 19 to floor(101) = 101.
    const float inset = std::max(get(block, n::radius), 0.0f) + 1.0f;
    Box inner = clip({ceil_px(c[0] + inset), ceil_px(c[1] + inset), floor_px(c[0] + c[2] - inset),
                      floor_px(c[1] + c[3] - inset)},
                     w, h);
    // A translucent screen lets the layer under it show, so inner collapses to an empty box at
    // outer's corner; the whole outer box is then drawn as ring, and inside_inner never holds.
    if (alpha < 1.0f || inner.empty())
        inner = {outer.x0, outer.y0, outer.x0, outer.y0};
    auto inside_inner = [&](Box b) {
        return !inner.empty() && b.x0 >= inner.x0 && b.y0 >= inner.y0 && b.x1 <= inner.x1 &&
               b.y1 <= inner.y1;
    };

    // The parts without blur and pixelate regions, pointer, halo or ripples.
    Features plain = all;
    plain.halo = plain.ripples = plain.pointer = false;
    // The four bands around outer, top and bottom at full width and left and right between them,
    // with the screen off because its coverage is 0 there.
    Features behind = plain;
    behind.screen = false;
    const std::string behind_defines = frame_defines(behind, false);
    add(draws, behind_defines, {0, 0, w, outer.y0});
    add(draws, behind_defines, {0, outer.y1, w, h});
    add(draws, behind_defines, {0, outer.y0, outer.x0, outer.y1});
    add(draws, behind_defines, {outer.x1, outer.y0, w, outer.y1});
    const std::string ring_defines = frame_defines(plain, false);
    if (inner.empty()) {
        add(draws, ring_defines, outer);
    } else {
        add(draws, ring_defines, {outer.x0, outer.y0, outer.x1, inner.y0});
        add(draws, ring_defines, {outer.x0, inner.y1, outer.x1, outer.y1});
        add(draws, ring_defines, {outer.x0, inner.y0, inner.x0, inner.y1});
        add(draws, ring_defines, {inner.x1, inner.y0, outer.x1, inner.y1});
        // Inside inner the screen is opaque and covers fully, so this draw skips the static layer
        // and is flagged with background false.
        Features covered = plain;
        covered.static_layer = false;
        add(draws, frame_defines(covered, false), inner, false);
    }

    // Where each blur or pixelate region, the pointer, its halo and each
    // ripple can change a pixel; each of these boxes is drawn again with
    // everything whose box reaches into it, so the order of these draws does
    // not matter. A region's weight is 0 past half a pixel outside its
    // rectangle.
    auto around = [&](float x, float y, float reach) {
        // Pads the reach by one more pixel on each side before flooring and ceiling.
        return Box{floor_px(x - reach - 1.0f), floor_px(y - reach - 1.0f),
                   ceil_px(x + reach + 1.0f), ceil_px(y + reach + 1.0f)};
    };
    const auto effects =
        static_cast<std::size_t>(std::clamp(get(block, n::effect_count), 0.0f, 8.0f));
    // Each region's box is clipped to outer, so a region reaches only pixels inside the screen's
    // box.
    std::array<Box, 8> effect_boxes{};
    for (std::size_t e = 0; e < effects; ++e) {
        const auto r = at(block, n::effect_rect, e);
        effect_boxes[e] = intersect({floor_px(r[0] - 1.0f), floor_px(r[1] - 1.0f),
                                     ceil_px(r[0] + r[2] + 1.0f), ceil_px(r[1] + r[3] + 1.0f)},
                                    outer);
    }
    const float pointer_x = get(block, n::cursor_pos), pointer_y = at(block, n::cursor_pos)[1];
    Box pointer_box{0, 0, 0, 0}, halo_box{0, 0, 0, 0};
    if (all.pointer) {
        // The 128-pixel cell around the hotspot, at the drawn size, turned.
        const auto turn = at(block, n::cursor_turn);
        const float per_px = std::hypot(turn[0], turn[1]);
        // Example: cursor size 40 unpressed gives per_px 2 and a reach of 128·1.4143/2 ≈ 90.5
        // pixels; a zero turn gives reach 1e8, which after clipping is all of outer.
        const float reach = per_px > 0.0f ? 128.0f * 1.4143f / per_px : 1e8f;
        pointer_box = intersect(around(pointer_x, pointer_y, reach), outer);
    }
    if (all.halo)
        halo_box = intersect(around(pointer_x, pointer_y, get(block, n::halo_radius)), outer);
    std::array<Box, 4> ripple_boxes{};
    const float zoom = std::max(get(block, n::zoom), 0.01f);
    const auto view_at = at(block, n::view_center);
    const auto crop = at(block, n::crop);
    const float pt = get(block, n::pt_px);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto rp = at(block, n::ripple, i);
        if (!(rp[2] >= 0.0f))
            continue;
        // Maps the ripple's source position through the same view as cursor_pos in
        // add_frame_values, here from the screen rectangle c.
        const float x = c[0] + ((rp[0] - view_at[0]) / (crop[2] / zoom) + 0.5f) * c[2];
        const float y = c[1] + ((rp[1] - view_at[1]) / (crop[3] / zoom) + 0.5f) * c[3];
        const float reach = rp[3] < 1.5f
                                ? (8.0f + 46.0f * rp[2]) * pt + get(block, n::line_px) * 0.5f
                                : (26.0f - 14.0f * rp[2]) * pt;
        ripple_boxes[i] = intersect(around(x, y, std::fabs(reach) + 1.0f), outer);
    }

    // Only the first effects entries are live; the pointer, the halo and all four ripple slots
    // follow, and the unused ones, left zero, are skipped below.
    std::vector<Box> boxes(effect_boxes.begin(),
                           effect_boxes.begin() + static_cast<std::ptrdiff_t>(effects));
    for (const Box& b : {pointer_box, halo_box})
        boxes.push_back(b);
    boxes.insert(boxes.end(), ripple_boxes.begin(), ripple_boxes.end());
    for (const Box& box : boxes) {
        if (box.empty())
            continue;
        std::string calls;
        Features f = plain;
        // Only regions whose box meets this one are called. The banded variants follow block_row,
        // which place_pixelate_blocks and place_blur_bands set, so banded calls appear only if
        // those ran on this block first.
        for (std::size_t e = 0; e < effects; ++e) {
            if (intersect(effect_boxes[e], box).empty())
                continue;
            const bool blur = get(block, n::effect_params, e) < 1.5f;
            const bool band = get(block, n::block_row, e) > 0.5f;
            calls += (blur ? (band ? " FX_BLUR_ROWS(" : " FX_BLUR(")
                           : (band ? " FX_BLOCKS(" : " FX_PIXELATE(")) +
                     std::to_string(e) + ")";
            (blur ? f.fx_blur : f.fx_pixelate) = true;
        }
        f.pointer = !intersect(pointer_box, box).empty();
        f.halo = !intersect(halo_box, box).empty();
        for (const Box& r : ripple_boxes)
            f.ripples = f.ripples || !intersect(r, box).empty();
        // A box wholly inside inner needs no static layer; any other box keeps it along with the
        // background flag.
        f.static_layer = !inside_inner(box);
        // Effect code is enabled only when some region meets the box; the box overlaps the tiles
        // above, so its pixels are drawn again with the extra features.
        add(draws, frame_defines(f, !calls.empty(), calls), box, f.static_layer);
    }
    return draws;
}

std::string post_defines(const MainBlock& block, bool background_source, bool background_rows) {
    const Features f = features(block, background_source, background_rows);
    std::string out = static_defines(f);
    define(out, "TRANSITION", f.transition);
    return out;
}

// Example: 1920x1080 with margin 13 gives 1946x1106; a margin of 0 or NaN gives nullopt, and a
// fractional margin is truncated.
std::optional<std::array<std::uint32_t, 2>> background_source_size(const MainBlock& block) {
    const float margin = get(block, slots::bg_margin);
    if (!(margin > 0.0f))
        return std::nullopt;
    const auto m = static_cast<std::uint32_t>(margin);
    const auto out = at(block, slots::out_size);
    return std::array<std::uint32_t, 2>{static_cast<std::uint32_t>(out[0]) + 2 * m,
                                        static_cast<std::uint32_t>(out[1]) + 2 * m};
}

std::string background_defines(const MainBlock& block) {
    // Builds the pass that draws into the background texture itself, so nothing is read from a
    // source and the blur is left to the passes that read it.
    Features f = features(block, false);
    f.bg_blur = 0;
    // Bokeh discs and dust motes are drawn over it one by one.
    if (f.motion != 3)
        f.motion = 0;
    return static_defines(f);
}

// Nullopt unless the background is blurred; the row pass reads the background source, while
// background_rows stays at its default, false.
std::optional<std::string> background_row_defines(const MainBlock& block) {
    Features f = features(block, true);
    if (f.bg_blur != 2)
        return std::nullopt;
    f.bg_blur = 0;
    return static_defines(f) + "#define ORV_BG_ROW_PASS 1\n";
}

// Stacks one band of block samples per pixelate region, each band starting where the last ended,
// in an atlas at most max_size on each side; block_row gets the band's first row plus 1, so 0
// means no band. Returns the atlas's columns and rows, or nullopt when nothing was placed.
std::optional<std::array<std::uint32_t, 2>> place_pixelate_blocks(MainBlock& block,
                                                                  std::uint32_t max_size) {
    namespace n = slots;
    const double w = std::max(get(block, n::out_size), 0.0f);
    const double h = std::max(at(block, n::out_size)[1], 0.0f);
    const auto effects =
        static_cast<std::size_t>(std::clamp(get(block, n::effect_count), 0.0f, 8.0f));
    std::uint32_t columns = 0, rows = 0;
    for (std::size_t e = 0; e < effects; ++e) {
        if (get(block, n::effect_params, e) < 1.5f)
            continue;
        const auto r = at(block, n::effect_rect, e);
        const double size = at(block, n::effect_params, e)[1];
        // Sizes under 2 or not below 1e6, non-finite rectangles and empty rectangles get no band.
        if (!(size >= 2.0 && size < 1e6) ||
            !std::all_of(r.begin(), r.end(), [](float v) { return std::isfinite(v); }) ||
            !(r[2] > 0.0f && r[3] > 0.0f))
            continue;
        // Blocks k = -1 .. ceil(extent / size) reach every pixel within half
        // a pixel of the rectangle; one more on each side for rounding.
        const double across = std::ceil(r[2] / size) + 3.0;
        // Example: a 100x50 region with block size 10 gives across 13 and down 8.
        const double down = std::ceil(r[3] / size) + 3.0;
        const double visible =
            std::max(std::min<double>(r[0] + r[2] + 1.0, w) - std::max<double>(r[0] - 1.0, 0.0),
                     0.0) *
            std::max(std::min<double>(r[1] + r[3] + 1.0, h) - std::max<double>(r[1] - 1.0, 0.0),
                     0.0);
        // Continuing the example: 104 blocks against 102x52 = 5304 visible pixels, so the band is
        // placed if it also fits under max_size with the bands before it.
        if (across * down > visible || across > max_size || rows + down > max_size)
            continue;
        put(block, n::block_row, {static_cast<float>(rows) + 1.0f}, e);
        columns = std::max(columns, static_cast<std::uint32_t>(across));
        rows += static_cast<std::uint32_t>(down);
    }
    if (rows == 0)
        return std::nullopt;
    return std::array<std::uint32_t, 2>{columns, rows};
}

// For each blur region, packs the source rows each plane needs into consecutive atlas rows, writes
// the region's params texels and sets its block_row to 1.
std::optional<BlurBands> place_blur_bands(MainBlock& block,
                                          const std::array<std::uint32_t, 4>& plane_rows,
                                          std::uint32_t max_size) {
    namespace n = slots;
    const double w = std::max(get(block, n::out_size), 0.0f);
    const double h = std::max(at(block, n::out_size)[1], 0.0f);
    const auto c = at(block, n::screen);
    // Without the screen no draw takes the regions' samples.
    if (!(get(block, n::screen_alpha) > 0.0f && c[2] > 0.0f && c[3] > 0.0f))
        return std::nullopt;
    // view_h is the visible source height, so source_v maps output row c[1] to centre_y - view_h/2
    // and row c[1]+c[3] to centre_y + view_h/2.
    const double view_h = at(block, n::crop)[3] / std::max(get(block, n::zoom), 0.01f);
    const double centre_y = at(block, n::view_center)[1];
    // Source position (0..1 down the picture) of output row position q.
    const auto source_v = [&](double q) { return centre_y + ((q - c[1]) / c[3] - 0.5) * view_h; };
    // Four planes with a dissolve, two without; pictures is the plane count halved.
    const std::size_t planes = get(block, n::dissolve) > 0.003f ? 4 : 2;
    const double pictures = static_cast<double>(planes / 2);
    const auto effects =
        static_cast<std::size_t>(std::clamp(get(block, n::effect_count), 0.0f, 8.0f));

    BlurBands bands;
    // No plane of any region starts at a band row yet.
    for (std::size_t e = 0; e < 8; ++e)
        std::fill_n(bands.params.data() + (e * BlurBands::texels + 1) * 4, 4, 1e9f);
    for (std::size_t e = 0; e < effects; ++e) {
        if (get(block, n::effect_params, e) >= 1.5f)
            continue;
        const auto r = at(block, n::effect_rect, e);
        // The spread is the second param scaled by 0.34; rows within three spreads above and below
        // the box are gathered.
        const double spread = std::fabs(at(block, n::effect_params, e)[1] * 0.34f);
        if (!std::all_of(r.begin(), r.end(), [](float v) { return std::isfinite(v); }) ||
            !(r[2] > 0.0f && r[3] > 0.0f) || !(spread < 1e6))
            continue;
        // The pixels whose centres lie within half a pixel of the rectangle.
        const double x0 = std::clamp(std::floor(r[0] - 1.0), 0.0, w);
        const double x1 = std::clamp(std::ceil(double{r[0]} + r[2] + 1.0), 0.0, w);
        const double y0 = std::clamp(std::floor(r[1] - 1.0), 0.0, h);
        const double y1 = std::clamp(std::ceil(double{r[1]} + r[3] + 1.0), 0.0, h);
        if (x1 <= x0 || y1 <= y0)
            continue;
        // Each plane's rows from the one above the box's first sample row to
        // the one above its last, one more on each side for the rounding of
        // the program's arithmetic.
        const double v_lo = source_v(y0 + 0.5 - 3.0 * spread);
        const double v_hi = source_v(y1 - 0.5 + 3.0 * spread);
        std::array<double, 4> lo{}, count{};
        double rows = 0.0;
        for (std::size_t k = 0; k < planes; ++k) {
            const double last = std::max<double>(plane_rows[k], 1.0) - 1.0;
            // The row under v in a plane of N rows is v·N - 0.5, floored, widened by one, then
            // clamped to 0..N-1. Example: v_lo 0.25 in a 1080-row plane gives floor(269.5) - 1 =
            // 268.
            lo[k] = std::clamp(std::floor(v_lo * (last + 1.0) - 0.5) - 1.0, 0.0, last);
            const double hi = std::clamp(std::floor(v_hi * (last + 1.0) - 0.5) + 1.0, 0.0, last);
            count[k] = hi - lo[k] + 1.0;
            rows += count[k];
        }
        const double columns = x1 - x0;
        const double pixels = (x1 - x0) * (y1 - y0);
        // Banding is kept only if 7·columns·rows + 16·pixels·pictures stays under
        // 98·pixels·pictures and the band fits; e.g. a 100x100 box with one picture allows fewer
        // than about 1171 rows.
        if (!std::isfinite(rows) ||
            7.0 * columns * rows + 16.0 * pixels * pictures >= 98.0 * pixels * pictures ||
            columns > max_size || bands.rows + rows > max_size)
            continue;
        float* params = bands.params.data() + e * BlurBands::texels * 4;
        for (std::size_t k = 0; k < planes; ++k) {
            // Texel 0 holds, per plane, the band start minus the first source row, so adding a
            // source row gives its atlas row; texel 1 holds the band start and texel 2's first
            // float the box's left column.
            params[k] = static_cast<float>(bands.rows - lo[k]);
            params[4 + k] = static_cast<float>(bands.rows);
            // One draw per plane: plane index k+1, first atlas row, row count and width in
            // columns.
            bands.draws.push_back({static_cast<int>(k + 1), static_cast<std::int32_t>(bands.rows),
                                   static_cast<std::int32_t>(count[k]),
                                   static_cast<std::int32_t>(columns)});
            bands.rows += static_cast<std::uint32_t>(count[k]);
        }
        params[8] = static_cast<float>(x0);
        // Here block_row only marks the region as banded; where its rows sit is in params.
        put(block, n::block_row, {1.0f}, e);
        bands.columns = std::max(bands.columns, static_cast<std::uint32_t>(columns));
    }
    if (bands.rows == 0)
        return std::nullopt;
    return bands;
}

std::string static_pass_defines(const MainBlock& block) {
    // The static pass reads no background source, so features gets false.
    return static_defines(features(block, false)) + "#define ORV_STATIC_PASS 1\n";
}

MainBlock behind_screen(const MainBlock& block) {
    namespace n = slots;
    // Copies the whole block and zeroes the listed fields, so two frames that differ only in those
    // fields give equal keys.
    MainBlock key = block;
    // What only the recording and what is drawn over it read. Everything
    // else stays in the key, so a value added later keeps the static layer
    // from being reused before it can be reused wrongly.
    for (const slots::Field& field : {n::src_size,
                                      n::time,
                                      n::view_center,
                                      n::zoom,
                                      n::crop,
                                      n::cursor_at,
                                      n::cursor_size,
                                      n::cursor_rotation,
                                      n::cursor_alpha,
                                      n::cursor_press,
                                      n::cursor_kind,
                                      n::cursor_style,
                                      n::halo_radius,
                                      n::halo_strength,
                                      n::cursor_turn,
                                      n::halo_color,
                                      n::ripple_color,
                                      n::pt_px,
                                      n::line_px,
                                      n::dissolve,
                                      n::has_content,
                                      n::effect_count,
                                      n::transition_kind,
                                      n::transition_progress,
                                      n::transition_eased,
                                      n::cursor_pos})
        std::ranges::fill(at(key, field), 0.0f);
    // All four ripple slots and all eight region slots are cleared, not just live ones, so
    // leftovers past effect_count cannot make keys differ.
    for (std::size_t i = 0; i < 4; ++i)
        std::ranges::fill(at(key, n::ripple, i), 0.0f);
    for (std::size_t e = 0; e < 8; ++e) {
        std::ranges::fill(at(key, n::effect_rect, e), 0.0f);
        std::ranges::fill(at(key, n::effect_params, e), 0.0f);
        std::ranges::fill(at(key, n::block_row, e), 0.0f);
    }
    // A background drawn once per frame may move with the time.
    if (get(block, n::bg_margin) > 0.0f)
        put(key, n::time, {get(block, n::time)});
    return key;
}

// Nullopt under the same visibility test as screen_box.
std::optional<MainBlock> recording_key(const MainBlock& block) {
    namespace n = slots;
    const auto screen = at(block, n::screen);
    if (!(get(block, n::screen_alpha) > 0.0f && screen[2] > 0.0f && screen[3] > 0.0f))
        return std::nullopt;
    // Only what recording_at and the mapping to it read; the rest stays 0.
    MainBlock key{};
    for (const slots::Field& field :
         {n::out_size, n::src_size, n::screen, n::view_center, n::zoom, n::crop})
        put(key, field, at(block, field));
    // Below the threshold the other clip's picture is not read at all.
    if (const float dissolve = get(block, n::dissolve); dissolve > 0.003f)
        put(key, n::dissolve, {dissolve});
    return key;
}

bool blur_dip(const MainBlock& block) {
    // True when transition_kind falls between 2.5 and 3.5.
    return features(block, false).transition == 3;
}

std::int32_t motes(const MainBlock& block) {
    const Features f = features(block, false);
    // 16 for motion 2 and 70 for motion 4, the two kinds background_defines leaves out of the
    // background pass; 0 for the others.
    return f.motion == 2 ? 16 : f.motion == 4 ? 70 : 0;
}

}  // namespace orvelle_render::gpu
