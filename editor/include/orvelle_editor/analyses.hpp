#pragma once
// The editor's analyses besides the project: the run of speech to text that
// makes captions. The captions panel starts it with its choices and shows
// it; nothing of it is saved.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "orvelle_captions/worker.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_ui/repaint.hpp"

namespace orvelle_editor {

using CapEvent = orvelle_captions::speech::CapEvent;

// A run of speech to text (the model and language it runs with are the
// captions panel's choices, handed to `EditorState::start_captions`).
struct CapState {
    // Nothing yet, the captions found (source ms), or the failure's text.
    std::variant<std::monostate, std::vector<orvelle_captions::speech::Caption>, std::string>
        result;
    // The events of the run being read; none when no run is read.
    std::optional<orvelle_support::channel::Receiver<CapEvent>> receiver;
    // Stops the run being read once no copy of it is left (a new run
    // replaced it, or the editor closed).
    std::shared_ptr<std::stop_source> run_stop;
    std::string status;  // the latest status text of a running transcription
    bool busy = false;

    // Takes what the run sent, without waiting: a status replaces the status
    // text; a final event (the captions or an error) becomes the result, and
    // busy, the receiver and the status text are cleared. A queue that
    // closes without a final event gives the error "the caption worker
    // stopped unexpectedly". While busy it asks `repaint` for a frame in
    // 150 ms. Does nothing without a receiver; true when an event arrived.
    bool poll(const orvelle_ui::RepaintHandle& repaint);
};

}  // namespace orvelle_editor
