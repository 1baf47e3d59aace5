#pragma once
// Music waveforms for the timeline: one value in 0..1 per bucket of a file's
// 48 kHz stereo frames, the loudest bucket at 1.
//
// Each editor decodes its music files on one thread, "orvelle-peaks",
// started with its first request and kept in the program's worker set
// (`orvelle_support::app_workers`): it takes file names from a queue,
// decodes them one after the other and sends each waveform back to the
// editor, whose tick stores it (`EditorState::take_peaks`). Closing the
// editor closes the queue: the thread finishes the file it is decoding,
// drops the result and ends; the program joins it at the latest at exit.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvelle_support/channel.hpp"
#include "orvelle_ui/repaint.hpp"

namespace orvelle_editor::peaks {

// Frames per value for `samples` interleaved stereo samples:
// max(floor(samples / 6000), 1), so a file gives at most 6000 values and
// any file over 3000 frames at least 3000.
std::size_t bucket_frames(std::size_t samples) noexcept;

// The waveform of interleaved stereo samples: per bucket the largest of
// |left| and |right| (the last bucket may be shorter; samples that are not
// finite count as 0), divided by the largest value unless all are 0. An odd
// last sample is ignored.
std::vector<float> reduce(std::span<const float> interleaved);

// Decoded 48 kHz interleaved stereo, or why the file cannot be decoded (a
// null one counts as undecodable too).
using Pcm = std::shared_ptr<const std::vector<float>>;
using Decode = std::function<std::expected<Pcm, std::string>(const std::filesystem::path&)>;
// The engine's cached music decoder.
Decode engine_decode();

using Message = std::pair<std::string, std::shared_ptr<const std::vector<float>>>;

// The sending side of one editor's peaks thread.
class PeaksThread {
  public:
    // Starts the thread in the program's worker set; it sends each waveform
    // on `results` and then asks `repaint` for a frame.
    PeaksThread(orvelle_support::channel::Sender<Message> results,
                orvelle_ui::RepaintHandle repaint, Decode decode);
    PeaksThread(const PeaksThread&) = delete;
    PeaksThread& operator=(const PeaksThread&) = delete;
    // Closes the queue: files not started are dropped, the one being decoded
    // is finished and its result dropped.
    ~PeaksThread();

    // Queues the file `path`, whose waveform is sent under `name`.
    void request(std::string name, std::filesystem::path path);

  private:
    struct Request {
        std::string name;
        std::filesystem::path path;
    };
    std::shared_ptr<std::atomic<bool>> closed_;
    orvelle_support::channel::Sender<Request> requests_;
};

}  // namespace orvelle_editor::peaks
