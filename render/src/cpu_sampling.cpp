/*
 * Keeps CPU copies of source pictures and rasters recordings from them, now or one frame ahead.
 * `keep_pixels` fills the copies, and `pixels_ready` checks that they hold the uploads a frame
 * shows. `raster_ahead` hands a raster job to `AheadThread`, and `raster_recording` either swaps
 * in that job's result or rasters on the spot. `AheadThread` runs one job at a time under `busy_`,
 * so callers wait on it before they change the fields its job reads.
 */
#include "cpu_sampling.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <span>
#include <utility>

#include "orvelle_render/gpu_slots.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle_render::gpu {

AheadThread::~AheadThread() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void AheadThread::start(std::function<void()> job) {
    // Waiting first keeps a pending job from being replaced, and `busy_` is set before the notify
    // so that a `wait` right after this returns only once this job has ended.
    wait();
    if (!thread_.joinable()) {
        thread_ = orvelle_support::spawn_named("orvelle-ahead", [this] { loop(); });
    }
    {
        const std::lock_guard lock(mutex_);
        job_ = std::move(job);
        busy_ = true;
    }
    wake_.notify_all();
}

void AheadThread::wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !busy_; });
}

void AheadThread::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || job_; });
        // Reached only with `stop_` set; a job handed over before stopping still runs before the
        // thread ends.
        if (!job_) {
            return;
        }
        // Moving the job out and clearing `job_` keeps the predicate from firing again for it; the
        // job runs unlocked so `start` and `wait` callers can take the mutex meanwhile.
        const std::function<void()> job = std::move(job_);
        job_ = nullptr;
        lock.unlock();
        job();
        lock.lock();
        busy_ = false;
        done_.notify_all();
    }
}

std::size_t cpu_threads() {
    // For example, 16 usable processors give 8, and a report of 0 gives 1.
    return std::clamp<std::size_t>(orvelle_support::usable_cpus(), 1, 8);
}

bool dissolves(const MainBlock& main) {
    return get(main, slots::dissolve) > 0.003f;
}

void CpuSampling::keep_pixels(std::size_t slot, const orvelle_encode::types::I420& picture,
                              std::uint32_t w, std::uint32_t h, std::uint64_t upload) {
    PlanePixels& p = pixels[slot];
    p.width = w;
    p.height = h;
    const auto copy = [](std::vector<std::uint8_t>& to, std::span<const std::uint8_t> from,
                         std::size_t stride, std::size_t width, std::size_t rows) {
        // Rows are packed at `width`, which drops the source stride's padding, and `room` adds
        // spare bytes past the last row; for example, stride 1920 and w 1918 copy 1918 bytes from
        // each 1920-byte row.
        to.resize(width * rows + PlanePixels::room);
        for (std::size_t row = 0; row < rows; ++row) {
            std::memcpy(to.data() + row * width, from.data() + row * stride, width);
        }
    };
    copy(p.y, picture.y, picture.width, w, h);
    copy(p.u, picture.u, picture.width / 2, w / 2, h / 2);
    copy(p.v, picture.v, picture.width / 2, w / 2, h / 2);
    pixels_pictures[slot] = upload;
}

bool CpuSampling::pixels_ready(const SlotPictures& pictures, bool dissolve) const {
    const auto ready = [&](std::size_t slot) {
        // An empty slot (upload 0) counts as ready, since `picture_pixels` gives black for it.
        return pictures[slot] == 0 || pixels_pictures[slot] == pictures[slot];
    };
    return on && ready(0) && (!dissolve || ready(1));
}

const PlanePixels& CpuSampling::picture_pixels(std::size_t slot,
                                               const SlotPictures& pictures) const {
    static const PlanePixels black = [] {
        PlanePixels p{2,
                      2,
                      std::vector<std::uint8_t>(4 + PlanePixels::room, 16),
                      std::vector<std::uint8_t>(1 + PlanePixels::room, 128),
                      {}};
        p.v = p.u;
        return p;
    }();
    return pictures[slot] == 0 ? black : pixels[slot];
}

RecordingRaster& CpuSampling::the_raster() {
    if (!raster) {
        raster = std::make_unique<RecordingRaster>(cpu_threads());
    }
    return *raster;
}

void CpuSampling::raster_ahead(const MainBlock& main, std::optional<MainBlock> key,
                               const SlotPictures& pictures, const ShownPictures& shown,
                               bool kept) {
    // The previous job reads the `ahead_` fields and may reset `ahead_key` on failure, so it must
    // end before they change.
    ahead.wait();
    ahead_key.reset();
    const std::optional<FrameBox> box = screen_box(main);
    // On these early returns `ahead_key` stays empty, so `raster_recording` rasters the frame
    // itself.
    if (!key || !box || box->empty() || !pixels_ready(pictures, dissolves(main)) || kept) {
        return;
    }
    the_raster();  // made here, before the job reads it
    ahead_main = main;
    ahead_key = std::move(key);
    ahead_pictures = shown;
    ahead_box = *box;
    // (Uploads, which change the copies, wait for the job first.)
    ahead_first = &picture_pixels(0, pictures);
    ahead_second = &picture_pixels(1, pictures);
    ahead.start([this] {
        try {
            raster->draw(ahead_main, *ahead_first, *ahead_second, ahead_box, ahead_words);
        } catch (const std::exception& e) {
            orvelle_support::log("recording not worked out ahead: {}", e.what());
            // Clearing the key keeps `raster_recording` from taking the unfinished `ahead_words`.
            ahead_key.reset();
        }
    });
}

bool CpuSampling::raster_recording(const MainBlock& main, const MainBlock& key,
                                   const ShownPictures& shown, FrameBox box,
                                   const SlotPictures& pictures) {
    // An empty `ahead_key` never equals `key`, so nothing is taken when no job ran or the job
    // failed; the swap also leaves the old buffer as the next job's target.
    const bool taken = ahead_key == key && ahead_pictures == shown && ahead_box == box;
    if (taken) {
        std::swap(words, ahead_words);
    } else {
        the_raster().draw(main, picture_pixels(0, pictures), picture_pixels(1, pictures), box,
                          words);
    }
    ahead_key.reset();
    return taken;
}

void CpuSampling::drop() {
    pixels = {};
    pixels_pictures = {};
    raster.reset();
}

}  // namespace orvelle_render::gpu
