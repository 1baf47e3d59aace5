#pragma once
// What the tracker's two threads and its owner share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "orvelle_capture/input.hpp"
#include "orvelle_core/input/input_log.hpp"

namespace orvelle_capture::input {

using Instant = std::chrono::steady_clock::time_point;

struct Sample {
    Instant t;
    double x = 0.0;
    double y = 0.0;
    std::uint8_t cursor = 0;  // CursorKind code
};

struct Click {
    Instant t;
    double x = 0.0;
    double y = 0.0;
    std::uint8_t button = 0;  // 0 left, 1 right
    bool down = false;
};

struct Key {
    std::string label;
    Instant t;
    std::uint16_t code = 0;  // virtual key code of the log
    std::uint8_t mods = 0;
};

struct Caret {
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;
    Instant t;
};

struct Buffers {
    std::vector<Sample> samples;
    std::vector<Click> clicks;
    std::vector<Key> keys;
    std::vector<Caret> carets;
};

struct Shared {
    std::atomic<bool> quit{false};
    // Set by "orvelle-input" while the focused accessible object is a
    // password field; "orvelle-keys" records no key while it is set.
    std::atomic<bool> secret_focus{false};
    // Set by "orvelle-input" once `secret_focus` is known for the focus the
    // recording started with (at once without an accessibility bus, and when
    // that thread ends); until then "orvelle-keys" holds its keys back.
    std::atomic<bool> focus_known{false};
    // Set by "orvelle-keys" once the server sends it key presses and button
    // presses and releases; from then on it records the clicks, and
    // "orvelle-input" only follows the pointer.
    std::atomic<bool> keys_listening{false};
    // Counted up by "orvelle-input" each time it reads the pointer.
    std::atomic<std::uint64_t> pointer_reads{0};
    // Counted up by "orvelle-keys" for each key or button event it has dealt
    // with (kept or left out).
    std::atomic<std::uint64_t> events_read{0};
    // Written by finish (eventfd): wakes "orvelle-keys" out of its wait.
    int wake_fd = -1;

    // Sets `focus_known` and wakes "orvelle-keys" if it waits for it.
    void mark_focus_known() {
        focus_known.store(true, std::memory_order_release);
        focus_known.notify_all();
    }

    std::mutex mutex;
    Buffers buffers;  // guarded by mutex; held only to append, peek or take
    // How much of each buffer `take_new` has handed out; guarded by mutex.
    std::size_t given_samples = 0, given_clicks = 0, given_keys = 0, given_carets = 0;

    Shared();
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
};

// The log of what was taken out of the buffers: times in ms after `origin`
// (0 before it), each list in its order. Releases each buffer once converted.
orvelle_core::input::InputLog to_log(Buffers&& taken, Instant origin,
                                     const orvelle_core::project::Rect& bounds);

// The thread bodies.
void poll_loop(Shared& shared, const FocusOpener& open_focus);
void key_loop(Shared& shared);

}  // namespace orvelle_capture::input
