// The panel host: one panel per side tab, drawn with a painter on the
// current window's draw list.

#include <imgui.h>

#include <cstdint>
#include <string_view>

#include "orvelle_panels/annotate.hpp"
#include "orvelle_panels/appearance.hpp"
#include "orvelle_panels/audio.hpp"
#include "orvelle_panels/camera.hpp"
#include "orvelle_panels/captions.hpp"
#include "orvelle_panels/crop.hpp"
#include "orvelle_panels/cursor.hpp"
#include "orvelle_panels/pace.hpp"
#include "orvelle_panels/panels.hpp"
#include "orvelle_panels/zoom.hpp"
#include "orvelle_ui/context.hpp"

namespace orvelle::editor::panels {

namespace {

// The panels, by tab value.
enum class Panel : std::uint8_t {
    Appearance,
    Cursor,
    Camera,
    Zoom,
    Audio,
    Crop,
    Annotate,
    Captions,
    Pace,
};

// Every byte past the captions tab shows the pace panel.
Panel panel_of(orvelle_editor::SideTab tab) {
    const auto value = static_cast<std::uint8_t>(tab);
    return value < 8 ? static_cast<Panel>(value) : Panel::Pace;
}

}  // namespace

void show(EditorState& state, PanelsState& panels, const orvelle_ui::Rect& region) {
    take_page_request(panels, state);
    const orvelle_ui::ContextSlots* slots = orvelle_ui::context_slots();
    assert(slots && slots->fonts && "panels are drawn inside a host or harness window");
    if (!slots || !slots->fonts)
        return;
    orvelle_ui::DrawListPainter p(*ImGui::GetWindowDrawList(), *slots->fonts);
    // Nothing a panel paints (an open colour swatch, a long label) leaves the column.
    p.push_clip(region);
    switch (panel_of(panels.tab)) {
        case Panel::Appearance:
            appearance::show(state, panels.swatches, p);
            break;
        case Panel::Cursor:
            cursor::show(state, p);
            break;
        case Panel::Zoom:
            zoom::show(state, p);
            break;
        case Panel::Camera:
            camera::show(state, p);
            break;
        case Panel::Audio:
            audio::show(state, p);
            break;
        case Panel::Crop:
            crop::show(state, p);
            break;
        case Panel::Captions:
            captions::show(state, panels.captions, p);
            break;
        case Panel::Pace:
            pace::show(state, panels.pace, p);
            break;
        case Panel::Annotate:
            annotate::show(state, p);
            break;
    }
    p.pop_clip();
}

}  // namespace orvelle::editor::panels
