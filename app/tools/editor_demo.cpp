// Shows one package in an editor window on the window host, with the
// preview worker, until the window is closed: a way to look at the editor's
// frame before the program itself shows it.
//
//   build-*/app/orvelle_editor_demo path/to/Name.orvelle [width height]

#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvelle_app/editor_frame.hpp"
#include "orvelle_ui/window_host.hpp"

int main(int argc, char** argv) {
    // Exactly one package, or a package with both width and height; any other count exits with
    // status 2, while start and open failures exit with status 1.
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: orvelle_editor_demo PACKAGE [WIDTH HEIGHT]\n");
        return 2;
    }
    // The 1440×900 defaults apply only when no size is given; text that strtof cannot read becomes
    // 0.
    const float width = argc == 4 ? std::strtof(argv[2], nullptr) : 1440;
    const float height = argc == 4 ? std::strtof(argv[3], nullptr) : 900;
    auto started = orvelle_ui::WindowHost::start();
    if (!started) {
        std::fprintf(stderr, "orvelle_editor_demo: %s\n", started.error().c_str());
        return 1;
    }
    orvelle_ui::WindowHost& host = **started;
    orvelle_editor::OpenOptions options;
    // The editor calls this to spawn its preview, and each worker is handed the host's repaint
    // handle.
    options.preview = [&](const std::filesystem::path& package,
                          const orvelle_core::project::Project& project) {
        return orvelle_editor::preview::PreviewWorker::spawn(package, project,
                                                             host.repaint_handle());
    };
    auto opened = orvelle_editor::EditorState::open(argv[1], std::move(options));
    if (!opened) {
        std::fprintf(stderr, "orvelle_editor_demo: %s\n", opened.error().c_str());
        return 1;
    }
    orvelle_editor::EditorState& editor = *opened;
    orvelle_editor::stage::HostTexture texture(host);
    orvelle::editor::EditorWindow window;
    window.repaint = host.repaint_handle();
    window.texture = &texture;
    // dynamic_cast yields null whenever editor.preview does not hold a PreviewWorker.
    window.worker = dynamic_cast<orvelle_editor::preview::PreviewWorker*>(editor.preview.get());
    bool running = true;
    while (running) {
        // Each pass waits on the host first, then draws exactly one frame between begin_frame and
        // end_frame.
        host.wait();
        host.begin_frame();
        // The title is rebuilt from the editor state on every frame, so it follows the editor's
        // changes.
        host.show(1,
                  {.title = orvelle::editor::window_title(editor),
                   .size = {width, height},
                   .min_size = {980, 620},
                   .clear_color = orvelle_ui::theme::BG_DEEP},
                  [&](orvelle_ui::Frame& f) {
                      orvelle::editor::WindowPainter p(f.fonts());
                      orvelle::editor::ui(editor, window,
                                          {f.size(), f.keys(), f.fonts().pixel_ratio()}, p);
                      // A close request only clears the flag, so the current frame still reaches
                      // end_frame before the loop stops.
                      if (f.close_requested())
                          running = false;
                  });
        host.end_frame();
    }
    // Runs once, after the last frame and before the program returns.
    orvelle::editor::before_close(editor);
    return 0;
}
