// orvelle: the recorder bar, its recordings and their editors.
//
//   orvelle            shows the recorder bar
//   orvelle PACKAGE    opens a recording's package ("... .orvelle") in the editor
//
// One program runs per X display and user: a start while one runs hands it
// its request (show the bar, open the package) and ends.
//
// SIGINT and SIGTERM ask the program to close, the same road as the bar's
// close: the handler only sets a flag and writes one byte to a pipe; a small
// thread reading that pipe wakes the GUI loop, which sees the flag.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include "orvelle_app/app.hpp"
#include "orvelle_desktop/desktop.hpp"
#include "orvelle_desktop/instance.hpp"
#include "orvelle_support/log.hpp"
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

// The request of this start from its arguments, or none after a usage message.
std::optional<orvelle::desktop::InstanceRequest> request_of(int argc, char** argv) {
    using orvelle::desktop::InstanceRequest;
    if (argc == 1)
        return InstanceRequest{};
    const std::string_view arg = argv[1];
    if (argc > 2 || arg.empty() || arg.starts_with('-')) {
        std::fprintf(stderr, "usage: orvelle [PACKAGE]\n");
        return std::nullopt;
    }
    std::error_code error;
    std::filesystem::path folder = std::filesystem::absolute(argv[1], error);
    if (error) {
        std::fprintf(stderr, "orvelle: %s: %s\n", argv[1], error.message().c_str());
        return std::nullopt;
    }
    return InstanceRequest{InstanceRequest::Kind::Open, folder.lexically_normal()};
}

}  // namespace

int main(int argc, char** argv) {
    // Two malloc arenas for every thread, before any thread starts (unless
    // MALLOC_ARENA_MAX says otherwise). With one per thread, the frames that
    // editors, previews and exports free stay spread over dozens of arenas in
    // pieces too small to give back, and the program stayed some 40 MB larger
    // once its editors had closed; two cost an export no measurable time.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr)
        ::mallopt(M_ARENA_MAX, 2);
    auto request = request_of(argc, argv);
    if (!request)
        return 2;
    using Claim = orvelle::desktop::Claim;
    const char* display = std::getenv("DISPLAY");
    Claim claim = orvelle::desktop::claim_instance(display ? display : "", *request);
    switch (claim.outcome) {
        case Claim::Outcome::HandedOver:
            return 0;  // the program already running shows it
        case Claim::Outcome::Unanswered:
            std::fprintf(stderr, "orvelle: %s\n", claim.problem.c_str());
            return 1;
        case Claim::Outcome::Alone:
            orvelle_support::log("running without a claim on the display: {}", claim.problem);
            break;
        case Claim::Outcome::First:
            break;
    }
    auto host = orvelle_ui::WindowHost::start();
    if (!host) {
        std::fprintf(stderr, "orvelle: cannot start the windows: %s\n", host.error().c_str());
        return 1;
    }
    std::thread watcher = watch_signals((*host)->repaint_handle());
    int status = 0;
    {
        auto services = orvelle::shell::system_services();
        services.instance = std::move(claim.instance);
        if (request->kind == orvelle::desktop::InstanceRequest::Kind::Open)
            services.open_at_start = request->folder;
        orvelle::shell::App app(**host, std::move(services));
        status = app.run(signalled);
    }
    // Windows whose X server went away are left as they are, to go with the
    // process. Taking them down makes each one's GL context current, and
    // Mesa's software driver then asks the lost server for the window's size
    // and takes the unanswered sizes as read: whatever the stack held, at
    // times a buffer of gigapixels that it allocates and clears (an exit
    // took up to half a minute).
    if ((*host)->display_lost())
        (void)host->release();
    // A file chooser still open goes with the program.
    orvelle::desktop::end_dialogs();
    // Work the editors handed to threads (music waveforms, pause finding)
    // ends before the program does.
    orvelle_support::app_workers().join_all();
    stop_watching(watcher);
    return status;
}
