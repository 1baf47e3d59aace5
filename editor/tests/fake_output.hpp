#pragma once
// A sound output that takes samples only when the test says so.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "orvelle_editor/playback.hpp"

namespace editor_test {

// What the test holds of a fake output.
struct FakeDevice {
    orvelle_editor::playback::OutputFormat format{48000, 2};
    std::atomic<int> flushes{0};
    std::atomic<bool> corked{true};
    std::atomic<bool> alive{true};
    std::atomic<int> opened{0};

    // Takes `n` samples as the output's thread would; every sample taken
    // counts as heard at once.
    std::vector<float> take(std::size_t n) {
        std::vector<float> out(n);
        orvelle_editor::playback::Pull taker;
        {
            std::lock_guard lock(mutex);
            taker = pull;
        }
        if (taker)
            taker(out, 0);
        return out;
    }

    std::mutex mutex;
    orvelle_editor::playback::Pull pull;
};

class FakeOutput final : public orvelle_editor::playback::AudioOutput {
  public:
    explicit FakeOutput(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {}
    ~FakeOutput() override {
        std::lock_guard lock(device_->mutex);
        device_->pull = nullptr;
    }
    orvelle_editor::playback::OutputFormat format() const override { return device_->format; }
    void set_pull(orvelle_editor::playback::Pull pull) override {
        std::lock_guard lock(device_->mutex);
        device_->pull = std::move(pull);
    }
    void flush() override { ++device_->flushes; }
    void cork(bool corked) override { device_->corked = corked; }
    bool alive() const override { return device_->alive; }

  private:
    std::shared_ptr<FakeDevice> device_;
};

inline orvelle_editor::playback::OutputFactory fake_output(std::shared_ptr<FakeDevice> device) {
    return [device]() -> std::unique_ptr<orvelle_editor::playback::AudioOutput> {
        ++device->opened;
        return std::make_unique<FakeOutput>(device);
    };
}

// Waits (up to 10 s) until `done`; whether it came.
template <typename Done>
bool eventually(Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace editor_test
