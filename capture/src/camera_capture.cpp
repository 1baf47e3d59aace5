/*
 * Turns camera pictures from a CameraHub into Video events for a recording. `start` subscribes to
 * the hub, takes its latest picture or waits for one, derives the output size from it (optionally
 * cropping to a centred 9:16 portrait), and spawns a thread running a Conversion. That Conversion
 * converts each RGB picture to BGRA at the fixed size, stamps it on the recording clock and offers
 * it to the sender, then ends with an End event. The capturer and the thread share an atomic quit
 * flag that `stop` sets before joining. output_size, source_rect and rgb_to_bgra carry the size,
 * crop and pixel work.
 */
#include "orvelle_capture/camera_capture.hpp"

#include <algorithm>
#include <system_error>

#include "camera_rows.hpp"
#include "orvelle_support/saturate.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle_capture::camera_capture {

namespace {

namespace channel = orvelle_support::channel;
using camera::SharedCamFrame;
using orvelle_support::saturate_round;

// The width of a 9:16 picture `height` high: even, at least 2.
uint32_t portrait_width(uint32_t height) {
    // Height times 9/16 (0.0625 is 1/16), rounded, at least 2, then the low bit cleared. For
    // example, 1080 gives 607.5, which rounds to 608 and stays 608; 720 gives 405, which becomes
    // 404.
    const uint32_t w = std::max(saturate_round<uint32_t>(height * 9.0 * 0.0625), 2u);
    return w & ~1u;
}

// Wider than 9:16.
bool wider_than_portrait(uint32_t width, uint32_t height) {
    // Compares 16w with 9h in 64-bit integers instead of dividing, so there is no float error and
    // no overflow. For 1280x720: 6480 < 20480, so the picture is wider.
    return uint64_t{9} * height < uint64_t{16} * width;
}

// The picture's capture instant on the recording's clock: never later than
// now, 0 before the clock started.
uint64_t capture_time_ns(const StartClock& clock, std::chrono::steady_clock::time_point at) {
    return clock.elapsed_ns(std::min(at, std::chrono::steady_clock::now()));
}

// Everything the capture thread needs, moved into its lambda. Width and height are fixed from the
// first picture, so a later picture of another size is scaled to them.
struct Conversion {
    EventSender sender;
    SharedStartClock clock;
    channel::Receiver<SharedCamFrame> pictures;
    SharedCamFrame first;
    uint32_t width;
    uint32_t height;
    bool portrait;
    std::shared_ptr<std::atomic<bool>> quit;
    std::chrono::milliseconds poll;

    // Converts one picture and offers it to the queue; a full or closed
    // queue drops it.
    void send(const camera::CamFrame& frame) const {
        // The crop is worked out per frame from that frame's own size, so it follows a camera that
        // changes size.
        auto bgra =
            rgb_to_bgra(frame, source_rect(frame.width, frame.height, portrait), width, height);
        // Empty when the crop does not fit the frame or its bytes are short; such a picture is
        // skipped.
        if (bgra.empty())
            return;
        const uint64_t time_ns = capture_time_ns(*clock, frame.at);
        (void)sender.try_send(
            Event{Event::Video{std::move(bgra), time_ns, width, height, nullptr}});
    }

    void run() {
        // The first picture goes out at once, so the recording does not wait for the hub's next
        // one; reset then releases it.
        send(*first);
        first.reset();
        while (!quit->load()) {
            // The timeout makes the quit flag get checked at least once per poll interval even
            // when no pictures come; a timeout just loops.
            auto picture = pictures.recv_for(poll);
            if (picture)
                send(**picture);
            else if (picture.error() == channel::RecvError::Closed)
                break;
        }
        (void)sender.try_send(Event{Event::End{}});
    }
};

}  // namespace

// Example: 1920x1080 in portrait with max 720. The portrait width is 608, giving 608x1080. The
// longest side 1080 exceeds 720, so s is 0.6667 and the size becomes 405x720, which is made even
// as 404x720.
std::pair<uint32_t, uint32_t> output_size(uint32_t width, uint32_t height, bool portrait,
                                          std::optional<uint32_t> max_size) {
    uint32_t w = width;
    uint32_t h = height;
    if (portrait && wider_than_portrait(w, h))
        w = std::min(w, portrait_width(h));
    // A max of 0 counts as no limit; scaling keeps the aspect ratio by one factor on both sides.
    if (max_size && *max_size != 0 && std::max(w, h) > *max_size) {
        const double s = static_cast<double>(*max_size) / std::max(w, h);
        w = saturate_round<uint32_t>(w * s);
        h = saturate_round<uint32_t>(h * s);
    }
    return {std::max(w, 2u) & ~1u, std::max(h, 2u) & ~1u};
}

// Crops a horizontally centred portrait strip at full height. For 1920x1080 the width is 608 and x
// is (1920 - 608) / 2 = 656. Pictures already 9:16 or narrower are used whole.
PixelRect source_rect(uint32_t width, uint32_t height, bool portrait) {
    PixelRect rect{0, 0, width, height};
    if (portrait && wider_than_portrait(width, height)) {
        rect.width = std::min(width, portrait_width(height));
        rect.x = (width - rect.width) / 2;
    }
    return rect;
}

std::vector<uint8_t> rgb_to_bgra(const camera::CamFrame& frame, PixelRect rect, uint32_t out_width,
                                 uint32_t out_height) {
    const uint64_t picture_bytes = uint64_t{frame.width} * frame.height * 3;
    // The source must hold at least width*height*3 bytes and the rectangle must lie inside the
    // frame; otherwise, or with any zero size, the result is empty.
    if (out_width == 0 || out_height == 0 || rect.width == 0 || rect.height == 0 ||
        uint64_t{rect.x} + rect.width > frame.width ||
        uint64_t{rect.y} + rect.height > frame.height || frame.rgb.size() < picture_bytes)
        return {};
    const size_t in_stride = size_t{frame.width} * 3;
    const size_t out_stride = size_t{out_width} * 4;
    // Every byte starts at 255, so the alpha byte of each pixel is opaque; the loops write only B,
    // G and R.
    std::vector<uint8_t> out(out_stride * out_height, 255);
    const uint8_t* origin = frame.rgb.data() + size_t{rect.y} * in_stride + size_t{rect.x} * 3;

    if (rect.width == out_width && rect.height == out_height) {
        // One to one: only the byte order changes.
        for (uint32_t i = 0; i < out_height; ++i) {
            const uint8_t* in = origin + i * in_stride;
            uint8_t* o = out.data() + i * out_stride;
            // Converts a leading part of the row and returns how many pixels it did; the scalar
            // loop finishes the rest from there.
            const uint32_t done = camera::rows::rgb_to_bgra(in, o, out_width);
            in += size_t{done} * 3;
            o += size_t{done} * 4;
            for (uint32_t j = done; j < out_width; ++j, in += 3, o += 4) {
                o[0] = in[2];
                o[1] = in[1];
                o[2] = in[0];
            }
        }
        return out;
    }

    // Bilinear with pixel-centre sampling in 32-bit float: for each output
    // position the two neighbours along an axis and the weight of the second.
    struct Tap {
        uint32_t first, second;
        float weight;
    };
    // Example: 4 inputs to 2 outputs gives a scale of 2. Output 0 samples 0.5, so taps 0 and 1 at
    // weight 0.5; output 1 samples 2.5, so taps 2 and 3. When upscaling 2 to 4, output 0 samples
    // -0.25, which is clamped to 0. Output 3 samples 1.25, which is clamped to 1, so both taps are
    // pixel 1.
    auto taps = [](uint32_t in, uint32_t n) {
        std::vector<Tap> t(n);
        const float scale = static_cast<float>(in) / static_cast<float>(n);
        const float last = static_cast<float>(in - 1);
        for (uint32_t k = 0; k < n; ++k) {
            const float s = std::clamp(scale * (static_cast<float>(k) + 0.5f) - 0.5f, 0.0f, last);
            const auto a = orvelle_support::saturate_cast<uint32_t>(s);  // s >= 0: the floor
            // The min keeps the second tap inside the input at the last pixel.
            t[k] = {a, std::min(a + 1, in - 1), s - static_cast<float>(a)};
        }
        return t;
    };
    const std::vector<Tap> columns = taps(rect.width, out_width);
    const std::vector<Tap> rows = taps(rect.height, out_height);
    for (uint32_t i = 0; i < out_height; ++i) {
        const Tap& r = rows[i];
        const uint8_t* top = origin + r.first * in_stride;
        const uint8_t* bottom = origin + r.second * in_stride;
        uint8_t* o = out.data() + i * out_stride;
        for (const Tap& c : columns) {
            const size_t a = size_t{c.first} * 3;
            const size_t b = size_t{c.second} * 3;
            for (int ch = 0; ch < 3; ++ch) {
                const float upper = (1.0f - c.weight) * top[a + ch] + c.weight * top[b + ch];
                const float lower = (1.0f - c.weight) * bottom[a + ch] + c.weight * bottom[b + ch];
                // Adding 0.5 before truncation rounds to nearest; writing to 2 - ch turns RGB
                // order into BGRA.
                const float v = (1.0f - r.weight) * upper + r.weight * lower + 0.5f;
                o[2 - ch] = std::min(orvelle_support::saturate_cast<uint8_t>(v), uint8_t{255});
            }
            o += 4;
        }
    }
    return out;
}

CameraCapturer::CameraCapturer(std::shared_ptr<camera::CameraHub> hub, CapturerTimings timings)
    : hub_(std::move(hub)), timings_(timings) {}

CameraCapturer::~CameraCapturer() {
    stop();
}

std::expected<CaptureInfo, std::string> CameraCapturer::start(const CaptureRequest& request,
                                                              SharedStartClock clock,
                                                              EventSender sender) {
    // Only camera targets are accepted, and only one capture runs at a time.
    if (request.target.kind != CaptureTarget::Kind::Camera)
        return std::unexpected("not a camera target");
    if (thread_)
        return std::unexpected("already capturing");
    auto pictures = hub_->subscribe(3);
    SharedCamFrame first = hub_->latest();
    if (!first) {
        // No picture from the hub yet: waits up to first_picture for the subscription's first one,
        // since the output size needs it.
        auto got = pictures.recv_for(timings_.first_picture);
        if (!got)
            return std::unexpected("the camera is not delivering pictures (is it on?)");
        first = std::move(*got);
    }
    const bool portrait = request.target.portrait;
    const auto [width, height] =
        output_size(first->width, first->height, portrait, request.max_size);

    // A previous stop left the flag set; it is cleared before the new thread, which shares it,
    // starts.
    quit_->store(false);
    Conversion conversion{std::move(sender),
                          std::move(clock),
                          std::move(pictures),
                          std::move(first),
                          width,
                          height,
                          portrait,
                          quit_,
                          timings_.poll};
    try {
        thread_ = orvelle_support::spawn_named("orvelle-camera-capture",
                                               [c = std::move(conversion)]() mutable { c.run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(e.code().message());
    }
    // Both size pairs of the info get the output size in pixels.
    CaptureInfo info;
    info.w = width;
    info.h = height;
    info.width = width;
    info.height = height;
    return info;
}

// Also works when idle. The flag is set before the join, so the thread's loop ends within one poll
// interval.
void CameraCapturer::stop() {
    quit_->store(true);
    if (thread_) {
        if (thread_->joinable())
            thread_->join();
        thread_.reset();
    }
}

}  // namespace orvelle_capture::camera_capture
