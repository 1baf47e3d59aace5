#pragma once
// Textures a window's content makes for itself and keeps beyond the frame
// (the appearance panel's wallpaper previews): the maker of the window host
// (GL textures in the shared context, linear filtering, clamped edges, no
// mipmaps) or a fake of the test harness, reached through the context's
// slots, and a handle that frees its texture when dropped.
//
// Threads: the GUI thread.

#include <imgui.h>

#include <memory>
#include <utility>

#include "orvelle_ui/image.hpp"

namespace orvelle_ui {

class TextureMaker {
  public:
    virtual ~TextureMaker() = default;
    // A texture of the straight-alpha picture, usable in every window.
    virtual ImTextureID upload(const Image& image) = 0;
    virtual void release(ImTextureID texture) = 0;
};

// One texture, freed by its maker when the handle goes. The handle shares
// the maker, so a texture may outlive the window whose frame made it.
class Texture {
  public:
    Texture() = default;
    Texture(std::shared_ptr<TextureMaker> maker, const Image& image)
        : maker_(std::move(maker)), id_(maker_ ? maker_->upload(image) : ImTextureID{}) {}
    Texture(Texture&& other) noexcept
        : maker_(std::move(other.maker_)), id_(std::exchange(other.id_, ImTextureID{})) {}
    Texture& operator=(Texture&& other) noexcept {
        if (this != &other) {
            reset();
            maker_ = std::move(other.maker_);
            id_ = std::exchange(other.id_, ImTextureID{});
        }
        return *this;
    }
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    ~Texture() { reset(); }

    ImTextureID id() const { return id_; }

  private:
    void reset() {
        if (maker_ && id_)
            maker_->release(id_);
        id_ = ImTextureID{};
        maker_.reset();
    }

    std::shared_ptr<TextureMaker> maker_;
    ImTextureID id_{};
};

}  // namespace orvelle_ui
