/*
 * Runs recording start and stop requests on a thread of their own, so the caller never waits on
 * the engine. spawn makes two unbounded channels and the thread: start and stop push Cmd values
 * in, and the thread answers with Evt values that try_event polls without waiting. The thread
 * holds at most one running recording and calls wake after each command, so the caller knows to
 * poll. Dropping the command sender tells the thread to end; close_and_join does that and then
 * joins, and both destruction and move-assignment go through it.
 */
#include "orvelle_recorder/controller.hpp"

#include <utility>

#include "orvelle_support/thread.hpp"

namespace orvelle::recorder {

namespace channel = orvelle_support::channel;

namespace {

// Commands are handled one at a time, in arrival order. A failed Start leaves any held recording
// in place. A Stop with nothing held sends no event, but wake is still called after it.
void run(channel::Receiver<Cmd> commands, channel::Sender<Evt> events,
         std::shared_ptr<Engine> engine, std::function<void()> wake) {
    std::unique_ptr<Running> held;
    for (;;) {
        auto cmd = commands.recv();
        if (!cmd)
            break;  // the handle is gone
        if (auto* start = std::get_if<Cmd::Start>(&cmd->what)) {
            auto started = engine->start(std::move(start->options));
            if (!started) {
                (void)events.send(Evt{Evt::Failed{std::move(started.error())}});
            } else {
                (void)events.send(Evt{Evt::Started{
                    (*started)->folder(), (*started)->stats(), (*started)->camera_left_out(),
                    (*started)->microphone_left_out(), (*started)->system_audio_left_out()}});
                // A recording still held is released after the event.
                std::swap(held, *started);
            }
        } else if (held) {
            // held is emptied before stop runs, and the Running is destroyed before Stopped is
            // sent.
            std::unique_ptr<Running> running = std::move(held);
            auto result = running->stop();
            running.reset();
            (void)events.send(Evt{Evt::Stopped{std::move(result)}});
        }
        if (wake)
            wake();
    }
    held.reset();
}

}  // namespace

Controller Controller::spawn(std::shared_ptr<Engine> engine, std::function<void()> wake) {
    Controller c;
    auto [cmd_tx, cmd_rx] = channel::unbounded<Cmd>();
    auto [evt_tx, evt_rx] = channel::unbounded<Evt>();
    c.commands_ = std::move(cmd_tx);
    c.events_ = std::move(evt_rx);
    c.thread_ = orvelle_support::spawn_named("orvelle-controller", run, std::move(cmd_rx),
                                             std::move(evt_tx), std::move(engine), std::move(wake));
    return c;
}

// The current thread is shut down first, so the thread taken over from other is the only one left
// running.
Controller& Controller::operator=(Controller&& other) noexcept {
    if (this != &other) {
        close_and_join();
        commands_ = std::move(other.commands_);
        events_ = std::move(other.events_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Controller::~Controller() {
    close_and_join();
}

void Controller::close_and_join() {
    commands_.reset();  // closes the queue: the thread ends after its command
    if (thread_.joinable())
        thread_.join();
    // Dropped only after the join, once the thread can send nothing more.
    events_.reset();
}

// With no command sender the request is dropped, and the result of send is ignored.
void Controller::start(RecordOptions options) {
    if (commands_)
        (void)commands_.send(Cmd{Cmd::Start{std::move(options)}});
}

void Controller::stop() {
    if (commands_)
        (void)commands_.send(Cmd{Cmd::Stop{}});
}

std::optional<Evt> Controller::try_event() {
    if (!events_)
        return std::nullopt;
    auto e = events_.try_recv();
    if (!e)
        return std::nullopt;
    return std::move(*e);
}

}  // namespace orvelle::recorder
