#pragma once
// A camera backend for tests: scripted open failures, a delay before an
// open succeeds, and a stream of YUYV frames (every `bad_every`-th one too
// short to decode). It counts opened devices and records every open call.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "orvelle_capture/camera_device.hpp"

namespace camera_fake {

using namespace orvelle_capture::camera;
using Clock = std::chrono::steady_clock;

struct OpenCall {
    CameraSelector camera;
    FormatRequest request;
    Clock::time_point at;
};

class FakeBackend;

class FakeDevice final : public CameraDevice {
  public:
    FakeDevice(FakeBackend& owner);
    ~FakeDevice() override;
    std::expected<void, DeviceError> start_stream() override;
    std::expected<RawFrame, std::string> next_frame() override;
    ResolutionRequest picture_size() const override;

  private:
    FakeBackend& owner_;
    std::vector<uint8_t> pixels_;
    uint64_t count_ = 0;
};

class FakeBackend final : public CameraBackend {
  public:
    // Settings, fixed before use:
    int failing_opens = 0;                    // the first this many open calls fail (-1: all)
    bool busy = false;                        // ... reporting another program holding the camera
    std::chrono::milliseconds open_delay{0};  // before an open succeeds
    bool stream_fails = false;
    uint32_t width = 4, height = 2;
    PixelFormat format = PixelFormat::Yuyv;  // Mjpeg: every frame is a few bytes of nothing
    int bad_every = 0;                       // every n-th frame is too short (0: none)

    std::atomic<int> devices_open{0};
    std::atomic<int> devices_opened{0};

    std::vector<OpenCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::vector<CameraListing> list() override { return {{"cam-a", "Camera A"}}; }

    std::expected<std::unique_ptr<CameraDevice>, DeviceError> open(
        const CameraSelector& camera, const FormatRequest& request) override {
        int index = 0;
        {
            std::lock_guard lock(mutex_);
            index = static_cast<int>(calls_.size());
            calls_.push_back({camera, request, Clock::now()});
        }
        if (failing_opens < 0 || index < failing_opens)
            return std::unexpected(DeviceError{busy ? "device busy" : "no picture", busy});
        std::this_thread::sleep_for(open_delay);
        return std::make_unique<FakeDevice>(*this);
    }

  private:
    std::mutex mutex_;
    std::vector<OpenCall> calls_;  // guarded by mutex_
};

inline FakeDevice::FakeDevice(FakeBackend& owner)
    : owner_(owner),
      pixels_(owner.format == PixelFormat::Mjpeg ? 16 : size_t{owner.width} * owner.height * 2) {
    // Mid grey: Y 126, U and V 128.
    for (size_t i = 0; i < pixels_.size(); i += 2) {
        pixels_[i] = 126;
        pixels_[i + 1] = 128;
    }
    ++owner_.devices_open;
    ++owner_.devices_opened;
}

inline ResolutionRequest FakeDevice::picture_size() const {
    return {owner_.width, owner_.height};
}

inline FakeDevice::~FakeDevice() {
    --owner_.devices_open;
}

inline std::expected<void, DeviceError> FakeDevice::start_stream() {
    if (owner_.stream_fails)
        return std::unexpected(DeviceError{"no stream"});
    return {};
}

inline std::expected<RawFrame, std::string> FakeDevice::next_frame() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++count_;
    const bool bad = owner_.bad_every > 0 && count_ % static_cast<uint64_t>(owner_.bad_every) == 0;
    const size_t size = bad ? pixels_.size() - 1 : pixels_.size();
    const bool yuyv = owner_.format == PixelFormat::Yuyv;
    return RawFrame{owner_.format,
                    owner_.width,
                    owner_.height,
                    yuyv ? owner_.width * 2 : 0,
                    {pixels_.data(), size}};
}

}  // namespace camera_fake
