#pragma once
// Reused I420 pictures. A converting thread takes a picture, fills it and
// shares it; when the last holder (the pacer, the encoder thread) lets go,
// the picture comes back here instead of being freed, so a steady stream of
// pictures of one size costs no allocation. The free list has its own mutex,
// which also orders the encoder's last read before the next fill.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "orvelle_encode/types.hpp"

namespace orvelle_engine::detail {

class PicturePool {
  public:
    // Keeps at most `keep` idle pictures; more are freed.
    explicit PicturePool(std::size_t keep) : state_(std::make_shared<State>()) {
        state_->keep = keep;
    }

    // An idle picture (any size and content) or a new one.
    std::unique_ptr<orvelle_encode::types::I420> take() {
        std::lock_guard lock(state_->mutex);
        if (state_->idle.empty())
            return std::make_unique<orvelle_encode::types::I420>();
        auto picture = std::move(state_->idle.back());
        state_->idle.pop_back();
        return picture;
    }

    // Shares a filled picture; it returns to the pool when released.
    orvelle_encode::types::SharedI420 share(std::unique_ptr<orvelle_encode::types::I420> picture) {
        return orvelle_encode::types::SharedI420(
            picture.release(), [state = state_](const orvelle_encode::types::I420* p) {
                std::unique_ptr<orvelle_encode::types::I420> owned(
                    const_cast<orvelle_encode::types::I420*>(p));
                std::lock_guard lock(state->mutex);
                if (state->idle.size() < state->keep)
                    state->idle.push_back(std::move(owned));
            });
    }

  private:
    struct State {
        std::mutex mutex;
        std::size_t keep = 0;
        std::vector<std::unique_ptr<orvelle_encode::types::I420>> idle;  // guarded by mutex
    };
    std::shared_ptr<State> state_;
};

// The colour conversion's thread count: the usable processors, at most 8,
// or 4 when they cannot be counted.
std::size_t conversion_threads() noexcept;

}  // namespace orvelle_engine::detail
