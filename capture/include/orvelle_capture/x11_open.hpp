#pragma once
// Opening an X connection safely from any thread of this process.

#include <mutex>

struct _XDisplay;  // Xlib's Display

namespace orvelle_capture::x11 {

// Held while this process opens an X connection (through XCB or Xlib). The
// authority library every connection reads its cookie through keeps the name
// of the authority file in one static buffer that each call frees and
// replaces, so two threads connecting at once can free it twice.
std::mutex& connect_mutex();
// An Xlib connection to the default display opened under that lock, or null.
// Losing the server ends no process: Xlib's exit on a broken connection is
// replaced, its calls then fail, and `display_lost` tells the thread that
// uses the connection to end. Close it with `close_display`.
::_XDisplay* open_display();
bool display_lost(::_XDisplay* display);
void close_display(::_XDisplay* display);

struct DisplayCloser {
    void operator()(::_XDisplay* display) const { close_display(display); }
};

}  // namespace orvelle_capture::x11
