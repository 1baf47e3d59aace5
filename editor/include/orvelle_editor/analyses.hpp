#pragma once
// The editor's analyses besides the project: the run of speech to text that
// makes captions, and the settings and last results of the pause and idle
// finders. The captions and pace panels show and set them, the timeline's
// tools row runs the pause finder with them; nothing of them is saved.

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

// The pause and idle finders' settings and the result lines they show
// (never saved).
struct PaceOpts {
    std::string idle_result;   // the last idle speed-up or ease run, shown under its button
    std::string jump_result;   // the last jump-cut run, shown in the jump-cut section
    double idle_min_s = 2.5;   // the shortest stretch without activity that counts as idle
    double idle_speed = 4.0;   // the speed given to idle stretches
    double ease_s = 0.4;       // one speed ease, output seconds
    double hold_s = 1.5;       // an inserted freeze frame
    double silence_s = 0.45;   // the shortest pause in speech that becomes a jump cut
    double keep_s = 0.11;      // speech kept on each side of a pause
    double sensitivity = 0.5;  // of the pause finder, 0..1
    bool keep_talking = true;  // stretches with speech are never idle
};

}  // namespace orvelle_editor
