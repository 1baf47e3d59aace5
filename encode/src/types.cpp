/*
 * Holds picture bytes in planes that either own 64-byte-aligned heap memory or borrow bytes kept
 * alive by a shared keeper, and groups three planes into a 4:2:0 picture. Every path that needs
 * writable storage goes through own(), which reuses owned capacity when it can and otherwise
 * allocates, copies a kept prefix and drops the old buffer or keeper. The settings helpers turn
 * zero fields of the video configuration into defaults.
 */
#include "orvelle_encode/types.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "orvelle_support/saturate.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle_encode::types {

// [SECTION] Plane

namespace {

constexpr std::align_val_t plane_alignment{64};

}  // namespace

Plane::Plane(std::size_t size, std::uint8_t value) {
    assign(size, value);
}

// A copy of a lent plane owns its bytes rather than sharing the keeper.
Plane::Plane(const Plane& other) {
    own(other.size_, 0);
    if (other.size_ != 0)
        std::memcpy(data_, other.data_, other.size_);
}

Plane& Plane::operator=(const Plane& other) {
    if (this != &other) {
        resize_for_overwrite(other.size_);
        if (other.size_ != 0)
            std::memcpy(data_, other.data_, other.size_);
    }
    return *this;
}

Plane::Plane(Plane&& other) noexcept
    : owned_(std::exchange(other.owned_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      keeper_(std::move(other.keeper_)) {}

Plane& Plane::operator=(Plane&& other) noexcept {
    if (this != &other) {
        release();
        owned_ = std::exchange(other.owned_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        keeper_ = std::move(other.keeper_);
    }
    return *this;
}

Plane::~Plane() {
    release();
}

void Plane::release() noexcept {
    if (owned_)
        ::operator delete[](owned_, plane_alignment);
    owned_ = nullptr;
    capacity_ = 0;
    data_ = nullptr;
    size_ = 0;
    keeper_.reset();
}

// capacity_ stays 0 and keeper_ is set, so any later resize allocates fresh memory instead of
// writing into the lent bytes, which the keeper keeps alive meanwhile.
Plane Plane::lend(const std::uint8_t* data, std::size_t size, std::shared_ptr<const void> keeper) {
    Plane plane;
    plane.data_ = const_cast<std::uint8_t*>(data);
    plane.size_ = size;
    plane.keeper_ = std::move(keeper);
    return plane;
}

// keep is cut to what exists and fits: 100 bytes shrunk to 40 keep 40. The copy comes before
// release(), which may free the old buffer or drop the keeper of lent bytes; shrinking an owned
// plane keeps its larger capacity.
void Plane::own(std::size_t size, std::size_t keep) {
    keep = std::min({keep, size_, size});
    if (!keeper_ && size <= capacity_) {
        size_ = size;
        return;
    }
    auto* memory =
        size == 0 ? nullptr : static_cast<std::uint8_t*>(::operator new[](size, plane_alignment));
    if (keep != 0)
        std::memcpy(memory, data_, keep);
    release();
    owned_ = memory;
    capacity_ = size;
    data_ = memory;
    size_ = size;
}

// Growing from 4 to 6 bytes keeps the first four and zeroes the other two.
void Plane::resize(std::size_t size) {
    const std::size_t old = std::min(size_, size);
    own(size, old);
    if (size > old)
        std::memset(data_ + old, 0, size - old);
}

void Plane::resize_for_overwrite(std::size_t size) {
    own(size, 0);
}

void Plane::assign(std::size_t size, std::uint8_t value) {
    own(size, 0);
    if (size != 0)
        std::memset(data_, value, size);
}

// memcmp is skipped for empty planes, whose data_ may be null.
bool operator==(const Plane& a, const Plane& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

bool operator==(const Plane& a, const Bytes& b) noexcept {
    return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data_, b.data(), a.size_) == 0);
}

// [SECTION] I420

I420 I420::new_(std::uint32_t width, std::uint32_t height) {
    // Starts black in limited range; 1920×1080 gives 2,073,600 luma bytes and 518,400 bytes per
    // chroma plane.
    const std::size_t luma = std::size_t{width} * height;
    const std::size_t chroma = luma / 4;
    return I420{
        .y = Plane(luma, 16),
        .u = Plane(chroma, 128),
        .v = Plane(chroma, 128),
        .width = width,
        .height = height,
    };
}

// Only the sizes change; callers must overwrite every plane's contents.
void I420::reshape(std::uint32_t new_width, std::uint32_t new_height) {
    const std::size_t luma = std::size_t{new_width} * new_height;
    y.resize_for_overwrite(luma);
    u.resize_for_overwrite(luma / 4);
    v.resize_for_overwrite(luma / 4);
    width = new_width;
    height = new_height;
}

// [SECTION] Settings

std::size_t threads_for_processors(long online) noexcept {
    // An unknown count falls back to 4, others are capped at 8: 12 online processors give 8.
    if (online <= 0)
        return 4;
    return static_cast<std::size_t>(std::min(online, 8L));
}

std::size_t VideoConfig::resolved_threads() const {
    if (threads != 0)
        return threads;
    return threads_for_processors(static_cast<long>(orvelle_support::usable_cpus()));
}

std::uint32_t VideoConfig::resolved_keyframe_interval() const {
    if (keyframe_interval != 0)
        return keyframe_interval;
    // A zero denominator counts as 1; the default is two seconds of frames, so 30000/1001 rounds
    // to 30 and gives 60.
    const double fps = static_cast<double>(fps_num) / static_cast<double>(std::max(fps_den, 1u));
    const auto interval = orvelle_support::saturate_cast<std::uint32_t>(2.0 * std::round(fps));
    return std::max(interval, 1u);
}

}  // namespace orvelle_encode::types
