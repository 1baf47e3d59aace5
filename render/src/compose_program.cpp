/*
 * Produces the frame program's source and fills in the uniform values derived once per frame.
 * `splice_compose_program` swaps two marker lines for generated GLSL constant arrays: the pointer
 * hotspots, and fixed pseudo-random numbers from a sine hash computed in double precision.
 * `add_frame_values` has to run after the scene has filled its slots, because it reads them and
 * writes derived values into components of slots 9–11, 17, 45, 46 and 47.
 */
#include "compose_program.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "orvelle_render/cursors.hpp"

namespace orvelle_render::gpu {

namespace {

// The shortest text of a float that reads back exactly, always with a
// decimal point or an exponent so GLSL takes it as a float.
void append_float(std::string& out, float v) {
    std::array<char, 32> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
    out += text;
    // Integral values print bare, so 3 becomes "3.0"; a text with an exponent, such as "1e+30",
    // already reads as a float.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// fract(sin(i * 127.1 + k * 311.7) * 43758.5453), in double precision.
float rnd(int i, int k) {
    const double v = std::sin(i * 127.1 + k * 311.7) * 43758.5453;
    return static_cast<float>(v - std::floor(v));
}

constexpr int motes = 70;

std::string hotspots_text() {
    std::string out = "const vec2 HOTSPOTS[9] = vec2[9](";
    for (std::size_t i = 0; i < cursors::hotspots.size(); ++i) {
        if (i > 0) out += ", ";
        out += "vec2(";
        append_float(out, cursors::hotspots[i].x);
        out += ", ";
        append_float(out, cursors::hotspots[i].y);
        out += ")";
    }
    out += ");";
    return out;
}

std::string random_text() {
    std::string out = "const vec4 RND_A[70] = vec4[70](";
    for (int i = 0; i < motes; ++i) {
        out += i > 0 ? ",\n    vec4(" : "\n    vec4(";
        // Components k = 1..4 fill RND_A and k = 5 fills RND_B, so every value for mote i comes
        // from the same hash with a different k.
        for (int k = 1; k <= 4; ++k) {
            if (k > 1) out += ", ";
            append_float(out, rnd(i, k));
        }
        out += ")";
    }
    out += ");\nconst float RND_B[70] = float[70](";
    for (int i = 0; i < motes; ++i) {
        out += i % 8 == 0 ? (i > 0 ? ",\n    " : "\n    ") : ", ";
        append_float(out, rnd(i, 5));
    }
    out += ");";
    return out;
}

// Replaces the line that holds nothing but `marker` (a mention of the marker
// inside a comment stays as it is).
void replace_line(std::string& text, std::string_view marker, const std::string& with) {
    // Only the first occurrence that stands alone on its line is replaced. A following '\r' counts
    // as a line end and stays in place. Without such a line the text is unchanged.
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const bool starts = at == 0 || text[at - 1] == '\n';
        const auto after = at + marker.size();
        const bool ends = after == text.size() || text[after] == '\n' || text[after] == '\r';
        if (starts && ends) {
            text.replace(at, marker.size(), with);
            return;
        }
    }
}

}  // namespace

std::string splice_compose_program(std::string_view text) {
    std::string out(text);
    replace_line(out, "//HOTSPOTS//", hotspots_text());
    replace_line(out, "//RANDOM//", random_text());
    return out;
}

void add_frame_values(std::span<float, compose_floats> block) {
    // Slot i is floats 4i..4i+3, and slot 0 starts with the output width and height.
    auto slot = [&](std::size_t i) { return block.subspan(i * 4, 4); };
    const float w = block[0];
    const float h = block[1];

    // Cut transition: c^2 (3 - 2c) of the progress's size.
    const float c = std::clamp(std::fabs(slot(45)[1]), 0.0f, 1.0f);
    // This is smoothstep of the clamped magnitude: 0.25 gives 0.0625 × 2.5 = 0.15625.
    slot(45)[2] = c * c * (3.0f - 2.0f * c);

    // Pointer: its place in output pixels, through the view mapping, and
    // the matrix that turns an output offset into atlas pixels.
    const auto screen = slot(1);
    const auto view_at = slot(4);
    const auto crop = slot(5);
    const float zoom = std::max(view_at[2], 0.01f);
    const float view_w = crop[2] / zoom;
    const float view_h = crop[3] / zoom;
    const auto cursor = slot(15);
    const auto cursor_more = slot(16);
    // The offset from the view centre, measured in view sizes and shifted by a half, maps into the
    // screen rectangle, so a pointer at the view centre lands mid-screen.
    slot(47)[2] = screen[0] + ((cursor[0] - view_at[0]) / view_w + 0.5f) * screen[2];
    slot(47)[3] = screen[1] + ((cursor[1] - view_at[1]) / view_h + 0.5f) * screen[3];
    const float per_px = 80.0f / (std::max(cursor[2], 1.0f) * std::max(cursor_more[1], 0.05f));
    slot(17)[2] = std::cos(cursor[3]) * per_px;
    slot(17)[3] = std::sin(cursor[3]) * per_px;

    // Background, by kind.
    const float kind = slot(6)[0];
    const float longer = std::max(w, h);
    for (std::size_t i = 0; i < 3; ++i) {
        const float reach = slot(9 + i)[2] * longer;
        // A non-positive reach gives a huge reciprocal instead of a division by zero.
        slot(9 + i)[3] = reach > 0.0f ? 1.0f / reach : 1e30f;
    }
    if (kind >= 0.5f && kind < 1.5f) {
        const float angle = slot(6)[1];
        const float dx = std::sin(angle);
        const float dy = -std::cos(angle);
        slot(46)[0] = dx;
        slot(46)[1] = dy;
        // This is the reciprocal of the frame's extent along the direction, with at least 1 in the
        // divisor. Angle 0 gives direction (0, −1) and, for 1920 × 1080, 1 / 1080.
        slot(46)[2] = 1.0f / std::max(std::fabs(w * dx) + std::fabs(h * dy), 1.0f);
    } else if (kind >= 1.5f && kind < 2.5f) {
        const float drift = slot(6)[2];
        const float t = slot(2)[3];
        float centres[6];
        for (std::size_t i = 0; i < 3; ++i) {
            const auto blob = slot(9 + i);
            const float fi = static_cast<float>(i);
            centres[2 * i] = (blob[0] + drift * std::sin(t * 0.22f + fi * 2.1f) * 0.07f) * w;
            centres[2 * i + 1] = (blob[1] + drift * std::cos(t * 0.17f + fi * 1.7f) * 0.07f) * h;
        }
        // Two centres fill slot 46, and the third goes into slot 47's first two components, next
        // to the pointer place.
        std::copy(centres, centres + 4, slot(46).begin());
        slot(47)[0] = centres[4];
        slot(47)[1] = centres[5];
    } else if (kind >= 2.5f) {
        const float iw = slot(28)[0];
        const float ih = slot(28)[1];
        if (iw >= 0.5f && ih >= 0.5f) {
            // Cover scaling takes the larger ratio so the picture fills the frame, and centres it.
            // A 1000 × 1000 picture in 1920 × 1080 gives k = 1.92 with offsets 0 and 0.21875. A
            // picture under half a pixel leaves slot 46 as it was.
            const float k = std::max(w / iw, h / ih);
            slot(46)[0] = 1.0f / (k * iw);
            slot(46)[1] = 1.0f / (k * ih);
            slot(46)[2] = 0.5f - w / (2.0f * k * iw);
            slot(46)[3] = 0.5f - h / (2.0f * k * ih);
        }
    }
}

}  // namespace orvelle_render::gpu
