// The engine's failure: its kinds from the encoder's errors and the
// system's error numbers, and its printed form.

#include "orvelle_engine/failure.hpp"

#include <ostream>
#include <system_error>

#include "orvelle_encode/error.hpp"

namespace orvelle_engine {

namespace {

// Empty codes and codes of no listed kind are Failed.
Failure::Kind code_kind(std::error_code code) {
    if (code == std::errc::no_space_on_device)
        return Failure::Kind::NoSpace;
    if (code == std::errc::no_such_file_or_directory)
        return Failure::Kind::Missing;
    return Failure::Kind::Failed;
}

}  // namespace

Failure Failure::of(const orvelle_encode::error::Error& error) {
    return of(error, error.to_string());
}

Failure Failure::of(const orvelle_encode::error::Error& error, std::string text) {
    return {code_kind(error.io_code()), std::move(text)};  // io_code is empty but for Io
}

Failure Failure::of_errno(int errno_value, std::string text) {
    return {code_kind(std::error_code(errno_value, std::generic_category())), std::move(text)};
}

std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << failure.text;
}

}  // namespace orvelle_engine
