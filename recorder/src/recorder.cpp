#include "orvelle_recorder/recorder.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "orvelle_engine/package.hpp"

namespace orvelle::recorder {

namespace {

using namespace std::chrono_literals;
namespace channel = orvelle_support::channel;

constexpr auto permissions_every = 2s;
constexpr auto sources_every = 4s;
constexpr auto toast_life = 9s;
constexpr auto menu_reopen_after = 350ms;

class SystemClock final : public Clock {
  public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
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
    return "display";
}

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

template <typename Make>
void Recorder::start_probe(Make make) {
    // Unnamed and detached: the thread owns copies of all it touches.
    std::thread([make = std::move(make), listings = services_.listings, tx = probe_tx_,
                 wake = services_.wake] {
        (void)tx.send(make(*listings));
        if (wake)
            wake();
    }).detach();
}

void Recorder::probe_devices() {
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
    start_probe([](Listings& l) { return Probe{Probe::Cameras{l.cameras()}}; });
}

void Recorder::refresh(prefs::PrefsStore& prefs) {
    const Instant t = now();

    // 1. Results of the probes, in arrival order.
    while (auto probe = probe_rx_.try_recv()) {
        if (auto* s = std::get_if<Probe::Sources>(&probe->what)) {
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
        }
    }

    // 2. Access flags, every 2 s.
    if (!permissions_read_at || passed(t, *permissions_read_at, permissions_every)) {
        screen_access = services_.permissions->screen_capture_granted();
        listen_access = services_.permissions->input_listening_granted();
        ax_trusted = services_.permissions->accessibility_trusted();
        permissions_read_at = t;
    }

    // 3. Displays and windows, every 4 s at most, only while idle.
    if (!sources_probing && (!sources_probed_at || passed(t, *sources_probed_at, sources_every)) &&
        state == RecState::Idle && (screen_access || !sources)) {
        sources_probing = true;
        sources_probed_at = t;
        start_probe([](Listings& l) { return Probe{Probe::Sources{l.sources()}}; });
    }

    // 4. Audio inputs, once, when the microphone is on.
    if (prefs.get().microphone && !devices_listed)
        probe_devices();

    // The folder dialog's answer: a chosen folder becomes the recordings folder.
    if (services_.folder_dialog) {
        if (auto answer = services_.folder_dialog->try_answer(); answer && answer->folder)
            prefs.choose_recordings_dir(*answer->folder);
    }

    // 5. The toast goes once more than 9 s have passed.
    if (toast && t >= toast_at && t - toast_at > toast_life)
        toast.reset();
}

std::expected<RecordOptions, std::string> Recorder::build_options(prefs::PrefsStore& store) {
    const prefs::Prefs& p = store.get();
    const std::string stamp = timestamp(services_.clock->unix_seconds());

    std::optional<std::uint32_t> chosen = display;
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
    if (p.camera)
        options.camera = orvelle_engine::recorder::CameraChoice{p.camera_id, camera_hub_};
    if (p.max_long_side != 0)
        options.max_size = p.max_long_side;
    options.target = target;
    options.fps = p.fps;
    options.system_audio = p.system_audio;
    options.microphone = p.microphone;
    options.hardware = 0;
    return options;
}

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
        p.mode = std::string(mode_word(mode));
    });
    return Action{Action::None{}};
}

void Recorder::open_menu(Menu m) {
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
    menu_closed = std::pair{menu->kind, now()};
    menu.reset();
}

void Recorder::set_toast(std::string text) {
    toast = std::move(text);
    toast_at = now();
}

}  // namespace orvelle::recorder
