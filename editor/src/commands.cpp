// The editing commands: split, delete, duplicate, adding items, automatic
// zooms, freeze frames, speed easing, jump cuts and idle detection.

#include <algorithm>
#include <cmath>

#include "orvelle_core/zoom/generate.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/ops.hpp"
#include "orvelle_editor/time_axis.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/soundtrack.hpp"

namespace orvelle_editor {

namespace {

using orvelle_core::project::IdSupply;
using orvelle_core::project::Slice;

// No piece shorter than 50 ms is made.
bool holds(double start, double end, double x) {
    // A point is held only strictly more than 50 ms inside both ends, so for a span of 0 to 1000
    // ms, x = 40 fails and x = 60 passes; a span of 100 ms or less holds no point, and a NaN `x`
    // fails both comparisons.
    return start + 50.0 < x && x < end - 50.0;
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Returns the first item with that id, or `items.end()` when none has it.
template <typename Items>
auto find_id(Items& items, const std::string& id) {
    return std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == id; });
}

// Gives `items.size()` when the id is absent, which is how every caller checks for a missing item.
template <typename Items>
std::size_t index_of(const Items& items, const std::string& id) {
    return static_cast<std::size_t>(find_id(items, id) - items.begin());
}

// `v` but at most `cap`; a NaN gives `cap`.
double at_most(double v, double cap) {
    return v < cap ? v : cap;
}

// Hands each analysis request to the engine, opening the package at `package` anew on every call.
class EngineAnalysis final : public AudioAnalysis {
  public:
    std::expected<std::vector<float>, std::string> levels(const std::filesystem::path& package,
                                                          const Project& project) override {
        // The engine's level result is turned by `text_result` into the expected value this
        // interface returns, with a text error on failure.
        return orvelle_engine::text_result(orvelle_engine::jumpcuts::audio_levels(
            orvelle_engine::package::Package(package), project));
    }
    std::optional<std::vector<orvelle_core::pace::Range>> speech(
        const std::filesystem::path& package, const Project& project) override {
        // No speech ranges from the engine gives nullopt; otherwise each (start, end) pair is
        // copied into a pace range in the same order.
        const auto ranges =
            orvelle_engine::export_::mic_speech(orvelle_engine::package::Package(package), project);
        if (!ranges)
            return std::nullopt;
        std::vector<orvelle_core::pace::Range> out;
        out.reserve(ranges->size());
        for (const auto& [start, end] : *ranges)
            out.push_back({start, end});
        return out;
    }
    bool sound_ready(const std::filesystem::path& package, const Project& project) override {
        return orvelle_engine::export_::soundtrack_ready(package, project);
    }
    // The stop token is moved through, so the engine's soundtrack preparation can be stopped by
    // whoever owns the token.
    void prepare_sound(const std::filesystem::path& package, const Project& project,
                       std::stop_token stop) override {
        orvelle_engine::export_::prepare_soundtrack(orvelle_engine::package::Package(package),
                                                    project, std::move(stop));
    }
};

// What a split at the playhead cuts, by the selection: the clip under the
// playhead, the zoom regions and music clips there, or the one selected
// layout, annotation or caption (`single`).
struct SplitTargets {
    bool clip = false;
    std::vector<std::size_t> zooms, music;
    std::optional<std::size_t> single;
    // The number of right pieces the split makes, which is also how many fresh ids it draws.
    std::size_t pieces() const {
        return (clip ? 1 : 0) + music.size() + zooms.size() + (single ? 1 : 0);
    }
};

// The targets at source time `s` (editing time `p`) under the clip `at`.
SplitTargets split_targets(const orvelle_core::project::Scene& scene, const Sel& selection,
                           const std::vector<std::string>& selected_zooms, const ClipAt& at,
                           double s, double p) {
    // Clip and zoom regions are tested at source time `s`, music clips at editing time `p`, since
    // music sits on the editing timeline; each test needs the cut 50 ms clear of both ends.
    SplitTargets t;
    const Slice& under = scene.slices[at.index];
    const bool clip_holds = holds(under.source_start_ms, under.source_end_ms, s);
    const auto zoom_holds = [&](std::size_t i) {
        return holds(scene.zooms[i].source_start_ms, scene.zooms[i].source_end_ms, s);
    };
    const auto music_holds = [&](std::size_t i) {
        const auto& m = scene.music_clips[i];
        return holds(m.offset_ms, m.offset_ms + m.dur_ms, p);
    };
    // Only the item whose id is the primary selection's can become `single`, and only when the cut
    // falls inside it.
    const auto single_of = [&](const auto& items) {
        const auto it = find_id(items, selection.id);
        if (it != items.end() && holds(it->source_start_ms, it->source_end_ms, s))
            t.single = static_cast<std::size_t>(it - items.begin());
    };
    // With nothing selected the clip under the playhead, every zoom region and every music clip
    // there are cut together; with a clip selected only that clip, and only when it is the one
    // under the playhead; with zooms selected the multi-selected ones there.
    switch (selection.kind) {
        case SelKind::None:
            t.clip = clip_holds;
            for (std::size_t i = 0; i < scene.zooms.size(); ++i) {
                if (zoom_holds(i))
                    t.zooms.push_back(i);
            }
            for (std::size_t i = 0; i < scene.music_clips.size(); ++i) {
                if (music_holds(i))
                    t.music.push_back(i);
            }
            break;
        case SelKind::Slice:
            t.clip = under.id == selection.id && clip_holds;
            break;
        case SelKind::Zoom:
            for (std::size_t i = 0; i < scene.zooms.size(); ++i) {
                if (listed(selected_zooms, scene.zooms[i].id) && zoom_holds(i))
                    t.zooms.push_back(i);
            }
            break;
        case SelKind::Music: {
            const std::size_t i = index_of(scene.music_clips, selection.id);
            if (i < scene.music_clips.size() && music_holds(i))
                t.music.push_back(i);
            break;
        }
        case SelKind::Layout:
            single_of(scene.camera_layouts);
            break;
        case SelKind::Annotation:
            single_of(scene.annotations);
            break;
        case SelKind::Caption:
            single_of(scene.subtitles);
            break;
    }
    return t;
}

// The new ids of a split's right pieces, taken in order from one batch: the
// clip's, the music clips', the zoom regions', then the single item's.
struct SplitIds {
    std::string clip;
    std::vector<std::string> music, zooms;
    std::string single;
};
// `ids` must hold exactly `t.pieces()` ids. For a clip and two zoom regions, batch [a, b, c] gives
// clip a and zooms [b, c]; the single item, when present, is always the batch's last id.
SplitIds split_ids(const SplitTargets& t, const std::vector<std::string>& ids) {
    SplitIds out;
    auto next = ids.begin();
    if (t.clip)
        out.clip = *next++;
    out.music.assign(next, next + static_cast<std::ptrdiff_t>(t.music.size()));
    next += static_cast<std::ptrdiff_t>(t.music.size());
    out.zooms.assign(next, next + static_cast<std::ptrdiff_t>(t.zooms.size()));
    if (t.single)
        out.single = ids.back();
    return out;
}

}  // namespace

// The one instance is made on first use and never deleted, so every call returns a pointer to the
// same object, which lives until the process ends.
std::shared_ptr<AudioAnalysis> engine_analysis() {
    static const auto* const analysis =
        new std::shared_ptr<AudioAnalysis>(std::make_shared<EngineAnalysis>());
    return *analysis;
}

// --- Split, delete, duplicate --------------------------------------------------

void EditorState::split_at_playhead() {
    auto& scene = project.scene;
    // Without clips there is no clip under the playhead, and nothing is split.
    const auto at = clip_at(scene.slices, playhead);
    if (!at)
        return;
    const double s = at->source_ms;
    const double p = playhead;

    const SplitTargets t = split_targets(scene, selection, selected_zoom_ids(), *at, s, p);
    const std::size_t pieces = t.pieces();
    // When nothing holds the cut, no ids are drawn and no edit is made, so no undo step appears.
    if (pieces == 0)
        return;

    std::vector<std::string> batch;
    with_ids("split", pieces, [&](IdSupply& supply) {
        for (std::size_t i = 0; i < pieces; ++i)
            batch.push_back(supply.next());
    });
    const SplitIds ids = split_ids(t, batch);

    // Cuts item `i` of `items` at `x`: it keeps its id and becomes the left
    // piece, its copy with `id` the right one, inserted after it.
    const auto cut_source = [s](auto& items, std::size_t i, const std::string& id) {
        auto right = items[i];
        right.id = id;
        right.source_start_ms = s;
        items[i].source_end_ms = s;
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(right));
    };
    edit([&](Project& proj) {
        auto& sc = proj.scene;
        if (t.clip)
            cut_source(sc.slices.edit(), at->index, ids.clip);
        // Back to front, so earlier indices stay put.
        for (std::size_t k = t.music.size(); k-- > 0;) {
            const std::size_t i = t.music[k];
            auto& clips = sc.music_clips.edit();
            auto right = clips[i];
            // `d` is the left piece's length. For offset 1000, in 200, dur 5000 and p 3000: d is
            // 2000, the left keeps dur 2000, and the right gets offset 3000, in 2200 and dur 3000,
            // so the audio continues without a jump.
            const double d = p - right.offset_ms;
            right.id = ids.music[k];
            right.offset_ms = p;
            right.in_ms += d;
            right.dur_ms -= d;
            clips[i].dur_ms = d;
            clips.insert(clips.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(right));
        }
        for (std::size_t k = t.zooms.size(); k-- > 0;) {
            const std::size_t i = t.zooms[k];
            auto& zooms = sc.zooms.edit();
            // The original ease-out is saved first because `cut_source` copies the region; the
            // left piece then ends and the right begins with 1 ms eases, and only the right keeps
            // the original ease-out at the region's real end.
            const auto ease_out = zooms[i].ease_out_ms;
            cut_source(zooms, i, ids.zooms[k]);
            zooms[i].ease_out_ms = 1.0;
            zooms[i + 1].ease_in_ms = 1.0;
            zooms[i + 1].ease_out_ms = ease_out;
        }
        // Here the selection kind is Layout, Annotation or Caption, since only those set `single`;
        // Caption falls to the last branch.
        if (t.single) {
            if (selection.kind == SelKind::Layout)
                cut_source(sc.camera_layouts.edit(), *t.single, ids.single);
            else if (selection.kind == SelKind::Annotation)
                cut_source(sc.annotations.edit(), *t.single, ids.single);
            else
                cut_source(sc.subtitles.edit(), *t.single, ids.single);
        }
    });

    // The selection moves to the right piece of the first target of the selected kind; with
    // nothing selected it stays empty.
    switch (selection.kind) {
        case SelKind::None:
            break;
        case SelKind::Slice:
            if (t.clip)
                select(Sel::of(SelKind::Slice, ids.clip));
            break;
        case SelKind::Zoom:
            if (!t.zooms.empty())
                select(Sel::of(SelKind::Zoom, ids.zooms.front()));
            break;
        case SelKind::Music:
            if (!t.music.empty())
                select(Sel::of(SelKind::Music, ids.music.front()));
            break;
        default:
            if (t.single)
                select(Sel::of(selection.kind, ids.single));
            break;
    }
}

void EditorState::delete_selected() {
    // The selection and multi-selection ids are copied before any edit, because the edits and the
    // final `select` change them.
    const Sel sel = selection;
    const auto zoom_ids = selected_zoom_ids();
    const auto caption_ids = selected_caption_ids();
    const auto by_id = [&](auto& items) {
        std::erase_if(items, [&](const auto& i) { return i.id == sel.id; });
    };
    switch (sel.kind) {
        case SelKind::None:
            break;
        case SelKind::Slice:
            // A clip is removed only while at least two exist, so the list never empties; when the
            // edit reports a change, the playhead is held to the shorter timeline.
            if (project.scene.slices.size() >= 2 &&
                edit([&](Project& p) { by_id(p.scene.slices.edit()); }))
                seek(std::min(playhead, timeline_length()));
            break;
        case SelKind::Zoom:
            // Zoom regions and captions are removed by the whole multi-selection, the other kinds
            // by the primary id alone.
            edit([&](Project& p) {
                std::erase_if(p.scene.zooms.edit(),
                              [&](const auto& z) { return listed(zoom_ids, z.id); });
            });
            break;
        case SelKind::Layout:
            edit([&](Project& p) { by_id(p.scene.camera_layouts.edit()); });
            break;
        case SelKind::Annotation:
            edit([&](Project& p) { by_id(p.scene.annotations.edit()); });
            break;
        case SelKind::Caption:
            edit([&](Project& p) {
                std::erase_if(p.scene.subtitles.edit(),
                              [&](const auto& c) { return listed(caption_ids, c.id); });
            });
            break;
        case SelKind::Music:
            edit([&](Project& p) { by_id(p.scene.music_clips.edit()); });
            break;
    }
    // The selection is cleared in every case, even when nothing was removed.
    select(Sel::none());
}

void EditorState::duplicate_selected() {
    auto& scene = project.scene;
    if (selection.kind == SelKind::Slice) {
        // Only clips and annotations are duplicated; any other selection does nothing.
        const std::size_t i = index_of(scene.slices, selection.id);
        if (i == scene.slices.size())
            return;
        std::string id = new_id("slice");
        edit([&](Project& p) {
            Slice copy = p.scene.slices[i];
            copy.id = id;
            // The copy goes right after its original, so it plays again straight after it.
            p.scene.slices.insert(p.scene.slices.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                  std::move(copy));
        });
        select(Sel::of(SelKind::Slice, std::move(id)));
    } else if (selection.kind == SelKind::Annotation) {
        const std::size_t i = index_of(scene.annotations, selection.id);
        if (i == scene.annotations.size())
            return;
        std::string id = new_id("annot");
        edit([&](Project& p) {
            auto copy = p.scene.annotations[i];
            copy.id = id;
            // The copy is nudged right and down but kept at or below 0.9; for x = 0.88 the copy
            // gets 0.9, not 0.92.
            copy.x = at_most(copy.x + 0.04, 0.9);
            copy.y = at_most(copy.y + 0.05, 0.9);
            p.scene.annotations.push_back(std::move(copy));
        });
        select(Sel::of(SelKind::Annotation, std::move(id)));
    }
}

// --- Adding items ----------------------------------------------------------------

void EditorState::add_zoom_at_playhead() {
    const auto at = clip_at(project.scene.slices, playhead);
    if (!at)
        return;
    const double s = at->source_ms;
    // The region runs 2500 ms from the source time under the playhead, cut short at the clip's
    // source end.
    const double end = std::min(s + 2500.0, project.scene.slices[at->index].source_end_ms);
    // Fewer than 400 ms, or a length that is not a number, adds nothing. For s = 9000 in a clip
    // ending at 9300, the 300 ms left is refused.
    if (!(end - s >= 400.0))
        return;
    std::string id = new_id("zoom");
    edit([&](Project& p) {
        orvelle_core::project::ZoomRegion z;
        z.id = id;
        z.zoom = p.config.animations.default_zoom;
        z.source_start_ms = s;
        z.source_end_ms = end;
        p.scene.zooms.push_back(std::move(z));
    });
    select(Sel::of(SelKind::Zoom, std::move(id)));
    show_tab = SideTab::Zoom;  // the inspector shows what was added
}

void EditorState::add_caption() {
    const auto range = ops::region_at(project, playhead, 2500.0);
    if (!range)
        return;
    std::string id = new_id("cap");
    edit([&](Project& p) {
        p.scene.subtitles.push_back({id, range->first, range->second, "Your caption", {}});
    });
    select(Sel::of(SelKind::Caption, std::move(id)));
    show_tab = SideTab::Captions;  // the inspector shows what was added
}

void EditorState::add_annotation(std::string_view kind) {
    // Blur and pixelate annotations get 6000 ms; every other kind gets 3500 ms.
    const double length = kind == "blur" || kind == "pixelate" ? 6000.0 : 3500.0;
    const auto range = ops::region_at(project, playhead, length);
    if (!range)
        return;
    std::string id = new_id("annot");
    edit([&](Project& p) {
        p.scene.annotations.push_back(ops::new_annotation(kind, id, range->first, range->second));
    });
    select(Sel::of(SelKind::Annotation, std::move(id)));
    show_tab = SideTab::Annotate;  // the inspector shows what was added
}

void EditorState::add_layout(std::string_view layout) {
    const auto range = ops::region_at(project, playhead, 4000.0);
    if (!range)
        return;
    std::string id = new_id("layout");
    edit([&](Project& p) {
        p.scene.camera_layouts.push_back(
            {id, range->first, range->second, std::string(layout), std::nullopt});
    });
    select(Sel::of(SelKind::Layout, std::move(id)));
    show_tab = SideTab::Camera;  // the inspector shows what was added
}

void EditorState::auto_zoom() {
    const auto& animations = project.config.animations;
    orvelle_core::zoom::ZoomParams params;
    params.zoom = animations.default_zoom;
    // The lead-ins follow the configured ease-in, so with an ease-in of 300 ms, clicks zoom 450 ms
    // ahead and typing 600 ms ahead.
    params.click_pre = animations.ease_in_ms + 150.0;
    params.click_post = 2500.0;
    params.type_pre = animations.ease_in_ms + 300.0;
    params.type_post = 700.0;
    params.key_gap = 1200.0;
    params.merge_gap = 400.0;
    params.min_len = 1000.0;
    // The generated regions replace every existing zoom region in one edit, and each is given a
    // fresh id first.
    auto regions = orvelle_core::zoom::generate(input_log, params, project.media.duration_ms);
    with_ids("zoom", regions.size(), [&](IdSupply& ids) {
        for (auto& region : regions)
            region.id = ids.next();
    });
    edit([&](Project& p) { p.scene.zooms = std::move(regions); });
    select(Sel::none());
}

// --- Freeze frames and easing ---------------------------------------------------------

bool EditorState::freeze_at_playhead(double hold_ms) {
    // Nothing to freeze makes no ids.
    const auto at = clip_at(project.scene.slices, playhead);
    // A clip that is already a freeze frame is not frozen again.
    if (!at || project.scene.slices[at->index].freeze)
        return false;
    std::optional<std::string> made;
    // Three ids are reserved for the freeze; `freeze_at` returns the id of the clip to select, or
    // nothing when it made no change.
    with_ids("freeze", 3, [&](IdSupply& ids) {
        edit([&](Project& p) {
            made = ops::freeze_at(p.scene.slices.edit(), ids, playhead, hold_ms);
        });
    });
    if (made)
        select(Sel::of(SelKind::Slice, std::move(*made)));
    return made.has_value();
}

std::size_t EditorState::ease_all(double ease_ms) {
    std::size_t eased = 0;
    // Up to 64 ids are reserved for ramp steps; the count of eased changes comes back from
    // `ease_speed_changes`.
    with_ids("ramp", 64, [&](IdSupply& ids) {
        edit([&](Project& p) {
            eased = ops::ease_speed_changes(p.scene.slices.edit(), ease_ms, ids);
        });
    });
    return eased;
}

// --- Jump cuts and idle stretches ---------------------------------------------------------

namespace {

// Every clip on again, and split pieces joined back.
void undo_jump_cuts(std::vector<Slice>& slices) {
    for (Slice& s : slices)
        s.disabled = false;
    // Clips are switched on before `heal`, so every piece an earlier run made takes part in the
    // joining.
    orvelle_core::jumpcut::heal(slices);
}

}  // namespace

std::expected<JumpCuts, std::string> EditorState::auto_jump_cuts(
    const orvelle_core::jumpcut::SilenceParams& params) {
    // A failure to read the levels returns its error text and leaves the project unchanged.
    const auto levels = analysis->levels(package_path, project);
    if (!levels)
        return std::unexpected(levels.error());
    return jump_cuts_from(*levels, params);
}

JumpCuts EditorState::jump_cuts_from(std::span<const float> levels,
                                     const orvelle_core::jumpcut::SilenceParams& params) {
    const auto silences = orvelle_core::jumpcut::find_silences(levels, params, 20.0);
    JumpCuts result;
    // Two ids are reserved per silence, plus two more, for the pieces `apply_jump_cuts` makes.
    with_ids("slice", 2 * silences.size() + 2, [&](IdSupply& ids) {
        const std::function<std::string()> next = [&ids] { return ids.next(); };
        edit([&](Project& p) {
            auto& slices = p.scene.slices.edit();
            // Earlier cuts are undone first, so running again replaces the previous result instead
            // of cutting on top of it.
            undo_jump_cuts(slices);
            std::vector<Slice> rebuilt;
            rebuilt.reserve(slices.size() + 2 * silences.size());
            // Freeze frames and ramp steps are kept whole; every other clip is split around the
            // silences into `rebuilt`, and the number of cuts made is summed.
            for (Slice& c : slices) {
                if (c.freeze || c.ramp)
                    rebuilt.push_back(std::move(c));
                else
                    result.count +=
                        orvelle_core::jumpcut::apply_jump_cuts(c, silences, next, rebuilt);
            }
            slices = std::move(rebuilt);
            // Only clips switched off by this run count, since `undo_jump_cuts` had switched every
            // clip back on.
            for (const Slice& s : slices) {
                if (s.disabled)
                    result.removed_ms += orvelle_core::project::output_length(s);
            }
        });
    });
    select(Sel::none());
    return result;
}

void EditorState::clear_jump_cuts() {
    edit([](Project& p) { undo_jump_cuts(p.scene.slices.edit()); });
    select(Sel::none());
}

void EditorState::toggle_jump_cut() {
    std::string id;
    // A selected clip is toggled; otherwise the clip under the playhead, and without clips nothing
    // happens.
    if (selection.kind == SelKind::Slice) {
        id = selection.id;
    } else {
        const auto at = clip_at(project.scene.slices, playhead);
        if (!at)
            return;
        id = project.scene.slices[at->index].id;
    }
    edit([&](Project& p) {
        auto& slices = p.scene.slices.edit();
        // When the id matches no clip, the edit changes nothing.
        const auto it = find_id(slices, id);
        if (it != slices.end())
            it->disabled = !it->disabled;
    });
    // The multi-selection stays.
    selection = Sel::of(SelKind::Slice, std::move(id));
}

std::vector<orvelle_core::pace::Range> EditorState::find_idle(bool keep_speech,
                                                              double min_idle_ms) {
    const double duration = project.media.duration_ms;
    std::optional<std::vector<bool>> mask;
    // The speech mask is used only when speech is asked for and the analysis finds some; otherwise
    // idle time is judged without it.
    if (keep_speech) {
        if (const auto speech = analysis->speech(package_path, project))
            mask = orvelle_core::pace::speech_mask(*speech, duration);
    }
    // The bound first: a minimum that is not a number counts as 500.
    return orvelle_core::pace::idle_segments(input_log, mask, duration,
                                             std::max(500.0, min_idle_ms), 250.0);
}

}  // namespace orvelle_editor
