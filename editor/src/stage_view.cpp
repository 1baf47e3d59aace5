// Drawing the stage.

#include "orvelle_editor/stage_view.hpp"

#include <imgui_internal.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string_view>
#include <vector>

#include "orvelle_render/scene.hpp"
#include "orvelle_ui/kit.hpp"

namespace orvelle_editor::stage {

namespace {

using orvelle_ui::Color32;

constexpr Color32 background = orvelle_ui::theme::BG_DEEP;
constexpr Color32 glow = orvelle_ui::theme::stage::GLOW;

ImU32 im(Color32 c) {
    return IM_COL32(c.r, c.g, c.b, c.a);
}

// The soft glow: a fan of 64 triangles from a centre at (middle, 30 %) out
// to an ellipse whose rim fades to the background.
void paint_glow(ImDrawList& list, RectPt a) {
    constexpr int rim = 65;
    const ImVec2 centre{a.x + a.w / 2, a.y + 0.3f * a.h};
    const float rx = 0.5f * a.w * std::numbers::sqrt2_v<float> * 0.7f;
    const float ry = 0.7f * a.h * std::numbers::sqrt2_v<float> * 0.7f;
    const ImVec2 uv = list._Data->TexUvWhitePixel;
    list.PrimReserve(3 * (rim - 1), rim + 1);
    const auto base = static_cast<ImDrawIdx>(list._VtxCurrentIdx);
    list.PrimWriteVtx(centre, uv, im(glow));
    for (int k = 0; k < rim; ++k) {
        const float angle = 2.0f * std::numbers::pi_v<float> * static_cast<float>(k) / 64.0f;
        list.PrimWriteVtx({centre.x + rx * std::cos(angle), centre.y + ry * std::sin(angle)}, uv,
                          im(background));
    }
    for (int k = 0; k + 1 < rim; ++k) {
        list.PrimWriteIdx(base);
        list.PrimWriteIdx(static_cast<ImDrawIdx>(base + 1 + k));
        list.PrimWriteIdx(static_cast<ImDrawIdx>(base + 2 + k));
    }
}

// The header row from (L + 18, T + 10) to (R - 18, T + 50), items 10
// points apart, each centred in its height.
void header(EditorState& editor, const StageView& view, orvelle_ui::Painter& p, RectPt a) {
    namespace kit = orvelle_ui::kit;
    using orvelle_ui::theme::TextStyle;
    constexpr float gap = 10, row_h = 40;
    const float mid = a.y + 10 + row_h / 2;
    const float select_top = mid - ImGui::GetFrameHeight() / 2;
    float x = a.x + 18;

    x = p.text({x, mid}, orvelle_ui::Anchor::Left, "Aspect", TextStyle::Body,
               orvelle_ui::theme::MUTED, 13)
            .max.x +
        gap;
    std::vector<std::string_view> labels;
    for (const auto& c : aspect_choices())
        labels.push_back(c.label);
    ImGui::SetCursorScreenPos({x, select_top});
    const auto& current = editor.project.config.output.aspect_ratio;
    if (const auto chosen = kit::select(p, "aspect", aspect_label(current), labels, 110))
        set_aspect(editor, aspect_choices()[*chosen].value);
    x += 110 + gap;
    ImGui::SetCursorScreenPos({x, mid - 27.0f / 2});  // a compact pill is 27 high
    if (kit::pill(p, std::nullopt, "Crop", view.crop_page, true, false).clicked)
        editor.show_tab = SideTab::Crop;

    // The preview quality at the right end, its label to its left.
    constexpr float quality_w = 90;
    const float qx = a.x + a.w - 18 - quality_w;
    p.text({qx - gap, mid}, orvelle_ui::Anchor::Right, "Preview", TextStyle::Body,
           orvelle_ui::theme::MUTED, 13);
    labels.clear();
    for (const auto& q : quality_choices())
        labels.push_back(q.label);
    ImGui::SetCursorScreenPos({qx, select_top});
    if (const auto chosen =
            kit::select(p, "preview", quality_label(editor.preview_quality), labels, quality_w))
        editor.preview_quality = quality_choices()[*chosen].lines;
}

// After a change of the project, the track (recomputed when no one else
// has since: sound playback recomputes it too) and the shared project and
// track the requests carry.
void refresh_track(EditorState& editor, StageView& view) {
    if (view.track && view.changes == editor.changes)
        return;
    // An edit that leaves every input of the render track as it was (an
    // annotation dragged, a caption's text, a colour) keeps the stage's track,
    // which fits the new project as well: on a long project the recompute is
    // most of such a drag frame. The editor's own track stays stale for
    // whoever needs it next (sound playback recomputes it then).
    const bool keep = editor.track_stale && view.track && view.project &&
                      !track_inputs_differ(*view.project, editor.project);
    if (!keep) {
        editor.refresh_full_track();
        view.track = std::make_shared<const orvelle_core::track::RenderTrack>(editor.full_track);
    }
    view.changes = editor.changes;
    view.project = std::make_shared<const Project>(editor.project);
    ++view.generation;
}

// The stage's background and glow around `hole` (the opaque picture, none
// without one): drawn beside the picture, not under it, since every layer
// under it costs a software renderer a full pass over those pixels. The hole
// lies a pixel inside the picture, so no pixel at its edge is left undrawn.
void paint_backdrop(ImDrawList& list, RectPt a, std::optional<RectPt> hole,
                    float pixels_per_point) {
    auto paint = [&] {
        list.AddRectFilled({a.x, a.y}, {a.x + a.w, a.y + a.h}, im(background));
        paint_glow(list, a);
    };
    if (!hole)
        return paint();
    const float px = 1.0f / (pixels_per_point > 0.0f ? pixels_per_point : 1.0f);
    const float x0 = hole->x + px, y0 = hole->y + px;
    const float x1 = hole->x + hole->w - px, y1 = hole->y + hole->h - px;
    const float ax1 = a.x + a.w, ay1 = a.y + a.h;
    const std::array<ImVec4, 4> bands{{
        {a.x, a.y, ax1, y0},  // above
        {a.x, y1, ax1, ay1},  // below
        {a.x, y0, x0, y1},    // left
        {x1, y0, ax1, y1},    // right
    }};
    for (const auto& b : bands) {
        if (b.z <= b.x || b.w <= b.y)
            continue;
        list.PushClipRect({b.x, b.y}, {b.z, b.w}, true);
        paint();
        list.PopClipRect();
    }
}

// Takes the newest answer (a picture to show or the error to tell), sends
// the request the stage now needs and draws the shown picture; returns
// where it was drawn, none when no picture was.
std::optional<RectPt> picture(EditorState& editor, StageView& view, preview::PreviewWorker* worker,
                              PictureTexture& texture, ImDrawList& list, RectPt area,
                              float pixels_per_point) {
    if (worker) {
        if (auto answer = worker->poll()) {
            if (auto* reply = std::get_if<preview::Reply>(&*answer)) {
                view.texture = texture.show(reply->rgba, reply->geo.width, reply->geo.height);
                view.shown =
                    Sent{reply->generation, reply->frame, reply->geo.width, reply->geo.height};
                view.geo = std::move(reply->geo);
                view.shown_times = reply->times;
            } else {
                editor.error_message = std::get<std::string>(*answer);
            }
        }
    }

    refresh_track(editor, view);
    const auto output = orvelle_render::scene::output_size(editor.project, editor.preview_quality);
    const auto placed = view.track->frame_count == 0  // header and transport only
                            ? std::nullopt
                            : place_picture(area, pixels_per_point, output);
    if (!placed) {
        view.picture.reset();
        view.recording.reset();
        return std::nullopt;
    }
    const Sent now{view.generation, frame_index(editor.playhead, view.track->frame_count),
                   placed->width, placed->height};
    // A request for each new frame, and when playback starts or stops (a
    // playing request lets the worker run ahead on its schedule).
    if (worker && (needs_request(view.sent, now) || editor.playing != view.sent_playing)) {
        preview::Want want{view.project, view.track, now.generation, now.frame,
                           now.width,    now.height, editor.playing};
        if (editor.playing) {
            want.made = preview::Clock::now();
            want.ahead = playing_schedule(
                editor.project.scene.slices, editor.playhead, editor.playback_rate,
                std::chrono::duration<double, std::milli>(preview::schedule_step).count(),
                preview::schedule_length, view.track->frame_count);
        }
        worker->request(std::move(want));
        view.sent = now;
        view.sent_playing = editor.playing;
    }

    const RectPt& r = placed->picture;
    view.picture = r;
    if (!view.shown || !view.geo || view.geo->width == 0) {
        view.recording.reset();
        return std::nullopt;
    }
    list.AddImage(view.texture, {r.x, r.y}, {r.x + r.w, r.y + r.h}, {0, 0}, {1, 1});
    const float sx = r.w / static_cast<float>(view.geo->width);
    const float sy = r.h / static_cast<float>(view.geo->height);
    const auto& rec = view.geo->recording;
    view.recording = RectPt{r.x + rec.x * sx, r.y + rec.y * sy, rec.w * sx, rec.h * sy};
    return r;
}

}  // namespace

HostTexture::~HostTexture() {
    if (texture_)
        host_->delete_texture(texture_);
}

ImTextureID HostTexture::show(const preview::RgbaBytes& rgba, std::uint32_t width,
                              std::uint32_t height) {
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    if (texture_)
        host_->update_texture(texture_, w, h, rgba);
    else
        texture_ = host_->upload_texture(orvelle_ui::Image{w, h, rgba});
    return texture_;
}

void draw_stage(EditorState& editor, StageView& view, preview::PreviewWorker* worker,
                PictureTexture& texture, orvelle_ui::Painter& p, RectPt area,
                float pixels_per_point) {
    // The backdrop goes below everything else but is drawn last, once the
    // picture's rectangle is known: channel 0 below, channel 1 above (a
    // splitter of our own, so a caller's channels may surround the stage).
    ImDrawList& list = *ImGui::GetWindowDrawList();
    ImDrawListSplitter layers;
    layers.Split(&list, 2);
    layers.SetCurrentChannel(&list, 1);
    header(editor, view, p, area);
    const std::optional<RectPt> shown =
        picture(editor, view, worker, texture, list, area, pixels_per_point);
    layers.SetCurrentChannel(&list, 0);
    paint_backdrop(list, area, shown, pixels_per_point);
    layers.Merge(&list);
    // The transport bar and the picture's handles are drawn over this by
    // their own parts of the editor.
}

}  // namespace orvelle_editor::stage
