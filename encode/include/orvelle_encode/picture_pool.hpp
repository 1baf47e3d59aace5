#pragma once
// Reused I420 pictures. A producer takes a picture, fills it and shares it;
// when the last holder (a pacer, an encoder thread, a compositor's upload)
// lets go, the picture comes back here instead of being freed, so a steady
// stream of pictures of one size costs no allocation. The free list has its
// own mutex, which also orders the last holder's reads before the next fill.
// Pictures may outlive the pool object: the list lives as long as either.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "orvelle_encode/types.hpp"

namespace orvelle_encode::types {

class PicturePool {
  public:
    // Keeps at most `keep` idle pictures; more are freed.
    explicit PicturePool(std::size_t keep) : state_(std::make_shared<State>()) {
        state_->keep = keep;
    }

    // An idle picture (any size and content) or a new one.
    std::unique_ptr<I420> take() {
        std::lock_guard lock(state_->mutex);
        if (state_->idle.empty())
            return std::make_unique<I420>();
        auto picture = std::move(state_->idle.back());
        state_->idle.pop_back();
        return picture;
    }

    // Shares a filled picture; it returns to the pool when released.
    SharedI420 share(std::unique_ptr<I420> picture) {
        return SharedI420(picture.release(), [state = state_](const I420* p) {
            std::unique_ptr<I420> owned(const_cast<I420*>(p));
            std::lock_guard lock(state->mutex);
            if (state->idle.size() < state->keep)
                state->idle.push_back(std::move(owned));
        });
    }

    // Frees the idle pictures (those in use come back later as usual).
    void trim() {
        std::vector<std::unique_ptr<I420>> idle;
        std::lock_guard lock(state_->mutex);
        idle.swap(state_->idle);
    }

  private:
    struct State {
        std::mutex mutex;
        std::size_t keep = 0;
        std::vector<std::unique_ptr<I420>> idle;  // guarded by mutex
    };
    std::shared_ptr<State> state_;
};

}  // namespace orvelle_encode::types
