// The file exports' picture path (decoder thread, slot uploads, the frame
// renderer with motion blur) and the MP4 and WebM export with its conversion
// thread.
//
// [SECTION] Decoder thread
// [SECTION] Frame renderer
// [SECTION] Conversion thread
// [SECTION] export_project

#include "orvelle_engine/export.hpp"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include "orvelle_core/project/motion.hpp"
#include "orvelle_encode/color.hpp"
#include "orvelle_engine/output.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/soundtrack.hpp"
#include "orvelle_support/saturate.hpp"
#include "orvelle_support/thread.hpp"
#include "picture_pool.hpp"

namespace orvelle_engine::export_ {

using orvelle_core::project::Project;
using orvelle_core::track::RenderTrack;
using orvelle_encode::pipeline::Msg;
using orvelle_render::scene::CamOverride;
using orvelle_render::scene::OutputBox;
using orvelle_render::scene::Scene;
using orvelle_render::scene::SceneBuilder;
namespace channel = orvelle_support::channel;

// [SECTION] Decoder thread

std::vector<PlanEntry> decoding_plan(const RenderTrack& track) {
    std::vector<PlanEntry> plan;
    plan.reserve(std::min<std::size_t>(track.source_ms.size(), track.frame_count));
    for (std::uint64_t i = 0; i < track.frame_count; ++i) {
        PlanEntry entry;
        entry.main_ms = i < track.source_ms.size() ? track.source_ms[i] : 0.0;
        if (i < track.dissolve_weight.size() && track.dissolve_weight[i] > dissolve_threshold) {
            entry.second_ms =
                i < track.dissolve_source_ms.size() ? track.dissolve_source_ms[i] : entry.main_ms;
        }
        plan.push_back(entry);
    }
    return plan;
}

DecoderThread& DecoderThread::operator=(DecoderThread&& other) noexcept {
    if (this != &other) {
        join();
        queue_ = std::move(other.queue_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void DecoderThread::join() {
    // The thread notices the closed queue at its next send.
    queue_.reset();
    if (thread_.joinable())
        thread_.join();
}

namespace {

void decode_all(const std::filesystem::path& folder, const Project& project,
                const std::vector<PlanEntry>& plan, const channel::Sender<DecodedItem>& out) {
    auto sources = source::MultiSource::open(folder, project);
    if (!sources) {
        (void)out.send(std::unexpected(std::move(sources.error())));
        return;
    }
    for (const auto& entry : plan) {
        auto frames =
            sources->fetch(entry.second_ms.has_value(), entry.main_ms, entry.second_ms.value_or(0));
        if (!out.send(std::move(frames)))
            return;  // nobody receives any more
    }
}

}  // namespace

Result<DecoderThread> spawn_decoder(const std::filesystem::path& folder, const Project& project,
                                    const RenderTrack& track) {
    auto [tx, rx] = channel::bounded<DecodedItem>(decoder_queue_capacity);
    try {
        std::thread thread = orvelle_support::spawn_named(
            "orvelle-export-decode",
            [folder, project, plan = decoding_plan(track), tx = std::move(tx)]() {
                decode_all(folder, project, plan, tx);
            });
        return DecoderThread(std::move(rx), std::move(thread));
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
}

void upload_frames(FrameCompositor& compositor, const source::Frames& frames) {
    for (std::size_t slot = 0; slot < frames.slots.size(); ++slot) {
        if (frames.slots[slot]) {
            compositor.upload_shared(slot, frames.slots[slot]);
        } else {
            compositor.clear_slot(slot);
        }
    }
}

// [SECTION] Frame renderer

double camera_motion(const CamOverride& prev, const CamOverride& next) {
    return 4.0 * std::abs(next.zoom - prev.zoom) + 12.0 * std::abs(next.center_x - prev.center_x) +
           12.0 * std::abs(next.center_y - prev.center_y);
}

std::vector<double> shutter_offsets(double shutter, double motion) {
    // NaN on either side also gives a single render.
    if (!(shutter > 0.0) || !(motion > 0.01))
        return {};
    const auto steps = orvelle_support::saturate_round<std::uint64_t>(motion * 40.0) + 2;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(steps, 6));
    std::vector<double> offsets;
    offsets.reserve(count);
    for (std::size_t s = 0; s < count; ++s) {
        offsets.push_back(shutter *
                          (static_cast<double>(s) / static_cast<double>(count - 1) - 0.5));
    }
    return offsets;
}

CamOverride camera_between(const CamOverride& prev, const CamOverride& cur, const CamOverride& next,
                           double offset) {
    const CamOverride& toward = offset >= 0.0 ? next : prev;
    const double k = std::abs(offset);
    const auto lerp = [k](double from, double to) { return from + (to - from) * k; };
    return {lerp(cur.zoom, toward.zoom), lerp(cur.center_x, toward.center_x),
            lerp(cur.center_y, toward.center_y), lerp(cur.pointer_x, toward.pointer_x),
            lerp(cur.pointer_y, toward.pointer_y)};
}

namespace {

Result<void> compose(FrameCompositor& compositor, const Scene& scene, RgbaBytes& rgba) {
    if (auto drawn = compositor.render(scene); !drawn)
        return std::unexpected(std::move(drawn.error()));
    return compositor.read_rgba_into(rgba);
}

// Sub-frame `s` (from 1 to 5) joins the running mean of the ones before it,
// rounded half up, over `n` bytes. The numerator (mean x s + next +
// (s + 1) / 2) stays below 2048 and the divisor below 8, where multiplying
// by the rounded-up reciprocal 65536 / divisor and keeping the high 16 bits
// divides exactly: every step fits 16-bit lanes, 16 bytes at a time with
// SSE2 (the compose thread waits for this between sub-frames).
void blend_run(std::uint8_t* out, const std::uint8_t* in, std::size_t n, std::uint32_t s) {
    const std::uint32_t total = s + 1;
    const auto weight = static_cast<std::uint16_t>(s);
    const auto half = static_cast<std::uint16_t>(total / 2);
    const auto reciprocal = static_cast<std::uint16_t>((65536 + total - 1) / total);
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights = _mm_set1_epi16(static_cast<short>(weight));
    const __m128i halves = _mm_set1_epi16(static_cast<short>(half));
    const __m128i reciprocals = _mm_set1_epi16(static_cast<short>(reciprocal));
    const auto mean_of = [&](__m128i was, __m128i add) {
        const __m128i sum =
            _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(was, weights), add), halves);
        return _mm_mulhi_epu16(sum, reciprocals);
    };
    for (; k + 16 <= n; k += 16) {
        const __m128i was = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + k));
        const __m128i add = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
        const __m128i low = mean_of(_mm_unpacklo_epi8(was, zero), _mm_unpacklo_epi8(add, zero));
        const __m128i high = mean_of(_mm_unpackhi_epi8(was, zero), _mm_unpackhi_epi8(add, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(low, high));
    }
#endif
    for (; k < n; ++k) {
        const std::uint32_t sum = std::uint32_t{out[k]} * weight + in[k] + half;
        out[k] = static_cast<std::uint8_t>((sum * reciprocal) >> 16);
    }
}

// Sub-frame `s` joins the mean over `box` of frames `width` pixels wide
// (within the shorter of the two buffers).
void blend_into(RgbaBytes& mean, const RgbaBytes& next, std::uint32_t s, const OutputBox& box,
                std::uint32_t width) {
    const std::size_t n = std::min(mean.size(), next.size());
    const std::size_t row = std::size_t{width} * 4;
    const std::uint32_t x1 = std::min(box.x1, width);
    // Bytes at .. at + length, cut to the buffers.
    const auto mix = [&](std::size_t at, std::size_t length) {
        if (at < n)
            blend_run(mean.data() + at, next.data() + at, std::min(length, n - at), s);
    };
    if (box.x0 >= x1 || box.y0 >= box.y1)
        return;
    if (box.x0 == 0 && x1 == width) {
        // Whole rows are one run.
        mix(std::size_t{box.y0} * row, std::size_t{box.y1 - box.y0} * row);
        return;
    }
    for (std::uint32_t y = box.y0; y < box.y1; ++y)
        mix(std::size_t{y} * row + std::size_t{box.x0} * 4, std::size_t{x1 - box.x0} * 4);
}

template <typename Build>
Result<void> render_with(FrameCompositor& compositor, double shutter, const RenderTrack& track,
                         std::uint64_t frame, std::uint32_t width, std::uint32_t height,
                         const Build& build, FrameStorage& storage) {
    const std::uint64_t last = track.frame_count > 0 ? track.frame_count - 1 : 0;
    const CamOverride cur = CamOverride::at(track, frame);
    const CamOverride prev = CamOverride::at(track, frame > 0 ? frame - 1 : 0);
    const CamOverride next = CamOverride::at(track, std::min(frame + 1, last));
    const auto offsets = shutter_offsets(shutter, camera_motion(prev, next));
    if (offsets.empty())
        return compose(compositor, build(std::nullopt), storage.rgba);
    // The first sub-frame starts the mean in place; the others join it. A
    // sub-frame with the camera and pointer of the one before it (the side
    // of a frame where nothing moves, as when a zoom starts or ends there)
    // joins it again without being drawn: the one before is still in
    // `sub_frame`, or `rgba` holds the first alone or with copies of itself,
    // whose mean it already is.
    // Only the pixels a later sub-frame changes are read back and mixed in:
    // `moved`, where the compositor drew the sub-frames after the first (the
    // screen and the camera picture when only the view moves). Everywhere
    // else every sub-frame has the first one's value, which is their
    // rounded mean.
    // Each sub-frame to be drawn is announced to the compositor while the
    // one before it is drawn (`prepare`), and the one read before it is
    // mixed in then too: sub-frames `unmixed_from` .. `unmixed_to` - 1, all
    // in `sub_frame`, wait for that.
    bool in_sub_frame = false;
    OutputBox moved;
    CamOverride drawn{};
    std::optional<Scene> announced;
    std::uint32_t unmixed_from = 0, unmixed_to = 0;
    const auto mix_in = [&] {
        for (std::uint32_t count = unmixed_from; count < unmixed_to; ++count)
            blend_into(storage.rgba, storage.sub_frame, count, moved, width);
        unmixed_from = unmixed_to;
    };
    for (std::size_t s = 0; s < offsets.size(); ++s) {
        const CamOverride camera = camera_between(prev, cur, next, offsets[s]);
        if (s == 0 || camera != drawn) {
            const Scene scene = announced ? std::move(*announced) : build(camera);
            announced.reset();
            if (auto rendered = compositor.render(scene); !rendered)
                return rendered;
            mix_in();
            if (s + 1 < offsets.size()) {
                if (const CamOverride then = camera_between(prev, cur, next, offsets[s + 1]);
                    then != camera) {
                    announced = build(then);
                    compositor.prepare(*announced);
                }
            }
            if (s > 0)
                moved = orvelle_render::scene::unite(
                    moved, compositor.drawn_box().value_or(OutputBox{0, 0, width, height}));
            auto read = s == 0 ? compositor.read_rgba_into(storage.rgba)
                               : compositor.read_rgba_box_into(storage.sub_frame, moved);
            if (!read)
                return read;
            drawn = camera;
            in_sub_frame = s > 0;
        }
        if (in_sub_frame) {
            if (unmixed_from == unmixed_to)
                unmixed_from = static_cast<std::uint32_t>(s);
            unmixed_to = static_cast<std::uint32_t>(s) + 1;
        }
    }
    mix_in();
    return {};
}

}  // namespace

Result<RgbaBytes> render_frame(FrameCompositor& compositor, double shutter, const Project& project,
                               const RenderTrack& track, std::uint64_t frame, std::uint32_t width,
                               std::uint32_t height) {
    FrameStorage storage;
    auto rendered = render_with(
        compositor, shutter, track, frame, width, height,
        [&](const std::optional<CamOverride>& cam) {
            return orvelle_render::scene::build_scene_with(project, track, frame, width, height,
                                                           cam);
        },
        storage);
    if (!rendered)
        return std::unexpected(std::move(rendered.error()));
    return std::move(storage.rgba);
}

Result<void> render_frame(FrameCompositor& compositor, double shutter, const SceneBuilder& builder,
                          const RenderTrack& track, std::uint64_t frame, std::uint32_t width,
                          std::uint32_t height, FrameStorage& storage) {
    return render_with(
        compositor, shutter, track, frame, width, height,
        [&](const std::optional<CamOverride>& cam) {
            return builder.build(frame, width, height, cam);
        },
        storage);
}

Result<void> compose_next(const DecoderThread& decoder, FrameCompositor& compositor, double shutter,
                          const SceneBuilder& builder, const RenderTrack& track,
                          std::uint64_t frame, std::uint32_t width, std::uint32_t height,
                          FrameStorage& storage) {
    auto item = decoder.recv();
    if (!item)
        return std::unexpected(Failure(Failure::Kind::SourceLost, "decoder stopped"));
    if (!*item)
        return std::unexpected(std::move(item->error()));
    upload_frames(compositor, **item);
    return render_frame(compositor, shutter, builder, track, frame, width, height, storage);
}

// [SECTION] Conversion thread

Result<void> conversion_thread(const channel::Receiver<Composed>& queue, ConversionJob job) {
    detail::PicturePool pool(conversion_queue_capacity + orvelle_encode::pipeline::queue_capacity);
    std::uint64_t audio_at = 0;  // 48 kHz frames sent so far
    const std::uint64_t fps = std::max<std::uint32_t>(job.fps, 1);
    for (;;) {
        auto item = queue.recv();
        if (!item)
            return {};
        auto picture = pool.take();
        orvelle_encode::color::to_i420(item->rgba, job.width, job.height,
                                       std::size_t{job.width} * 4, true, job.threads, *picture);
        if (job.spent)
            (void)job.spent.try_send(std::move(item->rgba));
        const auto pts_us = static_cast<std::int64_t>(item->index * 1'000'000 / fps);
        if (auto sent = job.encoder->send(Msg::Video{pool.share(std::move(picture)), pts_us});
            !sent) {
            return std::unexpected(Failure::of(sent.error()));
        }
        if (job.soundtrack) {
            const std::uint64_t end = (item->index * 48'000 + 48'000) / fps;
            if (end > audio_at) {
                auto samples =
                    job.soundtrack->render(audio_at, static_cast<std::size_t>(end - audio_at));
                if (auto sent = job.encoder->send(Msg::Audio{0, std::move(samples)}); !sent)
                    return std::unexpected(Failure::of(sent.error()));
                audio_at = end;
            }
        }
    }
}

// [SECTION] export_project

std::uint32_t export_fps(std::uint32_t fps) noexcept {
    return std::clamp<std::uint32_t>(fps, 1, 240);
}

namespace {

std::uint64_t macroblocks(std::uint32_t width, std::uint32_t height) {
    return ((std::uint64_t{width} + 15) / 16) * ((std::uint64_t{height} + 15) / 16);
}

bool fits(double width, double height, orvelle_encode::types::VideoCodec codec) {
    constexpr double max_side = orvelle_core::project::max_frame_side;
    if (!(width <= max_side && height <= max_side))
        return false;
    return codec != orvelle_encode::types::VideoCodec::H264 ||
           macroblocks(orvelle_support::saturate_cast<std::uint32_t>(std::ceil(width)),
                       orvelle_support::saturate_cast<std::uint32_t>(std::ceil(height))) <=
               max_h264_macroblocks;
}

}  // namespace

orvelle_core::project::FrameSize fit_size(std::uint32_t width, std::uint32_t height,
                                          orvelle_encode::types::VideoCodec codec) {
    const double w = std::max<double>(width, 2.0);
    const double h = std::max<double>(height, 2.0);
    const auto even = [](double side) {
        return std::max<std::uint32_t>(orvelle_support::saturate_cast<std::uint32_t>(side) & ~1u,
                                       2);
    };
    if (fits(w, h, codec))
        return {even(w), even(h)};
    // One factor for both sides: the longer side within the limit and, for
    // H.264, the area within the level's macroblocks (a little below, since
    // a partly covered macroblock counts whole).
    double factor = orvelle_core::project::max_frame_side / std::max(w, h);
    if (codec == orvelle_encode::types::VideoCodec::H264)
        factor = std::min(factor,
                          std::sqrt(static_cast<double>(max_h264_macroblocks) * 256.0 / (w * h)));
    for (;;) {
        const std::uint32_t fw = even(w * factor);
        const std::uint32_t fh = even(h * factor);
        if (fits(fw, fh, codec) || (fw <= 2 && fh <= 2))
            return {fw, fh};
        factor *= 0.999;
    }
}

orvelle_core::project::FrameSize export_size(const Project& project, std::uint32_t height,
                                             orvelle_encode::types::VideoCodec codec) {
    const std::uint32_t base = std::max<std::uint32_t>(height, 144);
    const auto size = orvelle_render::scene::output_size(project, base);
    // The frame size rule limits each side on its own: past the limit the
    // shape comes from the project's ratio instead.
    const double ratio =
        orvelle_core::project::output_ratio(project.config.output.aspect_ratio, project.config.crop,
                                            project.media.width, project.media.height);
    if (std::isfinite(ratio) && ratio > 0.0) {
        const double b = base;
        const double w = ratio >= 1.0 ? b * ratio : b;
        const double h = ratio >= 1.0 ? b : b / ratio;
        if (!fits(w, h, codec))
            return fit_size(orvelle_support::saturate_cast<std::uint32_t>(w),
                            orvelle_support::saturate_cast<std::uint32_t>(h), codec);
    }
    return fit_size(size.width, size.height, codec);
}

std::uint32_t export_kbps(std::uint32_t fps, std::uint32_t width, std::uint32_t height) {
    const double kbps = std::sqrt(static_cast<double>(fps) / 30.0) *
                        (static_cast<double>(width) * static_cast<double>(height) / 2'073'600.0) *
                        8000.0;
    return std::clamp<std::uint32_t>(orvelle_support::saturate_round<std::uint32_t>(kbps), 1000,
                                     80'000);
}

double export_shutter(double motion_blur) noexcept {
    if (!(motion_blur > 0.0))
        return 0.0;
    return std::min(motion_blur, 1.0);
}

namespace {

class PipelineInput final : public EncoderInput {
  public:
    explicit PipelineInput(orvelle_encode::pipeline::ThreadedExporter& pipeline)
        : pipeline_(pipeline) {}
    orvelle_encode::error::Result<void> send(Msg::Video msg) override {
        return note(pipeline_.send(std::move(msg)));
    }
    orvelle_encode::error::Result<void> send(Msg::Audio msg) override {
        return note(pipeline_.send(std::move(msg)));
    }
    // Whether the pipeline refused a message: its encoder thread has stopped
    // and its own error says why. Read after the conversion thread's join.
    bool refused() const noexcept { return refused_; }

  private:
    orvelle_encode::error::Result<void> note(orvelle_encode::error::Result<void> sent) {
        refused_ = refused_ || !sent;
        return sent;
    }
    orvelle_encode::pipeline::ThreadedExporter& pipeline_;
    bool refused_ = false;
};

}  // namespace

Result<std::unique_ptr<ConversionThread>> ConversionThread::spawn(channel::Receiver<Composed> queue,
                                                                  ConversionJob job) {
    std::unique_ptr<ConversionThread> handle(new ConversionThread);
    ConversionThread* self = handle.get();
    try {
        handle->thread_ = orvelle_support::spawn_named(
            "orvelle-convert", [self, queue = std::move(queue), job = std::move(job)]() mutable {
                try {
                    self->outcome_ = conversion_thread(queue, std::move(job));
                } catch (const std::exception& error) {
                    self->outcome_ =
                        std::unexpected(fmt::format("conversion thread stopped: {}", error.what()));
                } catch (...) {
                    self->outcome_ = std::unexpected(std::string("encoder thread panicked"));
                }
            });
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
    return handle;
}

Result<void> ConversionThread::join() {
    if (thread_.joinable())
        thread_.join();
    return outcome_;
}

Result<ExportResult> export_project(const std::filesystem::path& folder, const Project& project,
                                    const ExportSettings& settings,
                                    const std::filesystem::path& output, const Progress& progress) {
    return export_project(folder, project, settings, output, progress, headless_compositor);
}

Result<ExportResult> export_project(const std::filesystem::path& folder, const Project& project,
                                    const ExportSettings& settings,
                                    const std::filesystem::path& output, const Progress& progress,
                                    const MakeCompositor& make_compositor) {
    using orvelle_encode::types::VideoCodec;
    if (auto checked = output::check_chosen(output); !checked)
        return std::unexpected(std::move(checked.error()));
    const Project effective = project.effective();
    if (settings.codec == VideoCodec::H264 && settings.webm != 0)
        return std::unexpected(std::string("H.264 can't be stored in .webm"));
    // A timeline without clips still has a one-frame track (the first
    // moment of the recording): that is not worth a file.
    if (effective.scene.slices.empty())
        return std::unexpected(std::string("nothing to export: the timeline is empty"));
    const std::uint32_t fps = export_fps(settings.fps);
    const package::Package package(folder);
    const auto log = package.load_input(effective);
    const RenderTrack track = orvelle_core::track::compute_track(effective, log, fps);
    if (track.frame_count == 0)
        return std::unexpected(std::string("nothing to export: the timeline is empty"));
    const auto size = export_size(effective, settings.height, settings.codec);

    // Joined on every way out, its queue closed first.
    auto decoder = spawn_decoder(folder, effective, track);
    if (!decoder)
        return std::unexpected(std::move(decoder.error()));

    std::optional<audio_mix::Soundtrack> soundtrack;
    if (settings.audio) {
        auto built = build_soundtrack(package, effective, track);
        if (!built)
            return std::unexpected(std::move(built.error()));
        soundtrack = std::move(*built);
    }

    orvelle_encode::pipeline::ExportConfig config;
    if (soundtrack)
        config.audio.push_back({48'000, 160, 2});
    config.video = {.threads = settings.threads,
                    .width = size.width,
                    .height = size.height,
                    .fps_num = fps,
                    .fps_den = 1,
                    .kbps = settings.kbps.value_or(export_kbps(fps, size.width, size.height)),
                    .keyframe_interval = 0,
                    .codec = settings.codec,
                    .effort = settings.effort,
                    .hardware = settings.hardware};
    config.webm = settings.webm != 0;

    // Removed unless committed: nothing reaches `output` before the file is
    // complete and on its storage.
    auto pending = output::PendingFile::create(output);
    if (!pending)
        return std::unexpected(std::move(pending.error()));
    auto pipeline = orvelle_encode::pipeline::ThreadedExporter::spawn(
        std::move(config), std::make_unique<orvelle_encode::sink::FileSink>(pending->take_fd()));
    if (!pipeline)
        return std::unexpected(Failure::of(pipeline.error()));
    auto compositor = make_compositor();
    if (!compositor)
        return std::unexpected(std::move(compositor.error()));

    PipelineInput input(*pipeline);
    std::optional<Failure> failure;
    bool cancelled = false;
    {
        auto [to_conversion, conversion_queue] =
            channel::bounded<Composed>(conversion_queue_capacity);
        auto [spent, spent_queue] = channel::bounded<RgbaBytes>(spent_queue_capacity);
        auto conversion = ConversionThread::spawn(
            std::move(conversion_queue), ConversionJob{.encoder = &input,
                                                       .soundtrack = std::move(soundtrack),
                                                       .threads = detail::conversion_threads(),
                                                       .width = size.width,
                                                       .height = size.height,
                                                       .fps = fps,
                                                       .spent = std::move(spent)});
        if (!conversion)
            return std::unexpected(std::move(conversion.error()));
        const SceneBuilder builder(effective, track);
        const double shutter = export_shutter(effective.config.animations.motion_blur);
        FrameStorage storage;
        std::size_t buffers = 0;  // frame buffers made so far
        for (std::uint64_t i = 0; i < track.frame_count; ++i) {
            // A converted frame's buffer when one has come back; a new one
            // while fewer than the queues hold exist; else the next to come
            // back (the conversion is behind, and this waits as a full
            // conversion queue would). No frame memory is taken fresh
            // after the first few frames.
            if (auto back = spent_queue.try_recv()) {
                storage.rgba = std::move(*back);
            } else if (buffers == spent_queue_capacity) {
                if (auto waited = spent_queue.recv())
                    storage.rgba = std::move(*waited);
            }
            if (storage.rgba.capacity() == 0)
                ++buffers;
            auto composed = compose_next(*decoder, **compositor, shutter, builder, track, i,
                                         size.width, size.height, storage);
            if (!composed) {
                failure = std::move(composed.error());
                break;
            }
            // A closed queue means the conversion thread has ended; its own
            // error is reported below.
            if (!to_conversion.send(Composed{i, std::move(storage.rgba)}))
                break;
            if (i % 4 == 0 && progress &&
                !progress(static_cast<float>(static_cast<double>(i) /
                                             static_cast<double>(track.frame_count)))) {
                cancelled = true;
                break;
            }
        }
        to_conversion.reset();
        auto converted = (*conversion)->join();
        if (!failure && !converted)
            failure = std::move(converted.error());
    }
    decoder->join();

    // A refused send only says that the encoder thread stopped: its own
    // error (a full disk, a failing encoder) is what the user needs.
    if (input.refused()) {
        if (auto ended = std::move(*pipeline).finish(); !ended)
            failure = output::write_failure(output, ended.error());
    }
    if (failure)
        return std::unexpected(std::move(*failure));
    if (cancelled)
        return std::unexpected(Failure::cancelled());
    // The sink syncs and closes the file and reports either failure; the
    // commit syncs it again and only then gives it the chosen name.
    auto summary = std::move(*pipeline).finish();
    if (!summary)
        return std::unexpected(output::write_failure(output, summary.error()));
    // The encoder drained the frames it held back after the loop's last
    // check: a cancel meanwhile still leaves `output` as it was.
    if (progress && !progress(1.0f))
        return std::unexpected(Failure::cancelled());
    if (auto committed = pending->commit(); !committed)
        return std::unexpected(std::move(committed.error()));
    return ExportResult{std::move(*summary), track.frame_count, size.width, size.height};
}

}  // namespace orvelle_engine::export_
