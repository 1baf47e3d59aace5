#pragma once
// The window a painter process puts over the whole screen of the
// benchmark's X server, for the benchmarks that record or capture what it
// shows.

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>

namespace bench_child {

struct ScreenWindow {
    xcb_connection_t* c = nullptr;
    const xcb_screen_t* screen = nullptr;
    xcb_window_t window = 0;
};

// Connects to DISPLAY and maps a window of colour `rgb` over the whole
// screen, above every other and never managed; ends the (painter) process
// when the server cannot be reached.
inline ScreenWindow cover_screen(std::uint32_t rgb) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        _exit(1);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(c, std::uint8_t{XCB_COPY_FROM_PARENT}, w, s->root, 0, 0, s->width_in_pixels,
                      s->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, w);
    return {c, s, w};
}

}  // namespace bench_child
