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
::_XDisplay* open_display();

}  // namespace orvelle_capture::x11
