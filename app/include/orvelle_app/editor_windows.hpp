#pragma once
// What the windows drawn each frame do with the open editors, apart from
// drawing them: the close button and the save question, titles, the folders
// and files the editors ask for, opening queued projects (one project open at
// a time) and writing every project at exit. Pure over the recorder's
// `Editor` interface, so fakes test every flow.
//
// An editor with unsaved edits is never closed without its answer: a close
// or a project switch waits for the save question, and a "Save" whose write
// fails keeps the edits, the window and the unsaved mark, drops the waiting
// request and shows the error in the window.

#include <filesystem>
#include <optional>
#include <vector>

#include "orvelle_desktop/prefs.hpp"
#include "orvelle_recorder/app_core.hpp"

namespace orvelle::shell {

// What the editor windows asked for in this frame, in the editors' order.
struct EditorRequests {
    std::vector<std::filesystem::path> folders;   // projects to open
    std::vector<std::filesystem::path> compress;  // files for the compressor
};

// After an editor's content was drawn in this frame: its close request,
// its requests, its title and the save question's answer. Returns true when
// the window closes now (the caller removes it); its sound is then stopped
// and its project written (once, by "Save" when that was the answer; not at
// all after "Don't Save").
bool settle_editor(recorder::EditorWin& win, bool close_requested, EditorRequests& out);

// The compressor's file of this frame: the last request (earlier ones dropped).
std::optional<std::filesystem::path> compressor_request(const EditorRequests& requests);

// Opens the frame's folders, then the whole open queue: a folder already
// open is dropped; while an editor holds unsaved edits not yet answered for
// a switch, it is asked instead (the folder waits in its pending request);
// otherwise every editor closes (sound stopped, nothing written) and the
// folder opens. True when there was a folder: what it changed (a new editor,
// a question, a failure's toast) shows from the next frame.
bool open_folders(recorder::AppCore& core, std::vector<std::filesystem::path> folders);

// The end of the run: every editor's sound stopped and project written (a
// failure logged as "could not save ..." and kept as its error), then the
// settings written and flushed.
void save_all_on_exit(std::vector<recorder::EditorWin>& editors, prefs::PrefsStore& prefs);

}  // namespace orvelle::shell
