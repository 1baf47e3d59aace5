/*
 * Hands camera pictures from the capture side to any number of readers. publish wraps each picture
 * once in an immutable shared pointer, makes it the current one and offers that same pointer to
 * every subscriber's bounded channel. latest and clear work on the current picture, and subscribe
 * adds channels. The current picture and the subscriber list have separate mutexes, so latest
 * never waits on the send loop. publish_to turns a hub into a frame callback that also asks for a
 * repaint.
 */
#include "orvelle_capture/camera_hub.hpp"

#include <utility>

namespace orvelle_capture::camera {

namespace channel = orvelle_support::channel;

void CameraHub::publish(CamFrame frame) {
    auto shared = std::make_shared<const CamFrame>(std::move(frame));
    SharedCamFrame replaced;  // the old picture is released outside the lock
    {
        std::lock_guard lock(current_mutex_);
        replaced = std::exchange(current_, shared);
    }
    std::lock_guard lock(subscribers_mutex_);
    std::erase_if(subscribers_, [&](const channel::Sender<SharedCamFrame>& subscriber) {
        auto sent = subscriber.try_send(shared);
        // Accepted, or full and missing this picture: it stays.
        return !sent && sent.error().kind == channel::TrySendError<SharedCamFrame>::Kind::Closed;
    });
}

channel::Receiver<SharedCamFrame> CameraHub::subscribe(size_t capacity) {
    auto [tx, rx] = channel::bounded<SharedCamFrame>(capacity);
    std::lock_guard lock(subscribers_mutex_);
    subscribers_.push_back(std::move(tx));
    // The sender stays in the hub until a publish finds its channel closed, so a dropped receiver
    // is only removed on the next picture.
    return std::move(rx);
}

SharedCamFrame CameraHub::latest() const {
    std::lock_guard lock(current_mutex_);
    return current_;
}

void CameraHub::clear() {
    // Declared before the lock so it is destroyed after the lock is released, and the picture is
    // freed outside the mutex.
    SharedCamFrame dropped;
    std::lock_guard lock(current_mutex_);
    dropped = std::move(current_);
    current_ = nullptr;
}

size_t CameraHub::subscriber_count() const {
    std::lock_guard lock(subscribers_mutex_);
    return subscribers_.size();
}

OnFrame publish_to(std::shared_ptr<CameraHub> hub, std::function<void()> request_repaint) {
    return [hub = std::move(hub), repaint = std::move(request_repaint)](CamFrame frame) {
        hub->publish(std::move(frame));
        if (repaint)
            repaint();
    };
}

}  // namespace orvelle_capture::camera
