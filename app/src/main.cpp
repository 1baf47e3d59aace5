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

// Turns signals into repaints of the GUI loop, on a thread that ends when
// `stop_watching` closes the pipe's writing end.
std::thread watch_signals(orvelle_ui::RepaintHandle repaint) {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return {};
    // The reading end blocks; the handler's end never does.
    ::fcntl(signal_pipe[0], F_SETFL, 0);
    std::thread watcher = orvelle_support::spawn_named("orvelle-signals", [repaint] {
        char byte = 0;
        for (;;) {
            const ssize_t n = ::read(signal_pipe[0], &byte, 1);
            if (n > 0)
                repaint.request();
            else if (n == 0 || errno != EINTR)
                return;  // the writing end is closed
        }
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return watcher;
}

// Gives SIGINT and SIGTERM back their default action, then ends and joins
// the watcher.
void stop_watching(std::thread& watcher) {
    if (!watcher.joinable())
        return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::close(signal_pipe[1]);
    watcher.join();
    ::close(signal_pipe[0]);
}

}  // namespace

int main() {
    auto host = orvelle_ui::WindowHost::start();
    if (!host) {
        std::fprintf(stderr, "orvelle: cannot start the windows: %s\n", host.error().c_str());
        return 1;
    }
    std::thread watcher = watch_signals((*host)->repaint_handle());
    int status = 0;
    {
        orvelle::shell::App app(**host, orvelle::shell::system_services());
        status = app.run(signalled);
    }
    // Work the editors handed to threads (music waveforms, pause finding)
    // ends before the program does.
    orvelle_support::app_workers().join_all();
    stop_watching(watcher);
    return status;
}
