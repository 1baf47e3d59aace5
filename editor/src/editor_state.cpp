// Opening a package, renaming, the edit transaction, undo and redo, the
// selection.

#include "orvelle_editor/editor_state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "orvelle_core/project/package.hpp"
#include "orvelle_core/project/slice.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/soundtrack.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle_editor {

namespace {

namespace fs = std::filesystem;
using orvelle_core::project::Slice;

class SystemClock final : public Clock {
  public:
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    std::uint64_t wall_us() const override {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<std::uint64_t>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::microseconds>(since).count()));
    }
};

// Editors open long after this: the first edit always opens a new step.
constexpr std::chrono::seconds long_ago{10};

// `text` without white space at either end.
std::string_view trim(std::string_view text) {
    namespace utf8 = orvelle_support::utf8;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto d = utf8::decode_one(text.substr(begin));
        if (!utf8::is_white_space(d.scalar))
            break;
        begin += d.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto d = utf8::decode_one(text.substr(start, end - start));
        if (d.length != end - start || !utf8::is_white_space(d.scalar))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::shared_ptr<const Clock> system_clock() {
    static const auto* const clock = new std::shared_ptr<const Clock>(new SystemClock);
    return *clock;
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
        0)
        return {};
    return {errno, std::generic_category()};
}

std::string package_folder_name(std::string_view title, unsigned number) {
    constexpr std::size_t max_bytes = 255;
    constexpr std::string_view extension = ".orvelle";
    std::string base;
    base.reserve(title.size());
    for (const char c : title) {
        const auto byte = static_cast<unsigned char>(c);
        const bool replaced = c == '/' || c == ':' || c == '\\' || byte < 0x20 || byte == 0x7F;
        base.push_back(replaced ? '-' : c);
    }
    const std::string suffix =
        number > 1 ? fmt::format(" {}{}", number, extension) : std::string(extension);
    const std::size_t room = max_bytes > suffix.size() ? max_bytes - suffix.size() : 0;
    std::string name(orvelle_support::utf8::cut_bytes(base, room));
    name += suffix;
    return name;
}

EditorState::EditorState(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {
    last_edit_time = clock_->now() - long_ago;
    auto [sender, receiver] = orvelle_support::channel::unbounded<PeaksMessage>();
    peaks_sender = std::move(sender);
    peaks_receiver = std::move(receiver);
}

EditorState::~EditorState() {
    if (sound_prep)
        sound_prep->stop.request_stop();
    // The preview worker stops before anything it might still read goes.
    preview.reset();
    // The sound's feeder is joined here: no thread outlives its editor.
    audio.reset();
    // The decoded microphone and music files of this project leave the
    // program's sound caches with it (an export still running keeps what it
    // holds until it ends).
    if (!package_path.empty())
        orvelle_engine::export_::forget_package_sound(package_path);
}

std::expected<EditorState, std::string> EditorState::open(const fs::path& package,
                                                          OpenOptions options) {
    const orvelle_engine::package::Package pkg(package);
    auto project = pkg.load_project();
    if (!project)
        return std::unexpected(project.error().text);
    auto log = pkg.load_input(*project);
    // The name comes from a file anyone can edit: an absolute name or one
    // with ".." would read a file outside the package.
    if (!orvelle_core::project::package_file(package, project->media.screen))
        return std::unexpected(std::string("invalid screen file name in project.json"));
    // A recording that is missing, or a link that leads out of the package
    // (which the preview and the export refuse), opens as missing.
    const auto screen = orvelle_engine::package::file_inside(package, project->media.screen);
    if (!screen)
        return std::unexpected(
            orvelle_engine::source::open_failure(package / project->media.screen,
                                                 orvelle_encode::error::Error::io_errno(ENOENT))
                .text);
    auto frames = orvelle_engine::source::FrameTable::open(*screen);
    if (!frames)
        return std::unexpected(frames.error().text);

    if (project->scene.slices.empty()) {
        Slice whole;
        whole.id = "slice-0";
        whole.source_end_ms = project->media.duration_ms;
        project->scene.slices.push_back(std::move(whole));
    }
    // A clip that ends before it starts (a damaged or hand-edited file)
    // shows nothing and takes no time; it becomes a clip of no length, which
    // shows the same, so nothing placed in it can end before it starts.
    for (Slice& clip : project->scene.slices.edit())
        if (clip.source_end_ms < clip.source_start_ms)
            clip.source_end_ms = clip.source_start_ms;

    PreviewFactory preview = std::move(options.preview);
    auto editor = with_project(std::move(*project), std::move(log), package, std::move(options));
    editor.screen_frames = std::move(*frames);
    if (preview)
        editor.preview = preview(editor.package_path, editor.project);
    // The sound's whole files are decoded now rather than at the first play.
    editor.sound_at_hand();
    return editor;
}

EditorState EditorState::with_project(Project project, orvelle_core::input::InputLog log,
                                      fs::path package, OpenOptions options) {
    EditorState editor(options.clock ? std::move(options.clock) : system_clock());
    editor.project = std::move(project);
    // An absolute path without a trailing separator, so that renaming finds
    // the folder's name and its parent.
    std::error_code ignored;
    fs::path absolute = fs::absolute(package, ignored);
    editor.package_path = (absolute.empty() ? package : absolute).lexically_normal();
    if (!editor.package_path.has_filename())
        editor.package_path = editor.package_path.parent_path();
    editor.input_log = std::move(log);
    editor.audio_output = std::move(options.audio_output);
    return editor;
}

// --- Edit transaction --------------------------------------------------------

bool EditorState::commit(Project snapshot, std::optional<std::string_view> key) {
    if (project == snapshot)
        return false;
    const SteadyTime now = clock_->now();
    const auto since = now - last_edit_time;
    const bool joins = key ? (last_edit_key == *key && since < keyed_join) : since <= plain_join;
    if (!joins || undo_stack.empty()) {
        while (undo_stack.size() >= undo_limit)
            undo_stack.pop_front();
        undo_stack.push_back(std::move(snapshot));
    }
    last_edit_key = key ? std::optional<std::string>(*key) : std::nullopt;
    last_edit_time = now;
    redo_stack.clear();
    changed();
    playhead = std::min(playhead, timeline_length());
    return true;
}

bool track_inputs_differ(const Project& a, const Project& b) {
    return a.scene.slices != b.scene.slices || a.scene.zooms != b.scene.zooms ||
           a.scene.camera_layouts != b.scene.camera_layouts || a.media != b.media ||
           a.config.crop != b.config.crop || a.config.animations != b.config.animations ||
           a.config.cursor != b.config.cursor;
}

void EditorState::changed() {
    ++changes;
    track_stale = true;
    effective_track.reset();
    unsaved = true;
    // Performed once per frame, after the frame's edits.
    if (playing)
        restart_wanted = true;
}

namespace {

// Makes the last project of `from` current and keeps the current one at the
// end of `to`. False when `from` is empty.
template <typename From, typename To>
bool swap_in(Project& project, From& from, To& to) {
    if (from.empty())
        return false;
    to.push_back(std::move(project));
    project = std::move(from.back());
    from.pop_back();
    return true;
}

}  // namespace

void EditorState::restored() {
    select(Sel::none());
    // The next change opens a step of its own: joining it to the step just
    // undone would leave a change that cannot be undone.
    last_edit_key.reset();
    last_edit_time = clock_->now() - long_ago;
    changed();
}

void EditorState::undo() {
    if (swap_in(project, undo_stack, redo_stack))
        restored();
}

void EditorState::redo() {
    // Keeps every step, even at the limit: the step came from there.
    if (swap_in(project, redo_stack, undo_stack))
        restored();
}

// --- Selection ------------------------------------------------------------------

void EditorState::select(Sel sel) {
    selection = std::move(sel);
    multi_selection.clear();
}

bool EditorState::is_selected(const Sel& sel) const {
    if (sel.kind == selection.kind && (sel.kind == SelKind::None || sel.id == selection.id))
        return true;
    if (sel.kind == SelKind::Zoom || sel.kind == SelKind::Caption) {
        return sel.kind == selection.kind &&
               std::find(multi_selection.begin(), multi_selection.end(), sel.id) !=
                   multi_selection.end();
    }
    return false;
}

namespace {

std::vector<std::string> selected_of(SelKind kind, const Sel& selection,
                                     const std::vector<std::string>& multi) {
    if (selection.kind != kind)
        return {};
    if (multi.size() > 1)
        return multi;
    return {selection.id};
}

template <typename Items>
std::vector<std::string> ids_of(const Items& items) {
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const auto& item : items)
        ids.push_back(item.id);
    return ids;
}

}  // namespace

std::vector<std::string> EditorState::selected_zoom_ids() const {
    return selected_of(SelKind::Zoom, selection, multi_selection);
}

std::vector<std::string> EditorState::selected_caption_ids() const {
    return selected_of(SelKind::Caption, selection, multi_selection);
}

void EditorState::select_all(bool captions) {
    auto ids = captions ? ids_of(project.scene.subtitles) : ids_of(project.scene.zooms);
    if (ids.empty())
        return;
    if (!captions)
        show_tab = SideTab::Zoom;
    select(Sel::of(captions ? SelKind::Caption : SelKind::Zoom, ids.front()));
    if (ids.size() > 1)
        multi_selection = std::move(ids);
}

std::string EditorState::new_id(std::string_view kind) {
    return with_ids(kind, 1, [](orvelle_core::project::IdSupply& ids) { return ids.next(); });
}

// --- Time and files --------------------------------------------------------------

double EditorState::timeline_length() const {
    return orvelle_core::project::timeline_length(project.scene.slices);
}

void EditorState::post_save(ProjectWrite write) {
    save_posted = saver->post(package_path, project, std::move(write), repaint);
    save_posted_changes = changes;
}

void EditorState::take_saves() {
    if (auto landed = saver->take_landed())
        apply_landed(*landed);
}

bool EditorState::save_now(ProjectWrite write) {
    post_save(std::move(write));
    const ProjectSaver::Landed landed = saver->flush();
    saver->take_landed();  // the same landing, applied here
    apply_landed(landed);
    return landed.result.has_value();
}

void EditorState::apply_landed(const ProjectSaver::Landed& landed) {
    if (!landed.result) {
        error_message = landed.result.error();
        return;
    }
    if (landed.number == save_posted && changes == save_posted_changes)
        unsaved = false;
}

void EditorState::rename(std::string_view title) {
    const std::string name(trim(title));
    if (name.empty() || name == project.name)
        return;
    // The folder is renamed only once the project on disk is current: a
    // failed save leaves name, folder and unsaved mark as they were. The
    // wait also keeps any earlier save from landing in the old folder.
    if (!save_now())
        return;
    const fs::path folder = package_path.parent_path();
    const fs::path own_name = package_path.filename();
    for (unsigned number = 1;; ++number) {
        const fs::path candidate_name = package_folder_name(name, number);
        if (candidate_name == own_name)
            break;  // already named so: only the project's name changes
        const std::error_code failed = rename_folder(package_path, folder / candidate_name);
        if (!failed) {
            // What was decoded under the old name is read again under the
            // new one; the cache lets the old names go.
            orvelle_engine::export_::forget_package_sound(package_path);
            package_path = folder / candidate_name;
            break;
        }
        if (failed == std::errc::file_exists || failed == std::errc::directory_not_empty)
            continue;
        error_message = fmt::format("Could not rename: {}", failed.message());
        return;
    }
    project.name = name;
    save_now();
}

}  // namespace orvelle_editor
