#pragma once
// The one error type of the encode component. Each kind carries a message;
// the I/O kind carries the operating system's error instead. Printing gives
// the kind's prefix followed by the message, e.g. "codec error: ...".

#include <fmt/format.h>

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace orvelle_encode::error {

class Error {
  public:
    enum class Kind {
        InvalidSettings,  // settings and inputs the caller got wrong
        Codec,            // failures an encoder or decoder reports
        Container,        // malformed or unsupported data met by the MP4 reader
        Pipeline,         // wrong state or misuse of the pipeline and the writers
        Io,               // file reads and writes
    };

    static Error invalid_settings(std::string message);
    static Error codec(std::string message);
    static Error container(std::string message);
    static Error pipeline(std::string message);
    static Error io(std::error_code code);
    // The I/O error for an errno value.
    static Error io_errno(int errno_value);

    Kind kind() const noexcept { return kind_; }
    // The message as given; for Io, the operating system's error text.
    std::string message() const;
    // The system error of an Io error (empty for the other kinds).
    std::error_code io_code() const noexcept { return code_; }
    // The printed form: prefix and message.
    std::string to_string() const;

    friend bool operator==(const Error&, const Error&) = default;

  private:
    Error(Kind kind, std::string message, std::error_code code)
        : kind_(kind), message_(std::move(message)), code_(code) {}

    Kind kind_;
    std::string message_;
    std::error_code code_;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace orvelle_encode::error

template <>
struct fmt::formatter<orvelle_encode::error::Error> : fmt::formatter<std::string> {
    template <typename Context>
    auto format(const orvelle_encode::error::Error& e, Context& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
