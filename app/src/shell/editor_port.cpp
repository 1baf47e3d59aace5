#include "orvelle_app/editor_port.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <cmath>
#include <utility>

#include "orvelle_engine/package.hpp"
#include "orvelle_support/saturate.hpp"
#include "orvelle_ui/kit.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::shell {

namespace fs = std::filesystem;
namespace kit = orvelle_ui::kit;
namespace theme = orvelle_ui::theme;
using orvelle_ui::Anchor;
using orvelle_ui::Rect;
using theme::TextStyle;

namespace {

// A label and its value on one line.
void fact(orvelle_ui::Painter& p, std::string_view label, std::string_view value, float width) {
    const Rect r = kit::allocate({width, 20});
    p.text({r.min.x, r.min.y}, Anchor::TopLeft, label, TextStyle::Body, theme::MUTED);
    const float x = r.min.x + 110;
    p.text({x, r.min.y}, Anchor::TopLeft, kit::fit_text(p, value, 13, width - 110), TextStyle::Body,
           theme::TEXT);
}

}  // namespace

std::string length_text(double ms) {
    const auto tenths =
        orvelle_support::saturate_cast<std::int64_t>(std::floor(std::max(ms, 0.0) / 100));
    return fmt::format("{}:{:02}.{}", tenths / 600, tenths / 10 % 60, tenths % 10);
}

bool draw_placeholder_editor(orvelle_editor::EditorState& state, const PlaceholderInfo& info,
                             orvelle_ui::Painter& p, desktop::Opener& opener) {
    bool close = false;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    constexpr float margin = 32;
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {margin, margin});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin("##editor", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground);
    const float width = std::max(display.x - 2 * margin, 100.0f);

    const std::string& name = state.project.name;
    const Rect h = kit::allocate({width, 26});
    p.text(h.min, Anchor::TopLeft, kit::fit_text(p, name, 21, width), TextStyle::Heading,
           theme::TEXT, 21);
    kit::space(4);
    const auto& media = state.project.media;
    fact(p, "Length", length_text(media.duration_ms), width);
    fact(p, "Frames", fmt::format("{}", state.screen_frames.times.size()), width);
    fact(p, "Size", fmt::format("{} \xc3\x97 {}", media.width, media.height), width);
    fact(p, "Encoder", info.encoder.empty() ? std::string("H.264") : info.encoder, width);
    fact(p, "Folder", state.package_path.native(), width);
    kit::space(8);
    kit::muted(p, "The editor's timeline, panels and export come with a later version.");
    if (state.error_message)
        p.text_wrapped(kit::allocate({width, 36}).min, width, *state.error_message, TextStyle::Body,
                       theme::WARN_TEXT);
    kit::space(12);

    const bool asking = !std::holds_alternative<std::monostate>(state.pending);
    if (asking) {
        const std::string_view question =
            std::holds_alternative<orvelle_editor::CloseRequest>(state.pending)
                ? "Save the changes to this project before closing it?"
                : "Save the changes to this project before opening another?";
        p.text(kit::allocate({width, 22}).min, Anchor::TopLeft, question, TextStyle::Body,
               theme::TEXT);
        kit::Row row(34);
        if (kit::primary(p, std::nullopt, "Save").clicked)
            state.save_answer = orvelle_editor::SaveAnswer::Save;
        if (kit::pill(p, std::nullopt, "Don't Save", false, false, false).clicked)
            state.save_answer = orvelle_editor::SaveAnswer::DontSave;
        if (kit::pill(p, std::nullopt, "Cancel", false, false, false).clicked)
            state.save_answer = orvelle_editor::SaveAnswer::Cancel;
    } else {
        kit::Row row(34);
        if (kit::primary(p, std::nullopt, "Show in folder").clicked)
            opener.reveal(state.package_path);
        if (kit::pill(p, std::nullopt, "Close", false, false, false).clicked)
            close = true;
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
    return close;
}

// ---- StateEditorPort ----

StateEditorPort::StateEditorPort(std::shared_ptr<desktop::Opener> opener,
                                 orvelle_editor::OpenOptions options)
    : opener_(std::move(opener)), options_(std::move(options)) {}

std::expected<std::unique_ptr<recorder::Editor>, std::string> StateEditorPort::open(
    const fs::path& folder) {
    auto state = orvelle_editor::EditorState::open(folder, options_);
    if (!state)
        return std::unexpected(std::move(state.error()));
    PlaceholderInfo info;
    std::error_code ec;
    for (const auto& [package, encoder] : encoders_)
        if (fs::equivalent(package, folder, ec))
            info.encoder = encoder;
    return std::make_unique<StateEditor>(std::move(*state), std::move(info), opener_);
}

void StateEditorPort::remember_encoder(const fs::path& package, std::string encoder) {
    encoders_[package] = std::move(encoder);
}

// ---- StateEditor ----

StateEditor::StateEditor(orvelle_editor::EditorState state, PlaceholderInfo info,
                         std::shared_ptr<desktop::Opener> opener)
    : state_(std::move(state)), info_(std::move(info)), opener_(std::move(opener)) {}

void StateEditor::auto_jump_cuts(double, double, double) {
    // The analysis reads the whole voice track (seconds per hour of
    // recording), too long for the GUI thread: the editor's own window runs
    // it on a worker. Until then a camera-only recording opens uncut.
}

std::optional<std::string> StateEditor::write_project() {
    const auto saved =
        orvelle_engine::package::Package(state_.package_path).save_project(state_.project);
    if (!saved)
        return saved.error();
    return std::nullopt;
}

std::optional<fs::path> StateEditor::take_folder_to_open() {
    return std::exchange(state_.folder_to_open, std::nullopt);
}

std::optional<fs::path> StateEditor::take_file_to_compress() {
    return std::exchange(state_.file_to_compress, std::nullopt);
}

std::optional<recorder::SaveAnswer> StateEditor::take_save_answer() {
    const auto answer = std::exchange(state_.save_answer, std::nullopt);
    if (!answer)
        return std::nullopt;
    switch (*answer) {
        case orvelle_editor::SaveAnswer::Save:
            return recorder::SaveAnswer::Save;
        case orvelle_editor::SaveAnswer::DontSave:
            return recorder::SaveAnswer::DontSave;
        case orvelle_editor::SaveAnswer::Cancel:
            return recorder::SaveAnswer::Cancel;
    }
    return std::nullopt;
}

recorder::PendingRequest StateEditor::pending() const {
    if (std::holds_alternative<orvelle_editor::CloseRequest>(state_.pending))
        return recorder::CloseRequest{};
    if (const auto* folder = std::get_if<fs::path>(&state_.pending))
        return *folder;
    return std::monostate{};
}

void StateEditor::set_pending(recorder::PendingRequest request) {
    if (std::holds_alternative<recorder::CloseRequest>(request))
        state_.pending = orvelle_editor::CloseRequest{};
    else if (auto* folder = std::get_if<fs::path>(&request))
        state_.pending = std::move(*folder);
    else
        state_.pending = std::monostate{};
}

bool StateEditor::draw(orvelle_ui::Frame& frame) {
    orvelle_ui::DrawListPainter painter(*ImGui::GetForegroundDrawList(), frame.fonts());
    return draw_placeholder_editor(state_, info_, painter, *opener_);
}

}  // namespace orvelle::shell
