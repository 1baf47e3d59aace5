#pragma once
// EditorState: everything one open project window keeps, and what needs no
// window: opening a package, renaming, the edit transaction with undo and
// redo, the selection, item ids, seeking and playback. The window's parts
// (preview worker, audio output) sit behind small interfaces that the window
// code fills; without them the editor works on the project alone, which is
// how every command is tested.
//
// [SECTION] Selection and the inspector's pages
// [SECTION] Seams   (clocks, preview, playback, folder renaming)
// [SECTION] EditorState
//
// Threads: an EditorState belongs to the GUI thread. Workers get copies of
// what they need and answer through the queues it holds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "orvelle_core/input/input_log.hpp"
#include "orvelle_core/jumpcut/jumpcut.hpp"
#include "orvelle_core/pace/idle.hpp"
#include "orvelle_core/project/item_id.hpp"
#include "orvelle_core/project/project.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_desktop/desktop.hpp"
#include "orvelle_editor/analyses.hpp"
#include "orvelle_editor/peaks.hpp"
#include "orvelle_editor/playback.hpp"
#include "orvelle_editor/project_saver.hpp"
#include "orvelle_editor/stage_handles.hpp"
#include "orvelle_editor/timeline.hpp"
#include "orvelle_engine/source.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_ui/repaint.hpp"

namespace orvelle_editor {

using orvelle_core::project::Project;
using SteadyTime = std::chrono::steady_clock::time_point;

// [SECTION] Selection and the inspector's pages

// What a selection names; the codes are those the panels store.
enum class SelKind : std::uint8_t {
    None = 0,
    Slice = 1,       // a clip
    Zoom = 2,        // a zoom region
    Layout = 3,      // a camera layout region
    Annotation = 4,  // an annotation
    Caption = 5,     // a caption (subtitle)
    Music = 6,       // a music clip
};

// The primary selection: a kind and, for every kind but None, an item id.
struct Sel {
    SelKind kind = SelKind::None;
    std::string id;
    static Sel none() { return {}; }
    static Sel of(SelKind kind, std::string id) { return {kind, std::move(id)}; }
    friend bool operator==(const Sel&, const Sel&) = default;
};

// The inspector's pages, in the order of its tab row. The panels keep which
// one shows; a command or a click names the page that shows what it did
// through `EditorState::show_tab`.
enum class SideTab : std::uint8_t {
    Appearance = 0,
    Cursor = 1,
    Camera = 2,
    Zoom = 3,
    Audio = 4,
    Crop = 5,
    Annotate = 6,
    Captions = 7,
    Pace = 8,
};

// [SECTION] Seams

// The two clocks an editor reads: monotonic time (undo-step joining,
// playback) and wall time (item ids). Tests pass a fake.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual SteadyTime now() const = 0;
    virtual std::uint64_t wall_us() const = 0;  // µs since the UNIX epoch
};

// The real clocks (process-wide, never destroyed).
std::shared_ptr<const Clock> system_clock();

// The window's preview: the worker that decodes and composes the frame at
// the playhead (preview::PreviewWorker). Dropping it stops the worker.
class Preview {
  public:
    virtual ~Preview() = default;
};

// Starts the preview of a package with a copy of its project. Called once
// per opening, after everything that can fail.
using PreviewFactory = std::function<std::unique_ptr<Preview>(const std::filesystem::path& package,
                                                              const Project& project)>;

// Renames folder `from` to `to` unless `to` exists: a std::errc::file_exists
// error then, never a replaced folder.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);
using FolderRenamer =
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>;

// The audio analyses behind jump cuts, idle detection and the sound the
// editor plays: the engine's, or levels and speech ranges a test gives.
class AudioAnalysis {
  public:
    virtual ~AudioAnalysis() = default;
    // Whether the project's soundtrack can be built at once: nothing it
    // works out from whole files (decoding a long recording's microphone
    // takes seconds) is missing. Without such files, always.
    virtual bool sound_ready(const std::filesystem::path& /*package*/, const Project& /*project*/) {
        return true;
    }
    // Works out what sound_ready looks for; returns early once `stop` is
    // requested. Runs on a worker.
    virtual void prepare_sound(const std::filesystem::path& /*package*/, const Project& /*project*/,
                               std::stop_token /*stop*/) {}
    // The voice's level in dB per 20 ms of source time, or the text to show.
    virtual std::expected<std::vector<float>, std::string> levels(
        const std::filesystem::path& package, const Project& project) = 0;
    // The microphone's speech ranges in source ms; nothing without a
    // microphone track or when it cannot be analysed.
    virtual std::optional<std::vector<orvelle_core::pace::Range>> speech(
        const std::filesystem::path& package, const Project& project) = 0;
};

// The engine's analyses of a package's recording.
std::shared_ptr<AudioAnalysis> engine_analysis();

// What a run of automatic jump cuts did.
struct JumpCuts {
    std::size_t count = 0;    // pauses cut
    double removed_ms = 0.0;  // output ms of every switched-off clip afterwards
};

// What an editor is opened with besides its package.
struct OpenOptions {
    std::shared_ptr<const Clock> clock = system_clock();
    PreviewFactory preview;  // none: no preview (tests, tools)
    // Where the editor's sound goes once it first plays.
    playback::OutputFactory audio_output = playback::pulse_output();
};

// [SECTION] EditorState

// Music waveform peaks, shared with the timeline.
using Peaks = std::shared_ptr<const std::vector<float>>;
using PeaksMessage = std::pair<std::string, Peaks>;

struct StageTexture {
    std::uint64_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class EditorState {
  public:
    static constexpr std::size_t undo_limit = 200;
    // A keyed change joins the step before it within this time.
    static constexpr std::chrono::milliseconds keyed_join{900};
    // A plain change joins the step before it within this time (inclusive).
    static constexpr std::chrono::milliseconds plain_join{250};

    // Opens a package: its project and input log, the screen recording's
    // frame table, one clip over the whole recording when the project has
    // none, then the preview. Fails with the text of the step that failed;
    // nothing is started then.
    static std::expected<EditorState, std::string> open(const std::filesystem::path& package,
                                                        OpenOptions options = {});

    // An editor on a project already in memory, with every other field at
    // its initial value and no preview: the commands' tests start here.
    static EditorState with_project(Project project, orvelle_core::input::InputLog log,
                                    std::filesystem::path package, OpenOptions options = {});

    EditorState(EditorState&&) noexcept = default;
    EditorState& operator=(EditorState&&) noexcept = default;
    ~EditorState();

    // --- Edit transaction, undo, redo -------------------------------------

    // Runs `change` on the project; a real change becomes an undo step (or
    // joins the last one when it follows within 250 ms), marks the project
    // unsaved and drops the cached tracks. Returns whether it changed.
    template <typename Change>
    bool edit(Change&& change) {
        Project snapshot = project;
        std::forward<Change>(change)(project);
        return commit(std::move(snapshot), std::nullopt);
    }
    // As edit, for the changes of one control or handle named by `key`:
    // changes with the same key less than 900 ms apart make one step.
    template <typename Change>
    bool edit_keyed(std::string_view key, Change&& change) {
        Project snapshot = project;
        std::forward<Change>(change)(project);
        return commit(std::move(snapshot), key);
    }
    void undo();
    void redo();

    // --- Selection ----------------------------------------------------------

    void select(Sel sel);
    bool is_selected(const Sel& sel) const;
    std::vector<std::string> selected_zoom_ids() const;
    std::vector<std::string> selected_caption_ids() const;
    // Ctrl+A: every caption when `captions` (the Captions page shows), else
    // every zoom region.
    void select_all(bool captions);

    // --- Item ids -----------------------------------------------------------

    // Runs `use` with a supply of `kind` ids, `prepared` of them made at once
    // and handed out last first, more formed on demand; the editor's counter
    // then moves past every id the supply formed, so no id repeats.
    template <typename Use>
    decltype(auto) with_ids(std::string_view kind, std::size_t prepared, Use&& use) {
        orvelle_core::project::IdSupply supply(std::string(kind), clock_->wall_us(), id_counter,
                                               prepared);
        struct Keep {
            EditorState& editor;
            orvelle_core::project::IdSupply& supply;
            ~Keep() { editor.id_counter = supply.counter(); }
        } keep{*this, supply};
        return std::forward<Use>(use)(supply);
    }
    // One new id of `kind`.
    std::string new_id(std::string_view kind);

    // --- Editing commands ----------------------------------------------------
    // Each change is one plain transaction; a command whose preconditions
    // fail changes nothing and makes no id.

    // Cuts what lies under the playhead in two: by the selection, the clip,
    // zoom regions and music clips, or the one selected item.
    void split_at_playhead();
    // Removes the selected item or items (never the last clip); clears the
    // selection in every case.
    void delete_selected();
    // Copies the selected clip (after it) or annotation (at the end, moved a
    // little) and selects the copy.
    void duplicate_selected();
    void add_zoom_at_playhead();
    void add_caption();
    void add_annotation(std::string_view kind);
    void add_layout(std::string_view layout);
    // Replaces every zoom region with ones made from the input log.
    void auto_zoom();
    // A freeze frame of `hold_ms` at the playhead, selected; whether one was made.
    bool freeze_at_playhead(double hold_ms);
    // Speed ramps at every abrupt change of speed; the number of boundaries eased.
    std::size_t ease_all(double ease_ms);
    // Switches off the pauses of the voice: every earlier jump cut undone,
    // then each clip cut at the silences found. Errors are the analysis's text.
    std::expected<JumpCuts, std::string> auto_jump_cuts(
        const orvelle_core::jumpcut::SilenceParams& params);
    // The same from the voice's levels read already (a worker reads them
    // for the timeline's tools row).
    JumpCuts jump_cuts_from(std::span<const float> levels,
                            const orvelle_core::jumpcut::SilenceParams& params);
    void clear_jump_cuts();
    // Switches the selected clip, or the clip under the playhead, on or off.
    void toggle_jump_cut();
    // The idle stretches of the recording (reads only).
    std::vector<orvelle_core::pace::Range> find_idle(bool keep_speech, double min_idle_ms);

    // --- Time and files -----------------------------------------------------

    // Moves the playhead to `ms`, held to the editing timeline (a value that
    // is not a number counts as 0); while playing, the clock and the sound
    // start again there.
    void seek(double ms);
    // Length of the editing timeline: every clip, switched-off ones included.
    double timeline_length() const;

    // --- Playback -------------------------------------------------------------

    // Starts playing at the playhead (from 0 at the end); nothing without
    // output length. Opens the audio output on first use; without one the
    // clock runs on the timer, silently.
    void play();
    // Stops playing: the clock and the rate back to rest, the sound silenced.
    void stop_playback();
    // Rebuilds the soundtrack and, while playing, plays it from the
    // playhead, the clock anchored there now.
    void restart_audio();
    // Brings full_track up to date with the project when it is stale: from
    // the first frame the changes since its last computation can reach, or
    // whole the first time.
    void refresh_full_track();
    // The one restart a frame performs after its edits, when one was wanted.
    void restart_audio_if_wanted();
    // The playback clock of one frame: moves the playhead while playing and
    // stops at the end of the output; starts the sound that waited for its
    // preparation. True when the window should repaint.
    bool advance_playback();
    // Whether the soundtrack can be built now without decoding whole files.
    // When not, its preparation runs on a worker (started once for each
    // package name and project change); true again once that has ended,
    // whatever it found, so that the build reports a file it could not read.
    bool sound_at_hand();
    // Plays one click or key sound of `style` at `volume` (silence when the
    // style has no sounds or there is no output: then one log line per
    // editor); stops playing first.
    void preview_sound(std::string_view kind, std::string_view style, double volume);

    // Renames the project to the trimmed `title` and its folder to match
    // ("/", ":", "\" and control characters as "-"; " 2", " 3", ... when the
    // name is taken). Not an undo step. Failures go to the error message.
    void rename(std::string_view title);

    // Saving, through the package's one writer thread (`saver`).
    // Hands the project over and returns at once; the unsaved mark clears
    // when the write lands and `take_saves` sees it.
    void post_save(ProjectWrite write = {});
    // Applies the newest landing: a failure's text goes to the error
    // message; a success clears the unsaved mark when it wrote the newest
    // snapshot posted and nothing was edited since it was posted.
    void take_saves();
    // Posts the project and waits until the writer has written everything
    // posted; applies the result as `take_saves` does and returns whether it
    // was written.
    bool save_now(ProjectWrite write = {});

    // --- File choosers, imports and caption runs ------------------------------
    // A chooser answers in a later frame: the command that asked continues
    // then, in the tick. One chooser per editor at a time; a request while one
    // is showing does nothing.

    using FileThen = std::function<void(EditorState&, const std::filesystem::path&)>;
    // Shows `request` through `file_dialog`; `then` runs with the chosen path
    // in the frame the answer arrives. Cancelling runs nothing; a chooser that
    // cannot be shown sets the error message.
    void choose_file(const orvelle::desktop::FileRequest& request, FileThen then);
    // Asks for an audio file, copies it into the package and adds a music
    // clip at the playhead once the copy is decoded.
    void add_music();
    // Starts a speech-to-text run with model `model_id` and language
    // `language` ("auto" or a code such as "en"): the captions panel's choices.
    void start_captions(std::string model_id, std::string language);
    // The tick's part: turns a finished caption run into captions, or its
    // failure into the error message.
    void take_caption_results();
    // Asks for a subtitle file and adds its cues as captions.
    void import_srt();
    // Asks for a file name and writes the captions there as SRT.
    void export_srt();
    // The tick's part: takes a chooser's answer and an import's result and
    // continues the command that asked. True when something arrived.
    bool take_file_answers();

    // --- Music waveforms -------------------------------------------------------

    // The waveform of music file `name` (relative to the package) once it is
    // computed; the first call queues it on the editor's peaks thread. None
    // while computing and, for the editor's life, for a file that cannot be
    // decoded or a name outside the package.
    Peaks peaks_for(const std::string& name);
    // The tick's part: stores every waveform the peaks thread sent. True when
    // one arrived (the window then draws a frame).
    bool take_peaks();

    const Clock& clock() const { return *clock_; }

    // --- Fields ---------------------------------------------------------------

    Project project;
    std::filesystem::path package_path;
    orvelle_core::input::InputLog input_log;
    orvelle_engine::source::FrameTable screen_frames;
    std::optional<orvelle_engine::source::FrameTable> camera_frames;

    std::deque<Project> undo_stack;   // oldest first, at most 200 after an edit
    std::vector<Project> redo_stack;  // most recently undone last
    std::optional<std::string> last_edit_key;
    SteadyTime last_edit_time;

    bool track_stale = true;
    orvelle_core::track::RenderTrack full_track;  // the whole editing timeline at 60 fps
    // The project full_track was last computed for (none before the first
    // time). Whatever writes full_track goes through refresh_full_track.
    std::optional<Project> track_project;
    // Changes of the project so far, undo and redo included: what a view of
    // the project compares to know it is out of date, whoever recomputed the
    // track since.
    std::uint64_t changes = 0;
    std::optional<orvelle_core::track::RenderTrack> effective_track;
    bool unsaved = false;
    // The package's writer; held by pointer so that the state moves. Its
    // thread starts with the first save and ends, after writing what is
    // pending, when the state goes.
    std::unique_ptr<ProjectSaver> saver = std::make_unique<ProjectSaver>();
    // The number of the newest snapshot posted and the `changes` it holds.
    std::uint64_t save_posted = 0;
    std::uint64_t save_posted_changes = 0;

    Sel selection;
    std::vector<std::string> multi_selection;  // zoom or caption ids, the primary among them
    std::uint64_t id_counter = 0;

    double playhead = 0.0;  // editing ms
    bool playing = false;
    bool audio_clock = false;
    double playback_rate = 1.0;
    std::optional<SteadyTime> anchor_time;  // when playback (re)started
    double anchor_ms = 0.0;                 // the output position then

    std::unique_ptr<Preview> preview;
    std::unique_ptr<playback::AudioPlayback> audio;  // made on the first play or preview
    playback::OutputFactory audio_output;            // how `audio` is made
    bool no_output_logged = false;                   // a preview found no output, once
    bool restart_wanted = false;                     // a change while playing
    // The preparation of the sound on a worker: for which package name and
    // project change it was started, whether it ended, how to stop it.
    struct SoundPrep {
        std::filesystem::path package;
        std::uint64_t changes = 0;
        std::stop_source stop;
        std::atomic<bool> ended{false};
    };
    std::shared_ptr<SoundPrep> sound_prep;
    // Playing on the timer clock until the sound is prepared; the sound then
    // starts at the playhead.
    bool sound_waiting = false;
    std::optional<StageTexture> stage_texture;
    std::uint32_t preview_quality = 720;

    std::map<std::string, Peaks> music_peaks;
    orvelle_support::channel::Sender<PeaksMessage> peaks_sender;
    orvelle_support::channel::Receiver<PeaksMessage> peaks_receiver;
    std::set<std::string> peaks_pending;
    std::unique_ptr<peaks::PeaksThread> peaks_thread;  // started by the first request
    peaks::Decode decode_music = peaks::engine_decode();
    // How threads of this editor ask its window for a frame; the window sets it.
    orvelle_ui::RepaintHandle repaint;

    timeline::View timeline_view;  // fit_pending set: the first frame shows everything
    // A run of automatic jump cuts whose levels a worker reads: its
    // settings, where the levels (or the failure's text) arrive, and
    // whether only its starter takes it (timeline::start_jump_cuts).
    struct JumpCutRun {
        orvelle_core::jumpcut::SilenceParams params;
        orvelle_support::channel::Receiver<std::expected<std::vector<float>, std::string>> levels;
        bool for_owner = false;
    };
    std::optional<JumpCutRun> jump_cut_run;
    std::optional<stage::handles::AnnotDrag> annot_drag;  // the stage's annotation drag
    // The inspector page that shows what the last command or click did; the
    // panels take it (and clear it) when they next draw.
    std::optional<SideTab> show_tab;
    CapState caption_run;  // the captions panel's speech-to-text run

    std::optional<std::string> error_message;

    // The file chooser of this editor's window (none: choosers are unavailable).
    std::shared_ptr<orvelle::desktop::FileDialog> file_dialog;
    FileThen file_then;  // the command waiting for the chooser's answer
    // The import running on "orvelle-import" (one per editor): where the
    // worker sends what continues once it is done.
    using ImportThen = std::function<void(EditorState&)>;
    std::optional<orvelle_support::channel::Receiver<ImportThen>> import_run;
    // Starts speech-to-text runs: the caption worker on the program's
    // workers; tests script the events.
    using CaptionSpawn = std::function<void(orvelle_captions::speech::Sender,
                                            orvelle_captions::speech::Request, std::stop_token)>;
    CaptionSpawn spawn_captions;
    std::shared_ptr<AudioAnalysis> analysis = engine_analysis();
    // How rename moves the folder; tests put failures and races here.
    FolderRenamer rename_folder = rename_no_replace;

  private:
    explicit EditorState(std::shared_ptr<const Clock> clock);
    bool commit(Project snapshot, std::optional<std::string_view> key);
    // What every change of the project, undo and redo included, causes.
    void changed();
    // What undo and redo do after the project was swapped.
    void restored();
    // What a landing of the writer means for the unsaved mark and the error.
    void apply_landed(const ProjectSaver::Landed& landed);

    std::shared_ptr<const Clock> clock_;
};

// Whether the render track of `a` and of `b` may differ: it depends only on
// the clips, zoom regions, camera layouts, the media and the crop, animation
// and cursor settings, so an edit of anything else (an annotation drag, a
// caption's text, a colour) may keep the track it has.
bool track_inputs_differ(const Project& a, const Project& b);

// The folder name for a project title: "/", ":", "\" and control characters
// as "-", then " {number}" when number > 1, then ".orvelle", the title cut
// on a character boundary so the whole name has at most 255 bytes.
std::string package_folder_name(std::string_view title, unsigned number);

}  // namespace orvelle_editor
