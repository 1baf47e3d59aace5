#include "x11_windows.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace orvelle_capture::testing {

OwnWindows::OwnWindows() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) {
        std::fprintf(stderr, "cannot open the X display for test windows (error %d)\n",
                     xcb_connection_has_error(c_));
        std::abort();
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

OwnWindows::~OwnWindows() {
    xcb_disconnect(c_);
}

xcb_atom_t OwnWindows::atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
}

xcb_window_t OwnWindows::add(const WindowPlan& s) {
    const xcb_window_t w = xcb_generate_id(c_);
    const std::uint32_t values[] = {s.rgb, std::uint32_t{s.override_redirect}};
    xcb_create_window(c_, std::uint8_t{XCB_COPY_FROM_PARENT}, w, root_, s.x, s.y, s.w, s.h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, xcb_visualid_t{XCB_COPY_FROM_PARENT},
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (!s.title.empty())
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"),
                            8, static_cast<std::uint32_t>(s.title.size()), s.title.data());
    if (!s.app.empty()) {
        const std::string cls = "instance-" + s.app + '\0' + s.app + '\0';
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(cls.size()), cls.data());
    }
    if (!s.type.empty()) {
        const xcb_atom_t t = atom(s.type);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_WINDOW_TYPE"),
                            XCB_ATOM_ATOM, 32, 1, &t);
    }
    if (s.map) {
        xcb_map_window(c_, w);
        const std::uint32_t top = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &top);
    }
    sync();
    return w;
}

void OwnWindows::paint(xcb_window_t window, std::uint32_t rgb) {
    xcb_change_window_attributes(c_, window, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c_, 0, window, 0, 0, 0, 0);
    sync();
}

void OwnWindows::sync() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

ForeignWindows::ForeignWindows(const std::vector<WindowPlan>& plans) {
    int ids[2], hold[2];
    if (pipe(ids) != 0 || pipe(hold) != 0)
        std::abort();
    pid_ = fork();
    if (pid_ == 0) {
        close(ids[0]);
        close(hold[1]);
        {
            OwnWindows windows;
            for (const auto& s : plans) {
                const xcb_window_t w = windows.add(s);
                if (write(ids[1], &w, sizeof w) != sizeof w)
                    _exit(1);
            }
            close(ids[1]);
            char byte;
            while (read(hold[0], &byte, 1) > 0) {
            }
        }
        _exit(0);
    }
    close(ids[1]);
    close(hold[0]);
    hold_ = hold[1];
    xcb_window_t w = 0;
    while (read(ids[0], &w, sizeof w) == sizeof w)
        ids_.push_back(w);
    close(ids[0]);
    if (ids_.size() != plans.size()) {
        std::fprintf(stderr, "the window child did not make its windows\n");
        std::abort();
    }
}

ForeignWindows::~ForeignWindows() {
    close(hold_);
    int status = 0;
    waitpid(pid_, &status, 0);
}

Compositor::Compositor() {
    char name[] = "xcompmgr";
    char* argv[] = {name, nullptr};
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) {
        pid_ = -1;
        ADD_FAILURE() << "xcompmgr did not start";
        return;
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const char cm[] = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof cm - 1, cm), nullptr);
    bool owned = false;
    for (int i = 0; i < 400 && atom && !owned; ++i) {
        xcb_get_selection_owner_reply_t* r =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
        owned = r && r->owner != XCB_WINDOW_NONE;
        std::free(r);
        if (!owned)
            usleep(50'000);
    }
    std::free(atom);
    xcb_disconnect(c);
    if (!owned)
        ADD_FAILURE() << "xcompmgr took no compositing selection within 20 s";
}

Compositor::~Compositor() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace orvelle_capture::testing
