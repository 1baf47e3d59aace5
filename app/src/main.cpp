// orvelle: the recorder bar, its recordings and their editors.
//
// SIGINT and SIGTERM ask the program to close, the same road as the bar's
// close: the handler only sets a flag and writes one byte to a pipe; a small
// thread reading that pipe wakes the GUI loop, which sees the flag.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <thread>

#include "orvelle_app/app.hpp"
#include "orvelle_support/thread.hpp"
#include "orvelle_support/workers.hpp"
#include "orvelle_ui/window_host.hpp"

namespace {

std::atomic<bool> signalled{false};
int signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int) {
    signalled.store(true);
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signal_pipe[1], &byte, 1);
}

// Turns signals into repaints of the GUI loop; lives as long as the process.
void watch_signals(orvelle_ui::RepaintHandle repaint) {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    // The reading end blocks; the handler's end never does.
    ::fcntl(signal_pipe[0], F_SETFL, 0);
    orvelle_support::spawn_named("orvelle-signals", [repaint] {
        char byte = 0;
        while (::read(signal_pipe[0], &byte, 1) >= 0 || errno == EINTR)
            repaint.request();
    }).detach();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main() {
    auto host = orvelle_ui::WindowHost::start();
    if (!host) {
        std::fprintf(stderr, "orvelle: cannot start the windows: %s\n", host.error().c_str());
        return 1;
    }
    watch_signals((*host)->repaint_handle());
    int status = 0;
    {
        orvelle::shell::App app(**host, orvelle::shell::system_services());
        status = app.run(signalled);
    }
    // Work the editors handed to threads (music waveforms, pause finding)
    // ends before the program does.
    orvelle_support::app_workers().join_all();
    return status;
}
