#pragma once
// Xlib connections that outlive their X server (library `orvelle_support_x11`).
//
// Xlib's answer to a broken connection is to end the process: its
// process-wide I/O error handler prints "X connection to :N broken" and
// exits, and so does each connection's exit handler. For a connection handed
// to `survive_loss`, both return instead: Xlib's calls on it then fail (they
// return without talking to the server), `connection_lost` turns true, and
// the connection's `on_lost` runs, on the thread whose Xlib call found the
// loss. That thread, or whoever it tells, ends the work on the connection and
// closes it. Connections not handed over keep Xlib's behaviour (or that of a
// handler the process installed earlier).
//
// A protocol error on a handed-over connection (a request the server refused,
// such as a window title past its request size) is logged with the request's
// and the error's numbers and the resource, and the connection goes on:
// Xlib's default error handler would end the process. Ours is the process's
// error handler, installed again by each `survive_loss` where a library put
// the default back, and each handed-over connection drops and logs errors
// itself while the default is in place.

#include <functional>

struct _XDisplay;  // Xlib's Display

namespace orvelle_support::x11 {

// `on_lost` may be empty; it must not call Xlib on `display`.
void survive_loss(::_XDisplay* display, std::function<void()> on_lost = {});
bool connection_lost(::_XDisplay* display);
// Forgets `display` (call it right before or after XCloseDisplay).
void forget_connection(::_XDisplay* display);

}  // namespace orvelle_support::x11
