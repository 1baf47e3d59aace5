#pragma once
// What the recording controller needs of the engine: start a recording, and
// stop the one that runs. The program uses the engine's `Recording`
// (`system_engine`); tests put a scripted engine in its place.
//
// Both calls block the calling thread (the controller's), never the GUI's.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "orvelle_engine/recording.hpp"

namespace orvelle::recorder {

using orvelle_engine::recorder::Finished;
using orvelle_engine::recorder::LiveStats;
using orvelle_engine::recorder::RecordOptions;

// A running recording. Dropping it releases it without writing the package.
class Running {
  public:
    virtual ~Running() = default;
    virtual const std::filesystem::path& folder() const = 0;
    virtual std::shared_ptr<LiveStats> stats() const = 0;
    // Why the camera the options asked for is not recorded; none when it is.
    virtual std::optional<std::string> camera_left_out() const { return std::nullopt; }
    // Why the microphone or the system sound the options asked for is not
    // recorded; none when it is.
    virtual std::optional<std::string> microphone_left_out() const { return std::nullopt; }
    virtual std::optional<std::string> system_audio_left_out() const { return std::nullopt; }
    // Finishes the files and writes the project; called at most once.
    virtual std::expected<Finished, std::string> stop() = 0;
};

class Engine {
  public:
    virtual ~Engine() = default;
    // Starts a recording; returns once it runs, or the engine's error text.
    virtual std::expected<std::unique_ptr<Running>, std::string> start(RecordOptions options) = 0;
};

// `Recording::start` and `Recording::stop`.
std::shared_ptr<Engine> system_engine();

}  // namespace orvelle::recorder
