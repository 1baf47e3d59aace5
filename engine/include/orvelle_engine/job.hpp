#pragma once
// How the engine's long jobs end when they have no result: the file exports
// (MP4, WebM, GIF), compression and a recording's stop. A cancel is a value
// of its own, so a caller branches on `cancelled()` and shows its own words
// for it; every other failure carries the text to show.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <utility>

namespace orvelle_engine::job {

class Failure {
  public:
    // A failure with the text to show (implicit, so a job returns its error
    // texts as they are).
    Failure(std::string text) : text_(std::move(text)) {}
    Failure(const char* text) : text_(text) {}

    // The job stopped because its caller asked it to.
    static Failure cancelled() { return Failure(Kind::Cancelled, "cancelled"); }

    bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
    // The failure's text; "cancelled" for a cancel.
    const std::string& text() const noexcept { return text_; }

    friend bool operator==(const Failure&, const Failure&) = default;

  private:
    enum class Kind : std::uint8_t { Failed, Cancelled };
    Failure(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_ = Kind::Failed;
    std::string text_;
};

// Prints the text (tests and logs).
std::ostream& operator<<(std::ostream& out, const Failure& failure);

template <typename T>
using Result = std::expected<T, Failure>;

}  // namespace orvelle_engine::job

template <>
struct fmt::formatter<orvelle_engine::job::Failure> : fmt::formatter<std::string> {
    template <typename Context>
    auto format(const orvelle_engine::job::Failure& failure, Context& ctx) const {
        return fmt::formatter<std::string>::format(failure.text(), ctx);
    }
};
