#pragma once
// How the engine's work ends when it has no result: the exports and
// compression, a recording's start and stop, the package's files and the
// media sources. A failure has a kind a caller branches on and the text to
// show for it; a cancel's text is "cancelled", and callers show their own
// words for it.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>

namespace orvelle_encode::error {
class Error;
}

namespace orvelle_engine {

struct Failure {
    enum class Kind : std::uint8_t {
        Failed,      // everything else: invalid input, a codec's or the system's fault
        NoSpace,     // a written file's disk is full
        SourceLost,  // a capture source or decoder ended before it gave what was needed
        Cancelled,   // the caller asked the work to stop
        Missing,     // a file or folder that should be there is not (ENOENT)
    };

    // A failure of kind Failed with the text to show (implicit, so the
    // engine returns its error texts as they are).
    Failure(std::string text_) : text(std::move(text_)) {}
    Failure(const char* text_) : text(text_) {}
    Failure(Kind kind_, std::string text_) : kind(kind_), text(std::move(text_)) {}

    // The work stopped because its caller asked it to.
    static Failure cancelled() { return {Kind::Cancelled, "cancelled"}; }
    // An encoder's error with its printed text; an I/O error keeps whether
    // the disk was full or the file missing.
    static Failure of(const orvelle_encode::error::Error& error);
    // The same kind with the caller's text.
    static Failure of(const orvelle_encode::error::Error& error, std::string text);
    // A system error number's kind with the caller's text.
    static Failure of_errno(int errno_value, std::string text);

    Kind kind = Kind::Failed;
    std::string text;

    friend bool operator==(const Failure&, const Failure&) = default;
    // A text compares with `text`, not with a whole failure of kind Failed.
    friend bool operator==(const Failure&, const std::string&) = delete;
    friend bool operator==(const Failure&, const char*) = delete;
};

// Prints the text (tests and logs).
std::ostream& operator<<(std::ostream& out, const Failure& failure);

template <typename T>
using Result = std::expected<T, Failure>;

// The result with only its failure's text, for a caller whose own results
// carry texts.
template <typename T>
std::expected<T, std::string> text_result(Result<T>&& result) {
    if (!result)
        return std::unexpected(std::move(result.error().text));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

}  // namespace orvelle_engine

template <>
struct fmt::formatter<orvelle_engine::Failure> : fmt::formatter<std::string> {
    template <typename Context>
    auto format(const orvelle_engine::Failure& failure, Context& ctx) const {
        return fmt::formatter<std::string>::format(failure.text, ctx);
    }
};
