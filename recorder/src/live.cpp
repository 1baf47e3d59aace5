/*
 * Keeps the bar's live previews: a camera thumbnail, and level meters for the microphone and
 * system sound. Opening a device can take a while, so sync launches each start on a thread of
 * starts_. That thread leaves its result in a Shared slot under the mutex and clears starting, and
 * the next sync collects the slot into a Held source. Each started audio source feeds blocks
 * through a channel to a meter thread on meters_, which writes Shared::level; stop_audio bumps
 * Shared::generation so blocks from a stopped source are ignored. Failed camera and microphone
 * starts are retried after a doubling wait.
 */
#include "orvelle_recorder/live.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>

#include "orvelle_capture/camera.hpp"
#include "orvelle_support/start_clock.hpp"

namespace orvelle::recorder {

namespace {

using orvelle_audio::capture::AudioBlock;
using orvelle_audio::capture::AudioCapture;
using orvelle_audio::capture::CaptureConfig;
using orvelle_capture::camera::CameraStream;
using orvelle_capture::camera::CamFrame;
using namespace std::chrono_literals;

constexpr int kThumb = 96;
// A meter's blocks: one per frame a changing meter asks for (40 ms apart),
// rather than a recording's 10 ms, each of which wakes the sound server, the
// capture's thread and the meter's.
constexpr std::uint32_t kMeterBlockUs = 40'000;

class CameraSource final : public LiveSource {
  public:
    explicit CameraSource(CameraStream stream) : stream_(std::move(stream)) {}
    void stop() override { stream_.stop(); }

  private:
    CameraStream stream_;
};

class AudioSource final : public LiveSource {
  public:
    explicit AudioSource(AudioCapture capture) : capture_(std::move(capture)) {}
    void stop() override { capture_.reset(); }

  private:
    std::optional<AudioCapture> capture_;
};

bool no_live() {
    return std::getenv("ORVELLE_NO_LIVE") != nullptr;
}

// Reads a meter's blocks on a thread of `meters` until its source is
// dropped. A level written after the source stopped (generation moved on) is
// put back to 0.
void run_level_thread(orvelle_support::Workers& meters,
                      orvelle_support::channel::Receiver<AudioBlock> blocks,
                      std::shared_ptr<Live::Shared> shared, std::uint64_t generation,
                      orvelle_ui::RepaintHandle repaint) {
    // The thread owns its channel end and state. The stop_token is not checked, so the thread ends
    // only when recv reports the channel closed.
    meters.start("orvelle-meter", [blocks = std::move(blocks), shared = std::move(shared),
                                   generation, repaint = std::move(repaint)](std::stop_token) {
        while (auto block = blocks.recv()) {
            // Blocks still queued from a stopped source are drained without touching the level.
            if (shared->generation.load() != generation)
                continue;
            const float before = shared->level.load();
            const float after = next_level(before, block_peak(block->samples));
            shared->level.store(after);
            // Checked again after the store: if stop_audio zeroed the level between the load and
            // the store, this puts the 0 back instead of leaving a stale reading.
            if (shared->generation.load() != generation)
                shared->level.store(0.0f);
            // Silence at the floor, or a steady sound, draws the same meter.
            if (meter_step(after) != meter_step(before))
                repaint.request_after(40ms);
        }
    });
}

}  // namespace

LiveStarters system_live_starters() {
    LiveStarters s;
    s.camera = [](const std::optional<std::string>& id, std::uint8_t level,
                  orvelle_capture::camera::OnFrame on_frame)
        -> std::expected<std::unique_ptr<LiveSource>, std::string> {
        auto stream = orvelle_capture::camera::start(id, level, std::move(on_frame));
        if (!stream)
            return std::unexpected(stream.error());
        return std::make_unique<CameraSource>(std::move(*stream));
    };
    s.audio = [](const CaptureConfig& config, orvelle_audio::capture::BlockSender sender)
        -> std::expected<std::unique_ptr<LiveSource>, std::string> {
        auto capture =
            AudioCapture::start(config, orvelle_support::start_clock_now(), std::move(sender));
        if (!capture)
            return std::unexpected(capture.error());
        return std::make_unique<AudioSource>(std::move(*capture));
    };
    return s;
}

// Rises at once to a louder peak; otherwise it decays by 8% of the gap toward the peak per block.
// Level 0.5 with peak 0.1 gives 0.008 + 0.46 = 0.468.
float next_level(float level, float peak) {
    return peak > level ? peak : 0.08f * peak + 0.92f * level;
}

// Turns a level into a whole step from 0 to 512 on a square-root scale, so quiet sounds get more
// steps. Non-finite levels count as 0, and others clamp to [0, 1]. For 0.25, sqrt gives 0.5 and
// the step is 256.
int meter_step(float level) {
    const float v = std::isfinite(level) ? std::clamp(level, 0.0f, 1.0f) : 0.0f;
    return static_cast<int>(std::sqrt(v) * 512.0f);
}

// Returns the largest magnitude, skipping NaN samples; an empty block gives 0.
float block_peak(const std::vector<float>& samples) {
    float peak = 0.0f;
    for (float v : samples)
        if (!std::isnan(v))
            peak = std::max(peak, std::fabs(v));
    return peak;
}

// Crops the centred square and samples it nearest-neighbour into kThumb × kThumb opaque RGBA. A
// frame with a zero side or too few bytes gives the all-zero image. For 640 × 480, side is 480 and
// x0 is 80, so output column 48 reads source column 80 + 48 × 480 / 96 = 320.
orvelle_ui::Image camera_thumbnail(const CamFrame& frame) {
    orvelle_ui::Image image{kThumb, kThumb, std::vector<std::uint8_t>(kThumb * kThumb * 4, 0)};
    const std::size_t w = frame.width, h = frame.height;
    if (w == 0 || h == 0 || frame.rgb.size() < w * h * 3)
        return image;
    const std::size_t side = std::min(w, h);
    const std::size_t x0 = (w - side) / 2, y0 = (h - side) / 2;
    std::uint8_t* out = image.rgba.data();
    for (std::size_t y = 0; y < kThumb; ++y) {
        const std::uint8_t* row = frame.rgb.data() + (y0 + y * side / kThumb) * w * 3;
        for (std::size_t x = 0; x < kThumb; ++x, out += 4) {
            const std::uint8_t* p = row + (x0 + x * side / kThumb) * 3;
            out[0] = p[0];
            out[1] = p[1];
            out[2] = p[2];
            out[3] = 255;
        }
    }
    return image;
}

// Returns true only for the first failure since the last reset. That failure keeps delay_; each
// later one doubles it, capped at 30 s, before next_ is set from it.
bool Backoff::failed(Instant now) {
    const bool first = !next_.has_value();
    if (!first)
        delay_ = std::min<std::chrono::milliseconds>(delay_ * 2, std::chrono::seconds(30));
    next_ = now + delay_;
    return first;
}

Live::Live(std::shared_ptr<orvelle_capture::camera::CameraHub> hub,
           orvelle_ui::RepaintHandle repaint, LiveTextures textures, LiveStarters starters,
           std::shared_ptr<Clock> clock)
    : hub_(std::move(hub)),
      repaint_(std::move(repaint)),
      textures_(std::move(textures)),
      starters_(std::move(starters)),
      clock_(std::move(clock)) {}

// starts_ is joined before the slot loop, so no start can still add a source or a meter. Every
// source is stopped before meters_ is joined, because a meter thread runs until its source's
// blocks end.
Live::~Live() {
    stop_camera();
    for (auto* held : {&mic_held_, &sys_held_})
        if (*held)
            (*held)->source->stop();
    // The starts end when their device answers; a source one of them left
    // in its slot stops here, which ends its meter.
    starts_.join_all();
    for (const auto& shared : {camera_, mic_, sys_}) {
        std::lock_guard lock(shared->mutex);
        if (shared->slot && *shared->slot && **shared->slot)
            (**shared->slot)->stop();
        shared->slot.reset();
    }
    meters_.join_all();
}

void Live::stop_camera() {
    if (camera_held_) {
        camera_held_->source->stop();
        camera_held_.reset();
    }
    hub_->clear();
    if (texture_ && textures_.remove)
        textures_.remove(*texture_);
    texture_.reset();
    texture_picture_.reset();
}

// The slot is taken under the mutex, so a start thread finishing at that moment cannot write it
// half-way. An empty slot means nothing has finished since the last call.
void Live::collect(Shared& shared, std::optional<Held>& held, const std::optional<std::string>& id,
                   Backoff& backoff, bool toast) {
    std::optional<std::expected<std::unique_ptr<LiveSource>, std::string>> result;
    {
        std::lock_guard lock(shared.mutex);
        result = std::exchange(shared.slot, std::nullopt);
    }
    if (!result)
        return;
    if (!*result) {
        // Only the first failure of a run reaches the toast.
        if (backoff.failed(clock_->now()) && toast) {
            std::lock_guard lock(errors_mutex_);
            errors_ = std::move(result->error());
        }
        return;
    }
    // A success ends the run of failures, so the next failure is toasted again.
    backoff.reset();
    if (held)
        held->source->stop();
    held = Held{id, std::move(**result)};
}

void Live::sync(const prefs::Prefs& prefs, RecState state, bool editor_open,
                std::uint8_t camera_class) {
    // What the start threads left. A system-sound failure is never shown.
    collect(*camera_, camera_held_, camera_start_id_, camera_backoff_, true);
    collect(*mic_, mic_held_, mic_start_id_, mic_backoff_, true);
    collect_system_sound();
    // The bar is hidden while an editor is open in Idle: nothing shows the camera.
    camera_repaints_->store(!(editor_open && state == RecState::Idle));

    // Finished starts are still collected while previews are off, but nothing is started or
    // stopped.
    if (no_live())
        return;
    const Instant now = clock_->now();
    sync_camera(prefs, state, camera_class, now);
    sync_microphone(prefs, state, editor_open, now);
    sync_system_sound(prefs, state, editor_open);
}

// System sound has no backoff. A failure sets sys_failed_, which blocks further starts until
// system sound stops being wanted.
void Live::collect_system_sound() {
    std::optional<std::expected<std::unique_ptr<LiveSource>, std::string>> result;
    {
        std::lock_guard lock(sys_->mutex);
        result = std::exchange(sys_->slot, std::nullopt);
    }
    if (result && *result) {
        if (sys_held_)
            sys_held_->source->stop();
        sys_held_ = Held{std::nullopt, std::move(**result)};
    } else if (result) {
        sys_failed_ = true;
    }
}

void Live::sync_camera(const prefs::Prefs& prefs, RecState state, std::uint8_t camera_class,
                       Instant now) {
    // Unlike the meters, the camera is also wanted while recording; only Stopping, a camera turned
    // off, or no camera found make it unwanted.
    const bool camera_wanted = prefs.camera && camera_found_ && state != RecState::Stopping;
    // camera_wanted_ holds the id of the last launched start. When the camera is unwanted or its
    // id has changed, the backoff is reset so the new choice starts without waiting.
    if (!camera_wanted ||
        camera_wanted_ != std::optional<std::optional<std::string>>(prefs.camera_id)) {
        camera_backoff_.reset();
        camera_wanted_.reset();
    }
    // A running camera restarts for another id, and for a changed camera_class only while Idle, so
    // a recording's camera is not restarted by a class change.
    if (camera_held_ && (!camera_wanted || camera_held_->id != prefs.camera_id ||
                         (state == RecState::Idle && camera_class_ != camera_class)))
        stop_camera();
    // starting.exchange is tested last, so it is set only when a start is really launched; it lets
    // only one start run at a time.
    if (camera_wanted && !camera_held_ && camera_backoff_.may_start(now) &&
        !camera_->starting.exchange(true)) {
        camera_wanted_ = prefs.camera_id;
        camera_class_ = camera_class;
        camera_start_id_ = prefs.camera_id;
        starts_.start(
            "orvelle-camera-start",
            [shared = camera_, start = starters_.camera, id = prefs.camera_id, level = camera_class,
             hub = hub_, repaint = repaint_, repaints = camera_repaints_](std::stop_token) {
                auto result = start(id, level, [hub, repaint, repaints](CamFrame frame) {
                    hub->publish(std::move(frame));
                    if (repaints->load())
                        repaint.request();
                });
                {
                    std::lock_guard lock(shared->mutex);
                    shared->slot = std::move(result);
                }
                // Cleared after the slot is filled. In the other order, a sync could see no start
                // running and nothing held, and launch a second start.
                shared->starting.store(false);
                repaint.request();
            });
    }
}

void Live::start_audio(const std::shared_ptr<Shared>& shared, CaptureConfig config) {
    // The meter thread compares its blocks against this value, so any stop_audio after this point
    // makes them stale.
    const std::uint64_t generation = shared->generation.load();
    // meters_ is captured by pointer. The destructor joins starts_ before meters_, so the Workers
    // is still alive when a start thread adds a meter.
    starts_.start("orvelle-audio-start",
                  [shared, start = starters_.audio, config = std::move(config), generation,
                   repaint = repaint_, meters = &meters_](std::stop_token) {
                      auto [tx, rx] = orvelle_support::channel::unbounded<AudioBlock>();
                      auto result = start(config, std::move(tx));
                      if (result)
                          run_level_thread(*meters, std::move(rx), shared, generation, repaint);
                      {
                          std::lock_guard lock(shared->mutex);
                          shared->slot = std::move(result);
                      }
                      shared->starting.store(false);
                      repaint.request();
                  });
}

void Live::stop_audio(Shared& shared, std::optional<Held>& held) {
    if (!held)
        return;
    // generation moves on before the source stops, so its queued blocks are ignored. The level is
    // zeroed last for the same reason.
    shared.generation.fetch_add(1);
    held->source->stop();
    held.reset();
    shared.level.store(0.0f);
}

void Live::sync_microphone(const prefs::Prefs& prefs, RecState state, bool editor_open,
                           Instant now) {
    // Its meter shows on the bar only: not while an editor hides it.
    const bool mic_wanted = prefs.microphone && state == RecState::Idle && !editor_open;
    if (!mic_wanted ||
        mic_wanted_ != std::optional<std::optional<std::string>>(prefs.microphone_id)) {
        mic_backoff_.reset();
        mic_wanted_.reset();
    }
    // A held microphone stops when it is no longer wanted or when another id is chosen.
    if (mic_held_ && (!mic_wanted || mic_held_->id != prefs.microphone_id))
        stop_audio(*mic_, mic_held_);
    if (mic_wanted && !mic_held_ && mic_backoff_.may_start(now) && !mic_->starting.exchange(true)) {
        mic_wanted_ = prefs.microphone_id;
        mic_start_id_ = prefs.microphone_id;
        start_audio(mic_, CaptureConfig{.mic_device = prefs.microphone_id,
                                        .system_device = std::nullopt,
                                        .microphone = true,
                                        .system_audio = false,
                                        .block_us = kMeterBlockUs});
    }
}

void Live::sync_system_sound(const prefs::Prefs& prefs, RecState state, bool editor_open) {
    const bool sys_wanted = state == RecState::Idle && !editor_open && prefs.system_audio;
    if (!sys_wanted) {
        sys_failed_ = false;
        stop_audio(*sys_, sys_held_);
    } else if (!sys_held_ && !sys_failed_ && !sys_->starting.exchange(true)) {
        start_audio(sys_, CaptureConfig{.mic_device = std::nullopt,
                                        .system_device = std::nullopt,
                                        .microphone = false,
                                        .system_audio = true,
                                        .block_us = kMeterBlockUs});
    }
}

std::optional<std::string> Live::take_error() {
    std::lock_guard lock(errors_mutex_);
    return std::exchange(errors_, std::nullopt);
}

// The hub's latest picture is compared by pointer with the one last seen, so a texture is uploaded
// only for a new picture. That picture is remembered before it is checked, so a malformed one is
// not checked again and the old texture stays.
std::optional<ImTextureID> Live::camera_texture() {
    auto picture = hub_->latest();
    if (!picture)
        return std::nullopt;
    if (picture == texture_picture_ && texture_)
        return texture_;
    texture_picture_ = picture;
    const std::size_t w = picture->width, h = picture->height;
    if (w == 0 || h == 0 || picture->rgb.size() < w * h * 3)
        return texture_;
    if (texture_ && textures_.remove)
        textures_.remove(*texture_);
    texture_ = textures_.upload(camera_thumbnail(*picture));
    return texture_;
}

}  // namespace orvelle::recorder
