#pragma once
// The recording worked out on the CPU, for a GL that itself draws on the CPU
// (llvmpipe, softpipe): copies of the pictures of source slots 0 and 1 made
// on upload, the raster that works a frame's recording out from them, and
// the thread that works out the next frame's ("orvelle-ahead") while the GL
// draws this one. Nothing here touches the GL: the compositor uploads the
// words into "compose-recording" and the frame reads them as a kept
// recording.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "gpu_frame.hpp"
#include "orvelle_encode/types.hpp"
#include "orvelle_render/gpu.hpp"
#include "recording_raster.hpp"

namespace orvelle_render::gpu {

// Each source slot's picture, by the upload that put it there (0: empty).
using SlotPictures = std::array<std::uint64_t, source_slots>;
// The pictures a frame's recording shows: slot 0's, and slot 1's during a
// dissolve (0 for none).
using ShownPictures = std::array<std::uint64_t, 2>;

// Runs one job at a time on a thread of its own ("orvelle-ahead", made on
// first use): `start` hands it a job once the last one has ended, `wait`
// returns once it has.
class AheadThread {
  public:
    AheadThread() = default;
    AheadThread(const AheadThread&) = delete;
    AheadThread& operator=(const AheadThread&) = delete;
    ~AheadThread();

    void start(std::function<void()> job);
    void wait();

  private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::function<void()> job_;
    bool busy_ = false, stop_ = false;
    std::thread thread_;
};

// The threads the raster and the blur dip work on: the usable processors,
// 1 to 8.
std::size_t cpu_threads();

// Whether a block's dissolve shows the other clip's picture.
bool dissolves(const MainBlock& main);

// The recording of a frame that cannot reuse the kept one is worked out by
// `raster` from copies of the pictures of slots 0 and 1 made on upload
// (`pixels`, of the uploads in `pixels_pictures`).
//
// The recording of the frame `prepare` announced is worked out by `ahead`
// while the GL draws the frame before it: of the block `ahead_main`, for the
// recording key and pictures in `ahead_key` and `ahead_pictures` (nothing
// while none is under way or after a failure), over `ahead_box`, from
// `ahead_first` and `ahead_second`, into `ahead_words`. Anything that changes
// the copies or the raster waits for it first.
struct CpuSampling {
    bool on = false;  // `Compositor::set_cpu_sampling`
    std::array<PlanePixels, 2> pixels;
    std::array<std::uint64_t, 2> pixels_pictures{};
    std::unique_ptr<RecordingRaster> raster;
    std::vector<std::uint32_t> words;  // the last recording worked out here
    MainBlock ahead_main{};
    std::optional<MainBlock> ahead_key;
    ShownPictures ahead_pictures{};
    FrameBox ahead_box;
    const PlanePixels* ahead_first = nullptr;
    const PlanePixels* ahead_second = nullptr;
    std::vector<std::uint32_t> ahead_words;
    AheadThread ahead;  // (ends before the raster its job reads)

    // Copies a picture's planes, cut to w x h, as the picture of `upload`.
    void keep_pixels(std::size_t slot, const orvelle_encode::types::I420& picture, std::uint32_t w,
                     std::uint32_t h, std::uint64_t upload);

    // Whether the copies hold the pictures a frame shows (an empty slot
    // shows the fallback's black).
    bool pixels_ready(const SlotPictures& pictures, bool dissolve) const;

    // The copy of slot `slot`'s picture, or the fallback's black.
    const PlanePixels& picture_pixels(std::size_t slot, const SlotPictures& pictures) const;

    // The raster, made on first use.
    RecordingRaster& the_raster();

    // Starts working out, on `ahead`, the recording of a frame whose block
    // is `main` and whose recording key is `key`, unless it is the kept one
    // (`kept`) or cannot be rastered now.
    void raster_ahead(const MainBlock& main, std::optional<MainBlock> key,
                      const SlotPictures& pictures, const ShownPictures& shown, bool kept);

    // Works out the recording of a frame into `words`, over `box`, or takes
    // it from `ahead` when that worked it out for this key, these pictures
    // and this box (true). `ahead` has ended.
    bool raster_recording(const MainBlock& main, const MainBlock& key, const ShownPictures& shown,
                          FrameBox box, const SlotPictures& pictures);

    // Drops the copies and the raster (sampling switched off).
    void drop();
};

}  // namespace orvelle_render::gpu
