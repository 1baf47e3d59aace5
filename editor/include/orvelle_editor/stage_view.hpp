#pragma once
// The stage as drawn: background glow, the header row with the aspect and
// preview-quality choices, the picture the preview worker composed, and the
// places of the transport bar and the picture's handles.
//
// Each frame `draw_stage` recomputes the render track when a change made it
// stale, sends the worker a request when the generation, the frame at the
// playhead or the compose size changed, takes the worker's newest answer,
// and shows the newest picture. It never waits for the worker and asks for
// no timed repaints: the worker asks for one after each answer, so an idle
// editor draws nothing and an error or an ended worker stops all waiting.
//
// Threads: GUI thread only.

#include <imgui.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "orvelle_editor/preview.hpp"
#include "orvelle_editor/stage.hpp"
#include "orvelle_ui/painter.hpp"
#include "orvelle_ui/window_host.hpp"

namespace orvelle_editor::stage {

// The window's texture for the stage picture: made on the first picture and
// when the size changes, updated in place otherwise. Rows are top first.
class PictureTexture {
  public:
    virtual ~PictureTexture() = default;
    virtual ImTextureID show(const preview::RgbaBytes& rgba, std::uint32_t width,
                             std::uint32_t height) = 0;
};

// The picture as a texture of the window host, usable in each of its
// windows: one texture, its pixels replaced by each new picture.
class HostTexture final : public PictureTexture {
  public:
    explicit HostTexture(orvelle_ui::WindowHost& host) : host_(&host) {}
    HostTexture(HostTexture&& other) noexcept
        : host_(other.host_), texture_(std::exchange(other.texture_, ImTextureID{})) {}
    HostTexture& operator=(HostTexture&&) = delete;
    ~HostTexture() override;
    ImTextureID show(const preview::RgbaBytes& rgba, std::uint32_t width,
                     std::uint32_t height) override;

  private:
    orvelle_ui::WindowHost* host_;
    ImTextureID texture_{};
};

// What the stage keeps between frames besides the editor state.
struct StageView {
    std::shared_ptr<const Project> project;                         // the pair the requests share,
    std::shared_ptr<const orvelle_core::track::RenderTrack> track;  // made once per change
    std::uint64_t generation = 0;
    std::uint64_t changes = 0;               // the editor's changes the pair is of
    std::optional<Sent> sent;                // the last request
    bool sent_playing = false;               // whether it asked for playback
    std::optional<Sent> shown;               // what the shown picture answered
    ImTextureID texture{};                   // the shown picture, once there is one
    std::optional<preview::PreviewGeo> geo;  // of the shown picture
    preview::ReplyTimes shown_times;         // the worker's steps for it (measurements)
    std::optional<RectPt> picture;           // where it was drawn, points
    std::optional<RectPt> recording;         // the recording's rectangle on the stage, points
    bool crop_page = false;  // the inspector shows the crop page (the window sets it each frame)
};

// Draws the stage of `editor` into `area` (points) of the current ImGui
// window. `worker` may be null (no preview); `pixels_per_point` is the
// window's framebuffer scale.
void draw_stage(EditorState& editor, StageView& view, preview::PreviewWorker* worker,
                PictureTexture& texture, orvelle_ui::Painter& p, RectPt area,
                float pixels_per_point);

}  // namespace orvelle_editor::stage
