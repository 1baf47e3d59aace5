/*
 * Thin wrappers over the GL calls the compositor makes to report errors, delete textures, check
 * capabilities and build programs. link_program drives the rest: it compiles each stage with
 * compile, links them, then binds the uniform block and the sampler units. A compile or link
 * failure comes back as a message that carries the object's info log, and is not logged here. The
 * error helpers read at most eight queued GL errors per call.
 */
#include "gpu_gl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "orvelle_support/log.hpp"

namespace orvelle_render::gpu {

namespace {

// The info log of a shader or a program, read with that kind's two calls.
template <typename GetValue, typename GetLog>
std::string info_log(GLuint object, GetValue get_value, GetLog get_log) {
    GLint length = 0;
    get_value(object, GL_INFO_LOG_LENGTH, &length);
    // GL_INFO_LOG_LENGTH counts the terminating NUL and is 0 for an empty log; keeping at least
    // one byte gives the call a buffer, and the resize to strlen drops the NUL, so an empty log
    // comes back as an empty string.
    std::string text(static_cast<std::size_t>(std::max(length, 1)), '\0');
    get_log(object, length, nullptr, text.data());
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::string shader_log(GLuint shader) {
    return info_log(shader, glGetShaderiv, glGetShaderInfoLog);
}

std::string program_log(GLuint program) {
    return info_log(program, glGetProgramiv, glGetProgramInfoLog);
}

std::expected<GLuint, std::string> compile(GLenum kind, const std::string& text,
                                           std::string_view label) {
    const GLuint shader = glCreateShader(kind);
    const char* source = text.c_str();
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    // A failed shader is deleted before returning, so the caller owns a shader only on success;
    // any kind other than GL_VERTEX_SHADER is named the fragment stage in the message.
    if (ok != GL_TRUE) {
        std::string message =
            fmt::format("GPU device: program \"{}\" ({} stage) does not compile: {}", label,
                        kind == GL_VERTEX_SHADER ? "vertex" : "fragment", shader_log(shader));
        glDeleteShader(shader);
        return std::unexpected(std::move(message));
    }
    return shader;
}

// Whether the context has the extension `name`.
bool has_extension(std::string_view name) {
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i) {
        const auto* found =
            reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
        if (found != nullptr && std::string_view(found) == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string gl_error_text(GLenum code) {
    switch (code) {
        case GL_INVALID_ENUM:
            return "GL_INVALID_ENUM";
        case GL_INVALID_VALUE:
            return "GL_INVALID_VALUE";
        case GL_INVALID_OPERATION:
            return "GL_INVALID_OPERATION";
        case GL_INVALID_FRAMEBUFFER_OPERATION:
            return "GL_INVALID_FRAMEBUFFER_OPERATION";
        case GL_OUT_OF_MEMORY:
            return "GL_OUT_OF_MEMORY";
        // Codes without a case come back in hex with at least four digits: 7 would read "GL error
        // 0x0007".
        default:
            return fmt::format("GL error 0x{:04x}", code);
    }
}

void report_gl_errors(std::string_view where) {
    // Eight reads at most; errors still queued after that stay for the next check.
    for (int i = 0; i < 8; ++i) {
        const GLenum code = glGetError();
        if (code == GL_NO_ERROR) {
            return;
        }
        orvelle_support::log("GPU {}: {}", where, gl_error_text(code));
    }
}

void drain_gl_errors() {
    for (int i = 0; i < 8 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

void drop_texture(Texture& texture) {
    if (texture.id != 0) {
        const GLuint id = texture.id;
        glDeleteTextures(1, &id);
    }
    texture = {};
}

bool float_targets() {
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    // Desktop GL 4.x passes the major > 3 test; a GLES 3.0 or 3.1 context falls back to the two
    // extensions, and either one is enough.
    if (major > 3 || (major == 3 && minor >= 2)) {
        return true;
    }
    return has_extension("GL_EXT_color_buffer_half_float") ||
           has_extension("GL_EXT_color_buffer_float");
}

std::expected<GLuint, std::string> link_program(std::string_view label,
                                                const std::string& fragment_text, const char* block,
                                                GLuint block_binding, std::span<const Unit> units,
                                                const std::string& vertex_text) {
    auto vertex = compile(GL_VERTEX_SHADER, vertex_text, label);
    if (!vertex) {
        return std::unexpected(vertex.error());
    }
    auto fragment = compile(GL_FRAGMENT_SHADER, fragment_text, label);
    if (!fragment) {
        glDeleteShader(*vertex);
        return std::unexpected(fragment.error());
    }
    const GLuint program = glCreateProgram();
    glAttachShader(program, *vertex);
    glAttachShader(program, *fragment);
    glLinkProgram(program);
    // Deleting the shaders right after linking only flags them; GL frees them with the program, so
    // the failure path below has only the program to delete.
    glDeleteShader(*vertex);
    glDeleteShader(*fragment);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
        std::string message = fmt::format("GPU device: program \"{}\" does not link: {}", label,
                                          program_log(program));
        glDeleteProgram(program);
        return std::unexpected(std::move(message));
    }
    if (block != nullptr) {
        const GLuint index = glGetUniformBlockIndex(program, block);
        // A program that does not declare the block, or loses it to optimisation, has no index and
        // gets no binding.
        if (index != GL_INVALID_INDEX) {
            glUniformBlockBinding(program, index, block_binding);
        }
    }
    // glUniform1i writes to the bound program, so the program is bound for the sampler setup and
    // the binding is left at 0 afterwards, not at what was bound before; samplers the program
    // lacks have location -1 and are skipped.
    glUseProgram(program);
    for (const Unit& u : units) {
        const GLint location = glGetUniformLocation(program, u.name);
        if (location >= 0) {
            glUniform1i(location, u.unit);
        }
    }
    glUseProgram(0);
    return program;
}

}  // namespace orvelle_render::gpu
