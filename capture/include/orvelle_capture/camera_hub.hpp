#pragma once
// The camera hub: one camera's pictures fanned out to the live preview and
// any number of subscribers (the camera capturer, the camera recorder), so a
// recording never opens the camera a second time.
//
// `publish` runs on the camera thread and never waits for a subscriber: a
// full subscriber misses the picture. Locks: `current_mutex_` guards the
// latest picture, `subscribers_mutex_` the list of senders; no operation holds
// both.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "orvelle_capture/camera.hpp"
#include "orvelle_support/channel.hpp"

namespace orvelle_capture::camera {

using SharedCamFrame = std::shared_ptr<const CamFrame>;

class CameraHub {
  public:
    CameraHub() = default;
    CameraHub(const CameraHub&) = delete;
    CameraHub& operator=(const CameraHub&) = delete;

    // Makes `frame` the latest picture and offers it to every subscriber
    // without waiting; subscribers whose receiver is gone are removed.
    void publish(CamFrame frame);

    // A queue of the pictures published from now on, with room for
    // `capacity` of them.
    orvelle_support::channel::Receiver<SharedCamFrame> subscribe(size_t capacity);

    // The latest picture, or null.
    SharedCamFrame latest() const;

    // Forgets the latest picture.
    void clear();

    // Subscribers still listed (a dropped one goes at the next publish).
    size_t subscriber_count() const;

  private:
    mutable std::mutex current_mutex_;
    SharedCamFrame current_;  // guarded by current_mutex_

    mutable std::mutex subscribers_mutex_;
    std::vector<orvelle_support::channel::Sender<SharedCamFrame>>
        subscribers_;  // guarded by subscribers_mutex_
};

// The live preview's camera callback: publishes each picture to `hub`, then
// calls `request_repaint` (the GUI's wake-up).
OnFrame publish_to(std::shared_ptr<CameraHub> hub, std::function<void()> request_repaint);

}  // namespace orvelle_capture::camera
