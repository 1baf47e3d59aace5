/*
 * Adapts the engine's Recording to the recorder's Engine and Running interfaces.
 * SystemEngine::start launches a Recording and wraps it in EngineRunning, which forwards the
 * queries and keeps only the text of any error. system_engine hands out a new SystemEngine.
 */
#include "orvelle_recorder/engine_port.hpp"

#include <optional>

namespace orvelle::recorder {

namespace {

using orvelle_engine::recorder::Recording;

class EngineRunning final : public Running {
  public:
    // The package folder is copied here, so folder() keeps answering after stop has emptied
    // recording_.
    explicit EngineRunning(Recording recording)
        : recording_(std::move(recording)), folder_(recording_->package()) {}
    const std::filesystem::path& folder() const override { return folder_; }
    std::shared_ptr<LiveStats> stats() const override { return recording_->stats(); }
    std::optional<std::string> camera_left_out() const override {
        return recording_->camera_left_out();
    }
    std::optional<std::string> microphone_left_out() const override {
        return recording_->microphone_left_out();
    }
    std::optional<std::string> system_audio_left_out() const override {
        return recording_->system_audio_left_out();
    }
    // Recording::stop is called on an rvalue, so the Recording is moved out and the optional is
    // emptied first. After this, only folder() can still be called.
    std::expected<Finished, std::string> stop() override {
        Recording recording = std::move(*recording_);
        recording_.reset();
        auto finished = std::move(recording).stop();
        if (!finished)
            return std::unexpected(finished.error().text);
        return std::move(*finished);
    }

  private:
    std::optional<Recording> recording_;  // empty once stopped
    std::filesystem::path folder_;
};

class SystemEngine final : public Engine {
  public:
    std::expected<std::unique_ptr<Running>, std::string> start(RecordOptions options) override {
        auto recording = Recording::start(std::move(options));
        if (!recording)
            return std::unexpected(std::move(recording.error().text));
        return std::make_unique<EngineRunning>(std::move(*recording));
    }
};

}  // namespace

std::shared_ptr<Engine> system_engine() {
    return std::make_shared<SystemEngine>();
}

}  // namespace orvelle::recorder
