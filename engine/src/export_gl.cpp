// The exports' compositor on the GPU: the OpenGL ES compositor with its own
// context on EGL's surfaceless platform, made and used on the export's
// thread.

#include <array>

#include "orvelle_engine/export.hpp"
#include "orvelle_render/gpu.hpp"

namespace orvelle_engine::export_ {

namespace {

// Whether two pictures hold the same pixels: a still screen decodes to the
// same picture frame after frame, which then needs no upload and keeps what
// the compositor sampled from it. Tells a different picture at its first
// differing row, so the check costs little beside the upload it saves.
bool same_pixels(const orvelle_encode::types::I420& a, const orvelle_encode::types::I420& b) {
    return a.width == b.width && a.height == b.height && a.y == b.y && a.u == b.u && a.v == b.v;
}

class GlCompositor final : public FrameCompositor {
  public:
    explicit GlCompositor(orvelle_render::gpu::Compositor compositor)
        : compositor_(std::move(compositor)) {}

    void upload_slot(std::size_t slot, const orvelle_encode::types::I420& picture) override {
        if (slot < held_.size())
            held_[slot].reset();
        compositor_.upload_slot(slot, picture);
    }
    // A picture held here cannot go back to its pool and be decoded into, so
    // the same pointer is the same picture: it stays uploaded, and the
    // compositor keeps what it sampled from it.
    void upload_shared(std::size_t slot,
                       const orvelle_encode::types::SharedI420& picture) override {
        if (slot >= held_.size() || !picture)
            return;
        if (compositor_.slot(slot) && held_[slot] &&
            (held_[slot] == picture || same_pixels(*held_[slot], *picture))) {
            held_[slot] = picture;
            return;
        }
        compositor_.upload_slot(slot, *picture);
        held_[slot] = picture;
    }
    void clear_slot(std::size_t slot) override {
        if (slot < held_.size())
            held_[slot].reset();
        compositor_.empty_slot(slot);
    }
    Result<void> render(const orvelle_render::scene::Scene& scene) override {
        (void)compositor_.render(scene);
        return {};
    }
    void prepare(const orvelle_render::scene::Scene& next) override { compositor_.prepare(next); }
    Result<void> read_rgba_into(RgbaBytes& rgba) override {
        return compositor_.read_rgba_into(rgba);
    }
    std::optional<orvelle_render::scene::OutputBox> drawn_box() const override {
        return compositor_.drawn_box();
    }
    Result<void> read_rgba_box_into(RgbaBytes& rgba,
                                    const orvelle_render::scene::OutputBox& box) override {
        return compositor_.read_rgba_box_into(rgba, box);
    }

  private:
    orvelle_render::gpu::Compositor compositor_;
    // The shared picture each source slot shows, while it shows it.
    std::array<orvelle_encode::types::SharedI420, orvelle_render::gpu::source_slots> held_;
};

}  // namespace

Result<std::unique_ptr<FrameCompositor>> headless_compositor() {
    auto compositor = orvelle_render::gpu::Compositor::headless();
    if (!compositor)
        return std::unexpected(std::move(compositor.error()));
    return std::make_unique<GlCompositor>(std::move(*compositor));
}

}  // namespace orvelle_engine::export_
