/*
 * Runs the recorder's frame logic and moves `recorder_.state` through its states. Each frame
 * `logic` drains the controller's events, handles hot-key presses, ends a finished countdown,
 * collects finished recoveries and times out a pending close. A recording goes Idle to Countdown
 * in `begin_recording`, to Starting in `start_capture`, to Recording on the Started event, to
 * Stopping on a stop, and back to Idle on Stopped or Failed. Packages queued in `open_queue` reach
 * `open_package`: interrupted ones are recovered on a worker before `open_editor` opens them.
 * `request_close` sets `exit_ready_` once the recording ends, or after 30 seconds.
 */
#include "orvelle_recorder/app_core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "orvelle_engine/package.hpp"
#include "orvelle_engine/recovery.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/workers.hpp"

namespace orvelle::recorder {

// Returns nothing when both counts are 0. For example, recovered 2 and removed 1 gives "Recovered
// 2 recordings that were interrupted; removed an interrupted recording that held nothing to
// recover".
std::optional<std::string> recovery_toast(std::size_t recovered, std::size_t removed) {
    std::string removed_text;
    if (removed == 1)
        removed_text = "Removed an interrupted recording that held nothing to recover";
    else if (removed > 1)
        removed_text =
            fmt::format("Removed {} interrupted recordings that held nothing to recover", removed);
    if (recovered == 0)
        return removed == 0 ? std::nullopt : std::optional(removed_text);
    std::string text(recovered == 1
                         ? std::string(recovered_toast)
                         : fmt::format("Recovered {} recordings that were interrupted", recovered));
    if (removed > 0)
        text += "; " + removed_text.replace(0, 1, "r");
    return text;
}

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The delay from `begin_recording` to `start_capture`; `close_wait` is how long a close waits for
// the recording to end.
constexpr auto countdown = 3s;
constexpr auto close_wait = 30s;

// A folder path compared component by component, without a final separator.
fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    // "/a/b/" normalizes to a path with an empty filename, so it becomes "/a/b" and compares equal
    // to "/a/b".
    if (n.filename().empty() && n.has_parent_path())
        n = n.parent_path();
    return n;
}

// The bar's note for the sound sources a recording goes without, with why:
// "No system audio: no sound server found"; empty when it has both.
std::string sound_note(const std::optional<std::string>& microphone,
                       const std::optional<std::string>& system) {
    // The reason without the source's name the engine's text may begin with.
    const auto reason = [](std::string_view text, std::string_view source) {
        // The prefix is dropped only when ": " follows the source's name: "microphone: no device"
        // gives "no device", while "microphones busy" stays whole.
        if (text.starts_with(source) && text.substr(source.size()).starts_with(": "))
            text.remove_prefix(source.size() + 2);
        return std::string(text);
    };
    std::optional<std::string> mic, sys;
    if (microphone)
        mic = reason(*microphone, "microphone");
    if (system)
        sys = reason(*system, "system audio");
    // When both sources fail for the same reason, the note names the reason once.
    if (mic && sys && *mic == *sys)
        return "No microphone or system audio: " + *mic;
    std::string note;
    if (mic)
        note = "No microphone: " + *mic;
    // Both notes are joined by a middle dot, microphone first.
    if (sys)
        note += (note.empty() ? "" : " \u00b7 ") + ("No system audio: " + *sys);
    return note;
}

}  // namespace

AppCore::AppCore(Recorder& recorder, prefs::PrefsStore& prefs,
                 std::shared_ptr<desktop::HotKey> hot_key, std::shared_ptr<EditorPort> editor_port)
    : recorder_(recorder),
      prefs_(prefs),
      hot_key_(std::move(hot_key)),
      editor_port_(std::move(editor_port)) {}

void AppCore::wake() {
    // The wake service may be empty, for example in tests, so it is called only when set.
    if (recorder_.services().wake)
        recorder_.services().wake();
}

void AppCore::logic() {
    // 1. The controller's events, whatever the state.
    while (auto event = recorder_.controller().try_event())
        on_event(std::move(*event));

    // 2. The hot key: presses only, one after the other. Escape, grabbed
    // during a countdown or an area choice, cancels them.
    escape_pressed = false;
    if (hot_key_) {
        while (auto e = hot_key_->try_next()) {
            // Escape is checked before the hot key's own id, and it cancels only a countdown here.
            if (e->id == desktop::HotKey::escape_id && e->pressed) {
                escape_pressed = true;
                if (recorder_.state == RecState::Countdown) {
                    recorder_.state = RecState::Idle;
                    wake();
                }
                continue;
            }
            // Key releases and keys other than the hot key are ignored.
            if (e->id != hot_key_->id() || !e->pressed)
                continue;
            // The hot key toggles: in Idle it starts, in Recording it stops and keeps, in
            // Countdown it cancels, and in the other states it does nothing.
            switch (recorder_.state) {
                case RecState::Recording:
                    discard = false;
                    recorder_.state = RecState::Stopping;
                    recorder_.controller().stop();
                    wake();
                    break;
                case RecState::Countdown:
                    recorder_.state = RecState::Idle;
                    wake();
                    break;
                case RecState::Idle:
                    begin_recording();
                    break;
                case RecState::Starting:
                case RecState::ConfirmDiscard:
                case RecState::Stopping:
                    break;
            }
        }
    }

    // 3. The end of the countdown.
    const Instant now = recorder_.now();
    // `countdown_from` is stamped by `begin_recording`.
    if (recorder_.state == RecState::Countdown && recorder_.countdown_from &&
        passed(now, *recorder_.countdown_from, countdown)) {
        start_capture();
    }

    // 4. Packages made whole on a worker open in their editors.
    if (!recovering_.empty())
        take_recoveries();

    // A program close waits for the recording, but not for ever.
    if (closing_since_ && !exit_ready_ && passed(now, *closing_since_, close_wait)) {
        orvelle_support::log("the recording did not finish within 30 seconds; exiting without it");
        exit_ready_ = true;
    }
}

void AppCore::on_event(Evt event) {
    if (auto* started = std::get_if<Evt::Started>(&event.what)) {
        recorder_.stats = std::move(started->stats);
        recorder_.recording_from = recorder_.now();
        recorder_.folder = std::move(started->folder);
        // Assumes `without` is empty, because it is cleared when the previous recording ends.
        if (started->camera_left_out)
            recorder_.without = "No camera pictures";
        const std::string sound =
            sound_note(started->microphone_left_out, started->system_audio_left_out);
        if (!sound.empty())
            recorder_.without += (recorder_.without.empty() ? "" : " \u00b7 ") + sound;
        // The package now belongs to the running recording, so it is no longer removed as the
        // leftover of a failed start.
        starting_folder_.reset();
        // A close during the start has already sent Stop.
        recorder_.state = closing_since_ ? RecState::Stopping : RecState::Recording;
    } else if (auto* failed = std::get_if<Evt::Failed>(&event.what)) {
        recorder_.state = RecState::Idle;
        recorder_.without.clear();
        recorder_.set_toast(std::move(failed->text));
        // The start made a package folder; without a project it would show
        // as an unreadable recording.
        if (starting_folder_)
            remove_package(*std::exchange(starting_folder_, std::nullopt), started_in_, true);
        if (closing_since_)
            exit_ready_ = true;
    } else if (auto* stopped = std::get_if<Evt::Stopped>(&event.what)) {
        // Called before the state is reset, while the recording's fields are still set.
        if (on_stopped)
            on_stopped(*stopped);
        recorder_.state = RecState::Idle;
        recorder_.without.clear();
        recorder_.stats.reset();
        recorder_.recording_from.reset();
        // Reads and clears the flag in one step, so the next recording is kept unless asked
        // otherwise.
        const bool discarded = std::exchange(discard, false);
        if (stopped->result) {
            if (!discarded) {
                // `fresh` marks the package for the one-time automatic edits in `open_editor`;
                // `open_queue` opens it on the next `open_queued`.
                fresh.push_back(stopped->result->package);
                open_queue.push_back(stopped->result->package);
            } else {
                // A discarded package is removed even when it holds a project.
                remove_package(stopped->result->package, started_in_, false);
            }
        } else {
            recorder_.set_toast(std::move(stopped->result.error()));
        }
        if (closing_since_)
            exit_ready_ = true;
    }
}

void AppCore::stop_or_cancel(bool discard_it) {
    // Starting, Stopping and Idle ignore the request; a stop during Starting goes through
    // `request_close` instead.
    switch (recorder_.state) {
        case RecState::Recording:
        case RecState::ConfirmDiscard:
            discard = discard_it;
            recorder_.state = RecState::Stopping;
            recorder_.controller().stop();
            break;
        case RecState::Countdown:
            recorder_.state = RecState::Idle;  // nothing was started
            break;
        default:
            break;
    }
}

void AppCore::handle_action(const Action& action) {
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Action::Record>) {
                begin_recording();
            } else if constexpr (std::is_same_v<A, Action::Stop> ||
                                 std::is_same_v<A, Action::Cancel>) {
                stop_or_cancel(false);
                wake();
            } else if constexpr (std::is_same_v<A, Action::AskDiscard>) {
                // AskDiscard works only from Recording, and Keep only returns from ConfirmDiscard.
                if (recorder_.state == RecState::Recording)
                    recorder_.state = RecState::ConfirmDiscard;
            } else if constexpr (std::is_same_v<A, Action::Keep>) {
                if (recorder_.state == RecState::ConfirmDiscard)
                    recorder_.state = RecState::Recording;
            } else if constexpr (std::is_same_v<A, Action::Discard>) {
                stop_or_cancel(true);
                wake();
            } else if constexpr (std::is_same_v<A, Action::Quit>) {
                // Refused in every state where a recording is counted down,
                // started, running or being saved.
                if (recorder_.state == RecState::Idle)
                    quitting = true;
            } else if constexpr (std::is_same_v<A, Action::Open>) {
                open_queue.push_back(a.folder);
            } else if constexpr (std::is_same_v<A, Action::PickArea>) {
                pick_area();
            } else if constexpr (std::is_same_v<A, Action::Hover>) {
                hover = a.window;
            }
        },
        action.what);
}

void AppCore::begin_recording() {
    // The checks run in order. The first one that fails shows a toast, the permission prompt or
    // the area picker, and leaves the state at Idle.
    if (recorder_.state != RecState::Idle)
        return;
    // Screen access matters only in the screen modes, not in Camera mode.
    if (recorder_.mode != Mode::Camera && !recorder_.screen_access) {
        show_permissions = true;
        return;
    }
    if (recorder_.mode == Mode::Camera && !prefs_.get().camera) {
        recorder_.set_toast("Turn the camera on to record a talking-head video.");
        return;
    }
    if (recorder_.mode == Mode::Camera && recorder_.camera_missing(prefs_.get())) {
        recorder_.set_toast(std::string(no_camera_text));
        return;
    }
    if (recorder_.mode == Mode::Window && !recorder_.window) {
        recorder_.set_toast("Choose a window to record (click Window).");
        return;
    }
    if (recorder_.mode == Mode::Area && !recorder_.area) {
        pick_area();
        return;
    }
    // The open menu is closed so that it does not stay over the countdown.
    recorder_.close_menu();
    recorder_.state = RecState::Countdown;
    recorder_.countdown_from = recorder_.now();
    wake();
}

void AppCore::start_capture() {
    // The settings are saved only when options can be built.
    auto options = recorder_.build_options(prefs_);
    if (!options) {
        recorder_.state = RecState::Idle;
        recorder_.set_toast(std::move(options.error()));
    } else {
        prefs_.save();
        recorder_.state = RecState::Starting;
        starting_folder_ = options->package;
        // The recordings folder is captured now, so a Failed event removes the package from where
        // it was made, even if the setting changes in between.
        started_in_ = prefs_.recordings_dir();
        recorder_.controller().start(std::move(*options));
    }
    wake();
}

void AppCore::pick_area() {
    std::optional<orvelle_capture::DisplayInfo> display;
    // Chooses the selected display when the listing has it, else the first display, else none,
    // which happens when there is no listing or the listing failed.
    if (recorder_.sources && *recorder_.sources) {
        const auto& displays = (*recorder_.sources)->displays;
        auto it = std::find_if(displays.begin(), displays.end(), [&](const auto& d) {
            return recorder_.display && d.id == *recorder_.display;
        });
        if (it != displays.end())
            display = *it;
        else if (!displays.empty())
            display = displays.front();
    }
    picker = PickerRequest{display};
    wake();
}

void AppCore::open_package(const fs::path& folder) {
    const fs::path key = normal(folder);
    // A package whose editor is already open, or whose recovery is running, is not opened twice.
    for (const EditorWin& win : editors) {
        if (normal(win.folder) == key)
            return;
    }
    if (std::any_of(recovering_.begin(), recovering_.end(),
                    [&](const Recovering& r) { return normal(r.folder) == key; }))
        return;
    if (orvelle_engine::recovery::interrupted(folder)) {
        // Made whole off the frame (reading a long recording takes a while),
        // then opened by `take_recoveries`.
        auto [tx, rx] = orvelle_support::channel::unbounded<bool>();
        try {
            // Starting the worker can throw; the package is then opened as it is.
            orvelle_support::app_workers().start(
                "orvelle-recovery", [tx = std::move(tx), folder,
                                     wake = recorder_.services().wake](std::stop_token stop) {
                    namespace recovery = orvelle_engine::recovery;
                    const auto give_up = std::chrono::steady_clock::now() + 30s;
                    std::mutex mutex;
                    std::condition_variable_any cv;
                    auto outcome = recovery::recover(folder, stop);
                    // Retries every 100 ms while recovery reports Busy and the folder is still
                    // interrupted, for at most 30 seconds.
                    while (outcome == recovery::Outcome::Busy && recovery::interrupted(folder) &&
                           std::chrono::steady_clock::now() < give_up) {
                        std::unique_lock lock(mutex);
                        // The predicate always returns false, so the wait is an interruptible 100
                        // ms sleep; only a stop request breaks the loop.
                        if (cv.wait_for(lock, stop, 100ms, [] { return false; }) ||
                            stop.stop_requested())
                            break;
                        outcome = recovery::recover(folder, stop);
                    }
                    if (!outcome)
                        orvelle_support::log("{} could not be recovered: {}", folder.string(),
                                             outcome.error());
                    (void)tx.send(outcome == recovery::Outcome::Recovered);
                    if (wake)
                        wake();
                });
        } catch (const std::system_error& e) {
            orvelle_support::log("{} could not be recovered: {}", folder.string(), e.what());
            open_editor(folder);
            return;
        }
        recovering_.push_back(Recovering{folder, std::move(rx)});
        recorder_.set_toast(std::string(recovering_toast));
        return;
    }
    open_editor(folder);
}

void AppCore::take_recoveries() {
    for (auto it = recovering_.begin(); it != recovering_.end();) {
        auto done = it->done.try_recv();
        // Empty means the worker is still running. A value or a closed channel ends the wait, and
        // the editor opens either way.
        if (!done && done.error() == orvelle_support::channel::RecvError::Empty) {
            ++it;
            continue;
        }
        const fs::path folder = std::move(it->folder);
        it = recovering_.erase(it);
        // The busy toast is cleared only if it is still the one on show, so a newer toast stays.
        if (recorder_.toast == recovering_toast)
            recorder_.toast.reset();
        if (done && *done)
            recorder_.set_toast(std::string(recovered_toast));
        open_editor(folder);
    }
    // The busy toast stays while a recovery runs.
    if (!recovering_.empty() && recorder_.toast == recovering_toast)
        recorder_.toast_at = recorder_.now();
}

void AppCore::open_editor(const fs::path& folder) {
    // This check repeats the one in `open_package` because `take_recoveries` calls this method
    // directly.
    const fs::path key = normal(folder);
    for (const EditorWin& win : editors) {
        if (normal(win.folder) == key)
            return;
    }
    auto opened = editor_port_->open(folder);
    if (!opened) {
        recorder_.set_toast(std::move(opened.error()));
        return;
    }
    std::unique_ptr<Editor> editor = std::move(*opened);

    auto was_fresh = std::find_if(fresh.begin(), fresh.end(),
                                  [&](const fs::path& f) { return normal(f) == key; });
    // Automatic edits run once, only for a recording just stopped. A camera-only project with no
    // disabled slice gets jump cuts; other projects get automatic zooms when they have none.
    if (was_fresh != fresh.end()) {
        fresh.erase(was_fresh);
        const auto& project = editor->project();
        bool edited = false;
        if (project.media.camera_only) {
            const auto& slices = project.scene.slices;
            if (std::none_of(slices.begin(), slices.end(),
                             [](const auto& s) { return s.disabled; })) {
                editor->auto_jump_cuts(450.0, 110.0, 0.5);
                edited = true;
            }
        } else if (project.scene.zooms.empty()) {
            editor->auto_zoom();
            edited = true;
        }
        if (edited) {
            // A write error is shown in the editor, and the project is still marked saved.
            if (auto err = editor->write_project())
                editor->set_error(std::move(*err));
            editor->mark_saved();
        }
    }

    // Each editor window gets a distinct, increasing number.
    ++next_editor;
    editors.push_back(EditorWin{editor->project().name, next_editor, folder, std::move(editor)});
}

void AppCore::open_queued() {
    // Takes the whole queue, leaving it empty, then opens each folder in order.
    auto queue = std::exchange(open_queue, {});
    for (const fs::path& folder : queue)
        open_package(folder);
}

void AppCore::request_close() {
    // Repeated close requests do nothing.
    if (exit_ready_ || closing_since_)
        return;
    switch (recorder_.state) {
        case RecState::Idle:
            exit_ready_ = true;
            return;
        case RecState::Countdown:
            recorder_.state = RecState::Idle;
            exit_ready_ = true;
            return;
        case RecState::Starting:
            // Stop runs right after the start: Started then Stopped, or Failed.
            recorder_.controller().stop();
            break;
        case RecState::Recording:
        case RecState::ConfirmDiscard:
            discard = false;
            recorder_.state = RecState::Stopping;
            recorder_.controller().stop();
            break;
        case RecState::Stopping:
            break;
    }
    // Stamps the start of the 30-second wait that `logic` checks.
    closing_since_ = recorder_.now();
    wake();
}

void AppCore::remove_package(const fs::path& folder, const fs::path& recordings, bool only_empty) {
    const fs::path target = normal(folder);
    std::error_code ec;
    // `symlink_status` makes a symbolic link fail the directory test instead of being followed.
    const auto status = fs::symlink_status(target, ec);
    // Only a directory named "*.orvelle" directly inside `recordings` counts as a package.
    const bool is_package = !ec && status.type() == fs::file_type::directory &&
                            target.filename().native().ends_with(".orvelle") &&
                            fs::equivalent(target.parent_path(), recordings, ec) && !ec;
    if (!is_package) {
        orvelle_support::log("kept {}: not a recording folder inside the recordings folder",
                             target.native());
        return;
    }
    if (only_empty && fs::exists(target / orvelle_engine::package::project_file_name, ec))
        return;
    // Errors are ignored, so a failed removal leaves the folder in place.
    fs::remove_all(target, ec);  // a failure leaves the folder in place
}

}  // namespace orvelle::recorder
