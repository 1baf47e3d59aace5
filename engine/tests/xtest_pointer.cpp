/*
 * Fakes pointer input on the X display: the constructor opens it, each move or button call sends
 * one XTest event and flushes it so it arrives at once, and the destructor closes it.
 */
#include "xtest_pointer.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

namespace xtest_pointer {

namespace {
Display* as_display(void* d) {
    return static_cast<Display*>(d);
}
}  // namespace

Pointer::Pointer() : display_(XOpenDisplay(nullptr)) {
    if (!display_)
        std::abort();
}

Pointer::~Pointer() {
    XCloseDisplay(as_display(display_));
}

void Pointer::move(int x, int y) {
    // Screen -1 means the screen the pointer is on now.
    XTestFakeMotionEvent(as_display(display_), -1, x, y, 0);
    XFlush(as_display(display_));
}

void Pointer::left(bool down) {
    XTestFakeButtonEvent(as_display(display_), 1, down ? True : False, 0);
    XFlush(as_display(display_));
}

int Pointer::screen_width() const {
    return DisplayWidth(as_display(display_), DefaultScreen(as_display(display_)));
}

}  // namespace xtest_pointer
