#pragma once
// The recording worker: the body of the thread "orvelle-record", the only
// consumer of a recording's pictures and sound. It waits on the capture
// queue, the audio queue and the control queue at once; converts each screen
// picture to I420 at the video size, places it on the constant frame-rate
// grid and sends it to the pipeline writing "screen.mp4"; places each audio
// block on the 48 kHz stereo timeline with one aligner per source and sends
// it as the audio of that source's track. At the end it drains the queues,
// fills the grid to the stop time, pads each track with silence to the end of
// the video and finishes the file.
//
// The time axis of the recording is the capture time of the first picture the
// worker accepts: video slot 0 and audio frame 0 of every track.
//
// Shared with other threads: `LiveStats` (atomics, no ordering) and the
// `FirstFrameSlot` (its own mutex). Everything else belongs to the worker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvelle_audio/capture.hpp"
#include "orvelle_capture/capture.hpp"
#include "orvelle_encode/pipeline.hpp"
#include "orvelle_engine/failure.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_support/start_clock.hpp"

namespace orvelle_engine::recorder {

// The stop message: nanoseconds since the recording's start clock.
struct Ctl {
    std::uint64_t stop_ns = 0;
};

// A recording's live values, written by the worker and read by the recorder
// bar without a lock.
struct LiveStats {
    std::atomic<std::uint64_t> frames{0};    // video frames handed to the encoder
    std::atomic<std::uint64_t> repeated{0};  // of those, slots showing the picture before again
    std::atomic<float> mic_level{0.0f};      // smoothed peak of the microphone
    std::atomic<float> system_level{0.0f};   // smoothed peak of the system sound
    // Set once "screen.mp4" could not grow (its disk is full): the recording
    // takes no more samples, and its file ends where the disk ran out.
    std::atomic<bool> disk_full{false};
};

// What a finished worker returns.
struct WorkerResult {
    std::uint64_t frames = 0;          // video frames sent to the encoder
    double duration_ms = 0.0;          // slots filled x 1000 / fps
    std::uint64_t first_frame_ns = 0;  // capture time of the first accepted picture
    // Set when "screen.mp4" ended early, readable up to `duration_ms`, because
    // its storage failed (a full disk): the error, of kind NoSpace then.
    std::optional<Failure> cut_short;
};

// The capture time of the first accepted picture, written once by the worker
// while recording start waits for it.
class FirstFrameSlot {
  public:
    void set(std::uint64_t time_ns);
    std::optional<std::uint64_t> get() const;
    // Waits at most `timeout` for the time to be set.
    std::optional<std::uint64_t> wait_for(std::chrono::milliseconds timeout) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable set_;
    std::optional<std::uint64_t> time_ns_;  // guarded by mutex_
};

// Whether a source has a track of "screen.mp4", and which.
struct AudioRoute {
    bool has_track = false;
    std::size_t track = 0;
};

// How long the worker lets an input be silent before it acts.
struct Stalls {
    // No picture for this long: the held picture is placed again, so the grid
    // stays about this far behind the clock and keeps reaching the file.
    std::chrono::nanoseconds picture{std::chrono::seconds(1)};
    // No audio block of a source for this long: its meter drops to 0 and one
    // line is logged, and one more when sound from after that comes again.
    std::chrono::nanoseconds audio{std::chrono::seconds(2)};
};

struct WorkerInputs {
    orvelle_support::channel::Receiver<orvelle_capture::Event> events;             // bounded 24
    orvelle_support::channel::Receiver<orvelle_audio::capture::AudioBlock> audio;  // unbounded
    orvelle_support::channel::Receiver<Ctl> control;                               // unbounded
    orvelle_encode::pipeline::ThreadedExporter exporter;
    AudioRoute system;
    AudioRoute microphone;
    std::uint32_t fps = 30;   // at least 1
    std::uint32_t width = 0;  // the size "screen.mp4" is encoded at
    std::uint32_t height = 0;
    std::shared_ptr<LiveStats> stats;
    std::shared_ptr<FirstFrameSlot> first_frame;
    orvelle_support::SharedStartClock clock;  // the recording's start clock
    Stalls stalls{};
};

// Runs the worker until a stop message, the end of the capture stream, or the
// capture or control queue closing: the result, or a failure ("no frames
// were captured", or the pipeline's error with its kind). When the file's disk fills up the
// worker takes no more samples and returns the result of the file as it was
// finished there, with the error in `cut_short`.
Result<WorkerResult> worker_loop(WorkerInputs inputs);

}  // namespace orvelle_engine::recorder
