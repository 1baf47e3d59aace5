#include "orvelle_app/app.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "orvelle_app/editor_frame.hpp"
#include "orvelle_app/editor_port.hpp"
#include "orvelle_app/icon.hpp"
#include "orvelle_desktop/updates.hpp"
#include "orvelle_dialogs/export_ui.hpp"
#include "orvelle_engine/recovery.hpp"
#include "orvelle_permissions/window.hpp"
#include "orvelle_recorder/bar.hpp"
#include "orvelle_recorder/engine_port.hpp"
#include "orvelle_support/host.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/memory.hpp"
#include "orvelle_support/saturate.hpp"
#include "orvelle_support/workers.hpp"

namespace orvelle::shell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace recovery = orvelle_engine::recovery;
using recorder::Action;
using recorder::RecState;

AppServices system_services() {
    AppServices s;
    s.env = paths::Environment::current();
    s.recorder.engine = recorder::system_engine();
    s.recorder.listings = recorder::system_listings();
    s.recorder.permissions = desktop::system_permissions();
    s.recorder.opener = desktop::system_opener();
    s.recorder.clock = recorder::system_clock();
    s.live = recorder::system_live_starters();
    s.editors = std::make_shared<StateEditorPort>(s.recorder.opener, orvelle_editor::OpenOptions{});
    s.hooks = read_dev_hooks(process_env(), development_build());
    return s;
}

bool apply_open_hook(recorder::AppCore& core, const DevHooks& hooks) {
    if (!hooks.open)
        return false;
    if (hooks.fresh)
        core.fresh.push_back(*hooks.open);
    core.open_package(*hooks.open);
    if (core.editors.empty())
        return false;
    if (auto* editor = dynamic_cast<StateEditor*>(core.editors.front().state.get())) {
        if (hooks.seek)
            editor->state().seek(*hooks.seek);
        orvelle::editor::apply_dev_selection(editor->state(), editor->window(),
                                             hooks.select.value_or(""));
        // Taken at the end of the first frame, as the raw-files menu's request.
        if (hooks.compress)
            editor->window().dialog_state.file_to_compress =
                editor->state().package_path / editor->state().project.media.screen;
    }
    return true;
}

orvelle_ui::WindowId App::root_id() {
    return ImHashStr("orvelle-root");
}

orvelle_ui::WindowId App::finishing_window_id() {
    return ImHashStr("orvelle-finishing");
}

orvelle_ui::WindowId App::editor_window_id(std::uint64_t editor) {
    return ImHashStr(fmt::format("orvelle-editor-{}", editor).c_str());
}

App::App(orvelle_ui::WindowHost& host, AppServices services)
    : host_(host), repaint_(host.repaint_handle()), services_(std::move(services)) {
    const orvelle_ui::RepaintHandle repaint = repaint_;
    const desktop::Wake wake = [repaint] { repaint.request(); };
    services_.recorder.wake = wake;
    if (auto* port = dynamic_cast<StateEditorPort*>(services_.editors.get()))
        port->attach(host);
    if (!services_.recorder.folder_dialog)
        services_.recorder.folder_dialog = desktop::zenity_folder_dialog(wake);

    // The settings, then the hot key (its failure only means no hot key).
    prefs_ = std::make_unique<prefs::PrefsStore>(services_.env);
    if (auto* port = dynamic_cast<StateEditorPort*>(services_.editors.get()))
        port->use_settings(*prefs_, services_.env);
    if (services_.hot_key) {
        if (auto grabbed = desktop::grab_hot_key(wake))
            hot_key_ = std::move(*grabbed);
    }
    recorder_ = std::make_unique<recorder::Recorder>(services_.recorder, *prefs_);
    // A damaged settings file was kept aside at loading: said once.
    if (auto notice = prefs_->take_notice())
        recorder_->set_toast(std::move(*notice));
    auto& permissions = *services_.recorder.permissions;
    recorder_->screen_access = permissions.screen_capture_granted();
    recorder_->listen_access = permissions.input_listening_granted();
    recorder_->ax_trusted = permissions.accessibility_trusted();
    core_ = std::make_unique<recorder::AppCore>(*recorder_, *prefs_, hot_key_, services_.editors);
    core_->on_stopped = [this](const recorder::Evt::Stopped& stopped) { on_stopped(stopped); };
    live_ = std::make_unique<recorder::Live>(
        recorder_->camera_hub(), repaint_,
        recorder::LiveTextures{
            [this](const orvelle_ui::Image& image) { return host_.upload_texture(image); },
            [this](ImTextureID texture) { host_.delete_texture(texture); }},
        services_.live, services_.recorder.clock);

    icon_ = icon();
    root_spec_.title = "Orvelle";
    root_spec_.size = {1260, 76};
    root_spec_.decorated = false;
    root_spec_.transparent = true;
    root_spec_.floating = true;
    root_spec_.resizable = false;
    root_spec_.skip_taskbar = true;
    root_spec_.icon = icon_.width > 0 ? &icon_ : nullptr;
    // The frame drawn around what is recorded is made before the bar shows:
    // made when first needed, it would stand between Record and the countdown.
    recorder::make_frame_window(host_);

    apply_open_hook(*core_, services_.hooks);
    if (services_.open_at_start)
        core_->open_package(*services_.open_at_start);
    if (services_.instance)
        services_.instance->set_wake(wake);
    if (services_.recorder.opener)
        services_.recorder.opener->set_wake(wake);

    if (services_.update_check)
        updates::startup_check(services_.env, wake);
    core_->show_permissions = !recorder_->screen_access;

    // Recordings whose process died are made whole again, off the GUI thread,
    // after what ended processes left in the recordings folder is swept (a
    // folder changed from now on is this program's own).
    auto [found_tx, found_rx] = orvelle_support::channel::unbounded<recovery::Found>();
    recovered_ = std::move(found_rx);
    try {
        orvelle_support::app_workers().start(
            "orvelle-recovery",
            [tx = std::move(found_tx), dir = prefs_->recordings_dir(), repaint = repaint_,
             started = fs::file_time_type::clock::now()](std::stop_token stop) {
                (void)recovery::sweep_leftovers(dir, orvelle_support::file_host_name(), started);
                // The exit asks it to stop: it ends within a MiB read.
                (void)tx.send(recovery::recover_all(dir, stop));
                repaint.request();
            });
    } catch (const std::system_error& e) {
        orvelle_support::log("interrupted recordings not looked for: {}", e.what());
    }
}

App::~App() = default;

int App::run(const std::atomic<bool>& signalled) {
    while (!may_exit()) {
        const orvelle_ui::Wake woke = host_.wait();
        if (signalled.load())
            request_close();
        if (woke.reason == orvelle_ui::Wake::Reason::Lost) {
            wind_down_without_display();
            return exit_status_;
        }
        host_.begin_frame();
        frame();
        host_.end_frame();
    }
    finish_jobs(signalled);
    on_exit();
    return exit_status_;
}

void App::finish_jobs(const std::atomic<bool>& signalled) {
    // Exports and compressions still running keep the program until they
    // have written their files, shown in a small window of their own (every
    // other window is gone). "Stop and quit" or a signal stops them (the engine sees the
    // cancel within a few frames) and the program ends once they have.
    auto& jobs = orvelle_support::app_workers();
    const auto exports = [&] {
        return jobs.running("orvelle-export") + jobs.running("orvelle-compress");
    };
    if (exports() > 0)
        orvelle_support::log("finishing {} export(s) before quitting", exports());
    orvelle_ui::WindowSpec spec;
    spec.title = "Finishing export";
    spec.size = {360, 136};
    spec.resizable = false;
    spec.icon = icon_.width > 0 ? &icon_ : nullptr;
    // Over the middle of the editor the user quit from (its window is still
    // there until this window's first frame ends), not where the window
    // manager finds room.
    for (const recorder::EditorWin& win : core_->editors)
        if (auto editor = host_.outer_rect(editor_window_id(win.id))) {
            const ImVec2 c = editor->center();
            spec.position = ImVec2{c.x - spec.size.x / 2, c.y - spec.size.y / 2};
            break;
        }
    bool stop = false;
    while (exports() > 0 && !stop && !signalled.load()) {
        // Every export's progress and end wake the loop; without a display
        // nobody can watch them, so they stop as on a signal.
        if (host_.wait().reason == orvelle_ui::Wake::Reason::Lost)
            break;
        host_.begin_frame();
        host_.show(finishing_window_id(), spec, [&](orvelle_ui::Frame& f) {
            orvelle::editor::WindowPainter painter(f.fonts());
            // Its close button is no answer: the window says how to stop.
            stop = orvelle::editor::export_ui::finishing(
                painter, f.size(), orvelle::editor::export_ui::running_exports().per_mille);
        });
        host_.end_frame();
    }
    jobs.stop_and_join();
}

void App::wind_down_without_display() {
    // The windows are gone with the X server; the work is not. A running
    // recording is stopped and saved as a signal stops it, running exports
    // are stopped as a signal stops them, and every project and the settings
    // are written before the program ends.
    orvelle_support::log(
        "the X display went away: saving the recording and the open projects, then quitting");
    exit_status_ = 1;
    request_close();
    while (!may_exit()) {
        core_->logic();  // the controller's answer, or the close's time limit
        if (may_exit())
            break;
        repaint_.request_after(100ms);
        host_.wait();
    }
    orvelle_support::app_workers().stop_and_join();
    on_exit();
}

void App::request_close() {
    if (!closing_) {
        closing_ = true;
        core_->request_close();
    }
    repaint_.request();
}

void App::frame() {
    if (recovered_)
        if (auto found = recovered_->try_recv();
            found || found.error() != orvelle_support::channel::RecvError::Empty) {
            if (found)
                if (auto toast =
                        recorder::recovery_toast(found->recovered.size(), found->removed.size()))
                    recorder_->set_toast(std::move(*toast));
            recovered_.reset();
        }
    core_->logic();
    draw();
    // A close waiting for the recording's stop needs frames to notice the 30 s limit.
    if (closing_ && !core_->may_exit_now())
        repaint_.request_after(100ms);
}

void App::draw() {
    // 1. The development screenshot counts frames (the picture is taken in the root window).
    if (services_.hooks.shot)
        shot_step();

    // 2. Later starts' requests, recorder upkeep and the live previews (the
    // bar counts as hidden while an editor hides it).
    take_requests();
    recorder::Recorder& rec = *recorder_;
    rec.editor_open = !core_->editors.empty() && !bar_wanted_;
    // "Show in folder" that found neither a file manager nor a folder opener
    // says so where it was asked: in the editor, else on the bar.
    while (auto failure = services_.recorder.opener ? services_.recorder.opener->take_failure()
                                                    : std::nullopt) {
        if (!core_->editors.empty())
            core_->editors.front().state->set_error(std::move(*failure));
        else
            rec.set_toast(std::move(*failure));
        // A window that sizes itself to its text shows from its second frame.
        repaint_.request();
    }
    rec.refresh(*prefs_);
    const prefs::Prefs& p = prefs_->get();
    const std::uint8_t camera_class = rec.mode != recorder::Mode::Camera ? 0 : (p.vertical ? 2 : 1);
    live_->set_camera_found(!(rec.cameras_known && rec.cameras.empty()));
    live_->sync(p, rec.state, rec.editor_open, camera_class);
    if (auto error = live_->take_error())
        rec.set_toast(std::move(*error));

    // 3. The development auto-recording.
    if (services_.hooks.autorecord)
        autorecord_step();

    // 5, 6. The root window: placed, then the bar (Escape inside it).
    place_root();
    draw_root();

    // 7-9. Editors, the compressor, queued projects.
    EditorRequests requests;
    draw_editors(requests);
    if (auto file = compressor_request(requests)) {
        services_.editors->open_compressor(*file);
        compressor_open_ = true;
    }
    if (compressor_open_)
        compressor_open_ = services_.editors->show_compressor(host_);
    // Editors are drawn above: one opened now (a later start's request wakes
    // an idle program for one frame only) is drawn in the next.
    if (open_folders(*core_, std::move(requests.folders)))
        repaint_.request();

    // 10-12. The picker, the recorded-area frame, the permissions window.
    picker_step();
    frame_step();
    if (core_->show_permissions)
        core_->show_permissions = permissions::show(host_, rec);

    // 13. Quit.
    if (core_->quitting)
        request_close();

    // Escape reaches a countdown and the picker, which have no keyboard
    // focus, through a grab held only while one of them shows.
    if (hot_key_)
        hot_key_->grab_escape(rec.state == RecState::Countdown || picker_ != nullptr);
}

void App::shot_step() {
    ++shot_count_;
    repaint_.request();
}

void App::autorecord_step() {
    recorder::Recorder& rec = *recorder_;
    const double seconds = *services_.hooks.autorecord;
    if (rec.state == RecState::Idle && !autorecord_started_) {
        autorecord_started_ = true;
        core_->start_capture();
    } else if (rec.state == RecState::Recording) {
        double elapsed_ms = 0;
        if (rec.recording_from) {
            const auto since = rec.now() - *rec.recording_from;
            elapsed_ms =
                since.count() < 0 ? 0 : std::chrono::duration<double, std::milli>(since).count();
        }
        // Without a start instant the elapsed time is 0: only 0 seconds stop.
        if (seconds * 1000 <= elapsed_ms) {
            core_->handle_action(Action{Action::Stop{}});
            repaint_.request();
        }
    }
    if (rec.toast && rec.state == RecState::Idle && autorecord_started_ && !closing_) {
        std::fprintf(stderr, "[autorecord] error: %s\n", rec.toast->c_str());
        exit_status_ = 1;
        request_close();
    }
    repaint_.request_after(100ms);
}

void App::on_stopped(const recorder::Evt::Stopped& stopped) {
    if (!services_.hooks.autorecord)
        return;
    if (stopped.result) {
        const auto& done = *stopped.result;
        std::fprintf(stderr, "[autorecord] finished: %llu frames, %.2fs, encoder %s, package %s\n",
                     static_cast<unsigned long long>(done.frames), done.duration_ms / 1000,
                     done.encoder.c_str(), done.package.c_str());
    } else {
        std::fprintf(stderr, "[autorecord] failed: %s\n", stopped.result.error().c_str());
        exit_status_ = 1;
    }
    request_close();
}

void App::take_requests() {
    if (recorder_->state != RecState::Idle)
        bar_wanted_ = false;  // the bar shows anyway; after the recording the editor hides it
    if (!services_.instance)
        return;
    for (auto& request : services_.instance->take()) {
        if (request.kind == desktop::InstanceRequest::Kind::Open) {
            core_->open_queue.push_back(std::move(request.folder));
            bar_wanted_ = false;  // the editor it opens comes first, as after a recording
        } else {
            bar_wanted_ = true;
            host_.raise(root_id());
        }
    }
}

void App::place_root() {
    const recorder::Recorder& rec = *recorder_;
    // A click in progress on the bar keeps the window as the press found it
    // (a press that closed a menu would otherwise shrink it under the
    // release, which then misses the chip it was made on).
    if (bar_button_down_ && !rec.editor_open)
        return;
    PlaceInput in;
    in.state = rec.state;
    in.editors_open = rec.editor_open;
    in.camera = prefs_->get().camera && !rec.camera_missing(prefs_->get());
    in.note = !rec.without.empty();
    in.note_text = rec.without_width;
    in.tip = tip_room_.wanted();
    if (rec.menu && (rec.state == RecState::Idle || rec.state == RecState::Starting))
        in.menu_rows = menu_rows_height(rec.menu->items);
    if (rec.sources && *rec.sources)
        in.main = main_display((*rec.sources)->displays);
    in.current = host_.outer_rect(root_id());
    if (auto placement = shell::place_root(in, placed_)) {
        root_spec_.size = placement->size;
        root_spec_.position = placement->position;
        host_.place(root_id(), placement->size, placement->position);
    }
}

void App::draw_root() {
    recorder::Recorder& rec = *recorder_;
    // Hidden (1 x 1, off the screen) while an editor is open in Idle: once
    // drawn so, it is kept as it is and not drawn with every editor frame.
    const bool hidden = placed_.size.x == 1 && placed_.size.y == 1 && rec.editor_open &&
                        rec.state == RecState::Idle && !services_.hooks.shot;
    if (hidden && root_hidden_drawn_ && host_.keep(root_id())) {
        tip_room_.reset();
        bar_button_down_ = false;
        return;
    }
    root_hidden_drawn_ = hidden;
    std::optional<orvelle_ui::Image> picture;
    std::optional<std::vector<orvelle_ui::Rect>> solid;
    host_.show(root_id(), root_spec_, [&](orvelle_ui::Frame& f) {
        if (services_.hooks.shot && !shot_requested_ &&
            services_.hooks.shot_frames <= shot_count_) {
            shot_requested_ = true;
            f.request_read_back();
        }
        if (f.close_requested())
            request_close();
        // 4. Escape closes the open menu, or cancels the countdown.
        if (f.escape()) {
            if (rec.state == RecState::Idle && rec.menu) {
                rec.close_menu();
            } else if (rec.state == RecState::Countdown) {
                rec.state = RecState::Idle;
                repaint_.request();
            }
        }
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize(f.size());
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
        ImGui::Begin("##bar", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
        orvelle_ui::DrawListPainter painter(*ImGui::GetWindowDrawList(), f.fonts());
        recorder::BarFrame bar{
            painter,
            *prefs_,
            orvelle_ui::Rect{{0, 0}, f.size()},
            recorder::LiveView{live_->camera_texture(), live_->camera_starting(),
                               live_->mic_starting(), live_->mic_level(), live_->sys_level()},
            [this](std::chrono::nanoseconds delay) { repaint_.request_after(delay); },
            [this](recorder::MovePhase phase) {
                host_.drag_window(root_id(), static_cast<orvelle_ui::WindowDrag>(phase));
            }};
        const Action action = rec.show(bar);
        // A hover text that comes or goes changes the window's height next
        // frame.
        const bool had_room = tip_room_.wanted();
        if (tip_room_.frame(bar.tip, bar.bar.contains(ImGui::GetIO().MousePos)) ||
            tip_room_.wanted() != had_room)
            repaint_.request();
        bar_button_down_ = bar.button_down;
        solid = std::move(bar.solid);
        ImGui::End();
        ImGui::PopStyleVar(2);
        core_->handle_action(action);
    });
    // The window is see-through beside the bar and its menu: a frame drawn
    // over the screen keeps off only what the bar painted. Without a
    // compositing manager nothing shows through a window, so there its shape
    // is cut to those parts, and the desktop stays in view (and takes the
    // clicks) beside them.
    if (solid) {
        host_.set_solid(root_id(), std::span<const orvelle_ui::Rect>(*solid));
        if (host_.compositor_running()) {
            host_.set_shape(root_id(), std::nullopt);
        } else {
            bar_shape_.clear();
            for (const orvelle_ui::Rect& r : *solid)
                bar_shape_.push_back({r.min.x, r.min.y, r.max.x, r.max.y});
            host_.set_shape(root_id(), std::span<const ImVec4>(bar_shape_));
        }
    }
    if (shot_requested_ && services_.hooks.shot && !closing_) {
        if (auto image = host_.take_read_back(root_id())) {
            write_shot(*image);
            request_close();
        }
    }
}

void App::write_shot(const orvelle_ui::Image& image) {
    // A new file beside the target takes its name once complete; a target
    // that exists and is not a regular file is left alone.
    const fs::path& target = *services_.hooks.shot;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        orvelle_support::log("screenshot not written: {} is not a regular file", target.native());
        return;
    }
    fs::path dir = target.parent_path();
    if (dir.empty())
        dir = ".";
    std::string temp = (dir / ("." + target.filename().native() + ".XXXXXX")).native();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return;
    ::fchmod(fd, 0644);  // a picture like any other, not mkstemp's private mode
    ::close(fd);
    if (orvelle_ui::write_png(temp, image) && ::rename(temp.c_str(), target.c_str()) == 0)
        return;
    ::unlink(temp.c_str());
}

void App::draw_editors(EditorRequests& requests) {
    auto& editors = core_->editors;
    for (std::size_t i = 0; i < editors.size();) {
        recorder::EditorWin& win = editors[i];
        orvelle_ui::WindowSpec wanted;
        wanted.title = win.title;
        wanted.size = {1440, 900};
        wanted.min_size = {980, 620};
        wanted.icon = icon_.width > 0 ? &icon_ : nullptr;
        bool close = false;
        host_.show(editor_window_id(win.id), wanted, [&](orvelle_ui::Frame& f) {
            const bool by_content = win.state->draw(f);
            close = by_content || f.close_requested();
        });
        if (settle_editor(win, close, requests)) {
            // The editor's project, undo steps, preview (its thread joined)
            // and caches end here; what they freed goes back to the system.
            editors.erase(editors.begin() + static_cast<std::ptrdiff_t>(i));
            orvelle_support::release_free_memory();
        } else {
            // The title went to the window before the frame was drawn: a
            // change the frame made to it (a save that landed, with no input
            // to bring another frame) shows in the next one.
            if (win.title != wanted.title)
                repaint_.request();
            ++i;
        }
    }
}

void App::picker_step() {
    recorder::Recorder& rec = *recorder_;
    // A request while a picker is open changes nothing.
    if (auto request = std::exchange(core_->picker, std::nullopt); request && !picker_) {
        std::optional<float> aspect;
        if (prefs_->get().vertical)
            aspect = 0.5625f;
        std::optional<orvelle_ui::Image> backdrop;
        if (!host_.compositor_running())
            backdrop = recorder::grab_display(request->display);
        picker_ = std::make_unique<recorder::Picker>(request->display, aspect, std::move(backdrop));
    }
    if (!picker_)
        return;
    // Escape is grabbed before the picker first shows.
    if (hot_key_)
        hot_key_->grab_escape(true);
    recorder::PickOutcome outcome = picker_->show(host_);
    if (core_->escape_pressed)
        outcome.what = recorder::PickOutcome::Cancelled{};
    if (const auto* selected = std::get_if<recorder::PickOutcome::Selected>(&outcome.what)) {
        rec.area = selected->area;
        rec.mode = recorder::Mode::Area;
        if (picker_->display())
            rec.display = picker_->display()->id;
        picker_.reset();
    } else if (std::holds_alternative<recorder::PickOutcome::Cancelled>(outcome.what)) {
        if (!rec.area)
            rec.mode = recorder::Mode::Display;
        picker_.reset();
    }
    // The picker's window was shown in this frame; the next one hides it.
    // Ask for that frame: nothing else may come to wake the program (Escape
    // is let go at this frame's end, and the pointer may not move).
    if (!picker_)
        repaint_.request();
}

void App::frame_step() {
    const recorder::Recorder& rec = *recorder_;
    FrameInput in;
    in.state = rec.state;
    in.mode = rec.mode;
    in.display = rec.display;
    in.window = rec.window;
    in.area = rec.area;
    if (rec.sources && *rec.sources) {
        in.displays = (*rec.sources)->displays;
        in.windows = (*rec.sources)->windows;
    }
    in.hover = core_->hover;
    in.picker_open = picker_ != nullptr;
    in.bar_hidden = rec.editor_open;
    if (auto choice = choose_frame(in))
        recorder::draw_frame(host_, choice->rect, choice->label, in.displays);
}

void App::on_exit() {
    save_all_on_exit(core_->editors, *prefs_);
}

}  // namespace orvelle::shell
