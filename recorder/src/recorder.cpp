/*
 * Holds the state behind the recorder bar and turns it into menus and recording options. Device,
 * camera and source listings run on threads through start_probe and come back as Probe values on
 * one channel. refresh drains that channel each frame, then paces permission reads and new probes.
 * apply turns a menu action into a single preferences update, and build_options combines
 * preferences with the current choices into RecordOptions, creating the recording folder. A
 * Controller spawned in the constructor carries the recording itself.
 */
#include "orvelle_recorder/recorder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <system_error>
#include <utility>

#include "orvelle_engine/package.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle::recorder {

namespace {

using namespace std::chrono_literals;
namespace channel = orvelle_support::channel;

// These set how often refresh rereads access flags and relists sources while the bar shows, how
// long a toast stays, and how soon a just-closed menu may reopen.
constexpr auto permissions_every = 2s;
constexpr auto sources_every = 4s;
constexpr auto toast_life = 9s;
constexpr auto menu_reopen_after = 350ms;

class SystemClock final : public Clock {
  public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    // Times before the epoch are reported as 0.
    std::int64_t unix_seconds() const override {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        return s < 0 ? 0 : s;
    }
};

class SystemListings final : public Listings {
  public:
    std::expected<orvelle_capture::Sources, std::string> sources() override {
        return orvelle_capture::backend_x11::list_sources();
    }
    std::vector<orvelle_audio::devices::DeviceInfo> devices() override {
        return orvelle_audio::devices::list_devices();
    }
    std::vector<orvelle_capture::camera::CameraListing> cameras() override {
        return orvelle_capture::camera::list();
    }
};

// The display a recording or the first listing takes: the main one, else the first.
std::optional<std::uint32_t> main_display(const orvelle_capture::Sources& sources) {
    // The first display flagged main wins over any later one.
    for (const auto& d : sources.displays) {
        if (d.main)
            return d.id;
    }
    if (!sources.displays.empty())
        return sources.displays.front().id;
    return std::nullopt;
}

}  // namespace

std::shared_ptr<Clock> system_clock() {
    return std::make_shared<SystemClock>();
}

std::shared_ptr<Listings> system_listings() {
    return std::make_shared<SystemListings>();
}

std::string_view mode_word(Mode mode) {
    switch (mode) {
        case Mode::Display:
            return "display";
        case Mode::Window:
            return "window";
        case Mode::Area:
            return "area";
        case Mode::Camera:
            return "camera";
    }
    // Reached only for a value outside the enumerators.
    return "display";
}

// Formats the UTC date and time with dots between the time parts, and negative input counts as 0.
// For example, 0 gives 1970-01-01 00.00.00, and 86461 gives 1970-01-02 00.01.01.
std::string timestamp(std::int64_t unix_seconds) {
    using namespace std::chrono;
    const sys_seconds at{seconds{unix_seconds < 0 ? 0 : unix_seconds}};
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}.{:02}.{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

// controller_'s initializer reads services_, so services_ must be declared before it.
Recorder::Recorder(RecorderServices services, const prefs::PrefsStore& prefs)
    : services_(std::move(services)),
      controller_(Controller::spawn(services_.engine, services_.wake)),
      camera_hub_(std::make_shared<orvelle_capture::camera::CameraHub>()) {
    auto [tx, rx] = channel::unbounded<Probe>();
    probe_tx_ = std::move(tx);
    probe_rx_ = std::move(rx);
    // Only camera mode is restored, and only with the camera on.
    const auto& p = prefs.get();
    mode = p.mode == "camera" && p.camera ? Mode::Camera : Mode::Display;
}

// Every thread sends through a copy of probe_tx_, so results reach probe_rx_ in the order the
// listings finish, not the order they started.
template <typename Make>
void Recorder::start_probe(Make make) {
    // The thread owns copies of all it touches; the recorder joins it when
    // it goes (a listing ends when the devices answer).
    probes_->start("orvelle-devices", [make = std::move(make), listings = services_.listings,
                                       tx = probe_tx_, wake = services_.wake](std::stop_token) {
        (void)tx.send(make(*listings));
        if (wake)
            wake();
    });
}

void Recorder::probe_devices() {
    // Set before the probe starts, so refresh does not launch a second one while this one runs.
    // Devices flagged monitor are dropped.
    devices_listed = true;
    start_probe([](Listings& l) {
        Probe::Devices out;
        for (auto& d : l.devices()) {
            if (!d.monitor)
                out.devices.push_back(std::move(d));
        }
        return Probe{std::move(out)};
    });
}

void Recorder::probe_cameras() {
    // Cleared by refresh when the result arrives, which also marks the cameras known.
    cameras_probing = true;
    start_probe([](Listings& l) { return Probe{Probe::Cameras{l.cameras()}}; });
}

// The probe results are drained first, so flags such as sources_probing and cameras_known reflect
// finished probes before the later steps decide what to start.
void Recorder::refresh(prefs::PrefsStore& prefs) {
    const Instant t = now();

    // 1. Results of the probes, in arrival order.
    while (auto probe = probe_rx_.try_recv()) {
        if (auto* s = std::get_if<Probe::Sources>(&probe->what)) {
            // Only the first successful listing picks a display, and only when none is chosen. A
            // failed listing still replaces sources with its error.
            if (s->result && !display)
                display = main_display(*s->result);
            sources = std::move(s->result);
            sources_probing = false;
        } else if (auto* d = std::get_if<Probe::Devices>(&probe->what)) {
            devices = std::move(d->devices);
            devices_listed = true;
        } else if (auto* c = std::get_if<Probe::Cameras>(&probe->what)) {
            cameras = std::move(c->cameras);
            cameras_listed = true;
            cameras_known = true;
            cameras_probing = false;
        }
    }

    // While an editor hides the bar in Idle, nothing shows what 2. and 3.
    // read: after the first reading they wait until it shows again.
    const bool hidden = editor_open && state == RecState::Idle;

    // 2. Access flags, every 2 s.
    if (!permissions_read_at || (!hidden && passed(t, *permissions_read_at, permissions_every))) {
        // The first read happens even while hidden; later reads wait for the bar to show and for 2
        // s to pass.
        screen_access = services_.permissions->screen_capture_granted();
        listen_access = services_.permissions->input_listening_granted();
        ax_trusted = services_.permissions->accessibility_trusted();
        permissions_read_at = t;
    }

    // 3. Displays and windows, every 4 s at most, only while idle.
    if (!sources_probing &&
        (!sources_probed_at || (!hidden && passed(t, *sources_probed_at, sources_every))) &&
        state == RecState::Idle && (screen_access || !sources)) {
        // A probe starts only with none in flight, only while Idle, and only the first time or
        // after 4 s while shown. Without screen access, a probe runs only while no listing result
        // is held.
        sources_probing = true;
        sources_probed_at = t;
        start_probe([](Listings& l) { return Probe{Probe::Sources{l.sources()}}; });
        // A webcam plugged in while none was found is seen with the displays.
        if (camera_missing(prefs.get()) && !cameras_probing)
            probe_cameras();
    }

    // The cameras, once at start: the bar says when there is none.
    if (!cameras_known && !cameras_probing)
        probe_cameras();

    // 4. Audio inputs, once, when the microphone is on.
    if (prefs.get().microphone && !devices_listed)
        probe_devices();

    // The folder dialog's answer: a chosen folder becomes the recordings folder.
    if (services_.folder_dialog) {
        // Polled each frame; an answer without a folder changes nothing.
        if (auto answer = services_.folder_dialog->try_answer(); answer && answer->folder)
            prefs.choose_recordings_dir(*answer->folder);
    }

    // 5. The toast goes once more than 9 s have passed.
    if (toast && t >= toast_at && t - toast_at > toast_life)
        toast.reset();
}

// The mode's needs are checked before the package folder is created, so a missing window, area or
// camera creates nothing on disk and returns its message as the error.
std::expected<RecordOptions, std::string> Recorder::build_options(prefs::PrefsStore& store) {
    const prefs::Prefs& p = store.get();
    const std::string stamp = timestamp(services_.clock->unix_seconds());

    std::optional<std::uint32_t> chosen = display;
    // chosen may stay empty when nothing is chosen or listed; display and region receive it as it
    // is.
    if (!chosen && sources && *sources)
        chosen = main_display(**sources);

    orvelle_capture::CaptureTarget target;
    switch (mode) {
        case Mode::Display:
            target = orvelle_capture::CaptureTarget::display(chosen);
            break;
        case Mode::Window:
            if (!window)
                return std::unexpected("choose a window to record");
            target = orvelle_capture::CaptureTarget::window(*window);
            break;
        case Mode::Area:
            if (!area)
                return std::unexpected("draw the area to record");
            target = orvelle_capture::CaptureTarget::region(chosen, *area);
            break;
        case Mode::Camera:
            if (!p.camera)
                return std::unexpected("turn the camera on to record a talking-head video");
            if (camera_missing(p))
                return std::unexpected(std::string(no_camera_text));
            // Camera mode passes only the vertical preference here; the camera itself is set in
            // the options below.
            target = orvelle_capture::CaptureTarget::camera(p.vertical);
            break;
    }

    // The recordings folder and its parents are made here when missing.
    auto package = orvelle_engine::package::Package::create_in(store.recordings_dir(), stamp);
    if (!package)
        return std::unexpected("cannot create the recording folder: " + package.error().message());

    RecordOptions options;
    options.package = package->path();
    options.mic_device = p.microphone_id;
    // A camera the listing did not find is left out rather than waited for.
    without.clear();
    if (camera_missing(p))
        without = "No camera found";
    else if (p.camera)
        options.camera = orvelle_engine::recorder::CameraChoice{p.camera_id, camera_hub_};
    // 0 means no limit, so max_size is not set.
    if (p.max_long_side != 0)
        options.max_size = p.max_long_side;
    options.target = target;
    options.fps = p.fps;
    options.system_audio = p.system_audio;
    options.microphone = p.microphone;
    options.hardware = 0;
    return options;
}

// OpenProject returns before the update, so opening a project writes no preferences. Every other
// action runs inside one update that also rewrites the mode word, including the window and display
// choices, which are kept only on the Recorder.
Action Recorder::apply(const MenuAction& action, prefs::PrefsStore& store) {
    if (const auto* open = std::get_if<MenuAction::OpenProject>(&action.what))
        return Action{Action::Open{open->folder}};
    // Every change below and the mode word go into one save.
    store.update([&](prefs::Prefs& p) {
        std::visit(
            [&](const auto& a) {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, MenuAction::SelectWindow>) {
                    window = a.id;
                    window_label = a.label;
                } else if constexpr (std::is_same_v<A, MenuAction::SelectDisplay>) {
                    display = a.id;
                } else if constexpr (std::is_same_v<A, MenuAction::SetMaxSize>) {
                    p.max_long_side = a.value;
                } else if constexpr (std::is_same_v<A, MenuAction::SetFps>) {
                    p.fps = a.value;
                } else if constexpr (std::is_same_v<A, MenuAction::CameraOff>) {
                    p.camera = false;
                } else if constexpr (std::is_same_v<A, MenuAction::CameraOn>) {
                    p.camera = true;
                    p.camera_id = a.id;
                    p.camera_label = a.label;
                } else if constexpr (std::is_same_v<A, MenuAction::MicOff>) {
                    p.microphone = false;
                } else if constexpr (std::is_same_v<A, MenuAction::MicOn>) {
                    p.microphone = true;
                    p.microphone_id = a.id;
                    p.microphone_name = a.name;
                } else if constexpr (std::is_same_v<A, MenuAction::SystemAudioOff>) {
                    p.system_audio = false;
                } else if constexpr (std::is_same_v<A, MenuAction::SystemAudioOn>) {
                    p.system_audio = true;
                } else if constexpr (std::is_same_v<A, MenuAction::OpenFolder>) {
                    if (services_.opener)
                        (void)services_.opener->open_url(store.recordings_dir().native());
                } else if constexpr (std::is_same_v<A, MenuAction::ChooseFolder>) {
                    // The answer arrives in a later frame (refresh).
                    if (services_.folder_dialog)
                        services_.folder_dialog->ask(store.recordings_dir(),
                                                     "Choose the recordings folder");
                }
            },
            action.what);
        // Written for every action, so a mode chosen since the last save is stored too.
        p.mode = std::string(mode_word(mode));
    });
    return Action{Action::None{}};
}

void Recorder::open_menu(Menu m) {
    // A menu of the kind just closed cannot reopen within 350 ms, and a clock reading before the
    // close also counts as too soon. If the menu closed at 1.0 s, a request at 1.2 s is ignored
    // and one at 1.4 s opens it.
    if (menu_closed && menu_closed->first == m.kind) {
        const Instant t = now();
        if (t < menu_closed->second || t - menu_closed->second < menu_reopen_after)
            return;
    }
    menu = std::move(m);
}

void Recorder::close_menu() {
    if (!menu)
        return;
    // Records which menu closed and when, for open_menu's check.
    menu_closed = std::pair{menu->kind, now()};
    menu.reset();
}

void Recorder::toggle_menu(Menu m) {
    // Asking for the open menu's kind closes it. Any other kind replaces the open menu, subject to
    // open_menu's reopen wait.
    if (menu && menu->kind == m.kind)
        close_menu();
    else
        open_menu(std::move(m));
}

namespace {

MenuItem header(std::string text) {
    return MenuItem{MenuItem::Header{std::move(text)}};
}

MenuItem entry(std::string label, std::string hint = {}, MenuAction action = {},
               bool ticked = false) {
    return MenuItem{MenuItem::Entry{std::move(label), std::move(hint), std::move(action), ticked}};
}

bool contains_any(std::string_view name, std::span<const std::string_view> words) {
    // Only ASCII letters are lowered, and a word may match anywhere in the name.
    const std::string l = orvelle_support::utf8::ascii_lower(name);
    return std::ranges::any_of(words, [&](std::string_view w) { return l.contains(w); });
}

// "{w} × {h}" of a size in points, cut to whole numbers.
std::string size_hint(double w, double h) {
    // The casts cut toward zero, so 1279.9 × 719.5 gives 1279 × 719.
    return fmt::format("{} \u00D7 {}", static_cast<std::int64_t>(w), static_cast<std::int64_t>(h));
}

const orvelle_capture::Sources* listed(
    const std::optional<std::expected<orvelle_capture::Sources, std::string>>& sources) {
    // Returns null both when nothing is listed and when the listing failed.
    return sources && *sources ? &**sources : nullptr;
}

// The chosen display in the listing; none when nothing is chosen or listed.
const orvelle_capture::DisplayInfo* chosen_display(const orvelle_capture::Sources* s,
                                                   std::optional<std::uint32_t> display) {
    if (!s || !display)
        return nullptr;
    for (const auto& d : s->displays) {
        if (d.id == *display)
            return &d;
    }
    return nullptr;
}

}  // namespace

bool phone_like(std::string_view camera_name) {
    // A case-insensitive substring test over these eight words, so a name such as Pixel 7 Pro
    // matches.
    static constexpr std::array<std::string_view, 8> words{"iphone", "ipad", "android",  "pixel",
                                                           "galaxy", "camo", "droidcam", "epoccam"};
    return contains_any(camera_name, words);
}

// The No camera entry is ticked whenever the camera is off; a listed camera is ticked only when
// the camera is on with its id.
std::vector<MenuItem> Recorder::camera_items(const prefs::Prefs& p) const {
    std::vector<MenuItem> items{header("Camera"),
                                entry("No camera", {}, {MenuAction::CameraOff{}}, !p.camera)};
    for (const auto& c : cameras) {
        items.push_back(entry(c.name, phone_like(c.name) ? "Phone camera" : "",
                              {MenuAction::CameraOn{c.id, c.name}},
                              p.camera && p.camera_id == c.id));
    }
    // Not clickable: it says what to plug in.
    if (cameras_known && cameras.empty())
        items.push_back(entry("No camera found",
                              "Plug in a USB webcam, or use a phone through a "
                              "webcam app"));
    return items;
}

std::vector<MenuItem> Recorder::mic_items(const prefs::Prefs& p) const {
    std::vector<MenuItem> items{header("Microphone"),
                                entry("No microphone", {}, {MenuAction::MicOff{}}, !p.microphone)};
    for (const auto& d : devices)
        items.push_back(entry(d.name, {}, {MenuAction::MicOn{d.id, d.name}},
                              p.microphone && p.microphone_id == d.id));
    return items;
}

std::vector<MenuItem> Recorder::sys_items(const prefs::Prefs& p) const {
    return {header("Device audio"),
            entry("Off", {}, {MenuAction::SystemAudioOff{}}, !p.system_audio),
            entry("System audio", "Everything this computer is playing (all apps)",
                  {MenuAction::SystemAudioOn{}}, p.system_audio)};
}

std::uint32_t Recorder::recorded_long_side(const prefs::Prefs& p) const {
    const orvelle_capture::DisplayInfo* shown = chosen_display(listed(sources), display);
    // Without a limit, or without a listed chosen display, the preference is returned unchanged.
    if (p.max_long_side == 0 || !shown)
        return p.max_long_side;
    // Recordings are never scaled up: a limit at or above the display's size is its size.
    const double native = std::max(shown->w, shown->h);
    // For a 1920 × 1080 display, a limit of 1920 or 2560 gives 0 and a limit of 1600 stays 1600,
    // so Native is ticked in the first case.
    return native > 0 && p.max_long_side >= native ? 0 : p.max_long_side;
}

std::vector<MenuItem> Recorder::quality_items(const prefs::Prefs& p) const {
    const orvelle_capture::DisplayInfo* shown = chosen_display(listed(sources), display);
    // native is 0 when the chosen display is not listed; then every size is offered, without a
    // size hint.
    const double native = shown ? std::max(shown->w, shown->h) : 0.0;
    struct Choice {
        std::string_view label;
        std::uint32_t value;
    };
    static constexpr std::array<Choice, 5> choices{{{"Native", 0},
                                                    {"2560 px", 2560},
                                                    {"1080p class \u00B7 1920 px", 1920},
                                                    {"1600 px", 1600},
                                                    {"720p class \u00B7 1280 px", 1280}}};
    const std::uint32_t recorded = recorded_long_side(p);
    std::vector<MenuItem> items{header("Resolution")};
    for (const Choice& c : choices) {
        // Only sizes below the display's own: larger ones would record it as Native does.
        if (c.value != 0 && native > 0 && c.value >= native)
            continue;
        std::string hint;
        if (c.value == 0) {
            // X11 sizes are in pixels.
            hint = shown ? size_hint(shown->w, shown->h) : "Full pixel size of the display";
        } else if (native > 0) {
            // std::lround takes halves away from zero.
            const double scale = c.value / native;
            hint = fmt::format("{} \u00D7 {}", std::lround(shown->w * scale),
                               std::lround(shown->h * scale));
        }
        // The tick compares with recorded_long_side, so a stored limit at or above the display's
        // size ticks Native.
        items.push_back(entry(std::string(c.label), std::move(hint),
                              {MenuAction::SetMaxSize{c.value}}, recorded == c.value));
    }
    items.push_back(header("Frame rate"));
    items.push_back(
        entry("30 fps", "Lighter to record and edit", {MenuAction::SetFps{30}}, p.fps == 30));
    items.push_back(
        entry("60 fps", "Smoother motion, larger files", {MenuAction::SetFps{60}}, p.fps == 60));
    return items;
}

std::vector<MenuItem> Recorder::window_items() const {
    std::vector<MenuItem> items{header("Windows")};
    const auto* s = listed(sources);
    if (!s || s->windows.empty()) {
        items.push_back(entry("No windows found"));
        return items;
    }
    for (const auto& w : s->windows) {
        // The label joins app and title with a dash; the action keeps the title, or the app when
        // there is no title.
        std::string label = w.app;
        if (!w.title.empty())
            label += " \u2014 " + w.title;
        items.push_back(entry(std::move(label), size_hint(w.w, w.h),
                              {MenuAction::SelectWindow{w.id, w.title.empty() ? w.app : w.title}},
                              window == w.id));
    }
    return items;
}

std::vector<MenuItem> Recorder::display_items() const {
    std::vector<MenuItem> items{header("Displays")};
    if (const auto* s = listed(sources)) {
        for (const auto& d : s->displays)
            items.push_back(entry(d.name, size_hint(d.w, d.h), {MenuAction::SelectDisplay{d.id}},
                                  display == d.id));
    }
    return items;
}

// A negative now, or a modification time in the future, reads as just now. For example, 7200 s
// gives 2 h ago and 90000 s gives 1 days ago.
std::string age_text(std::int64_t now_s, std::int64_t modified_s) {
    if (now_s < 0)
        return "just now";
    const std::int64_t s = std::max<std::int64_t>(now_s - modified_s, 0);
    if (s < 60)
        return "just now";
    if (s < 3600)
        return fmt::format("{} min ago", s / 60);
    if (s < 86400)
        return fmt::format("{} h ago", s / 3600);
    return fmt::format("{} days ago", s / 86400);
}

// Each entry carries the package's age as its hint and opens its folder when chosen.
std::vector<MenuItem> project_items(const std::filesystem::path& folder, std::int64_t now_s) {
    constexpr size_t shown = 8;
    std::vector<MenuItem> items{header("Recent Projects")};
    const auto packages = orvelle_engine::package::list_packages(folder);  // newest first
    // At most eight entries are shown, and the listing's own order is kept.
    for (size_t i = 0; i < std::min(packages.size(), shown); ++i) {
        const auto& pkg = packages[i].package;
        auto project = pkg.load_project();
        // A project that fails to load is listed under the stem of its folder path.
        std::string label = project ? project->name : pkg.path().stem().string();
        items.push_back(entry(std::move(label),
                              age_text(now_s, static_cast<std::int64_t>(packages[i].modified_s)),
                              {MenuAction::OpenProject{pkg.path()}}));
    }
    if (packages.empty())
        items.push_back(entry("No projects yet"));
    items.push_back(header("Raw recordings folder"));
    items.push_back(entry("Open recordings folder", folder.string(), {MenuAction::OpenFolder{}}));
    items.push_back(entry("Choose recordings folder\u2026", {}, {MenuAction::ChooseFolder{}}));
    return items;
}

// Names the menu's five sizes; any other limit is shown as its number.
std::string quality_label(std::uint32_t max_long_side) {
    switch (max_long_side) {
        case 0:
            return "Native";
        case 2560:
            return "2560";
        case 1920:
            return "1080p";
        case 1600:
            return "1600";
        case 1280:
            return "720p";
        default:
            return fmt::format("{}", max_long_side);
    }
}

void Recorder::set_toast(std::string text) {
    toast = std::move(text);
    toast_at = now();
}

}  // namespace orvelle::recorder
