#pragma once
// Synthetic screen content for encoder tests and benchmarks: a desktop with a
// text window that scrolls 3 pixels a frame, a terminal that gains a line
// every 10 frames, a sliding picture tile, a moving pointer, and the frame
// number drawn as a row of 16 black (0) and white (1) squares, bit 15 first,
// near the bottom-left corner, so a decoded frame tells its number.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvelle_encode/types.hpp"

namespace screen_frames {

using orvelle_encode::types::I420;
using orvelle_encode::types::SharedI420;

inline std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Fills the rectangle [x0, x1) x [y0, y1), clipped to the picture.
inline void fill(I420& p, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
                 std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    x1 = x1 > p.width ? p.width : x1;
    y1 = y1 > p.height ? p.height : y1;
    for (std::uint32_t row = y0; row < y1; ++row)
        for (std::uint32_t col = x0; col < x1; ++col)
            p.y[std::size_t{row} * p.width + col] = y;
    for (std::uint32_t row = y0 / 2; row < y1 / 2; ++row)
        for (std::uint32_t col = x0 / 2; col < x1 / 2; ++col) {
            p.u[std::size_t{row} * (p.width / 2) + col] = u;
            p.v[std::size_t{row} * (p.width / 2) + col] = v;
        }
}

// One line of letter-like outlines between x0 and x1 whose top is `top`,
// drawn only inside rows [clip0, clip1).
inline void text_line(I420& p, std::uint32_t x0, std::uint32_t x1, long top, std::uint32_t clip0,
                      std::uint32_t clip1, std::uint32_t line, std::uint8_t ink) {
    constexpr long line_height = 20;
    std::uint32_t x = x0 + 8;
    const std::uint32_t letters = 20 + mix(line * 7919U) % 60;
    for (std::uint32_t n = 0; n < letters && x + 12 < x1; ++n) {
        const std::uint32_t h = mix(line * 131U + n);
        if (h % 9 == 0) {  // a space
            x += 8;
            continue;
        }
        const std::uint32_t w = 4 + h % 7;
        const long g0 = top + 3 + static_cast<long>((h >> 8) % 3);
        const long g1 = top + line_height - 4;
        const bool bar = ((h >> 12) & 1) != 0;
        for (long row = g0; row < g1; ++row) {
            if (row < static_cast<long>(clip0) || row >= static_cast<long>(clip1))
                continue;
            for (std::uint32_t col = x; col < x + w; ++col) {
                const bool stroke =
                    col == x || col + 1 == x + w || row == g0 || (bar && row == (g0 + g1) / 2);
                if (stroke)
                    p.y[static_cast<std::size_t>(row) * p.width + col] = ink;
            }
        }
        x += w + 2;
    }
}

// The side of one frame-number square for a picture width.
inline std::uint32_t square_side(std::uint32_t width) {
    return width / 80 < 8 ? 8 : width / 80;
}

// Centre of frame-number square `bit` (0 = bit 15).
inline std::uint32_t square_x(std::uint32_t width, std::uint32_t bit) {
    const std::uint32_t s = square_side(width);
    return s / 2 + bit * s + s / 2;
}
inline std::uint32_t square_y(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t s = square_side(width);
    return height - 2 * s + s / 2;
}

// Frame `index` of a picture of `width` x `height` (even, at least 320 x 180).
inline I420 draw(std::uint32_t width, std::uint32_t height, std::uint32_t index) {
    I420 p = I420::new_(width, height);
    const std::uint32_t w = width, h = height;
    fill(p, 0, 0, w, h, 82, 150, 118);  // desktop
    // Text window with a title bar, scrolling 3 pixels a frame.
    const std::uint32_t ex0 = w / 20, ex1 = w * 11 / 20, ey0 = h / 12, ey1 = h * 10 / 12;
    fill(p, ex0, ey0, ex1, ey0 + 28, 200, 128, 128);
    fill(p, ex0, ey0 + 28, ex1, ey1, 235, 128, 128);
    const std::uint32_t scroll = index * 3;
    for (std::uint32_t row = 0;; ++row) {
        const long top = static_cast<long>(ey0 + 28 + row * 20) - static_cast<long>(scroll % 20);
        if (top >= static_cast<long>(ey1))
            break;
        text_line(p, ex0, ex1, top, ey0 + 28, ey1, row + scroll / 20, 40);
    }
    // Terminal: one more line every 10 frames, scrolling when full.
    const std::uint32_t tx0 = w * 12 / 20, tx1 = w * 19 / 20, ty0 = h / 8, ty1 = h * 6 / 10;
    fill(p, tx0, ty0, tx1, ty1, 20, 128, 128);
    const std::uint32_t lines = index / 10 + 1;
    const std::uint32_t visible = (ty1 - ty0 - 8) / 20;
    const std::uint32_t first = lines > visible ? lines - visible : 0;
    for (std::uint32_t l = first; l < lines; ++l)
        text_line(p, tx0, tx1, static_cast<long>(ty0 + 4 + (l - first) * 20), ty0, ty1, 100000 + l,
                  150);
    // A colourful picture tile sliding to the right.
    const std::uint32_t px = (w * 12 / 20 + index % 200) & ~1U, py = (h * 13 / 20) & ~1U;
    const std::uint32_t pw = w / 6, ph = (h / 6) & ~1U;
    for (std::uint32_t row = py; row < py + ph && row < h; ++row)
        for (std::uint32_t col = px; col < px + pw && col < w; ++col)
            p.y[std::size_t{row} * w + col] =
                static_cast<std::uint8_t>(40 + ((col - px) * 3 + (row - py) * 2) % 180);
    for (std::uint32_t row = py / 2; row < (py + ph) / 2 && row < h / 2; ++row)
        for (std::uint32_t col = px / 2; col < (px + pw) / 2 && col < w / 2; ++col) {
            p.u[std::size_t{row} * (w / 2) + col] = static_cast<std::uint8_t>(60 + (col * 2) % 130);
            p.v[std::size_t{row} * (w / 2) + col] = static_cast<std::uint8_t>(60 + (row * 3) % 130);
        }
    // Pointer on a Lissajous path.
    const auto cx = static_cast<std::uint32_t>(w / 3.0 * (1.0 + std::sin(index * 0.07)));
    const auto cy = static_cast<std::uint32_t>(h / 3.0 * (1.0 + std::sin(index * 0.11)));
    fill(p, cx, cy, cx + 14, cy + 22, 16, 128, 128);
    fill(p, cx + 2, cy + 2, cx + 10, cy + 18, 235, 128, 128);
    // Frame number on a grey band.
    const std::uint32_t s = square_side(w);
    const std::uint32_t by = h - 2 * s;
    fill(p, 0, by - s / 2, s * 17, by + s + s / 2, 128, 128, 128);
    for (std::uint32_t bit = 0; bit < 16; ++bit) {
        const bool one = ((index >> (15 - bit)) & 1) != 0;
        fill(p, s / 2 + bit * s, by, s / 2 + bit * s + s, by + s, one ? 235 : 16, 128, 128);
    }
    return p;
}

// Frames 0 to count - 1, each shared between threads.
inline std::vector<SharedI420> draw_all(std::uint32_t width, std::uint32_t height,
                                        std::uint32_t count) {
    std::vector<SharedI420> frames;
    frames.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        frames.push_back(std::make_shared<const I420>(draw(width, height, i)));
    return frames;
}

// Reads the frame number back from a decoded luma plane.
inline std::uint32_t read_number(const std::uint8_t* luma, std::uint32_t width,
                                 std::uint32_t height) {
    std::uint32_t number = 0;
    const std::uint32_t y = square_y(width, height);
    for (std::uint32_t bit = 0; bit < 16; ++bit) {
        const std::uint8_t value = luma[std::size_t{y} * width + square_x(width, bit)];
        number = (number << 1) | (value > 128 ? 1U : 0U);
    }
    return number;
}

}  // namespace screen_frames
