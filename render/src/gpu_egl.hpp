#pragma once
// The compositor's own GLES 3 context, for `Compositor::headless`: Mesa's
// EGL surfaceless platform (no window; llvmpipe where there is no GPU), on
// one display that every such context shares, initialised with the first
// and terminated with the last.

#include <EGL/egl.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace orvelle_render::gpu {

// A GLES 3 context of our own with no surface, on the shared display (held
// from the first step that can fail, released last).
struct EglContext {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;

    EglContext() = default;
    EglContext(EglContext&& other) noexcept
        : display(std::exchange(other.display, EGL_NO_DISPLAY)),
          context(std::exchange(other.context, EGL_NO_CONTEXT)) {}
    EglContext& operator=(EglContext&&) = delete;
    EglContext(const EglContext&) = delete;
    EglContext& operator=(const EglContext&) = delete;
    ~EglContext();

    bool current() const { return eglGetCurrentContext() == context; }
};

// A context of its own, current on the calling thread. Fails with
// "no GPU adapter: {}" when no display or GLES 3 context can be made and
// "GPU device: {}" when it cannot be made current.
std::expected<EglContext, std::string> make_egl_context();

// "{call} failed ({the last EGL error})".
std::string egl_failure(std::string_view call);

}  // namespace orvelle_render::gpu
