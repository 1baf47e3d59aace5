// The input device listing.

#include "orvelle_audio/devices.hpp"

#include <algorithm>
#include <cctype>

#include "orvelle_audio/device_layer.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle_audio::devices {

// Matches "monitor" anywhere in the name after ascii_lower, so "Monitor of Built-in Audio" counts
// as a monitor.
bool is_monitor_name(std::string_view name) {
    return orvelle_support::utf8::ascii_lower(name).find("monitor") != std::string::npos;
}

std::vector<DeviceInfo> list_devices(device_layer::DeviceLayer& layer) {
    const std::optional<std::string> default_id = layer.default_input();
    std::vector<DeviceInfo> out;
    for (const auto& d : layer.input_devices()) {
        // Without a default input from the layer, no entry is marked default.
        out.push_back({.id = d.id,
                       .name = d.name,
                       .monitor = is_monitor_name(d.name),
                       .default_ = default_id && *default_id == d.id});
    }
    // The default output's monitor moves to the place of the first monitor.
    if (const auto sink_monitor = layer.default_output_monitor()) {
        auto first = std::ranges::find_if(out, [](const DeviceInfo& d) { return d.monitor; });
        auto it = std::ranges::find_if(
            out, [&](const DeviceInfo& d) { return d.monitor && d.id == *sink_monitor; });
        // Example: with monitors at positions 1, 3 and 5 and the sink's at 5, rotate(1, 5, 6) puts
        // it at 1 and moves 1–4 down one, keeping their order. Nothing moves when there is no
        // monitor or it is already first.
        if (first != out.end() && it != out.end() && it != first)
            std::rotate(first, it, it + 1);
    }
    return out;
}

std::vector<DeviceInfo> list_devices() {
    // The layer is a temporary, so its connection is made for this listing and dropped when the
    // call returns.
    return list_devices(*device_layer::pulse_layer());
}

}  // namespace orvelle_audio::devices
