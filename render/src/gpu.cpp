// Stub: the compositor's interface compiles; the implementation follows.
#include "orvelle_render/gpu.hpp"

namespace orvelle_render::gpu {

struct Compositor::State {
    std::array<std::optional<Planes>, source_slots> slots;
    std::array<std::optional<Layer>, layer_slots> layers;
    Counters counters;
};

Compositor::Compositor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Compositor::Compositor(Compositor&&) noexcept = default;
Compositor& Compositor::operator=(Compositor&&) noexcept = default;
Compositor::~Compositor() = default;

std::expected<Compositor, std::string> Compositor::headless() {
    return std::unexpected(std::string("no GPU adapter: not implemented yet"));
}
std::expected<Compositor, std::string> Compositor::new_() {
    return std::unexpected(std::string("GPU device: not implemented yet"));
}
void Compositor::upload_slot(std::size_t, const orvelle_encode::types::I420&) {}
void Compositor::empty_slot(std::size_t slot) { state_->slots.at(slot).reset(); }
const std::optional<Planes>& Compositor::slot(std::size_t slot) const {
    return state_->slots.at(slot);
}
void Compositor::upload_layer(std::size_t, const skia::Pixmap&) {}
void Compositor::empty_layer(std::size_t index) { state_->layers.at(index).reset(); }
const std::optional<Layer>& Compositor::layer(std::size_t index) const {
    return state_->layers.at(index);
}
TargetView Compositor::render(const scene::Scene&) { return {}; }
std::expected<std::vector<std::uint8_t>, std::string> Compositor::read_rgba() {
    return std::unexpected(std::string("nothing rendered yet"));
}
bool Compositor::make_current() { return true; }
void Compositor::release_current() {}
const Counters& Compositor::counters() const { return state_->counters; }

}  // namespace orvelle_render::gpu
