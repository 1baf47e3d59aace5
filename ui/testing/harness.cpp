/*
 * Implements the test harness: a headless ImGui context with the real theme fonts, scripted input
 * written into that context's IO between frames, frames run inside a window filling the display,
 * and picture comparison against PNG references. The constructor puts the fonts, probe, icon cache
 * and fake textures in `slots_`, which `io.UserData` points to, so kit code finds them through the
 * context. Each input method makes `ctx_` current first, so input reaches this harness whichever
 * context was current. Input set before `frame` is seen by that frame. Icon ids run from 1 up and
 * FakeTextures ids start above `first_id`, so the two never collide.
 */
#include "orvelle_ui_testing/harness.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cstdlib>
#include <filesystem>

#include "../src/key_map.hpp"

namespace orvelle_ui_testing {

using namespace orvelle_ui;

std::shared_ptr<const theme::FontFile> dejavu() {
    // A static local, so the font file is read once per process and every harness shares the same
    // FontFile.
    static const auto file = [] {
        const std::filesystem::path path[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
        return theme::read_ui_font(path);
    }();
    return file;
}

Harness::Harness(ImVec2 display) {
    // The caller's current context is restored at the end, or ours is left current when there was
    // none, so building a harness does not switch the context away from another one.
    ImGuiContext* before = ImGui::GetCurrentContext();
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60;
    io.UserData = &slots_;
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    // As the host's OpenGL 3 renderer: draw lists may pass 65,536 vertices.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    // The pointer starts off-screen, as with `no_pointer`, so nothing is hovered until `move`.
    io.MousePos = {-FLT_MAX, -FLT_MAX};
    map_keys(io);
    fonts_ = theme::install(dejavu(), 1);
    slots_.fonts = &fonts_;
    slots_.probe = &probe_;
    io.Fonts->TexID = reinterpret_cast<ImTextureID>(std::uintptr_t{1});  // never drawn
    painter_ = std::make_unique<RecordingPainter>(fonts_);
    icons_ = std::make_unique<icons::Cache>(
        [this](const Image& img) {
            pictures_.push_back(img);
            return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(pictures_.size()));
        },
        nullptr);
    slots_.icons = icons_.get();
    slots_.textures = textures_;
    ImGui::SetCurrentContext(before ? before : ctx_);
}

Harness::~Harness() {
    ImGui::DestroyContext(ctx_);
}

const Image* Harness::icon_picture(ImTextureID id) const {
    const auto n = reinterpret_cast<std::uintptr_t>(id);
    // Id 0 and ids past the last picture give null.
    return n >= 1 && n <= pictures_.size() ? &pictures_[n - 1] : nullptr;
}

ImTextureID FakeTextures::upload(const Image& image) {
    pictures_.push_back(image);
    // Ids run `first_id + 1`, `first_id + 2`, and so on; `picture` undoes this, so `first_id + 3`
    // gives index 2.
    return reinterpret_cast<ImTextureID>(first_id + pictures_.size());
}

// Only counts; the picture is kept, so `picture` still finds a released texture.
void FakeTextures::release(ImTextureID) {
    ++releases_;
}

const Image* FakeTextures::picture(ImTextureID id) const {
    const auto n = reinterpret_cast<std::uintptr_t>(id);
    return n > first_id && n - first_id <= pictures_.size() ? &pictures_[n - first_id - 1]
                                                            : nullptr;
}

void Harness::frame(const std::function<void()>& gui) {
    ImGui::SetCurrentContext(ctx_);
    painter_->clear();
    probe_.clear();
    // Reset each frame so `last_cursor_` holds only this frame's request.
    slots_.cursor.reset();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("harness", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    gui();
    ImGui::End();
    ImGui::Render();
    last_cursor_ = slots_.cursor;
    ImGuiIO& io = ImGui::GetIO();
    // The wheel lasts one frame: `wheel` adds with +=, so two calls before a frame sum, and the
    // total is cleared here. Buttons and position stay as set.
    io.MouseWheel = 0;
    io.MouseWheelH = 0;
    ++frame_count_;
}

void Harness::frames(int n, const std::function<void()>& gui) {
    for (int i = 0; i < n; ++i)
        frame(gui);
}

void Harness::move(ImVec2 pos) {
    ImGui::SetCurrentContext(ctx_);
    ImGui::GetIO().MousePos = pos;
}

void Harness::no_pointer() {
    ImGui::SetCurrentContext(ctx_);
    ImGui::GetIO().MousePos = {-FLT_MAX, -FLT_MAX};
}

void Harness::press(int button) {
    ImGui::SetCurrentContext(ctx_);
    ImGui::GetIO().MouseDown[button] = true;
}

void Harness::release(int button) {
    ImGui::SetCurrentContext(ctx_);
    ImGui::GetIO().MouseDown[button] = false;
}

void Harness::key(int glfw_key, bool down) {
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[glfw_key] = down;
    // Ctrl and Shift are recomputed from both sides, so releasing one Control while the other is
    // held leaves KeyCtrl set.
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
}

void Harness::text(unsigned int c) {
    ImGui::SetCurrentContext(ctx_);
    ImGui::GetIO().AddInputCharacter(c);
}

void Harness::wheel(float dy) {
    ImGui::SetCurrentContext(ctx_);
    ImGui::GetIO().MouseWheel += dy;
}

double differing_share(const Image& got, const Image& want, int tolerance) {
    // Different sizes or an empty picture count as wholly different, which also avoids dividing by
    // zero.
    if (got.width != want.width || got.height != want.height ||
        got.rgba.size() != want.rgba.size() || got.rgba.empty())
        return 1;
    size_t off = 0;
    // The break counts a pixel once, however many channels differ: 3 of 100 pixels off by more
    // than the tolerance give 0.03.
    for (size_t i = 0; i < got.rgba.size(); i += 4)
        for (size_t k = 0; k < 4; ++k)
            if (std::abs(int(got.rgba[i + k]) - int(want.rgba[i + k])) > tolerance) {
                ++off;
                break;
            }
    return static_cast<double>(off) / static_cast<double>(got.rgba.size() / 4);
}

std::string artefact_path(const std::string& name) {
    // An unset or empty variable falls back to the temporary folder. Errors from
    // `create_directories` are ignored, so a bad folder shows up only when the PNG write fails.
    const char* folder = std::getenv("ORVELLE_TEST_PICTURES");
    if (folder == nullptr || *folder == '\0')
        return (std::filesystem::temp_directory_path() / name).string();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return (std::filesystem::path(folder) / name).string();
}

std::expected<double, std::string> compare_with_reference(const Image& got,
                                                          const std::string& reference,
                                                          const std::string& artefact,
                                                          int tolerance) {
    // The artefact is written before any comparison, so it is there to look at even when reading
    // the reference fails.
    if (auto w = write_png(artefact, got); !w)
        return std::unexpected(w.error());
    // Any value counts, even an empty one. After rewriting the reference the share is 0.
    if (std::getenv("ORVELLE_UPDATE_GOLDEN")) {
        if (auto w = write_png(reference, got); !w)
            return std::unexpected(w.error());
        return 0.0;
    }
    const auto want = read_png(reference);
    if (!want)
        return std::unexpected(want.error());
    return differing_share(got, *want, tolerance);
}

void Harness::click(ImVec2 pos, const std::function<void()>& gui) {
    move(pos);
    frame(gui);
    press();
    frame(gui);
    release();
    frame(gui);
}

std::expected<void, std::string> Harness::hovers(const orvelle_ui::ProbeEntry& target) const {
    // ImGui's hovered id from the last frame; a target with id 0 never matches.
    const ImGuiID hovered = ctx_->HoveredId;
    if (target.id != 0 && hovered == target.id)
        return {};
    const auto rect_text = [](const orvelle_ui::Rect& r) {
        return fmt::format("({}, {})-({}, {})", r.min.x, r.min.y, r.max.x, r.max.y);
    };
    std::string over = hovered == 0 ? std::string("nothing") : fmt::format("item {:#x}", hovered);
    // Looks up the hovering item in the probe so the message can name its label and rectangle.
    for (const orvelle_ui::ProbeEntry& e : probe_.entries())
        if (e.id == hovered && hovered != 0) {
            over = fmt::format("\"{}\" at {}", e.label, rect_text(e.rect));
            break;
        }
    return std::unexpected(fmt::format("\"{}\" at {} did not take the pointer: {} did",
                                       target.label, rect_text(target.rect), over));
}

std::expected<void, std::string> Harness::click(orvelle_ui::ProbeKind kind, std::string_view label,
                                                const std::function<void()>& gui) {
    // With no frame drawn yet the probe is empty, so one frame fills it.
    if (frame_count_ == 0)
        frame(gui);
    const orvelle_ui::ProbeEntry* found = probe_.find(kind, label);
    if (!found)
        return std::unexpected(fmt::format("no control \"{}\" in the last frame", label));
    // Copied because the frames below clear and refill `probe_`.
    const orvelle_ui::ProbeEntry target = *found;
    move(target.rect.center());
    frame(gui);
    // Checked on the frame after the move and before any press, so a covered control fails without
    // a click.
    if (auto took = hovers(target); !took)
        return took;
    press();
    frame(gui);
    release();
    frame(gui);
    return {};
}

}  // namespace orvelle_ui_testing
