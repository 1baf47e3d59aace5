/*
 * Hands a running export's outcome to the panel once, then forgets the job; until that outcome
 * arrives, it keeps asking for repaints.
 */
#include "orvelle_editor/export_state.hpp"

#include <chrono>

namespace orvelle_editor {

void ExportState::poll(const orvelle_ui::RepaintHandle& repaint) {
    // With no job running there is nothing to wait for, so no repaint is requested and the panel
    // can go idle.
    if (!job)
        return;
    // The outcome is taken only once: the job is dropped in the same step, so later polls return
    // at once and leave `result` as it is.
    if (auto outcome = job->take()) {
        result = std::move(*outcome);
        job.reset();
        return;
    }
    // The outcome comes from another thread, so the frame keeps asking to be drawn about ten times
    // a second until `take` returns one.
    repaint.request_after(std::chrono::milliseconds(100));
}

}  // namespace orvelle_editor
