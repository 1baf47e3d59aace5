#pragma once
// A headless ImGui context for GUI tests: the real look (theme and a DejaVu
// Sans atlas, so text measures as on screen), no GL and no window, a fixed
// frame time, and pointer and key input scripted frame by frame.
//
//   orvelle_ui_testing::Harness h({400, 300});
//   h.move({20, 10});
//   h.frame([&] { clicked = kit::pill(...); });
//   h.press();   h.frame(gui);
//   h.release(); h.frame(gui);
//
// `frame` runs one whole ImGui frame around `gui` inside a borderless window
// filling the display ("harness"), so widgets have a window to live in.
// The recording painter (`painter()`) is cleared at the start of each frame.
// ImGui samples input once a frame: a press and its release go on different
// frames (`click` does that). The kit records every widget of a frame in
// `probe()`, so input can aim at a control by its label.

#include <imgui.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_ui/context.hpp"
#include "orvelle_ui/icons.hpp"
#include "orvelle_ui/image.hpp"
#include "orvelle_ui/painter.hpp"
#include "orvelle_ui/probe.hpp"
#include "orvelle_ui/textures.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle_ui_testing {

// The harness's texture maker: keeps each picture under a made-up id and
// counts what was made and freed.
class FakeTextures final : public orvelle_ui::TextureMaker {
  public:
    ImTextureID upload(const orvelle_ui::Image& image) override;
    void release(ImTextureID texture) override;
    int uploads() const { return static_cast<int>(pictures_.size()); }
    int releases() const { return releases_; }
    int alive() const { return uploads() - releases_; }
    // The picture of a texture made here, or null.
    const orvelle_ui::Image* picture(ImTextureID id) const;

  private:
    static constexpr std::uintptr_t first_id = 1 << 20;  // apart from the icons' ids
    std::vector<orvelle_ui::Image> pictures_;
    int releases_ = 0;
};

class Harness {
  public:
    explicit Harness(ImVec2 display = {800, 600});
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // One frame: NewFrame, the harness window, `gui`, Render.
    void frame(const std::function<void()>& gui);
    // Frames with no input change, `n` times.
    void frames(int n, const std::function<void()>& gui);

    // Input for the next frame.
    void move(ImVec2 pos);
    void no_pointer();  // the pointer leaves the window
    void press(int button = 0);
    void release(int button = 0);
    void key(int glfw_key, bool down);
    void text(unsigned int c);
    void wheel(float dy);
    // Move to `pos`, press, release: three frames of `gui`.
    void click(ImVec2 pos, const std::function<void()>& gui);
    // Clicks the control of `kind` labelled `label` in the last frame's probe
    // (a frame of `gui` is drawn first when there is none): moves to its
    // centre, and only when the control took the hover in that frame presses
    // and releases. Otherwise nothing is pressed and the error names the
    // control, the item that took the hover and their rectangles.
    std::expected<void, std::string> click(orvelle_ui::ProbeKind kind, std::string_view label,
                                           const std::function<void()>& gui);
    // After a frame with the pointer over `target`: the error above when
    // another item (or none) took the hover.
    std::expected<void, std::string> hovers(const orvelle_ui::ProbeEntry& target) const;

    ImGuiContext* context() const { return ctx_; }
    const orvelle_ui::theme::FontSet& fonts() const { return fonts_; }
    orvelle_ui::RecordingPainter& painter() { return *painter_; }
    // What the kit laid out in the last frame (cleared when a frame starts).
    const orvelle_ui::Probe& probe() const { return probe_; }
    // The cursor shape asked for in the last frame, if any.
    std::optional<orvelle_ui::Cursor> requested_cursor() const { return last_cursor_; }
    int frame_count() const { return frame_count_; }
    // Icons are drawn for real and kept as pictures, each under a made-up texture id.
    orvelle_ui::icons::Cache& icons() { return *icons_; }
    const orvelle_ui::Image* icon_picture(ImTextureID id) const;
    // The texture maker of the context's slots.
    FakeTextures& textures() { return *textures_; }

  private:
    ImGuiContext* ctx_ = nullptr;
    orvelle_ui::theme::FontSet fonts_;
    orvelle_ui::ContextSlots slots_;
    orvelle_ui::Probe probe_;
    std::unique_ptr<orvelle_ui::RecordingPainter> painter_;
    std::optional<orvelle_ui::Cursor> last_cursor_;
    std::vector<orvelle_ui::Image> pictures_;  // texture id n is pictures_[n - 1]
    std::unique_ptr<orvelle_ui::icons::Cache> icons_;
    std::shared_ptr<FakeTextures> textures_ = std::make_shared<FakeTextures>();
    int frame_count_ = 0;
};

// How far a picture is from a reference: the share of pixels with any
// channel more than `tolerance` apart (1 when the sizes differ).
double differing_share(const orvelle_ui::Image& got, const orvelle_ui::Image& want, int tolerance);

// Where a test writes a picture for a person to look at: the folder CTest
// names in ORVELLE_TEST_PICTURES (test-pictures/TEST in the build folder,
// rewritten by each run and never in the temporary folders), else the test's
// temporary folder. The folder is made when missing.
std::string artefact_path(const std::string& name);

// Compares `got` with the PNG at `reference`; with ORVELLE_UPDATE_GOLDEN set
// in the environment it writes `got` there instead. Also writes `got` to
// `artefact` for a person to look at. Returns the differing share, or an error.
std::expected<double, std::string> compare_with_reference(const orvelle_ui::Image& got,
                                                          const std::string& reference,
                                                          const std::string& artefact,
                                                          int tolerance);

// The DejaVu Sans file every harness bakes (read once per process).
std::shared_ptr<const orvelle_ui::theme::FontFile> dejavu();

}  // namespace orvelle_ui_testing
