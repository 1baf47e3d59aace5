#pragma once
// SharedText: an immutable text that copies share. Pictures held as data URLs
// (backgrounds, watermarks) run to megabytes, and the editor copies the whole
// project around every edit; sharing the bytes makes those copies cheap. It
// behaves as a plain value: a copy compares equal to its original, equality
// compares the bytes, and "changing" it means assigning a new text.

#include <compare>
#include <memory>
#include <string>
#include <string_view>

#include "orvelle_core/json/record.hpp"

namespace orvelle_core::project {

class SharedText {
  public:
    SharedText() = default;
    SharedText(std::string text)  // NOLINT(google-explicit-constructor): a text is a text
        : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
    SharedText(std::string_view text) : SharedText(std::string(text)) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}

    std::string_view view() const noexcept {
        return text_ ? std::string_view(*text_) : std::string_view();
    }
    const std::string& str() const noexcept { return text_ ? *text_ : empty_text(); }
    bool empty() const noexcept { return view().empty(); }
    std::size_t size() const noexcept { return view().size(); }
    operator std::string_view() const noexcept { return view(); }  // NOLINT

    friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
        return a.text_ == b.text_ || a.view() == b.view();
    }

  private:
    static const std::string& empty_text() noexcept {
        static const std::string* const empty = new std::string();  // never destroyed
        return *empty;
    }
    std::shared_ptr<const std::string> text_;  // null for the empty text
};

}  // namespace orvelle_core::project

// JSON form: a string.
template <>
struct orvelle_core::json::Codec<orvelle_core::project::SharedText> {
    static bool read(Reader& r, orvelle_core::project::SharedText& out) {
        std::string text;
        if (!r.read_string(text))
            return false;
        out = orvelle_core::project::SharedText(std::move(text));
        return true;
    }
    static void write(Writer& w, const orvelle_core::project::SharedText& text) {
        w.string(text.view());
    }
};
