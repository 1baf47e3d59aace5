// The headless compositor of the exports. This build has no GPU compositor
// yet: exports fail with a clear message instead of drawing nothing.

#include "orvelle_engine/export.hpp"

namespace orvelle_engine::export_ {

Result<std::unique_ptr<FrameCompositor>> headless_compositor() {
    return std::unexpected(std::string("no GPU compositor in this build"));
}

}  // namespace orvelle_engine::export_
