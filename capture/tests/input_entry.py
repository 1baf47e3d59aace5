#!/usr/bin/env python3
# A window with one text entry for the input tracker's tests. Argument
# "password" hides the text. Once the entry has the keyboard focus it prints
# its frame on the screen, "x y width height", and runs until stdin closes.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

window = Gtk.Window(title="entry")
window.move(200, 150)
entry = Gtk.Entry()
entry.set_visibility(len(sys.argv) < 2 or sys.argv[1] != "password")
window.add(entry)
window.set_default_size(300, 40)


def on_focus(widget, _event):
    origin = widget.get_window().get_origin()
    alloc = widget.get_allocation()
    print(origin[1] + alloc.x, origin[2] + alloc.y, alloc.width, alloc.height,
          flush=True)
    return False


def on_map(_widget, _event):
    window.get_window().focus(0)
    return False


entry.connect("focus-in-event", on_focus)
window.connect("map-event", on_map)
GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN,
                  lambda *_: Gtk.main_quit() or False)
window.show_all()
Gtk.main()
