#pragma once
// The recording controller: one long-lived thread ("orvelle-controller")
// that starts and stops recordings, so the GUI thread never waits on the
// engine. The GUI talks to it through two unbounded queues: commands in
// (`start`, `stop`), events out (`try_event`, drained every frame).
//
// The thread holds at most one running recording. Commands run in order, so
// a Stop sent while a start is in progress stops the new recording right
// after it started. After every command the thread asks the GUI for a frame
// (`Wake`), so the next frame takes the event at once even when idle.
// Dropping the handle closes the command queue; the thread finishes the
// command in progress, releases a recording it still holds (without writing
// it) and ends, and the handle's destructor joins it.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "orvelle_recorder/engine_port.hpp"
#include "orvelle_support/channel.hpp"

namespace orvelle::recorder {

struct Cmd {
    struct Start {
        RecordOptions options;
    };
    struct Stop {};
    std::variant<Start, Stop> what;
};

struct Evt {
    struct Started {
        std::filesystem::path folder;      // the new package
        std::shared_ptr<LiveStats> stats;  // shared with the engine
        // Why the camera the options asked for is not recorded, if it is not.
        std::optional<std::string> camera_left_out;
        // The same for the microphone and the system sound.
        std::optional<std::string> microphone_left_out;
        std::optional<std::string> system_audio_left_out;
    };
    struct Failed {
        std::string text;  // the engine's, unchanged
    };
    struct Stopped {
        std::expected<Finished, std::string> result;
    };
    std::variant<Started, Failed, Stopped> what;
};

class Controller {
  public:
    // Starts the thread. `wake` asks the GUI for a frame (any thread).
    static Controller spawn(std::shared_ptr<Engine> engine, std::function<void()> wake);

    Controller(Controller&&) noexcept = default;
    Controller& operator=(Controller&&) noexcept;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    ~Controller();

    // Queue a command and return at once; dropped when the thread is gone.
    void start(RecordOptions options);
    void stop();

    // The next event, without waiting; none when the queue is empty.
    std::optional<Evt> try_event();

  private:
    Controller() = default;
    void close_and_join();

    orvelle_support::channel::Sender<Cmd> commands_;
    orvelle_support::channel::Receiver<Evt> events_;
    std::thread thread_;
};

}  // namespace orvelle::recorder
