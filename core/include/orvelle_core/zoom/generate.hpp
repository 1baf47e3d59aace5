#pragma once
// Zoom regions made from a recording's input log: the view zooms in around
// every left click and every burst of typing, and regions that come close to
// one another are joined. All times are source ms of the recording.

#include <vector>

#include "orvelle_core/input/input_log.hpp"
#include "orvelle_core/project/zoom.hpp"

namespace orvelle_core::zoom {

// What the editor passes is noted beside each field; `zoom`, `click_pre` and
// `type_pre` follow the project's animation settings (default zoom level and
// ease-in time), the rest are fixed.
struct ZoomParams {
    double zoom = 2.0;           // zoom level of every region: the default zoom level
    double click_pre = 650.0;    // ms a click's region starts before it: ease-in + 150
    double click_post = 2500.0;  // ms a click's region lasts after it
    double type_pre = 800.0;     // ms before a burst's first key: ease-in + 300
    double type_post = 700.0;    // ms after a burst's last key
    double key_gap = 1200.0;     // largest pause between two keys of one burst
    double merge_gap = 400.0;    // largest gap between two regions that are still joined
    double min_len = 1000.0;     // shortest region kept
};

// The "follow-cursor" regions for the left-button presses and the key presses
// of `log`, in ascending start order, with ids "zoom-0", "zoom-1", ... No
// region ends after `duration_ms`. Never fails; an empty log gives no regions.
std::vector<project::ZoomRegion> generate(const input::InputLog& log, const ZoomParams& params,
                                          double duration_ms);

}  // namespace orvelle_core::zoom
