// (The extension's prototypes: before any EGL header.)
#define EGL_EGLEXT_PROTOTYPES
#include "gpu_egl.hpp"

#include <EGL/eglext.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <link.h>

#include <mutex>
#include <set>

namespace orvelle_render::gpu {

namespace {

std::string egl_error_text(EGLint code) {
    switch (code) {
        case EGL_SUCCESS:
            return "EGL_SUCCESS";
        case EGL_NOT_INITIALIZED:
            return "EGL_NOT_INITIALIZED";
        case EGL_BAD_ACCESS:
            return "EGL_BAD_ACCESS";
        case EGL_BAD_ALLOC:
            return "EGL_BAD_ALLOC";
        case EGL_BAD_ATTRIBUTE:
            return "EGL_BAD_ATTRIBUTE";
        case EGL_BAD_CONFIG:
            return "EGL_BAD_CONFIG";
        case EGL_BAD_CONTEXT:
            return "EGL_BAD_CONTEXT";
        case EGL_BAD_DISPLAY:
            return "EGL_BAD_DISPLAY";
        case EGL_BAD_MATCH:
            return "EGL_BAD_MATCH";
        case EGL_BAD_PARAMETER:
            return "EGL_BAD_PARAMETER";
        case EGL_BAD_SURFACE:
            return "EGL_BAD_SURFACE";
        default:
            return fmt::format("EGL error 0x{:04x}", code);
    }
}

bool has_word(const char* list, std::string_view word) {
    if (list == nullptr) {
        return false;
    }
    std::string_view rest(list);
    while (!rest.empty()) {
        const std::size_t end = rest.find(' ');
        if (rest.substr(0, end) == word) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return false;
}

// The surfaceless display every headless context shares. It is initialised
// when the first context starts and terminated when the last one ends:
// terminating it earlier would end the other contexts on it, and keeping it
// would keep the driver's rasteriser threads and memory in a program that
// no longer draws.
//
// The driver libraries the first start loads stay loaded: the driver keeps
// some allocations reachable only from its own static data, which unloading
// it would lose on every start, and loading it again would cost each start
// its time.
class SharedDisplay {
  public:
    std::expected<EGLDisplay, std::string> acquire() {
        const std::lock_guard lock(mutex_);
        if (users_ == 0) {
            const bool first = !started_once_;
            const auto before = first ? loaded_libraries() : std::set<std::string>{};
            const EGLDisplay display =
                eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, nullptr, nullptr);
            if (display == EGL_NO_DISPLAY) {
                return std::unexpected(egl_failure("eglGetPlatformDisplay"));
            }
            if (eglInitialize(display, nullptr, nullptr) != EGL_TRUE) {
                return std::unexpected(egl_failure("eglInitialize"));
            }
            if (first) {
                pin_libraries_loaded_since(before);
                started_once_ = true;
            }
            display_ = display;
        }
        ++users_;
        return display_;
    }

    void release() {
        const std::lock_guard lock(mutex_);
        if (--users_ == 0) {
            eglTerminate(display_);
            display_ = EGL_NO_DISPLAY;
        }
    }

  private:
    static std::set<std::string> loaded_libraries() {
        std::set<std::string> names;
        dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t, void* out) {
                if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
                    static_cast<std::set<std::string>*>(out)->insert(info->dlpi_name);
                }
                return 0;
            },
            &names);
        return names;
    }

    // Takes a never-released reference on each library loaded since
    // `before`; RTLD_NOLOAD loads nothing new.
    static void pin_libraries_loaded_since(const std::set<std::string>& before) {
        for (const std::string& name : loaded_libraries()) {
            if (!before.contains(name)) {
                dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            }
        }
    }

    std::mutex mutex_;
    int users_ = 0;
    bool started_once_ = false;
    EGLDisplay display_ = EGL_NO_DISPLAY;
};

SharedDisplay& shared_display() {
    static SharedDisplay display;
    return display;
}

}  // namespace

std::string egl_failure(std::string_view call) {
    return fmt::format("{} failed ({})", call, egl_error_text(eglGetError()));
}

EglContext::~EglContext() {
    if (context != EGL_NO_CONTEXT) {
        if (eglGetCurrentContext() == context) {
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        eglDestroyContext(display, context);
    }
    if (display != EGL_NO_DISPLAY) {
        shared_display().release();
    }
}

std::expected<EglContext, std::string> make_egl_context() {
    const auto adapter = [](std::string text) {
        return std::unexpected(fmt::format("no GPU adapter: {}", text));
    };
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!has_word(client, "EGL_MESA_platform_surfaceless")) {
        return adapter("the EGL surfaceless platform (EGL_MESA_platform_surfaceless) is missing");
    }
    auto display = shared_display().acquire();
    if (!display) {
        return adapter(display.error());
    }
    EglContext egl;
    egl.display = *display;
    if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) {
        return adapter(egl_failure("eglBindAPI"));
    }
    // A configuration is not needed without a surface where the display
    // allows it; otherwise any GLES 3 one.
    EGLConfig config = EGL_NO_CONFIG_KHR;
    if (!has_word(eglQueryString(egl.display, EGL_EXTENSIONS), "EGL_KHR_no_config_context")) {
        const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_NONE};
        EGLint count = 0;
        if (eglChooseConfig(egl.display, wanted, &config, 1, &count) != EGL_TRUE || count < 1) {
            return adapter("no EGL configuration renders OpenGL ES 3");
        }
    }
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0,
                                 EGL_NONE};
    egl.context = eglCreateContext(egl.display, config, EGL_NO_CONTEXT, attributes);
    if (egl.context == EGL_NO_CONTEXT) {
        return adapter(egl_failure("eglCreateContext"));
    }
    if (eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl.context) != EGL_TRUE) {
        return std::unexpected(fmt::format("GPU device: {}", egl_failure("eglMakeCurrent")));
    }
    return egl;
}

}  // namespace orvelle_render::gpu
