#pragma once
// The compositor's main uniform block, named: 48 four-float slots (a GLSL
// std140 `vec4 u[48]`), each value in it listed once below with its slot
// and components. The C++ side writes and reads values through these names
// (at, put, get); the programs get the block's declaration and a #define
// per name (its name in capitals, e.g. `#define OUT_SIZE u[0].xy`,
// `#define RIPPLE(i) u[19 + (i)]`) generated from the same list, so a value
// cannot live in one slot for the writer and another for a program.
//
// A new value takes free components (slots 45 to 47 have some) and one line
// here. Values of different background kinds share slots 46 and 47: a
// frame has one background kind, and only that kind's values are written.

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace orvelle_render::gpu {

using Slot = std::array<float, 4>;
inline constexpr std::size_t main_block_slots = 48;
using MainBlock = std::array<Slot, main_block_slots>;  // 768 bytes

namespace slots {

// One named value: `count` components from `first` of slot `slot`, or of
// slots slot .. slot + length - 1 for a list of `length` values. `kind` is
// the background kind whose values share a slot with other kinds' (0 for a
// value of every frame).
struct Field {
    std::string_view name;     // lower case; the programs' name is its capitals
    std::string_view swizzle;  // the components in GLSL: "x", "zw", "rgb", "xyzw"...
    std::uint8_t slot = 0;
    std::uint8_t length = 1;
    std::uint8_t first = 0;
    std::uint8_t count = 0;
    std::uint8_t kind = 0;
};

consteval Field field(std::string_view name, std::size_t slot, std::size_t length,
                      std::string_view swizzle, std::size_t kind) {
    constexpr std::string_view xyzw = "xyzw";
    constexpr std::string_view rgba = "rgba";
    const std::size_t first = xyzw.find(swizzle[0]) != std::string_view::npos
                                  ? xyzw.find(swizzle[0])
                                  : rgba.find(swizzle[0]);
    return {name,
            swizzle,
            static_cast<std::uint8_t>(slot),
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(first),
            static_cast<std::uint8_t>(swizzle.size()),
            static_cast<std::uint8_t>(kind)};
}

// V(name, slot, swizzle): one value. L(name, slot, length, swizzle): a list
// of values in consecutive slots. K(name, slot, swizzle, kind): a value of
// one background kind (1 gradient, 2 wallpaper, 3 picture).
#define ORVELLE_MAIN_SLOTS(V, L, K)                                                               \
    V(out_size, 0, "xy") /* output size in pixels */                                              \
    V(src_size, 0, "zw") /* screen picture size */                                                \
    V(screen, 1, "xyzw") /* screen rectangle in output pixels */                                  \
    V(radius, 2, "x")    /* its corner radius */                                                  \
    V(shadow_blur, 2, "y")                                                                        \
    V(shadow_strength, 2, "z")                                                                    \
    V(time, 2, "w") /* seconds, for moving wallpapers */                                          \
    V(shadow_offset, 3, "xy")                                                                     \
    V(shadow_radius, 3, "z")                                                                      \
    V(view_center, 4, "xy") /* virtual camera, normalised */                                      \
    V(zoom, 4, "z")                                                                               \
    V(crop, 5, "xyzw")                                                                            \
    V(bg_kind, 6, "x")        /* 0 colour, 1 gradient, 2 wallpaper, 3 picture */                  \
    V(gradient_angle, 6, "y") /* radians */                                                       \
    V(drift, 6, "z")          /* 1 when the wallpaper's blobs drift */                            \
    V(bg_from, 7, "rgb")                                                                          \
    V(bg_to, 8, "rgb")                                                                            \
    L(blob, 9, 3, "xyz")          /* wallpaper blob centre (normalised) and radius */             \
    L(blob_inv_radius, 9, 3, "w") /* 1 / (radius x the longer output side) */                     \
    L(blob_color, 12, 3, "rgb")                                                                   \
    V(cursor_at, 15, "xy") /* pointer, normalised */                                              \
    V(cursor_size, 15, "z")                                                                       \
    V(cursor_rotation, 15, "w")                                                                   \
    V(cursor_alpha, 16, "x")                                                                      \
    V(cursor_press, 16, "y") /* press scale */                                                    \
    V(cursor_kind, 16, "z")                                                                       \
    V(cursor_style, 16, "w")                                                                      \
    V(halo_radius, 17, "x")                                                                       \
    V(halo_strength, 17, "y")                                                                     \
    V(cursor_turn, 17, "zw") /* (cos, sin) x 80 / (size x press) */                               \
    V(halo_color, 18, "rgb")                                                                      \
    L(ripple, 19, 4, "xyzw") /* x, y, progress (< 0: none), 1 ring or 2 fill */                   \
    V(ripple_color, 23, "rgb")                                                                    \
    V(pt_px, 24, "x") /* pixels per point */                                                      \
    V(line_px, 24, "y")                                                                           \
    V(bg_margin, 24, "z") /* margin of the drawn-once background, pixels */                       \
    V(shadow_rect, 25, "xyzw")                                                                    \
    V(screen_alpha, 26, "x")                                                                      \
    V(dissolve, 26, "y") /* weight of the other clip's picture */                                 \
    V(motion, 26, "z")   /* wallpaper motion: 2 bokeh, 3 waves, 4 dust */                         \
    V(bg_blur, 26, "w")                                                                           \
    V(has_under, 27, "x")                                                                         \
    V(has_content, 27, "y")                                                                       \
    V(effect_count, 27, "w")  /* blur and pixelate regions, at most 8 */                          \
    V(picture_size, 28, "xy") /* background picture, 0 without one */                             \
    L(effect_rect, 29, 8, "xyzw")                                                                 \
    L(effect_params, 37, 8, "xyz") /* kind (1 blur, 2 pixelate), amount, radius */                \
    L(block_row, 37, 8, "w")       /* pixelate: 1 + first row in fx_blocks; blur: 1 in fx_blur */ \
    V(transition_kind, 45, "x")                                                                   \
    V(transition_progress, 45, "y") /* signed */                                                  \
    V(transition_eased, 45, "z")                                                                  \
    K(gradient_dir, 46, "xy", 1)                                                                  \
    K(gradient_inv_len, 46, "z", 1)                                                               \
    K(blob_centre_0, 46, "xy", 2) /* in pixels, with the drift */                                 \
    K(blob_centre_1, 46, "zw", 2)                                                                 \
    K(blob_centre_2, 47, "xy", 2)                                                                 \
    K(picture_scale, 46, "xy", 3) /* cover mapping: uv = p x scale + offset */                    \
    K(picture_offset, 46, "zw", 3)                                                                \
    V(cursor_pos, 47, "zw") /* pointer in output pixels */

#define ORVELLE_SLOT_V(name, slot, swizzle) \
    inline constexpr Field name = field(#name, slot, 1, swizzle, 0);
#define ORVELLE_SLOT_L(name, slot, length, swizzle) \
    inline constexpr Field name = field(#name, slot, length, swizzle, 0);
#define ORVELLE_SLOT_K(name, slot, swizzle, kind) \
    inline constexpr Field name = field(#name, slot, 1, swizzle, kind);
ORVELLE_MAIN_SLOTS(ORVELLE_SLOT_V, ORVELLE_SLOT_L, ORVELLE_SLOT_K)
#undef ORVELLE_SLOT_V
#undef ORVELLE_SLOT_L
#undef ORVELLE_SLOT_K

#define ORVELLE_SLOT_V(name, slot, swizzle) name,
#define ORVELLE_SLOT_L(name, slot, length, swizzle) name,
#define ORVELLE_SLOT_K(name, slot, swizzle, kind) name,
inline constexpr Field all[] = {ORVELLE_MAIN_SLOTS(ORVELLE_SLOT_V, ORVELLE_SLOT_L, ORVELLE_SLOT_K)};
#undef ORVELLE_SLOT_V
#undef ORVELLE_SLOT_L
#undef ORVELLE_SLOT_K

}  // namespace slots

// The components of `f` (of its value `i` for a list) in `block`.
inline std::span<float> at(MainBlock& block, const slots::Field& f, std::size_t i = 0) {
    return {block[f.slot + i].data() + f.first, f.count};
}
inline std::span<const float> at(const MainBlock& block, const slots::Field& f, std::size_t i = 0) {
    return {block[f.slot + i].data() + f.first, f.count};
}

// The first (for most values the only) component of `f`.
inline float get(const MainBlock& block, const slots::Field& f, std::size_t i = 0) {
    return at(block, f, i)[0];
}

// Writes `values`, one per component of `f`.
inline void put(MainBlock& block, const slots::Field& f, std::span<const float> values,
                std::size_t i = 0) {
    assert(values.size() == f.count);
    std::copy_n(values.begin(), std::min<std::size_t>(values.size(), f.count),
                at(block, f, i).begin());
}
inline void put(MainBlock& block, const slots::Field& f, std::initializer_list<float> values,
                std::size_t i = 0) {
    put(block, f, std::span<const float>(values.begin(), values.size()), i);
}

}  // namespace orvelle_render::gpu
