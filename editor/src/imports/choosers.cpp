// File choosers and imports: a chooser answers in a later frame and the
// command that asked continues then; an import's work runs on the thread
// "orvelle-import" and what follows from it continues in the frame its
// result arrives. Pictures and music are the two imports.

#include <cmath>
#include <system_error>

#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/imports.hpp"
#include "orvelle_support/workers.hpp"

namespace orvelle_editor {

using orvelle::desktop::FileRequest;

namespace {

// The import's work: what it computes off the GUI thread, returning what
// continues on it.
using ImportWork = std::function<EditorState::ImportThen()>;

// Runs `work` on "orvelle-import" unless an import of this editor runs.
void start_import(EditorState& editor, ImportWork work) {
    if (editor.import_run)
        return;
    auto [tx, rx] = orvelle_support::channel::unbounded<EditorState::ImportThen>();
    try {
        orvelle_support::app_workers().start("orvelle-import",
                                             [tx = std::move(tx), work = std::move(work),
                                              repaint = editor.repaint](std::stop_token) {
                                                 if (tx.send(work()))
                                                     repaint.request();
                                             });
    } catch (const std::system_error& err) {
        editor.error_message = std::string("Could not start the import: ") + err.what();
        return;
    }
    editor.import_run = std::move(rx);
}

}  // namespace

void EditorState::choose_file(const FileRequest& request, FileThen then) {
    if (file_then)
        return;  // a chooser is showing
    if (!file_dialog) {
        error_message = "Could not open a file chooser: this window has none";
        return;
    }
    if (!file_dialog->ask(request))
        return;
    file_then = then ? std::move(then) : [](EditorState&, const std::filesystem::path&) {};
}

bool EditorState::take_file_answers() {
    bool any = false;
    if (file_then && file_dialog) {
        if (auto answer = file_dialog->try_answer()) {
            any = true;
            FileThen then = std::exchange(file_then, nullptr);
            if (!*answer)
                error_message = answer->error();
            else if (**answer)
                then(*this, ***answer);
        }
    }
    if (import_run) {
        auto result = import_run->try_recv();
        if (result) {
            import_run.reset();
            any = true;
            if (*result)
                (*result)(*this);
        } else if (result.error() == orvelle_support::channel::RecvError::Closed) {
            import_run.reset();
            any = true;
            error_message = "The import stopped unexpectedly.";
        }
    }
    return any;
}

void EditorState::add_music() {
    if (import_run)
        return;  // one import at a time
    choose_file(
        {FileRequest::Kind::Open, "Add music", {}, music::audio_filter()},
        [](EditorState& e, const std::filesystem::path& source) {
            const std::uint64_t now_ms = e.clock().wall_us() / 1000;
            start_import(e, [package = e.package_path, source, now_ms, decode = e.decode_music] {
                auto imported = music::import(package, source, now_ms, decode);
                return [imported = std::move(imported)](EditorState& ed) {
                    if (!imported) {
                        ed.error_message = imported.error();
                        return;
                    }
                    std::string id = ed.new_id("music");
                    // The playhead rounded to the millisecond, halves away from zero.
                    const double at = std::round(ed.playhead);
                    ed.edit([&](Project& p) {
                        p.scene.music_clips.push_back({id, imported->file, imported->name, at, 0.0,
                                                       imported->dur_ms, imported->dur_ms, 0.0,
                                                       0.0});
                    });
                    ed.select(Sel::of(SelKind::Music, std::move(id)));
                    ed.show_tab = SideTab::Audio;
                };
            });
        });
}

void imgdata::pick_image_data_url(EditorState& editor, std::uint32_t max_width, PictureThen then) {
    if (editor.import_run)
        return;
    editor.choose_file(
        {FileRequest::Kind::Open, "Choose a picture", {}, image_filter()},
        [max_width, then = std::move(then)](EditorState& e, const std::filesystem::path& path) {
            start_import(e, [path, max_width, then] {
                auto url = data_url_of(path, max_width);
                return [url = std::move(url), then](EditorState& ed) {
                    if (!url)
                        ed.error_message = url.error();
                    else if (then)
                        then(ed, *url);
                };
            });
        });
}

}  // namespace orvelle_editor
