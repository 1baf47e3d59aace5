#pragma once
// The recorder's state behind the bar: the capture mode and the chosen
// display, window or area, the listings of sources and devices, the open
// menu, the toast, the permission flags, the recording state that the
// application drives, and the controller's handle.
//
// Listings are slow system calls: they run on short-lived unnamed probe
// threads that send their result on an unbounded queue and wake the GUI;
// `refresh` takes the results each frame and never waits. Every operation
// runs on the GUI thread. The clock, the engine, the listings, the
// permissions and the desktop services come in as interfaces, so the whole
// flow runs in tests with fakes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvelle_audio/devices.hpp"
#include "orvelle_capture/camera.hpp"
#include "orvelle_capture/camera_hub.hpp"
#include "orvelle_capture/screen.hpp"
#include "orvelle_desktop/desktop.hpp"
#include "orvelle_desktop/prefs.hpp"
#include "orvelle_recorder/controller.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_support/workers.hpp"

namespace orvelle_ui {
struct Rect;
}

namespace orvelle::recorder {

using Instant = std::chrono::steady_clock::time_point;

// Whether at least `span` has passed from `since` to `now`; a clock that
// reads earlier than `since` has not got there yet.
inline bool passed(Instant now, Instant since, std::chrono::nanoseconds span) {
    return now >= since && now - since >= span;
}

// The monotonic clock of the frame logic and the wall clock of package names.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Whole seconds since the UNIX epoch; 0 before it.
    virtual std::int64_t unix_seconds() const = 0;
};
std::shared_ptr<Clock> system_clock();

// The listings the probes make (on their own threads).
class Listings {
  public:
    virtual ~Listings() = default;
    virtual std::expected<orvelle_capture::Sources, std::string> sources() = 0;
    virtual std::vector<orvelle_audio::devices::DeviceInfo> devices() = 0;
    virtual std::vector<orvelle_capture::camera::CameraListing> cameras() = 0;
};
// X11 displays and windows (our own windows left out), PulseAudio inputs, V4L2 cameras.
std::shared_ptr<Listings> system_listings();

enum class Mode : std::uint8_t { Display, Window, Area, Camera };
// "display", "window", "area", "camera".
std::string_view mode_word(Mode mode);

enum class RecState : std::uint8_t {
    Idle,
    Countdown,
    Starting,
    Recording,
    ConfirmDiscard,
    Stopping
};

struct Probe {
    struct Sources {
        std::expected<orvelle_capture::Sources, std::string> result;
    };
    struct Devices {
        std::vector<orvelle_audio::devices::DeviceInfo> devices;  // monitors removed
    };
    struct Cameras {
        std::vector<orvelle_capture::camera::CameraListing> cameras;
    };
    std::variant<Sources, Devices, Cameras> what;
};

// What choosing a menu entry does.
struct MenuAction {
    struct Nothing {};
    struct SelectWindow {
        std::uint32_t id = 0;
        std::string label;
    };
    struct SelectDisplay {
        std::uint32_t id = 0;
    };
    struct SetMaxSize {
        std::uint32_t value = 0;  // 0: native
    };
    struct SetFps {
        std::uint32_t value = 30;
    };
    struct CameraOff {};
    struct CameraOn {
        std::string id, label;
    };
    struct MicOff {};
    struct MicOn {
        std::string id, name;
    };
    struct SystemAudioOff {};
    struct SystemAudioOn {};
    struct OpenProject {
        std::filesystem::path folder;
    };
    struct OpenFolder {};
    struct ChooseFolder {};
    std::variant<Nothing, SelectWindow, SelectDisplay, SetMaxSize, SetFps, CameraOff, CameraOn,
                 MicOff, MicOn, SystemAudioOff, SystemAudioOn, OpenProject, OpenFolder,
                 ChooseFolder>
        what;
};

// What the bar returns from a frame.
struct Action {
    struct None {};
    struct Record {};
    struct Stop {};
    struct Cancel {};
    struct AskDiscard {};
    struct Keep {};
    struct Discard {};
    struct Quit {};
    struct Open {
        std::filesystem::path folder;
    };
    struct PickArea {};
    struct Hover {
        std::optional<orvelle_capture::WindowInfo> window;
    };
    std::variant<None, Record, Stop, Cancel, AskDiscard, Keep, Discard, Quit, Open, PickArea, Hover>
        what;
};

enum class MenuKind : std::uint8_t {
    Windows,
    Displays,
    Camera,
    Microphone,
    SystemAudio,
    Quality,
    Projects
};

struct MenuItem {
    struct Header {
        std::string text;
    };
    struct Entry {
        std::string label;
        std::string hint;
        MenuAction action;
        bool ticked = false;
    };
    std::variant<Header, Entry> what;
};

struct Menu {
    MenuKind kind = MenuKind::Windows;
    std::vector<MenuItem> items;
    float anchor = 0.0f;  // points from the bar's left edge
};

struct BarFrame;

// The services a recorder uses.
struct RecorderServices {
    std::shared_ptr<Engine> engine;
    std::shared_ptr<Listings> listings;
    std::shared_ptr<desktop::Permissions> permissions;
    std::shared_ptr<desktop::Opener> opener;
    std::shared_ptr<desktop::FolderDialog> folder_dialog;
    std::shared_ptr<Clock> clock;
    desktop::Wake wake;  // asks the GUI for a frame; any thread
};

class Recorder {
  public:
    Recorder(RecorderServices services, const prefs::PrefsStore& prefs);

    // Once per frame before the bar is drawn: probe results, permissions
    // (every 2 s), the source listing (every 4 s, only in Idle), the device
    // listing, the folder dialog's answer, toast expiry.
    void refresh(prefs::PrefsStore& prefs);

    // The engine's options for a recording of the current choice; creates
    // the package folder (and the recordings folder) only when the choice is
    // complete. Error texts for the toast.
    std::expected<RecordOptions, std::string> build_options(prefs::PrefsStore& prefs);

    // Carries out a menu entry; saves the settings with the mode word.
    Action apply(const MenuAction& action, prefs::PrefsStore& prefs);

    // Probes started by the bar's chips.
    void probe_devices();
    void probe_cameras();

    // Menus: a menu of the kind closed less than 350 ms ago does not reopen.
    void open_menu(Menu menu);
    void close_menu();
    // Opens `menu`, or closes the open menu when it is of the same kind.
    void toggle_menu(Menu menu);

    // The entries of the device and quality menus, from the current
    // listings and settings.
    std::vector<MenuItem> camera_items(const prefs::Prefs& p) const;
    std::vector<MenuItem> mic_items(const prefs::Prefs& p) const;
    std::vector<MenuItem> sys_items(const prefs::Prefs& p) const;
    std::vector<MenuItem> quality_items(const prefs::Prefs& p) const;
    // The window and display menus of the current listing.
    std::vector<MenuItem> window_items() const;
    std::vector<MenuItem> display_items() const;

    // Drawing (the bar library, `orvelle_recorder/bar.hpp`): the bar of the
    // current state with the open menu, and the idle bar alone.
    Action show(BarFrame& frame);
    Action draw_idle(BarFrame& frame);

    // The toast: replaced by `text`, stamped now.
    void set_toast(std::string text);

    Instant now() const { return services_.clock->now(); }
    Controller& controller() { return controller_; }
    const std::shared_ptr<orvelle_capture::camera::CameraHub>& camera_hub() const {
        return camera_hub_;
    }
    const RecorderServices& services() const { return services_; }

    // ---- state (read by the bar and the frame logic; written as noted) ----
    RecState state = RecState::Idle;  // written by the frame logic
    Mode mode = Mode::Display;
    std::optional<std::uint32_t> display;
    std::optional<std::uint32_t> window;
    std::string window_label;
    std::optional<orvelle_capture::PointRect> area;  // set from the area picker
    std::optional<std::expected<orvelle_capture::Sources, std::string>> sources;
    bool sources_probing = false;
    std::optional<Instant> sources_probed_at;
    std::vector<orvelle_audio::devices::DeviceInfo> devices;
    bool devices_listed = false;
    std::vector<orvelle_capture::camera::CameraListing> cameras;
    bool cameras_listed = false;
    bool cameras_probing = false;  // a camera listing runs
    bool cameras_known = false;    // a camera listing has arrived
    bool screen_access = false;
    bool listen_access = false;
    bool ax_trusted = false;
    std::optional<Instant> permissions_read_at;
    std::optional<std::string> toast;
    Instant toast_at{};
    std::optional<Menu> menu;
    std::optional<std::pair<MenuKind, Instant>> menu_closed;
    std::optional<Instant> countdown_from;  // written by the frame logic
    std::optional<Instant> recording_from;  // written by the frame logic
    std::filesystem::path folder;           // the running recording's package
    std::shared_ptr<LiveStats> stats;       // of the running recording
    bool editor_open = false;               // written by the frame logic
    // What the running recording goes without that the settings asked for
    // ("No camera found"); empty when nothing. Shown beside the timer.
    std::string without;
    float without_width = 0;  // its width as last drawn, for the bar's size

    // The camera is on in the settings, but the last listing found none.
    bool camera_missing(const prefs::Prefs& p) const {
        return p.camera && cameras_known && cameras.empty();
    }
    // The longest side a recording of the chosen display will have with
    // the setting `max_long_side`: 0 for the display's own size (also when
    // the setting is at least that size), else the setting.
    std::uint32_t recorded_long_side(const prefs::Prefs& p) const;

  private:
    // The open menu's drop-down above `bar`; may replace the frame's action.
    void draw_menu(BarFrame& frame, const orvelle_ui::Rect& bar, Action& action);
    // The bar's content in the other states, each giving the frame's action.
    Action draw_countdown(BarFrame& frame, const orvelle_ui::Rect& bar);
    Action draw_recording(BarFrame& frame, const orvelle_ui::Rect& bar);
    Action draw_confirm_discard(BarFrame& frame, const orvelle_ui::Rect& bar);

    template <typename Make>
    void start_probe(Make make);

    RecorderServices services_;
    Controller controller_;
    std::shared_ptr<orvelle_capture::camera::CameraHub> camera_hub_;
    orvelle_support::channel::Sender<Probe> probe_tx_;
    orvelle_support::channel::Receiver<Probe> probe_rx_;
    // The device listings' threads, joined when the recorder goes.
    std::unique_ptr<orvelle_support::Workers> probes_ =
        std::make_unique<orvelle_support::Workers>();
};

// The toast of a camera recording when the listing found no camera.
inline constexpr std::string_view no_camera_text =
    "No camera found. Plug in a USB webcam, or use a phone through a webcam app.";

// Whether a camera name reads as a phone's (any case): the hint "Phone camera".
bool phone_like(std::string_view camera_name);

// "just now", "{} min ago", "{} h ago", "{} days ago": the age of a file
// modified at `modified_s` when the wall clock reads `now_s` (both in whole
// seconds since the UNIX epoch).
std::string age_text(std::int64_t now_s, std::int64_t modified_s);

// The Projects menu: the newest 8 packages in `folder` (named from their
// project, else from the folder), then the recordings folder's entries.
std::vector<MenuItem> project_items(const std::filesystem::path& folder, std::int64_t now_s);

// The short label of a longest side: "Native" for 0, "2560", "1080p",
// "1600", "720p", and any other value as its number.
std::string quality_label(std::uint32_t max_long_side);

// "2024-05-01 09.07.03": the UTC date and time of `unix_seconds` (0 before the epoch).
std::string timestamp(std::int64_t unix_seconds);

}  // namespace orvelle::recorder
