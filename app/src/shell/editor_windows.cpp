/*
 * Turns each editor window's requests into actions and opens project folders in the app core.
 * settle_editor makes a close request either an immediate close or a save question, gathers
 * folders to open and files to compress into EditorRequests, and acts on a save answer by closing
 * or forwarding the pending folder. open_folders then takes those folders plus the core's queue,
 * skipping folders already open and handing a folder to an editor with unsaved edits as its
 * pending request instead of replacing it. save_all_on_exit writes every project, then the prefs.
 */
#include "orvelle_app/editor_windows.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "orvelle_support/log.hpp"

namespace orvelle::shell {

namespace fs = std::filesystem;
using recorder::CloseRequest;
using recorder::Editor;
using recorder::EditorWin;
using recorder::SaveAnswer;

namespace {

// A folder path compared component by component, without a final separator.
fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    // lexically_normal keeps a trailing separator as an empty filename, so "a/b/" is cut to "a/b"
    // and both spellings compare equal.
    if (n.filename().empty() && n.has_parent_path())
        n = n.parent_path();
    return n;
}

// Writes the project of a closing editor; a failure is logged and kept.
void write_closing(Editor& editor) {
    if (auto failed = editor.write_project()) {
        orvelle_support::log("could not save {}: {}", editor.project().name, *failed);
        editor.set_error(std::move(*failed));
    }
}

}  // namespace

bool settle_editor(EditorWin& win, bool close_requested, EditorRequests& out) {
    Editor& editor = *win.state;
    bool close = false;
    if (close_requested) {
        if (!editor.unsaved())
            close = true;
        else
            editor.set_pending(CloseRequest{});  // the editor asks the save question
    }
    if (auto folder = editor.take_folder_to_open())
        out.folders.push_back(std::move(*folder));
    if (auto file = editor.take_file_to_compress())
        out.compress.push_back(std::move(*file));

    win.title = editor.title();

    bool written = false;  // answered: saved just now, or not to be saved
    if (const auto answer = editor.take_save_answer()) {
        recorder::PendingRequest pending = editor.pending();
        // The request is cleared before acting, so a Cancel leaves nothing pending.
        editor.set_pending(std::monostate{});
        bool go_on = false;
        switch (*answer) {
            case SaveAnswer::Save:
                if (auto failed = editor.write_project()) {
                    // The edits stay: the window, the mark and the error show.
                    editor.set_error(std::move(*failed));
                } else {
                    editor.mark_saved();
                    written = true;
                    go_on = true;
                }
                break;
            case SaveAnswer::DontSave:
                // Marked clean without writing, so the close below does not write these edits.
                editor.mark_saved();
                written = true;
                go_on = true;
                break;
            case SaveAnswer::Cancel:
                break;
        }
        if (go_on) {
            if (std::holds_alternative<CloseRequest>(pending)) {
                close = true;
            } else if (auto* folder = std::get_if<fs::path>(&pending)) {
                // open_folders skips a window with this flag when looking for an editor to ask, so
                // the forwarded folder replaces it.
                win.switch_flag = true;
                out.folders.push_back(std::move(*folder));
            }
        }
        win.title = editor.title();
    }

    if (close) {
        editor.stop_audio();
        // A project saved or declined by the answer is not written a second time.
        if (!written)
            write_closing(editor);
        editor.mark_saved();
    }
    return close;
}

std::optional<fs::path> compressor_request(const EditorRequests& requests) {
    if (requests.compress.empty())
        return std::nullopt;
    // Only the last file gathered is returned; earlier ones are dropped.
    return requests.compress.back();
}

bool open_folders(recorder::AppCore& core, std::vector<fs::path> folders) {
    // The queue is emptied and its folders run after the ones passed in.
    for (fs::path& queued : std::exchange(core.open_queue, {}))
        folders.push_back(std::move(queued));
    for (const fs::path& folder : folders) {
        const fs::path key = normal(folder);
        auto& editors = core.editors;
        if (std::any_of(editors.begin(), editors.end(), [&](const EditorWin& w) {
                return normal(w.folder) == key || normal(w.state->package_path()) == key;
            }))
            continue;
        auto asking = std::find_if(editors.begin(), editors.end(), [](const EditorWin& w) {
            // The folder becomes this editor's pending request; after its save answer,
            // settle_editor pushes it back into the requests.
            return w.state->unsaved() && !w.switch_flag;
        });
        if (asking != editors.end()) {
            asking->state->set_pending(folder);
            continue;
        }
        for (EditorWin& win : editors)
            win.state->stop_audio();
        editors.clear();
        core.open_package(folder);
    }
    // True when any folder was considered, even if all were skipped or deferred.
    return !folders.empty();
}

void save_all_on_exit(std::vector<EditorWin>& editors, prefs::PrefsStore& prefs) {
    for (EditorWin& win : editors) {
        win.state->stop_audio();
        write_closing(*win.state);
        win.state->mark_saved();
    }
    prefs.save();
    prefs.flush();
}

}  // namespace orvelle::shell
