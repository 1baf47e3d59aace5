#pragma once
// The contract between video capture sources (screen, windows, areas, the
// camera) and their users. A user describes what it wants in a
// `CaptureRequest`, starts a `Capturer` with the recording's start clock and
// the sending end of a bounded `Event` queue, and receives events there until
// it stops the source.
//
// Times are unsigned nanoseconds from the shared start clock (0 when a
// reading would be earlier than the clock's start).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvelle_audio/capture.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_support/start_clock.hpp"

namespace orvelle_capture {

using orvelle_support::SharedStartClock;
using orvelle_support::start_clock_now;
using orvelle_support::StartClock;

// A rectangle in global display points (origin at the top-left corner of the
// main display).
struct PointRect {
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;

    bool operator==(const PointRect&) const = default;
};

// What to capture. Only the fields of `kind` are read.
struct CaptureTarget {
    enum class Kind : std::uint8_t { Display, Window, Region, Camera };

    Kind kind = Kind::Display;
    std::optional<std::uint32_t> display_id;  // Display, Region: absent = the first display
    std::uint32_t window_id = 0;              // Window: the X11 window id
    PointRect rect;                           // Region: the rectangle to capture
    bool portrait = false;                    // Camera: crop the picture to 9:16

    static CaptureTarget display(std::optional<std::uint32_t> id = std::nullopt) {
        CaptureTarget t;
        t.display_id = id;
        return t;
    }
    static CaptureTarget window(std::uint32_t id) {
        CaptureTarget t;
        t.kind = Kind::Window;
        t.window_id = id;
        return t;
    }
    static CaptureTarget region(std::optional<std::uint32_t> display, PointRect area) {
        CaptureTarget t;
        t.kind = Kind::Region;
        t.display_id = display;
        t.rect = area;
        return t;
    }
    static CaptureTarget camera(bool portrait_crop) {
        CaptureTarget t;
        t.kind = Kind::Camera;
        t.portrait = portrait_crop;
        return t;
    }

    bool operator==(const CaptureTarget&) const = default;
};

struct CaptureRequest {
    std::optional<std::uint32_t> max_size;  // longest side in pixels; absent or 0 = no limit
    CaptureTarget target;
    std::uint32_t fps = 30;  // wanted frame rate; the screen backend clamps it to 10..120
    // Also deliver the system's sound as `Event::Audio`, where a source can
    // (none on X11: a recording opens the sound itself, see CaptureInfo::audio).
    bool audio = false;
    // Deliver pictures in the source's own memory (`Event::Video::lent`)
    // where it can, instead of a copy: the X11 screen source lends the
    // shared memory the server wrote the picture into. The consumer reads
    // the picture and gives it back (`give_back`) soon: the source has only
    // a few such pictures and grabs nothing while all are lent.
    bool lend = false;
};

// What a started source reports.
struct CaptureInfo {
    std::optional<std::uint32_t> display_id;  // Display and Region; absent for Window, Camera
    double x = 0.0;  // captured rectangle in global points (camera: 0, 0, width, height)
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;
    std::uint32_t width = 0;   // pixels of the delivered pictures: even, at least 2
    std::uint32_t height = 0;  // pixels: even, at least 2
    bool audio = false;        // the source delivers the system's sound itself
};

// The storage of a source's pictures, coming back from their consumer: once
// the consumer has read a picture it gives the bytes back, and the source's
// next picture of that size is written into them, with no allocation and no
// clearing of memory per picture. The pool keeps at most `keep` idle
// buffers and frees the rest; the ones in use are bounded by the capture
// queue (at most pictures_waiting() pictures waiting, one being read, one
// being written: 4 pictures, 59 MB, at 2560 x 1440). Thread-safe.
class PictureBuffers {
  public:
    explicit PictureBuffers(std::size_t keep) : keep_(keep) {}

    // A buffer of `size` bytes whose contents are left over from an earlier
    // picture (a new one, zero-filled, when none is idle): the caller writes
    // every byte.
    std::vector<std::uint8_t> take(std::size_t size) {
        std::vector<std::uint8_t> bytes;
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                bytes = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        bytes.resize(size);
        return bytes;
    }

    // Makes idle buffers of `size` bytes, up to `count` and the idle bound,
    // with every page already written: a source calls it before its first
    // picture, whose copy would otherwise pay for faulting fresh memory in
    // (on some machines 30-100 ms a picture, enough to lose the recording's
    // first slots).
    void prepare(std::size_t count, std::size_t size) {
        std::lock_guard lock(mutex_);
        while (idle_.size() < std::min(count, keep_))
            idle_.emplace_back(size);
    }

    // The buffers waiting to be taken.
    std::size_t idle() const {
        std::lock_guard lock(mutex_);
        return idle_.size();
    }

    void give(std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < keep_)
            idle_.push_back(std::move(bytes));
    }

  private:
    const std::size_t keep_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> idle_;  // guarded by mutex_
};

// The message on the capture queue.
struct Event {
    // A tightly packed 32-bit picture, blue, green and red in byte order and
    // a fourth byte that means nothing (the X server leaves it as it likes;
    // readers ignore it), `width` x 4 bytes per row, top row first; width
    // and height are even. Its bytes are `bgra`, or lent by the source.
    struct Video {
        std::vector<std::uint8_t> bgra;  // the picture, unless lent
        std::uint64_t time_ns = 0;       // capture time on the start clock
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        // Where `bgra` goes back once read, when the source reuses its
        // pictures' storage (see give_back); null otherwise.
        std::shared_ptr<PictureBuffers> home;
        // A picture lent in the source's own memory (CaptureRequest::lend):
        // its bytes, valid while `lender` is held; the source takes the
        // memory back when the last copy of `lender` ends.
        std::span<const std::uint8_t> lent = {};
        std::shared_ptr<const void> lender = nullptr;

        // The picture's bytes, lent or not.
        std::span<const std::uint8_t> pixels() const {
            return lender ? lent : std::span<const std::uint8_t>(bgra);
        }

        // Hands the picture's memory back to its source (the picture is
        // empty afterwards); without a home a copied picture is freed.
        void give_back() {
            lent = {};
            lender.reset();
            if (home)
                home->give(std::move(bgra));
            bgra = {};
        }
    };
    // System sound from the screen source: 48000 Hz, source System, time of
    // its first sample.
    using Audio = orvelle_audio::capture::AudioBlock;
    // The source's stream ended.
    struct End {};

    std::variant<Video, Audio, End> value;
};

using EventSender = orvelle_support::channel::Sender<Event>;

// The capture queue's room in a recording.
inline constexpr std::size_t kCaptureQueueCapacity = 24;

// The most bytes of pictures a screen source lets wait in its queue. A
// consumer that falls further behind than this loses the pictures of the
// ticks until it catches up (the pacer repeats the picture before in their
// slots), rather than holding up to the queue's room in memory: 24 pictures
// are 350 MB at 2560 x 1440. The source grabs nothing on such a tick.
inline constexpr std::size_t kWaitingPictureBytes = std::size_t{32} << 20;

// How many pictures of `picture_bytes` each may wait in the capture queue:
// as many as kWaitingPictureBytes holds, at least 2 and at most the queue's
// room (2 at 2560 x 1440, 4 at 1920 x 1080).
constexpr std::size_t pictures_waiting(std::size_t picture_bytes) {
    const std::size_t fit = kWaitingPictureBytes / (picture_bytes > 0 ? picture_bytes : 1);
    return fit < 2 ? 2 : fit > kCaptureQueueCapacity ? kCaptureQueueCapacity : fit;
}

// A video capture source. Owned by its user and used from one thread at a
// time. Implementations stop themselves when destroyed.
class Capturer {
  public:
    virtual ~Capturer() = default;

    // Starts delivering events on `sender` (kept, with clones, while running;
    // pictures that find the queue full are dropped). A running source
    // answers "already capturing" and keeps running. Errors are plain
    // sentences.
    virtual std::expected<CaptureInfo, std::string> start(const CaptureRequest& request,
                                                          SharedStartClock clock,
                                                          EventSender sender) = 0;

    // Stops delivering, releases the platform resources and the senders, and
    // returns when the source's callbacks or thread have finished. Does
    // nothing on an idle source. A stopped source can be started again;
    // events may still wait in the queue.
    virtual void stop() = 0;
};

}  // namespace orvelle_capture
