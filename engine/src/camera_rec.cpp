/*
 * Records camera pictures into an H.264 MP4 on a background thread. `start` subscribes to the hub,
 * waits for a first picture to fix the picture size, creates the output file exclusively, sets up
 * an optional journal and a live exporter, and hands all of them to a `CameraThread`. The thread
 * converts each RGB picture to RGBA and then I420, stamps it with a strictly increasing time
 * through `CameraPts` and sends it to the exporter, until the stop instant passes or the hub goes
 * away. The recorder and thread share a `Shared` holding the stop instant, the first capture time
 * and the thread's result, which `finish` reads after joining to give the camera's offset from the
 * screen recording.
 */
#include "orvelle_engine/camera_rec.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "camera_pts.hpp"
#include "orvelle_encode/color.hpp"
#include "orvelle_encode/journal.hpp"
#include "orvelle_encode/pipeline.hpp"
#include "orvelle_encode/sink.hpp"
#include "orvelle_engine/export.hpp"
#include "orvelle_engine/recovery.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/saturate.hpp"
#include "orvelle_support/thread.hpp"
#include "picture_pool.hpp"

namespace orvelle_engine::camera_rec {

namespace {

using orvelle_capture::camera::SharedCamFrame;
using orvelle_encode::pipeline::ExportConfig;
using orvelle_encode::pipeline::Msg;
using orvelle_encode::pipeline::ThreadedExporter;
using Clock = std::chrono::steady_clock;

// The largest tick count stands for "not stopped", so `captured_after_stop` needs no separate flag
// for it.
constexpr std::int64_t not_stopped = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t no_picture = std::numeric_limits<std::uint64_t>::max();

// The bit rate for a picture size: an export's at 30 pictures a second
// (8000 kbit/s at 1920 x 1080, scaled by area), at most 12000.
std::uint32_t camera_kbps(std::uint32_t width, std::uint32_t height) {
    // The cap applies above 1920 × 1080, where the scaled export rate would pass 12000.
    return std::min<std::uint32_t>(export_::export_kbps(30, width, height), 12000);
}

}  // namespace

// What the recorder and its thread share.
struct CameraRecorder::Shared {
    // The steady-clock instant of `finish` (ticks), `not_stopped` before.
    std::atomic<std::int64_t> stop_at{not_stopped};
    // Capture time of the first picture (ns since the start clock), or `no_picture`.
    std::atomic<std::uint64_t> first_ns{no_picture};
    // The thread's result, read after joining it.
    std::optional<Result<void>> result;
    // The journal of "camera.mp4" (null without one): told the first
    // picture's time, and every sample by the pipeline.
    std::shared_ptr<orvelle_encode::journal::Journal> journal;
};

namespace {

class CameraThread {
  public:
    CameraThread(orvelle_support::channel::Receiver<SharedCamFrame> pictures,
                 ThreadedExporter exporter, SharedCamFrame first,
                 orvelle_support::SharedStartClock clock,
                 std::shared_ptr<CameraRecorder::Shared> shared, std::uint32_t width,
                 std::uint32_t height, std::chrono::milliseconds stall)
        : pictures_(std::move(pictures)),
          exporter_(std::move(exporter)),
          first_(std::move(first)),
          clock_(std::move(clock)),
          shared_(std::move(shared)),
          width_(width),
          height_(height),
          stall_(stall) {}

    // The result is written only here and read by `finish` only after `join`, so it needs no lock.
    void operator()() { shared_->result = run(); }

  private:
    // The first picture, taken by `start` to learn the size, is handled before the loop; the reset
    // drops that frame once it has been used.
    Result<void> run() {
        if (auto handled = handle(*first_); !handled)
            return kept(std::move(handled));
        first_.reset();
        auto last_picture = Clock::now();
        bool stall_reported = false;
        for (;;) {
            // The 50 ms wait bounds how long a stop goes unnoticed when the camera sends nothing.
            auto got = pictures_.recv_for(std::chrono::milliseconds(50));
            if (got) {
                // Pictures come in capture order: the first one taken after
                // the stop ends the recording, so a camera that outpaces the
                // encoder cannot keep the thread going.
                if (captured_after_stop(**got))
                    break;
                if (auto handled = handle(**got); !handled)
                    return kept(std::move(handled));
                last_picture = Clock::now();
                stall_reported = false;
                // After a stop, pictures already queued are still recorded; the loop ends once the
                // queue is empty.
                if (stopped() && pictures_.size() == 0)
                    break;
            } else if (got.error() == orvelle_support::channel::RecvError::Timeout) {
                if (stopped())
                    break;
                // A silence longer than `stall_` is logged once; the next picture allows one more
                // report.
                if (!stall_reported && Clock::now() - last_picture >= stall_) {
                    stall_reported = true;
                    orvelle_support::log("camera delivered no picture for {} ms at {:.2f} s",
                                         stall_.count(),
                                         static_cast<double>(clock_->elapsed_ns()) / 1e9);
                }
            } else {
                break;  // the hub is gone
            }
        }
        // Reached on every ending without an error, including a hub that went away; the exporter
        // writes out the file here.
        auto summary = std::move(exporter_).finish();
        if (!summary)
            return std::unexpected(Failure::of(summary.error()));
        return {};
    }

    // A failure that left a whole, shorter file is the end of the camera's
    // recording, not a failure of it.
    Result<void> kept(Result<void> handled) const {
        // `cut_short_` is set only by `handle` when the exporter kept its file after a failed
        // send.
        if (cut_short_)
            return {};
        return handled;
    }

    bool stopped() const { return shared_->stop_at.load(std::memory_order_acquire) != not_stopped; }

    bool captured_after_stop(const orvelle_capture::camera::CamFrame& frame) const {
        const std::int64_t stop = shared_->stop_at.load(std::memory_order_acquire);
        // Compares raw tick counts, so `frame.at` must count on the same clock and period as
        // `Clock::now()` in `stop_and_join`.
        return stop != not_stopped && frame.at.time_since_epoch().count() > stop;
    }

    Result<void> handle(const orvelle_capture::camera::CamFrame& frame) {
        const std::uint64_t t = clock_->elapsed_ns(frame.at);
        // Only before the first placed picture: publishes its capture time for `finish` and notes
        // it in the journal.
        if (!pts_.base_ns) {
            shared_->first_ns.store(t, std::memory_order_release);
            if (shared_->journal)
                shared_->journal->note(recovery::first_picture_note(t));
        }
        // A camera that switched its format leaves a gap, not an error.
        if (frame.width == 0 || frame.height == 0 ||
            orvelle_encode::types::even_size(frame.width, frame.height) !=
                orvelle_encode::types::PictureSize{width_, height_} ||
            frame.rgb.size() < std::size_t{frame.width} * frame.height * 3) {
            // A skipped first picture still fixes the base, so later times count from the first
            // picture that arrived, not the first that was kept.
            if (!pts_.base_ns)
                pts_.place(t);
            return {};
        }
        // Sizes equal only when both sides are even; otherwise `even_size` has cut one from the
        // odd side.
        if (frame.width == width_ && frame.height == height_) {
            rgba_ = rgb_to_rgba(frame.rgb);
        } else {
            // Odd sides: each row's last pixel and the last row are dropped.
            rgba_.clear();
            // A 641 × 481 frame becomes 640 × 480: rows 0 to 479, each the first 640 pixels of its
            // 641-pixel row.
            for (std::uint32_t row = 0; row < height_; ++row) {
                const auto* begin = frame.rgb.data() + std::size_t{row} * frame.width * 3;
                const auto part = rgb_to_rgba({begin, std::size_t{width_} * 3});
                rgba_.insert(rgba_.end(), part.begin(), part.end());
            }
        }
        auto picture = pool_.take();
        orvelle_encode::color::to_i420(rgba_, width_, height_, std::size_t{width_} * 4, true,
                                       threads_, *picture);
        // The time is taken only for a picture that is sent, so skipped pictures leave a gap in
        // the times rather than using one up.
        const std::int64_t pts = pts_.place(t);
        auto sent = exporter_.send(Msg::Video{pool_.share(std::move(picture)), pts});
        if (!sent) {
            // The exporter is finished here, once; `run` then returns through `kept` and never
            // finishes it again.
            auto finished = std::move(exporter_).finish();
            // The send's error is reported unless finishing failed as well, in which case the
            // finishing error wins.
            Failure failure = Failure::of(finished ? sent.error() : finished.error());
            if (exporter_.kept()) {
                // Its disk filled up: the file was finished where it ran
                // out and stays part of the recording.
                orvelle_support::log("camera recording ended early: {}", failure);
                cut_short_ = true;
            }
            return std::unexpected(std::move(failure));
        }
        return {};
    }

    orvelle_support::channel::Receiver<SharedCamFrame> pictures_;
    ThreadedExporter exporter_;
    SharedCamFrame first_;
    orvelle_support::SharedStartClock clock_;
    std::shared_ptr<CameraRecorder::Shared> shared_;
    const std::uint32_t width_;
    const std::uint32_t height_;
    const std::chrono::milliseconds stall_;
    const std::size_t threads_ = orvelle_engine::detail::conversion_threads();
    orvelle_engine::detail::PicturePool pool_{4};
    detail::CameraPts pts_;
    std::vector<std::uint8_t> rgba_;
    bool cut_short_ = false;  // the file was finished early by its pipeline
};

}  // namespace

// Trailing bytes short of a whole pixel are dropped: 7 bytes of RGB give 2 pixels, 8 bytes of
// RGBA, each alpha 255.
std::vector<std::uint8_t> rgb_to_rgba(std::span<const std::uint8_t> rgb) {
    const std::size_t pixels = rgb.size() / 3;
    std::vector<std::uint8_t> out(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        out[i * 4] = rgb[i * 3];
        out[i * 4 + 1] = rgb[i * 3 + 1];
        out[i * 4 + 2] = rgb[i * 3 + 2];
        out[i * 4 + 3] = 255;
    }
    return out;
}

Result<CameraRecorder> CameraRecorder::start(orvelle_capture::camera::CameraHub& hub,
                                             const std::filesystem::path& output,
                                             orvelle_support::SharedStartClock clock,
                                             std::uint8_t hardware, CameraWaits waits,
                                             bool journal) {
    auto pictures = hub.subscribe(8);
    auto first = pictures.recv_for(waits.first_picture);
    // Fails when no picture came within `waits.first_picture` or the hub delivered an empty one.
    if (!first || !*first)
        return std::unexpected(
            Failure(Failure::Kind::SourceLost, "the camera delivered no pictures"));
    // The recording's size stays that of the first picture; later pictures of another size are
    // skipped by `handle`.
    const auto size = orvelle_encode::types::even_size((*first)->width, (*first)->height);

    // Made here and nowhere else, as "screen.mp4" is: an existing file or a
    // link of that name is never followed, emptied or overwritten.
    const int fd =
        ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    // An existing file gets its own message; other open errors keep their errno kind.
    if (fd < 0) {
        const int err = errno;
        if (err == EEXIST)
            return std::unexpected(fmt::format("{} already exists", output.string()));
        return std::unexpected(
            Failure::of_errno(err, std::error_code(err, std::generic_category()).message()));
    }
    auto sink = std::make_unique<orvelle_encode::sink::FileSink>(fd);
    std::shared_ptr<orvelle_encode::journal::Journal> kept_journal;
    if (journal) {
        // A journal that cannot be made is logged and the recording goes on without one.
        if (auto made = orvelle_encode::journal::Journal::create(output))
            kept_journal = std::move(*made);
        else
            orvelle_support::log("camera recording without a journal: {}",
                                 made.error().to_string());
    }
    ExportConfig config;
    config.journal = kept_journal;
    config.video.threads = 0;
    config.video.width = size.width;
    config.video.height = size.height;
    config.video.fps_num = 30;
    config.video.fps_den = 1;
    config.video.kbps = camera_kbps(size.width, size.height);
    // One keyframe every 30 pictures: one a second at 30 pictures a second.
    config.video.keyframe_interval = 30;
    config.video.codec = orvelle_encode::types::VideoCodec::H264;
    config.video.effort = 0;
    config.video.live = true;
    config.video.hardware = hardware;
    config.webm = false;
    auto exporter = ThreadedExporter::spawn(std::move(config), std::move(sink));
    if (!exporter)
        return std::unexpected(Failure::of(exporter.error()));

    CameraRecorder recorder;
    recorder.shared_ = std::make_shared<Shared>();
    recorder.shared_->journal = std::move(kept_journal);
    // Thread creation can throw `system_error`; it is turned into a failure carrying its error
    // code.
    try {
        recorder.thread_ = orvelle_support::spawn_named(
            "orvelle-camera-rec",
            CameraThread(std::move(pictures), std::move(*exporter), std::move(*first),
                         std::move(clock), recorder.shared_, size.width, size.height, waits.stall));
    } catch (const std::system_error& e) {
        return std::unexpected(Failure::of_errno(e.code().value(), e.code().message()));
    }
    return recorder;
}

// A moved-from recorder has no `shared_`, so its destructor and `stop_and_join` do nothing.
CameraRecorder::CameraRecorder(CameraRecorder&&) noexcept = default;

std::shared_ptr<orvelle_encode::journal::Journal> CameraRecorder::journal() const {
    return shared_ ? shared_->journal : nullptr;
}

CameraRecorder::~CameraRecorder() {
    stop_and_join();
}

void CameraRecorder::stop_and_join() {
    if (!shared_)
        return;
    // Stop once: a second call keeps the first stop instant.
    std::int64_t expected = not_stopped;
    // The exchange succeeds only from `not_stopped`, so the first stop instant stands; release
    // pairs with the thread's acquire loads.
    shared_->stop_at.compare_exchange_strong(expected, Clock::now().time_since_epoch().count(),
                                             std::memory_order_release);
    if (thread_.joinable())
        thread_.join();
}

std::optional<double> CameraRecorder::finish(std::uint64_t screen_first_ns) && {
    // No value for a moved-from recorder or one already finished, since its thread is no longer
    // joinable.
    if (!shared_ || !thread_.joinable())
        return std::nullopt;
    stop_and_join();
    const std::uint64_t first = shared_->first_ns.load(std::memory_order_acquire);
    // No value when the thread failed or no picture was ever handled; a recording cut short by its
    // exporter still counts as success.
    if (!shared_->result || !*shared_->result || first == no_picture)
        return std::nullopt;
    // Milliseconds the camera's first picture came before the screen's: a screen start at 2 500
    // 000 000 ns and a camera start at 2 480 000 000 ns give 20.
    return (static_cast<double>(screen_first_ns) - static_cast<double>(first)) / 1e6;
}

}  // namespace orvelle_engine::camera_rec
