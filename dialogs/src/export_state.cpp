/*
 * Hands a finished export's outcome from the job to the dialog state, and keeps asking for a
 * repaint every 100 ms while a job still runs.
 */
#include "orvelle_dialogs/export_state.hpp"

#include <chrono>

namespace orvelle::editor::export_ui {

void ExportState::poll() {
    if (!job)
        return;
    if (auto outcome = job->take()) {
        result = std::move(*outcome);
        job.reset();
    }
}

void ExportState::poll(const orvelle_ui::RepaintHandle& repaint) {
    poll();
    if (job)
        repaint.request_after(std::chrono::milliseconds(100));
}

}  // namespace orvelle::editor::export_ui
