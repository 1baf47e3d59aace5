/*
 * Builds errors of five kinds through named factories and renders them as text. Every kind but Io
 * keeps the caller's message with an empty error code, while Io keeps only the code. So message()
 * reads the code's own text for Io, and to_string() puts a kind prefix before whatever message()
 * returns.
 */
#include "orvelle_encode/error.hpp"

#include <utility>

namespace orvelle_encode::error {

Error Error::invalid_settings(std::string message) {
    return Error(Kind::InvalidSettings, std::move(message), {});
}
Error Error::codec(std::string message) {
    return Error(Kind::Codec, std::move(message), {});
}
Error Error::container(std::string message) {
    return Error(Kind::Container, std::move(message), {});
}
Error Error::pipeline(std::string message) {
    return Error(Kind::Pipeline, std::move(message), {});
}
Error Error::io(std::error_code code) {
    return Error(Kind::Io, {}, code);
}
// Wraps a POSIX errno in the generic category, so the text comes from the portable errno
// description.
Error Error::io_errno(int errno_value) {
    return io(std::error_code(errno_value, std::generic_category()));
}

std::string Error::message() const {
    return kind_ == Kind::Io ? code_.message() : message_;
}

std::string Error::to_string() const {
    const char* prefix = "";
    switch (kind_) {
        case Kind::InvalidSettings:
            prefix = "invalid settings: ";
            break;
        case Kind::Codec:
            prefix = "codec error: ";
            break;
        case Kind::Container:
            prefix = "container error: ";
            break;
        case Kind::Pipeline:
            prefix = "pipeline state: ";
            break;
        case Kind::Io:
            prefix = "i/o error: ";
            break;
    }
    return prefix + message();
}

}  // namespace orvelle_encode::error
