#pragma once
// The permissions window: the five grants recording may need, which are in
// place, and a way on. An X11 session needs no grants, so on this system the
// window only opens when the permission layer reports screen access missing
// (a fake in tests). There are no privacy-settings pages to send the user to:
// a row's button asks for that grant again and re-reads it; nothing is opened.
//
// The application object shows it once per frame while its flag is set and
// stores the result back:
//
//   if (show_permissions)
//       show_permissions = orvelle::permissions::show(host, recorder);
//
// Everything runs on the GUI thread.

#include <string_view>

#include "orvelle_recorder/recorder.hpp"
#include "orvelle_ui/painter.hpp"
#include "orvelle_ui/window_host.hpp"

namespace orvelle::permissions {

// The window's id among the host's windows, made from "permissions".
orvelle_ui::WindowId window_id();
// "Orvelle permissions", 600 x 760, decorated, not resizable.
orvelle_ui::WindowSpec window_spec();

// Whether the window opens at start-up: screen access is missing.
bool opens_at_start(const recorder::Recorder& recorder);

// The window's content, in a panel filling the current context's display.
// Reads the recorder's three flags at the start (the snapshot) and writes
// them when "Check again" or a row's button is pressed. Returns false when
// the window is to close ("Continue", "Continue without typing focus" with
// screen access, or `close_requested`), true otherwise.
bool draw(orvelle_ui::Painter& p, recorder::Recorder& recorder, bool close_requested);

// `draw` in the host's window for this frame.
bool show(orvelle_ui::WindowHost& host, recorder::Recorder& recorder);

}  // namespace orvelle::permissions
