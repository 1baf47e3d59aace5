#pragma once
// The tracker's use of the accessibility bus (AT-SPI): which object has the
// keyboard focus, whether it is a password field, and where the caret of a
// focused text is. Used only from the thread "orvelle-input".

#include <memory>
#include <optional>

#include "input_shared.hpp"

namespace orvelle_capture::input {

struct Box {
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;
};

// What the tracker asks about the keyboard focus, on "orvelle-input" only:
// `pump` publishes whether the focused object is a password field in
// `shared.secret_focus`; `caret` gives the focused text's caret box. The
// accessibility bus answers in the program; tests give their own answers.
class FocusLookup {
  public:
    virtual ~FocusLookup() = default;
    virtual void pump(Shared& shared) = 0;
    virtual std::optional<Box> caret() = 0;
};

class Accessibility final : public FocusLookup {
  public:
    // Connects when an accessibility bus runs (and no other tracker of this
    // process uses it), turning the desktop's accessibility switch on when it
    // was off; nothing otherwise.
    static std::unique_ptr<Accessibility> open();
    // Restores the switch and lets go of the bus.
    ~Accessibility() override;
    Accessibility(const Accessibility&) = delete;
    Accessibility& operator=(const Accessibility&) = delete;

    // Handles the focus changes that arrived and publishes whether the
    // focused object is a password field in `shared.secret_focus`.
    void pump(Shared& shared) override;
    // The caret of the focused text, else the focused object's box when it
    // has a field's size, else nothing.
    std::optional<Box> caret() override;

    struct State;

  private:
    explicit Accessibility(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace orvelle_capture::input
