#include "orvelle_core/input/input_log.hpp"

namespace orvelle_core::input {

json::Result<InputLog> InputLog::deserialize(std::string_view bytes) {
    return json::read<InputLog>(bytes);
}

std::string InputLog::serialize() const {
    std::string out;
    // About 45 bytes per pointer sample, the bulk of a log.
    out.reserve(64 + 48 * (moves.size() + clicks.size() + carets.size()) + 64 * keys.size());
    json::write_compact(out, *this);
    return out;
}

}  // namespace orvelle_core::input
