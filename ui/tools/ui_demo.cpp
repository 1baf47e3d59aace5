// A small program that shows the window host at work: the bar-sized root
// window (1260 x 76, transparent, undecorated, floating) and a second,
// decorated window drawn by id. "Close" in the bar or Escape in the bar ends
// it; the second window's close button hides it (it is left out of the
// frame) and "Settings" in the bar shows it again.
//
//   build-*/ui/orvelle_ui_demo

#include <cstdio>

#include "orvelle_ui/kit.hpp"
#include "orvelle_ui/window_host.hpp"

using namespace orvelle_ui;

// Runs a frame loop on one WindowHost: each pass waits, then brackets every show call between
// begin_frame and end_frame. Window 1 is shown on every pass, and window 2 only while
// show_settings is true. Both callbacks capture the loop's locals by reference, so flags set while
// drawing (running, show_settings) and values the widgets edit (mode, countdown, clicks, padding)
// carry over between frames. Each callback fills its platform window with one ImGui window and
// draws through a DrawListPainter built on that window's draw list.
int main() {
    // The result converts to false on failure and then carries an error string, which is printed
    // before exiting with status 1.
    auto started = WindowHost::start();
    if (!started) {
        std::fprintf(stderr, "orvelle_ui_demo: %s\n", started.error().c_str());
        return 1;
    }
    // The result dereferences to something that dereferences again to the host, and started stays
    // in scope for the whole loop.
    WindowHost& host = **started;
    const WindowSpec bar{.title = "Orvelle",
                         .size = {1260, 76},
                         .position = ImVec2{100, 100},
                         .decorated = false,
                         .transparent = true,
                         .floating = true,
                         .resizable = false,
                         .skip_taskbar = true};
    const WindowSpec settings{.title = "Settings", .size = {420, 360}, .min_size = {320, 240}};
    // show_settings starts true, so the settings window appears on the first frame.
    bool running = true, show_settings = true, countdown = true, clicks = false;
    double padding = 24;
    int mode = 0;
    while (running) {
        host.wait();
        host.begin_frame();
        host.show(1, bar, [&](Frame& f) {
            // Clearing running does not cut the pass short: this frame still finishes through
            // end_frame before the loop test fails.
            if (f.escape() || f.close_requested())
                running = false;
            // Position and size pin the ImGui window to the platform window's origin and full
            // size.
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize(f.size());
            // The zero border size is popped after End, which keeps ImGui's style stack balanced.
            ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
            ImGui::Begin("bar", nullptr,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
            DrawListPainter p(*ImGui::GetWindowDrawList(), f.fonts());
            // The panel is inset 4 px on each side, so for the 1260 x 76 bar it spans (4,4) to
            // (1256,72).
            p.rect_filled({{4, 4}, {f.size().x - 4, f.size().y - 4}}, theme::PANEL,
                          theme::window_radius);
            p.rect_stroke({{4, 4}, {f.size().x - 4, f.size().y - 4}}, theme::window_radius,
                          {1, theme::LINE});
            {
                // The row height is the window height less 28, so 76 gives 48.
                kit::Row row(f.size().y - 28);
                static constexpr std::string_view modes[] = {"Display", "Window", "Area", "Camera"};
                static constexpr orvelle_ui::icons::Name icons_of[] = {"monitor", "window", "area",
                                                                       "camera"};
                // The pill whose index equals mode is drawn active, so a click moves the selection
                // to that pill.
                for (int i = 0; i < 4; ++i)
                    if (kit::pill(p, icons_of[i], modes[i], mode == i, false, false).clicked)
                        mode = i;
                // This pill can only set the flag; clearing it is left to the settings window's
                // close request.
                if (kit::pill(p, "gear", "Settings", show_settings, false, false).clicked)
                    show_settings = true;
                kit::primary(p, "play", "Record");
                if (kit::pill(p, "close", "Close", false, false, false).clicked)
                    running = false;
            }  // the row ends inside the ImGui window
            ImGui::End();
            ImGui::PopStyleVar();
        });
        if (show_settings)
            host.show(2, settings, [&](Frame& f) {
                // Clearing the flag here does not stop this frame's drawing; the window is left
                // out from the next pass onward.
                if (f.close_requested())
                    show_settings = false;
                ImGui::SetNextWindowPos({0, 0});
                ImGui::SetNextWindowSize(f.size());
                ImGui::Begin("settings", nullptr, ImGuiWindowFlags_NoDecoration);
                DrawListPainter p(*ImGui::GetWindowDrawList(), f.fonts());
                kit::h3(p, "Recording", true);
                kit::toggle_row(p, "Countdown", "Three seconds before every recording starts",
                                countdown);
                kit::toggle_row(p, "Show clicks", std::nullopt, clicks);
                // The range runs from 0 to 60 in steps of 1, and the label truncates to an int, so
                // 24.0 reads "24 px".
                kit::slider(p, "Padding", padding, 0, 60, 1,
                            [](double v) { return std::to_string(static_cast<int>(v)) + " px"; });
                ImGui::End();
            });
        host.end_frame();
    }
    return 0;
}
