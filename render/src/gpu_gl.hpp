#pragma once
// The compositor's GL helpers: errors, texture and program making, texture
// binding and the GL state put back after each call. A GLES 3.0 (or desktop
// GL 4.3) context must be current.

#include <GLES3/gl3.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "gpu_shaders.hpp"
#include "orvelle_render/gpu.hpp"

namespace orvelle_render::gpu {

// The name of a GL error code.
std::string gl_error_text(GLenum code);

// Reports (once per distinct error, through the log's repeat counting) what
// GL flagged since the last check; drawing goes on.
void report_gl_errors(std::string_view where);

// Clears what GL flagged since the last check.
void drain_gl_errors();

inline GLsizei gl_size(std::uint32_t v) {
    return static_cast<GLsizei>(v);
}

// Deletes the texture (when there is one) and empties `texture`.
void drop_texture(Texture& texture);

// Whether the context draws into 16-bit float colour textures: core from
// GLES 3.2, an extension before.
bool float_targets();

// A sampler uniform and the texture unit it reads.
struct Unit {
    const char* name;
    GLint unit;
};

// Compiles and links one program, ties its uniform block to `block_binding`
// and its samplers to their units.
std::expected<GLuint, std::string> link_program(
    std::string_view label, const std::string& fragment_text, const char* block,
    GLuint block_binding, std::span<const Unit> units,
    const std::string& vertex_text = std::string(shaders::main_vert));

inline void bind_texture(GLint unit, const Texture& texture) {
    glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
    glBindTexture(GL_TEXTURE_2D, texture.id);
}

// The GL state the compositor changes that its user's drawing relies on,
// put back after each call.
class StateGuard {
  public:
    StateGuard() {
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fb_);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb_);
        glGetIntegerv(GL_VIEWPORT, viewport_);
    }
    StateGuard(const StateGuard&) = delete;
    StateGuard& operator=(const StateGuard&) = delete;
    ~StateGuard() {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_fb_));
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_fb_));
        glViewport(viewport_[0], viewport_[1], viewport_[2], viewport_[3]);
    }

  private:
    GLint draw_fb_ = 0;
    GLint read_fb_ = 0;
    GLint viewport_[4] = {0, 0, 0, 0};
};

}  // namespace orvelle_render::gpu
