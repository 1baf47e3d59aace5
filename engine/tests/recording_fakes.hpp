#pragma once
// Scripted sources for recordings in tests: a screen that delivers grey
// pictures at scripted capture times (or never, or ends its stream), a camera
// publisher feeding a hub, and an encoder that runs out of disk space.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "orvelle_capture/camera_hub.hpp"
#include "orvelle_capture/capture.hpp"
#include "orvelle_encode/codec.hpp"
#include "orvelle_encode/pipeline.hpp"

namespace recording_fakes {

using namespace std::chrono_literals;
using orvelle_capture::CaptureInfo;
using orvelle_capture::CaptureRequest;
using orvelle_capture::Event;
using orvelle_capture::EventSender;
using orvelle_capture::SharedStartClock;

struct ScreenScript {
    std::uint32_t width = 64;
    std::uint32_t height = 48;
    std::chrono::milliseconds first{40};     // capture time of the first picture
    std::chrono::milliseconds interval{33};  // between pictures
    int pictures = -1;                       // then `Event::End`; -1: until stopped
    bool never = false;                      // starts, but delivers nothing
    bool noise = false;                      // fresh noise in every picture (else grey)
};

// Fresh noise in every byte: pictures an encoder cannot make small.
class Noise {
  public:
    void fill(std::vector<std::uint8_t>& bytes) {
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            std::memcpy(bytes.data() + i, &state_, 8);
        }
    }

  private:
    std::uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

// What the screen saw, for the test to read.
struct ScreenLog {
    std::mutex mutex;
    std::condition_variable changed;
    SharedStartClock clock;                 // guarded by mutex
    std::optional<std::uint64_t> first_ns;  // guarded by mutex
    bool ended = false;                     // guarded by mutex
    bool offered_all = false;               // every picture was offered; guarded by mutex
    std::atomic<int> stops{0};
    std::atomic<int> delivered{0};  // pictures the queue took

    // The recording's start clock once the screen has started, waiting at
    // most `timeout`.
    SharedStartClock clock_within(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, timeout, [&] { return clock != nullptr; });
        return clock;
    }
    void wait_ended() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ended; });
    }
};

class FakeScreen final : public orvelle_capture::Capturer {
  public:
    explicit FakeScreen(ScreenScript script, std::shared_ptr<ScreenLog> log = nullptr)
        : script_(script), log_(log ? std::move(log) : std::make_shared<ScreenLog>()) {}
    ~FakeScreen() override { stop(); }

    std::expected<CaptureInfo, std::string> start(const CaptureRequest&, SharedStartClock clock,
                                                  EventSender sender) override {
        {
            std::lock_guard lock(log_->mutex);
            log_->clock = clock;
        }
        log_->changed.notify_all();
        quit_ = false;
        thread_ = std::thread(
            [this, clock, sender = std::move(sender)]() mutable { run(clock, std::move(sender)); });
        CaptureInfo info;
        info.x = 10;
        info.y = 20;
        info.w = script_.width;
        info.h = script_.height;
        info.width = script_.width;
        info.height = script_.height;
        return info;
    }

    void stop() override {
        ++log_->stops;
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

  private:
    void run(const SharedStartClock& clock, EventSender sender) {
        for (int k = 0; script_.pictures < 0 || k < script_.pictures; ++k) {
            const auto at = script_.first + k * script_.interval;
            {
                std::unique_lock lock(mutex_);
                if (wake_.wait_until(lock, clock->start + at, [&] { return quit_; }))
                    return;
            }
            if (script_.never)
                continue;
            const auto time_ns = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(at).count());
            Event::Video video{
                std::vector<std::uint8_t>(std::size_t{script_.width} * script_.height * 4,
                                          static_cast<std::uint8_t>(60 + k % 100)),
                time_ns, script_.width, script_.height, nullptr};
            if (script_.noise)
                noise_.fill(video.bgra);
            if (sender.try_send(Event{std::move(video)})) {
                ++log_->delivered;
                if (k == 0) {
                    std::lock_guard lock(log_->mutex);
                    log_->first_ns = time_ns;
                }
            }
        }
        {
            std::lock_guard lock(log_->mutex);
            log_->offered_all = true;
        }
        log_->changed.notify_all();
        (void)sender.send(Event{Event::End{}});
        {
            std::lock_guard lock(log_->mutex);
            log_->ended = true;
        }
        log_->changed.notify_all();
    }

    ScreenScript script_;
    Noise noise_;
    std::shared_ptr<ScreenLog> log_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;  // guarded by mutex_
    std::thread thread_;
};

// Publishes a 64 x 48 camera picture every 20 ms while it lives, stamped
// with the present. Scripted (with the screen's log): only while someone
// subscribes, the first at 100 ms on the recording's clock, then every 20 ms
// from there, so a subscriber's first picture is known.
class CameraPublisher {
  public:
    static constexpr std::chrono::milliseconds scripted_first{100};

    explicit CameraPublisher(std::shared_ptr<orvelle_capture::camera::CameraHub> hub,
                             std::shared_ptr<ScreenLog> scripted = nullptr)
        : hub_(std::move(hub)), scripted_(std::move(scripted)), thread_([this] { run(); }) {}
    ~CameraPublisher() {
        quit_ = true;
        thread_.join();
    }

  private:
    void run() {
        SharedStartClock clock;
        int published = 0;
        while (!quit_) {
            std::this_thread::sleep_for(20ms);
            orvelle_capture::camera::CamFrame frame;
            frame.width = 64;
            frame.height = 48;
            frame.rgb.assign(64 * 48 * 3, 90);
            frame.at = std::chrono::steady_clock::now();
            if (scripted_) {
                if (!clock)
                    clock = scripted_->clock_within(20ms);
                if (!clock || hub_->subscriber_count() == 0)
                    continue;
                frame.at = clock->start + scripted_first + published * 20ms;
            }
            hub_->publish(std::move(frame));
            ++published;
        }
    }

    std::shared_ptr<orvelle_capture::camera::CameraHub> hub_;
    std::shared_ptr<ScreenLog> scripted_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// x264 that fails with a full disk after `pictures` pictures.
class FullDiskEncoder final : public orvelle_encode::codec::VideoEncoder {
  public:
    FullDiskEncoder(std::unique_ptr<VideoEncoder> inner, int pictures)
        : inner_(std::move(inner)), left_(pictures) {}
    std::string_view name() const override { return inner_->name(); }
    orvelle_encode::types::Bytes extradata() const override { return inner_->extradata(); }
    orvelle_encode::error::Result<std::vector<orvelle_encode::types::Packet>> encode(
        const orvelle_encode::types::SharedI420& picture, std::int64_t pts_us) override {
        if (left_-- <= 0)
            return std::unexpected(orvelle_encode::error::Error::io_errno(ENOSPC));
        return inner_->encode(picture, pts_us);
    }
    orvelle_encode::error::Result<std::vector<orvelle_encode::types::Packet>> flush() override {
        return inner_->flush();
    }

  private:
    std::unique_ptr<VideoEncoder> inner_;
    int left_;
};

}  // namespace recording_fakes
