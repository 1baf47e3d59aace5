#include "orvelle_dialogs/export_state.hpp"

namespace orvelle::editor::export_ui {

void ExportState::poll() {
    if (!job)
        return;
    if (auto outcome = job->take()) {
        result = std::move(*outcome);
        job.reset();
    }
}

}  // namespace orvelle::editor::export_ui
