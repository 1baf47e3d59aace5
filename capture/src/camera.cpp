/*
 * Opens a camera through a CameraBackend on a thread of its own, reports once whether streaming
 * began, then decodes each raw frame to RGB and hands it to the caller's callback until told to
 * quit. `start` spawns that thread and waits up to the report timeout for its single report
 * through a channel, turning the outcome into a CameraStream or an error text. The stream and the
 * thread share one atomic quit flag. CameraStream sets it and joins on stop or destruction, and
 * `start` sets it itself when it leaves behind a thread that has not reported in time. Opening
 * walks a ladder of format requests derived from the quality level, retried in rounds.
 */
#include "orvelle_capture/camera.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "orvelle_capture/camera_convert.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle_capture::camera {

namespace channel = orvelle_support::channel;

namespace {

// Rounds through the whole request list; the pause comes only between rounds, so there are at most
// three pauses.
constexpr int open_attempts = 4;

// The thread's one report to `start`: streaming, or why not.
using Report = std::expected<void, std::string>;

// Requests in the order they are tried: the level's resolutions from largest to smallest, then the
// highest frame rate at any size, then any format at all. For level 1 that is 1920x1080, 1280x720,
// highest rate, any.
std::vector<FormatRequest> format_requests(uint8_t level) {
    std::vector<FormatRequest> requests;
    for (const ResolutionRequest& r : level_resolutions(level))
        requests.emplace_back(r);
    requests.emplace_back(HighestFrameRateRequest{});
    requests.emplace_back(AnyFormatRequest{});
    return requests;
}

// Tries every request, in up to `open_attempts` rounds with a pause before
// each round but the first. Ends early when the owner gave up (`quit`).
std::expected<std::unique_ptr<CameraDevice>, std::string> open_camera(CameraBackend& backend,
                                                                      const CameraSelector& camera,
                                                                      uint8_t level,
                                                                      const std::atomic<bool>& quit,
                                                                      const StartTimings& timings) {
    const std::vector<FormatRequest> requests = format_requests(level);
    // Only the error of the last failed open decides the message, so a busy device on the final
    // try gives the "in use" text.
    DeviceError last;
    for (int attempt = 0; attempt < open_attempts; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(timings.retry_pause);
        // Checked once per round, after the pause, so an owner that gave up during the pause is
        // not kept waiting through another round.
        if (quit.load())
            return std::unexpected("the camera was given up");
        for (const FormatRequest& request : requests) {
            auto device = backend.open(camera, request);
            if (device)
                return std::move(*device);
            last = std::move(device.error());
        }
    }
    if (last.busy)
        return std::unexpected("the camera is in use by another app. Close it there and try again");
    return std::unexpected("could not open the camera: " + last.text);
}

// The name the listing gives the camera, or its selector as text.
std::string camera_name(CameraBackend& backend, const CameraSelector& camera) {
    const std::vector<CameraListing> cameras = backend.list();
    // An index past the listing falls back to its number: index 5 with two cameras gives "5".
    if (const auto* index = std::get_if<uint32_t>(&camera)) {
        if (*index < cameras.size())
            return cameras[*index].name;
        return fmt::format("{}", *index);
    }
    const auto& id = std::get<std::string>(camera);
    for (const CameraListing& c : cameras) {
        if (c.id == id)
            return c.name;
    }
    return id;
}

// Body of the "orvelle-camera" thread. It sends exactly one report, a failure text or success once
// the stream runs, and every failure path returns right after it; `start` relies on that when it
// joins after a failure. After success it loops on frames until the shared flag is set.
void camera_thread(std::shared_ptr<CameraBackend> backend, CameraSelector camera, uint8_t level,
                   std::shared_ptr<std::atomic<bool>> quit, channel::Sender<Report> report,
                   OnFrame on_frame, StartTimings timings) {
    auto device = open_camera(*backend, camera, level, *quit, timings);
    if (!device) {
        (void)report.try_send(std::unexpected(std::move(device.error())));
        return;
    }
    // Checked before the stream starts, so an oversized camera is refused with its listed name and
    // never streams.
    if (const auto size = (*device)->picture_size();
        size.width > max_camera_side || size.height > max_camera_side) {
        (void)report.try_send(std::unexpected(
            fmt::format("the camera {} delivers pictures of {} x {}, larger than the {} x {} "
                        "it can take",
                        camera_name(*backend, camera), size.width, size.height, max_camera_side,
                        max_camera_side)));
        return;
    }
    if (auto started = (*device)->start_stream(); !started) {
        (void)report.try_send(
            std::unexpected("could not start the camera: " + started.error().text));
        return;  // the device closes as it goes out of scope
    }
    // Nobody may be waiting any more; a report that is not read is no error.
    (void)report.try_send(Report{});
    // Releases this end of the report channel; the frame loop has no more use for it.
    report.reset();

    FrameDecoder decoder;
    while (!quit->load()) {
        auto raw = (*device)->next_frame();
        if (!raw) {
            // No frame yet: the pause keeps the loop from spinning, and the quit flag is checked
            // again before the next try.
            std::this_thread::sleep_for(timings.frame_retry_pause);
            continue;
        }
        // Stamped before decoding, so the time spent decoding does not shift the picture's
        // instant.
        const auto at = std::chrono::steady_clock::now();
        auto rgb = decoder.to_rgb(*raw);
        if (!rgb)
            continue;  // a broken frame is dropped; the next one may be fine
        on_frame(CamFrame{std::move(*rgb), raw->width, raw->height, at});
    }
}

}  // namespace

CameraStream::CameraStream(std::shared_ptr<std::atomic<bool>> quit, std::thread thread)
    : quit_(std::move(quit)), thread_(std::move(thread)) {}

// Stops and joins this stream's own thread before taking over the other one; overwriting a
// joinable std::thread would call std::terminate.
CameraStream& CameraStream::operator=(CameraStream&& other) noexcept {
    if (this != &other) {
        stop();
        quit_ = std::move(other.quit_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

CameraStream::~CameraStream() {
    stop();
}

// Works on a moved-from stream too: a null flag is skipped and a thread that is not joinable is
// not joined, so repeated calls do nothing further.
void CameraStream::stop() {
    if (quit_)
        quit_->store(true);
    if (thread_.joinable())
        thread_.join();
}

std::vector<CameraListing> list() {
    return list(*v4l2_backend());
}

std::vector<CameraListing> list(CameraBackend& backend) {
    return backend.list();
}

// No id picks camera 0. Text that is wholly a decimal number fitting uint32, after at most one
// leading '+', picks that index; anything else is kept as an identifier. Examples: "+2" gives 2,
// "2a" stays "2a", and "99999999999" overflows and stays text.
CameraSelector parse_camera_id(const std::optional<std::string>& id) {
    if (!id)
        return uint32_t{0};
    std::string_view text = *id;
    if (text.starts_with('+'))
        text.remove_prefix(1);
    uint32_t index = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no sign of its own, so "-1" and "+-1" stay identifiers.
    if (!text.empty() && text.front() != '-') {
        auto [ptr, ec] = std::from_chars(text.data(), end, index);
        if (ec == std::errc() && ptr == end)
            return index;
    }
    return *id;
}

// Every level above 1 gets the 4K ladder; each ladder ends at 1280x720.
std::vector<ResolutionRequest> level_resolutions(uint8_t level) {
    switch (level) {
        case 0:
            return {{1280, 720}};
        case 1:
            return {{1920, 1080}, {1280, 720}};
        default:
            return {{3840, 2160}, {2560, 1440}, {1920, 1080}, {1280, 720}};
    }
}

std::expected<CameraStream, std::string> start(const std::optional<std::string>& id, uint8_t level,
                                               OnFrame on_frame) {
    return start(v4l2_backend(), id, level, std::move(on_frame), StartTimings{});
}

std::expected<CameraStream, std::string> start(std::shared_ptr<CameraBackend> backend,
                                               const std::optional<std::string>& id, uint8_t level,
                                               OnFrame on_frame, const StartTimings& timings) {
    auto quit = std::make_shared<std::atomic<bool>>(false);
    // An unbounded channel, so the thread's single try_send is not refused for lack of room.
    auto [report_tx, report_rx] = channel::unbounded<Report>();
    std::thread thread;
    // A thread that cannot be created throws std::system_error; its code's message becomes the
    // error.
    try {
        thread = orvelle_support::spawn_named("orvelle-camera", camera_thread, std::move(backend),
                                              parse_camera_id(id), level, quit,
                                              std::move(report_tx), std::move(on_frame), timings);
    } catch (const std::system_error& e) {
        return std::unexpected(e.code().message());
    }
    auto report = report_rx.recv_for(timings.report_timeout);
    // Closed before any report means the thread returned without sending, so joining it does not
    // wait long.
    if (!report && report.error() == channel::RecvError::Closed) {
        thread.join();  // it ended without a word
        return std::unexpected("the camera did not start in time");
    }
    // A plain timeout: the thread is still running, possibly blocked inside the backend.
    if (!report) {
        // The thread may still open the camera later: the flag tells it to
        // close it again at once instead of running on with no owner.
        quit->store(true);
        thread.detach();
        return std::unexpected("the camera did not start in time");
    }
    // A failure report: the thread returns right after sending it.
    if (!*report) {
        thread.join();  // it ends right after a failure report
        return std::unexpected(std::move(report->error()));
    }
    return CameraStream(std::move(quit), std::move(thread));
}

}  // namespace orvelle_capture::camera
