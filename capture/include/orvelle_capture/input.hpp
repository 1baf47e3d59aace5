#pragma once
// The input tracker: for the length of one recording it records the pointer
// (position and the system cursor's shape), mouse-button edges, key presses
// and, while the user types, the text caret, in global screen points.
//
// Two threads do the work. "orvelle-input" polls the pointer, the buttons and
// the cursor shape every 8 ms on an X connection of its own and, within 2 s of
// a key press, the caret of the focused text through the accessibility bus.
// "orvelle-keys" reads key presses from XInput2 raw events on another
// connection. `finish` stops both and hands over the `InputLog`; a tracker
// destroyed without `finish` stops and joins its threads as well.
//
// Nothing here fails: without an X server nothing is recorded, without the
// accessibility bus no carets are recorded. While the focused accessible
// object is a password field no key presses are recorded; without the bus
// that protection is missing, which is said on one "[orvelle] " line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "orvelle_core/input/input_log.hpp"
#include "orvelle_core/project/geometry.hpp"

namespace orvelle_capture::input {

struct Shared;
class FocusLookup;

// Makes what the tracker asks about the keyboard focus (the accessibility
// bus, or nothing without one); tests give their own.
using FocusOpener = std::function<std::unique_ptr<FocusLookup>()>;

class InputTracker {
  public:
    // Starts both threads; a thread that cannot be created is left out.
    static InputTracker start();
    // The same, with the focus looked up through `open_focus`.
    static InputTracker start(FocusOpener open_focus);

    // Whether the server sends key presses to the tracker yet (it connects
    // on its own thread after start).
    bool keys_listening() const;
    // How many times the pointer thread has read the pointer so far: after a
    // change of the pointer, two more readings mean the change was seen.
    std::uint64_t pointer_reads() const;
    // How many key and button events the server has sent the tracker and it
    // has dealt with (recorded or left out) so far.
    std::uint64_t events_read() const;

    InputTracker(InputTracker&&) noexcept;
    InputTracker& operator=(InputTracker&&) noexcept;
    InputTracker(const InputTracker&) = delete;
    InputTracker& operator=(const InputTracker&) = delete;
    ~InputTracker();

    // The events recorded since the last call (every one at the first), as
    // a log with times in ms after `origin` and no bounds: what a journal
    // keeps while the recording runs. The recording goes on as before.
    orvelle_core::input::InputLog take_new(std::chrono::steady_clock::time_point origin);

    // Stops and joins both threads and returns what they recorded, times in
    // ms after `origin` (0 for events before it), `bounds` as given.
    orvelle_core::input::InputLog finish(std::chrono::steady_clock::time_point origin,
                                         const orvelle_core::project::Rect& bounds) &&;

  private:
    InputTracker() = default;
    void stop();

    std::shared_ptr<Shared> shared_;
    std::optional<std::thread> poll_thread_;
    std::optional<std::thread> keys_thread_;
};

// The keystroke overlay's name for a key (virtual key code as the log stores
// it) with the modifier bits held; empty when there is nothing to show.
// Character keys and Space are named only with Command, Option or Control.
std::string key_label(std::uint16_t code, std::uint8_t mods);

}  // namespace orvelle_capture::input
