#pragma once
// The probe: what the widget kit laid out in one frame, for scripted input.
// While a context's slots hold a probe, every kit widget records its kind,
// its label, the rectangle that takes the pointer and the value text it
// shows, so a test can press, drag and release on a control it names instead
// of on coordinates. Without a probe the kit records nothing.

#include <imgui.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_ui/painter.hpp"

namespace orvelle_ui {

enum class ProbeKind : std::uint8_t {
    Heading,  // kit::h3
    Label,    // kit::field_label (the value text beside it)
    Button,   // btn_line_w, primary, pill, icon_btn_sized (by tooltip)
    Toggle,   // toggle_row (value "on" or "off")
    Color,    // color_row's swatch (value the colour text)
    Segment,  // one cell of segmented (value "selected" when it is)
    Slider,   // the slider's rail (value the formatted value)
    Select,   // select's combo (value the selected text)
    Tile,     // one tile of grid or pos_grid
};

struct ProbeEntry {
    ProbeKind kind;
    std::string label;
    Rect rect{};
    ImGuiID id = 0;     // 0 for items that take no pointer
    std::string value;  // what the widget shows beside its label, if anything
};

class Probe {
  public:
    void clear() { entries_.clear(); }
    void record(ProbeKind kind, std::string_view label, const Rect& rect, ImGuiID id,
                std::string_view value = {});
    const std::vector<ProbeEntry>& entries() const { return entries_; }
    // The first entry of `kind` labelled `label` in this frame, or null.
    const ProbeEntry* find(ProbeKind kind, std::string_view label) const;

  private:
    std::vector<ProbeEntry> entries_;
};

}  // namespace orvelle_ui
