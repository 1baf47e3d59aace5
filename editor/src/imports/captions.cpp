// The editor's side of captions: a speech-to-text run on the caption worker
// and its result, and subtitle files read and written on the export's
// timeline.

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <system_error>
#include <utility>

#include "orvelle_desktop/paths.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/imports.hpp"
#include "orvelle_editor/time_axis.hpp"
#include "orvelle_engine/atomic_file.hpp"
#include "orvelle_support/utf8.hpp"
#include "orvelle_support/workers.hpp"

namespace orvelle_editor {

namespace speech = orvelle_captions::speech;
namespace srt = orvelle_captions::srt;
using orvelle::desktop::FileRequest;
using orvelle_core::project::Subtitle;

// Reads every queued event without blocking. Status events only update the text and reading goes
// on. The first Done or Error ends the run: it stores the result, clears busy and lets go of the
// queue and the stop source. Returns true when any event was read or the run ended.
bool CapState::poll(const orvelle_ui::RepaintHandle& repaint) {
    if (!receiver)
        return false;
    bool any = false;
    for (;;) {
        auto event = receiver->try_recv();
        if (!event) {
            // An empty but open queue just ends this round of reading; only Closed means no sender
            // is left.
            if (event.error() == orvelle_support::channel::RecvError::Closed) {
                // The run ended without its final event (its thread could not
                // start, or it stopped): never leave the panel busy.
                result = std::string("the caption worker stopped unexpectedly");
                busy = false;
                status.clear();
                receiver.reset();
                run_stop.reset();
                return true;
            }
            break;
        }
        any = true;
        if (auto* s = std::get_if<speech::Status>(&*event)) {
            status = std::move(s->text);
            continue;
        }
        // Any event that is neither a status nor Done is read as the run's Error.
        if (auto* done = std::get_if<speech::Done>(&*event)) {
            result = std::move(done->captions);
        } else {
            result = std::move(std::get<speech::Error>(*event).text);
        }
        busy = false;
        status.clear();
        receiver.reset();
        // Dropping the stop source asks the run to stop once its last owner lets go (see its
        // deleter in start_captions), which does nothing to a run that has already finished.
        run_stop.reset();
        return true;
    }
    // While a run is busy, polling goes on every 150 ms even when no event came, so status changes
    // show up without any input.
    if (busy)
        repaint.request_after(std::chrono::milliseconds(150));
    return any;
}

void EditorState::start_captions(std::string model_id, std::string language) {
    auto [tx, rx] = orvelle_support::channel::unbounded<speech::CapEvent>();
    // The run read before is dropped and asked to stop.
    caption_run.receiver = std::move(rx);
    // The deleter requests stop before freeing, so releasing the source ends any run holding its
    // token.
    caption_run.run_stop =
        std::shared_ptr<std::stop_source>(new std::stop_source(), [](std::stop_source* s) {
            s->request_stop();
            delete s;
        });
    caption_run.busy = true;
    caption_run.status = "Starting\u2026";
    speech::Request request{project, package_path, std::move(model_id), std::move(language)};
    // A spawn set on the editor replaces the engine's own thread start.
    const auto& spawn = spawn_captions ? spawn_captions : captions::engine_spawn();
    // The sender moves to the run; when the run lets go of it, poll sees the queue close.
    spawn(std::move(tx), std::move(request), caption_run.run_stop->get_token());
}

void EditorState::take_caption_results() {
    // The result is reset to monostate, so each outcome is applied at most once.
    auto taken = std::exchange(caption_run.result, std::monostate{});
    if (auto* text = std::get_if<std::string>(&taken)) {
        error_message = "Caption generation failed: " + *text;
        return;
    }
    auto* found = std::get_if<std::vector<speech::Caption>>(&taken);
    if (!found)
        return;
    if (found->empty()) {
        error_message = "No speech was found in this recording.";
        return;
    }
    // One id per caption is drawn under "cap", and all the captions are added in a single edit.
    with_ids("cap", found->size(), [&](orvelle_core::project::IdSupply& ids) {
        edit([&](Project& p) {
            // The first captions of a project take the preset's look in the
            // same step.
            if (p.scene.subtitles.empty())
                orvelle_core::project::apply_caption_preset(p.config.subtitles, "tiktok");
            for (speech::Caption& c : *found)
                p.scene.subtitles.push_back({ids.next(), c.start_ms, c.end_ms, std::move(c.text),
                                             std::move(c.word_starts)});
        });
    });
    select(Sel::none());
}

void EditorState::import_srt() {
    choose_file({FileRequest::Kind::Open, "Import subtitles", {}, captions::subtitle_filter()},
                [](EditorState& e, const std::filesystem::path& path) {
                    // The file is read only up to max_srt_bytes; errors from the read, such as a
                    // file that is too large, end up in error_message.
                    auto text = orvelle_engine::atomic_file::read_regular_file(
                        path, captions::max_srt_bytes);
                    if (!text) {
                        e.error_message = "Could not read that file: " + text.error().text;
                        return;
                    }
                    // srt::parse replaces bytes that are not UTF-8 with U+FFFD.
                    captions::add_cues(e, srt::parse(*text));
                });
}

void EditorState::export_srt() {
    // The cues are built before the chooser opens, so an empty project shows a message and no
    // dialog.
    auto cues = captions::export_cues(project);
    if (cues.empty()) {
        error_message = "There are no captions to export.";
        return;
    }
    // The suggested file goes next to the package folder, not inside it.
    const std::filesystem::path folder =
        package_path.has_parent_path() ? package_path.parent_path() : package_path;
    choose_file({FileRequest::Kind::Save, "Export subtitles",
                 folder / captions::srt_file_name(project.name), captions::srt_filter()},
                [cues = std::move(cues)](EditorState& e, const std::filesystem::path& path) {
                    auto written = orvelle_engine::atomic_file::write_file_atomically(
                        path, srt::write(cues), 0644);
                    if (!written)
                        e.error_message = "Could not save: " + written.error().text;
                });
}

}  // namespace orvelle_editor

namespace orvelle_editor::captions {

namespace {

// 422205 as "422,205".
std::string grouped(std::size_t n) {
    // Worked example: for 1234567 the digits number 7, so a comma goes before index 1 and index 4,
    // where (7 - i) % 3 == 0, giving "1,234,567".
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

orvelle::desktop::FileFilter subtitle_filter() {
    return {"Subtitles", {"*.srt", "*.SRT", "*.vtt", "*.VTT"}};
}

orvelle::desktop::FileFilter srt_filter() {
    return {"SRT", {"*.srt", "*.SRT"}};
}

// Keeps the slices that are not disabled, in their order; these make up the exported video's
// timeline.
std::vector<Slice> exported_clips(std::span<const Slice> slices) {
    std::vector<Slice> shown;
    for (const Slice& s : slices)
        if (!s.disabled)
            shown.push_back(s);
    return shown;
}

namespace {

// Disjoint, ascending source ranges [first, second).
using Ranges = std::vector<std::pair<double, double>>;

// The parts of [a, b) that `taken` leaves free; then [a, b) is added to it.
Ranges take_free(Ranges& taken, double a, double b) {
    // Worked example: with taken {[0,10), [20,30)}, a = 5 and b = 25, the free part is [10,20).
    // Then [0,10) through [20,30) are replaced by [0,30), which keeps the ranges disjoint and
    // ascending.
    Ranges free;
    double from = a;
    for (const auto& [lo, hi] : taken) {
        if (hi <= from)
            continue;
        if (lo >= b)
            break;
        if (lo > from)
            free.emplace_back(from, lo);
        from = std::max(from, hi);
    }
    if (from < b)
        free.emplace_back(from, b);
    // Join [a, b) with the ranges it meets or touches.
    auto first = std::ranges::find_if(taken, [&](const auto& r) { return r.second >= a; });
    auto last = std::find_if(first, taken.end(), [&](const auto& r) { return r.first > b; });
    double lo = a, hi = b;
    if (first != last) {
        lo = std::min(lo, first->first);
        hi = std::max(hi, std::prev(last)->second);
    }
    // erase returns the position of the first range removed, so the joined range goes back where
    // the order needs it.
    taken.insert(taken.erase(first, last), {lo, hi});
    return free;
}

}  // namespace

std::vector<srt::Item> export_cues(const Project& project) {
    const std::vector<Slice> shown = exported_clips(project.scene.slices);
    const ops::SpanIndex index(shown);
    std::vector<ops::Span> spans;
    Ranges taken;
    std::vector<srt::Item> cues;
    // Subtitles are handled in project order, and each one is exported only over source time that
    // no earlier subtitle has covered, so where they overlap the earlier one wins.
    for (const Subtitle& s : project.scene.subtitles) {
        // The video shows neither blank captions nor those without a length,
        // and neither hides a later caption.
        if (orvelle_support::utf8::trim_white_space(s.text).empty() ||
            !(s.source_end_ms > s.source_start_ms))
            continue;
        const std::size_t first = cues.size();
        for (const auto& [a, b] : take_free(taken, s.source_start_ms, s.source_end_ms)) {
            // A source range can show at several output times (for clips that repeat it) or at
            // none (for disabled clips); each output piece becomes a cue with this caption's text.
            index.spans_out(a, b, spans);
            for (const ops::Span& piece : spans)
                cues.push_back({s.text, piece.out_start, piece.out_end});
        }
        // Pieces of this caption that follow each other on the timeline (a
        // caption over a change of speed, or over clips put back to back
        // out of order) are one stretch of the video.
        std::stable_sort(
            cues.begin() + static_cast<std::ptrdiff_t>(first), cues.end(),
            [](const srt::Item& x, const srt::Item& y) { return x.start_ms < y.start_ms; });
        // kept is the write position for merging in place. Worked example: pieces [0,500),
        // [500,900) and [2000,2500) become [0,900) and [2000,2500), because a start equal to the
        // previous end also merges.
        std::size_t kept = first;
        for (std::size_t i = first; i < cues.size(); ++i) {
            if (i > first && cues[i].start_ms <= cues[kept - 1].end_ms) {
                cues[kept - 1].end_ms = std::max(cues[kept - 1].end_ms, cues[i].end_ms);
            } else {
                if (kept != i)
                    cues[kept] = std::move(cues[i]);
                ++kept;
            }
        }
        cues.resize(kept);
    }
    // The final sort orders cues across captions by start; because it is stable, cues with equal
    // starts stay in project order.
    std::stable_sort(cues.begin(), cues.end(), [](const srt::Item& a, const srt::Item& b) {
        return a.start_ms < b.start_ms;
    });
    return cues;
}

std::string srt_file_name(std::string_view project_name) {
    // Replaces the same bytes as package_folder_name, for example "a/b" gives "a-b.srt", but it
    // does not cut the name to a length.
    std::string name(project_name);
    for (char& c : name)
        if (c == '/' || c == ':' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '-';
    return name + ".srt";
}

void add_cues(EditorState& editor, std::span<const srt::Item> cues) {
    if (cues.empty()) {
        editor.error_message = "No captions found in that file.";
        return;
    }
    const std::size_t held = editor.project.scene.subtitles.size();
    // The file's count is tested on its own as well, so a huge count is refused even where adding
    // `held` to it could wrap.
    if (cues.size() > max_captions || held + cues.size() > max_captions) {
        editor.error_message =
            held == 0 ? fmt::format("That file holds {} captions; a project holds at most {}.",
                                    grouped(cues.size()), grouped(max_captions))
                      : fmt::format(
                            "That file holds {} captions; a project holds at most {} (it "
                            "has {}).",
                            grouped(cues.size()), grouped(max_captions), grouped(held));
        return;
    }
    // A subtitle file holds the times of the exported video.
    const std::vector<Slice> slices = exported_clips(editor.project.scene.slices);
    editor.with_ids("cap", cues.size(), [&](orvelle_core::project::IdSupply& ids) {
        editor.edit([&](Project& p) {
            for (const srt::Item& cue : cues) {
                // Maps a time on the exported video back to a time in the recording, over the
                // clips that are shown.
                const double start = source_at(slices, cue.start_ms);
                // Each cue lasts at least 200 ms: if the end maps to 950 and the start to 1000,
                // the end becomes 1200.
                const double end = std::max(source_at(slices, cue.end_ms), start + 200.0);
                p.scene.subtitles.push_back({ids.next(), start, end, cue.text, {}});
            }
        });
    });
    editor.select(Sel::none());
}

Spawn engine_spawn() {
    return [](speech::Sender sender, speech::Request request, std::stop_token run_stop) {
        // When no models folder is found, the engines are built from an empty path.
        const auto models = orvelle::paths::models_dir(orvelle::paths::Environment::current());
        // A thread that cannot start drops the sender: the panel's poll sees
        // the queue close and reports it.
        try {
            // The worker owns the sender; once the task returns, the sender goes with it and the
            // queue closes, even if no final event was sent.
            orvelle_support::app_workers().start(
                speech::thread_name,
                [sender = std::move(sender), request = std::move(request), run_stop,
                 engines = speech::built_engines(models.value_or(std::filesystem::path{}))](
                    std::stop_token program_stop) {
                    // Either the program or the editor may end the run.
                    std::stop_source stop;
                    // Both callbacks forward into one local source, so transcription needs to
                    // watch a single token; they unregister when the task returns.
                    std::stop_callback by_program(program_stop, [&] { stop.request_stop(); });
                    std::stop_callback by_editor(run_stop, [&] { stop.request_stop(); });
                    // A failed send is ignored: it can only mean the editor has already let go of
                    // the queue.
                    if (auto last = speech::transcribe(request, sender, stop.get_token(), engines))
                        (void)sender.send(std::move(*last));
                });
        } catch (const std::system_error&) {
        }
    };
}

}  // namespace orvelle_editor::captions
