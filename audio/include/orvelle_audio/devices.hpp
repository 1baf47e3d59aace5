#pragma once
// The audio input devices, for the microphone menu. Ids are "pulse:" and the
// PulseAudio source name; `AudioCapture::start` accepts them back.

#include <memory>
#include <string>
#include <vector>

namespace orvelle_audio::device_layer {
class DeviceLayer;
}

namespace orvelle_audio::devices {

struct DeviceInfo {
    std::string id;         // "pulse:" + source name
    std::string name;       // the device's description as the system reports it
    bool monitor = false;   // the lower-cased name contains "monitor" (a loopback)
    bool default_ = false;  // this is the system's default input device
};

// Every input device in the system's order, except that the default output's
// monitor comes first among the monitors (so "the first monitor" is the one
// that carries what the user hears). An unreachable server gives an empty list.
std::vector<DeviceInfo> list_devices();
std::vector<DeviceInfo> list_devices(device_layer::DeviceLayer& layer);

// True when the lower-cased `name` contains "monitor".
bool is_monitor_name(std::string_view name);

}  // namespace orvelle_audio::devices
