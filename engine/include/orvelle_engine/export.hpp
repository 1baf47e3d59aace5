#pragma once
// The file exports' shared picture path and the MP4 and WebM export.
//
// [SECTION] Compositor seam   (FrameCompositor, headless_compositor)
// [SECTION] Decoder thread    (spawn_decoder, DecoderThread, upload_frames)
// [SECTION] Frame renderer    (render_frame, motion blur)
// [SECTION] MP4 and WebM      (ExportSettings, ExportResult, export_project,
//                              conversion_thread)
//
// Every file export makes its pictures the same way: the decoder thread
// "orvelle-export-decode" decodes the source pictures of each output frame
// ahead of time into a queue of 4, the export's own thread hands them to a
// compositor with `upload_frames` and composes the frame with `render_frame`
// (motion blur where the camera moves), reading it back as RGBA.
//
// `export_project` runs on its caller's (worker) thread and adds the
// conversion thread "orvelle-convert" behind a queue of 3 (colour
// conversion, the soundtrack) and the pipeline's encoder thread
// "orvelle-encode". It writes through an `output::PendingFile`: the chosen
// path only ever receives a complete, synced file, so a failure or a cancel
// leaves it as it was.
//
// Threads: the compositor belongs to the thread that made it; every other
// hand-over is a bounded queue with one producer and one consumer. No locks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvelle_core/project/project.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_encode/error.hpp"
#include "orvelle_encode/pipeline.hpp"
#include "orvelle_encode/types.hpp"
#include "orvelle_engine/audio_mix.hpp"
#include "orvelle_engine/compress.hpp"
#include "orvelle_engine/failure.hpp"
#include "orvelle_engine/source.hpp"
#include "orvelle_render/scene.hpp"
#include "orvelle_support/channel.hpp"

namespace orvelle_engine::export_ {

template <typename T>
using Result = orvelle_engine::Result<T>;
// A composed frame: width x height x 4 bytes, R, G, B, A, rows top to bottom
// without padding.
using RgbaBytes = std::vector<std::uint8_t>;

// [SECTION] Compositor seam

// What an export needs of a compositor: four source slots of pictures
// (source::Frames' slot numbers), drawing one scene, reading it back. The
// real one draws on the GPU; tests use a fake that records the calls.
class FrameCompositor {
  public:
    virtual ~FrameCompositor() = default;

    // Gives source slot `slot` (0 to 3) this picture until the next upload
    // to it or until it is emptied.
    virtual void upload_slot(std::size_t slot, const orvelle_encode::types::I420& picture) = 0;
    // The same for a shared picture, which no one changes while it is
    // shared: a compositor that holds on to it may skip the upload when the
    // slot already shows this very picture (a source frame repeated over
    // several output frames).
    virtual void upload_shared(std::size_t slot, const orvelle_encode::types::SharedI420& picture) {
        upload_slot(slot, *picture);
    }
    // Releases the picture of `slot`, so that the slot reads as empty and
    // nothing of an earlier frame is drawn from it.
    virtual void clear_slot(std::size_t slot) = 0;
    // Draws `scene` into the compositor's target (the scene's output size).
    virtual Result<void> render(const orvelle_render::scene::Scene& scene) = 0;
    // The scene the next `render` will draw, announced while the last one is
    // being drawn, so the compositor may start on it meanwhile.
    virtual void prepare(const orvelle_render::scene::Scene& next) { (void)next; }
    // Reads the last drawn target into `rgba` (tightly packed, top row
    // first), which keeps its storage: an export reads every frame into
    // buffers it reuses, so no frame costs an allocation or a clear.
    virtual Result<void> read_rgba_into(RgbaBytes& rgba) = 0;
    // Where the last `render` may have changed the target from the render
    // before it: outside this box the two are equal, pixel for pixel.
    // Nothing when the compositor does not know (the whole target).
    virtual std::optional<orvelle_render::scene::OutputBox> drawn_box() const {
        return std::nullopt;
    }
    // Reads `box` of the last drawn target into `rgba`, laid out as
    // `read_rgba_into` lays out the whole target; the rest of `rgba` need not
    // change. Reading the whole target is always right.
    virtual Result<void> read_rgba_box_into(RgbaBytes& rgba,
                                            const orvelle_render::scene::OutputBox& box) {
        (void)box;
        return read_rgba_into(rgba);
    }
};

using MakeCompositor = std::function<Result<std::unique_ptr<FrameCompositor>>()>;

// The GPU compositor without a window (OpenGL ES on EGL's surfaceless
// platform), for exports. Its error is the text to show.
Result<std::unique_ptr<FrameCompositor>> headless_compositor();

// [SECTION] Decoder thread

// A picture of the other clip is decoded only where its weight is above this.
inline constexpr double dissolve_threshold = 0.003;
inline constexpr std::size_t decoder_queue_capacity = 4;

// What to decode for one output frame.
struct PlanEntry {
    double main_ms = 0.0;             // the track's source_ms
    std::optional<double> second_ms;  // dissolve_source_ms, inside a visible dissolve
    friend bool operator==(const PlanEntry&, const PlanEntry&) = default;
};

// One entry per output frame of `track`, in frame order.
std::vector<PlanEntry> decoding_plan(const orvelle_core::track::RenderTrack& track);

// One item of the decoder queue: the pictures of a frame or why it has none.
using DecodedItem = Result<source::Frames>;

// The running decoder thread and the receiving end of its queue. The thread
// ends by itself after the last frame, or at its first send once the queue
// is closed; `join` (and the destructor) close the queue first and then wait,
// so the thread never outlives its handle.
class DecoderThread {
  public:
    DecoderThread(orvelle_support::channel::Receiver<DecodedItem> queue, std::thread thread)
        : queue_(std::move(queue)), thread_(std::move(thread)) {}
    DecoderThread(DecoderThread&&) noexcept = default;
    DecoderThread& operator=(DecoderThread&& other) noexcept;
    DecoderThread(const DecoderThread&) = delete;
    DecoderThread& operator=(const DecoderThread&) = delete;
    ~DecoderThread() { join(); }

    // The next item in frame order; `RecvError::Closed` once the thread has
    // ended and everything it sent was taken (or after `join`).
    std::expected<DecodedItem, orvelle_support::channel::RecvError> recv() const {
        if (!queue_)
            return std::unexpected(orvelle_support::channel::RecvError::Closed);
        return queue_.recv();
    }

    // Closes the queue and waits for the thread.
    void join();

  private:
    orvelle_support::channel::Receiver<DecodedItem> queue_;
    std::thread thread_;
};

// Starts "orvelle-export-decode" over the package in `folder` with its own
// copy of `project` (the effective one) and the plan of `track`. The thread
// opens the package's videos (their error becomes the single item) and sends
// one item per frame, an error item included, waiting while 4 are queued.
// Error: the system's text when no thread can be started.
Result<DecoderThread> spawn_decoder(const std::filesystem::path& folder,
                                    const orvelle_core::project::Project& project,
                                    const orvelle_core::track::RenderTrack& track);

// Hands the four slots of `frames` to the compositor, slot 0 to 3; a slot
// without a picture is emptied, so no picture of an earlier frame is drawn.
void upload_frames(FrameCompositor& compositor, const source::Frames& frames);

// [SECTION] Frame renderer

// How much the camera moves around a frame: 4 x the zoom change plus 12 x
// the centre's change in x and in y, from the frame before to the frame
// after. The pointer does not count.
double camera_motion(const orvelle_render::scene::CamOverride& prev,
                     const orvelle_render::scene::CamOverride& next);

// Where the sub-frames of a motion-blurred frame sit, as fractions of the
// way to the neighbouring frames (negative: toward the frame before): from
// -shutter / 2 to +shutter / 2 in round(motion x 40) + 2 steps, at most 6.
// Empty (one plain render) when the shutter is 0 or less or the motion is
// 0.01 or less.
std::vector<double> shutter_offsets(double shutter, double motion);

// The camera values `offset` of the way from `cur` toward `next` (offset at
// or above 0) or toward `prev` (below 0).
orvelle_render::scene::CamOverride camera_between(const orvelle_render::scene::CamOverride& prev,
                                                  const orvelle_render::scene::CamOverride& cur,
                                                  const orvelle_render::scene::CamOverride& next,
                                                  double offset);

// Where an export reads its frames back, kept from frame to frame: `rgba`
// receives the composed frame, `sub_frame` each motion-blurred sub-frame
// before it joins the running mean in `rgba`.
struct FrameStorage {
    RgbaBytes rgba;
    RgbaBytes sub_frame;
};

// Composes frame `frame` of `track` at `width` x `height` with the pictures
// the caller has uploaded (`upload_frames`) into `storage.rgba`: one render
// where the camera is still, otherwise the rounded running mean of the
// sub-frames' read-backs. An error of the compositor is returned at once.
// The scenes come from a builder made once for the project and track.
Result<void> render_frame(FrameCompositor& compositor, double shutter,
                          const orvelle_render::scene::SceneBuilder& builder,
                          const orvelle_core::track::RenderTrack& track, std::uint64_t frame,
                          std::uint32_t width, std::uint32_t height, FrameStorage& storage);
// The same for one frame, building its scenes from the project, into new
// storage.
Result<RgbaBytes> render_frame(FrameCompositor& compositor, double shutter,
                               const orvelle_core::project::Project& project,
                               const orvelle_core::track::RenderTrack& track, std::uint64_t frame,
                               std::uint32_t width, std::uint32_t height);

// The step every export takes per frame: frame `frame`'s pictures from the
// decoder, uploaded, and the frame rendered with them into `storage.rgba`.
// Errors: "decoder stopped" when its queue ended early, the decoder's own
// item error, or the compositor's.
Result<void> compose_next(const DecoderThread& decoder, FrameCompositor& compositor, double shutter,
                          const orvelle_render::scene::SceneBuilder& builder,
                          const orvelle_core::track::RenderTrack& track, std::uint64_t frame,
                          std::uint32_t width, std::uint32_t height, FrameStorage& storage);

// [SECTION] MP4 and WebM

// What the export dialog chose.
struct ExportSettings {
    std::optional<std::uint32_t> kbps;  // video bit rate; none: from size and frame rate
    std::size_t threads = 0;            // video encoder threads; 0 lets the encoder choose
    std::uint32_t height = 1080;        // output height; below 144 counts as 144
    std::uint32_t fps = 30;             // frame rate; 0 counts as 1, above 240 as 240
    std::uint8_t webm = 0;              // set: a WebM file; clear: MP4
    bool audio = true;                  // export the soundtrack
    orvelle_encode::types::VideoCodec codec = orvelle_encode::types::VideoCodec::H264;
    std::uint8_t effort = 0;    // handed to the encoder
    std::uint8_t hardware = 0;  // handed to the encoder
};

// What a finished export reports.
struct ExportResult {
    orvelle_encode::pipeline::ExportSummary summary;
    std::uint64_t frames = 0;  // the render track's frame count
    std::uint32_t width = 0;   // the encoded size (even)
    std::uint32_t height = 0;
};

// The fraction done (0 to 1); answers false to stop.
using Progress = compress::Progress;

// The frame rate an export runs at: 1 to 240, 0 counting as 1.
std::uint32_t export_fps(std::uint32_t fps) noexcept;
// The most 16 x 16 macroblocks an H.264 picture has at the codec's highest
// level (6.2): 8192 x 4352 at most, whatever the shape.
inline constexpr std::uint64_t max_h264_macroblocks = 139264;

// The even output size of `project` (the effective one) for a height. A size
// beyond what `codec` encodes is scaled down by one factor for both sides,
// so the aspect ratio stays: the longer side within the project's largest
// frame side (`orvelle_core::project::max_frame_side`) and, for
// H.264, the picture within `max_h264_macroblocks`.
orvelle_core::project::FrameSize export_size(
    const orvelle_core::project::Project& project, std::uint32_t height,
    orvelle_encode::types::VideoCodec codec = orvelle_encode::types::VideoCodec::H264);
// The same rule for a size already computed: `width` x `height` scaled down
// by one factor where it must be, then made even (each side at least 2).
orvelle_core::project::FrameSize fit_size(std::uint32_t width, std::uint32_t height,
                                          orvelle_encode::types::VideoCodec codec);
// The video bit rate for a frame rate and the even size: sqrt(fps / 30) x
// (pixels / 1080p's) x 8000, rounded, limited to 1000 ... 80000.
std::uint32_t export_kbps(std::uint32_t fps, std::uint32_t width, std::uint32_t height);
// The shutter of a project's motion blur setting: at most 1, 0 for none.
double export_shutter(double motion_blur) noexcept;

// Exports the package in `folder` with `project` to `output`: the result,
// a cancel (`progress` answered false) or the failure's text. An output path
// that is a folder is refused before any work starts ("cannot export to
// {output}: it is a folder"); a source that cannot be opened is named
// ("cannot open {path}: {reason}"); a write that fails says why ("cannot
// write {output}: No space left on device"). `progress` gets frames 0, 4,
// 8, ... as index / frame count, then 1.0 once every frame is encoded; a
// false answer even then leaves `output` as it was.
Result<ExportResult> export_project(const std::filesystem::path& folder,
                                    const orvelle_core::project::Project& project,
                                    const ExportSettings& settings,
                                    const std::filesystem::path& output, const Progress& progress);
// The same with another compositor than the headless GPU one.
Result<ExportResult> export_project(const std::filesystem::path& folder,
                                    const orvelle_core::project::Project& project,
                                    const ExportSettings& settings,
                                    const std::filesystem::path& output, const Progress& progress,
                                    const MakeCompositor& make_compositor);

// One composed frame on its way to the conversion thread.
struct Composed {
    std::uint64_t index = 0;
    RgbaBytes rgba;
};
inline constexpr std::size_t conversion_queue_capacity = 3;
// Converted frames' buffers on their way back to the composing loop, which
// reads the next frames into them: at most the queue's frames, the one
// being converted and the one being composed are in use at once.
inline constexpr std::size_t spent_queue_capacity = conversion_queue_capacity + 2;

// Where the conversion thread sends: the pipeline, or a recorder in tests.
class EncoderInput {
  public:
    virtual ~EncoderInput() = default;
    virtual orvelle_encode::error::Result<void> send(orvelle_encode::pipeline::Msg::Video msg) = 0;
    virtual orvelle_encode::error::Result<void> send(orvelle_encode::pipeline::Msg::Audio msg) = 0;
};

// What the conversion thread works with besides its queue.
struct ConversionJob {
    EncoderInput* encoder = nullptr;                  // borrowed
    std::optional<audio_mix::Soundtrack> soundtrack;  // audio track 0, when there is one
    std::size_t threads = 1;                          // colour conversion threads
    std::uint32_t width = 0;                          // even
    std::uint32_t height = 0;                         // even
    std::uint32_t fps = 1;                            // 1 to 240
    // Where each frame's buffer goes once converted, when set; a full or
    // closed queue only frees it.
    orvelle_support::channel::Sender<RgbaBytes> spent = {};
};

// The conversion thread's body: each frame from `queue` is converted to I420
// (its buffer then handed to `job.spent`) and sent at i x 1000000 / fps µs, followed by the
// soundtrack up to the end of that frame, (i + 1) x 48000 / fps frames in all. Ends with success
// when the queue closes; a send error ends it with the error's text.
Result<void> conversion_thread(const orvelle_support::channel::Receiver<Composed>& queue,
                               ConversionJob job);

// The running conversion thread "orvelle-convert". An exception that ends
// it early becomes its outcome ("conversion thread stopped: {what}"), so no
// exception leaves the thread. Joined by `join` or the destructor; the
// encoder the job borrows must outlive it.
class ConversionThread {
  public:
    // Error: the system's text when no thread can be started.
    static Result<std::unique_ptr<ConversionThread>> spawn(
        orvelle_support::channel::Receiver<Composed> queue, ConversionJob job);
    ConversionThread(const ConversionThread&) = delete;
    ConversionThread& operator=(const ConversionThread&) = delete;
    ~ConversionThread() { (void)join(); }

    // Waits for the thread (its queue must be closed) and returns its
    // outcome.
    Result<void> join();

  private:
    ConversionThread() = default;
    Result<void> outcome_;  // written by the thread, read after the join
    std::thread thread_;
};

}  // namespace orvelle_engine::export_
