#pragma once
// The vocabulary every encoder, decoder and container writer shares: the raw
// picture (I420), the coded unit an encoder returns (Packet), the positioned
// write a container writer emits (WriteAt), the encoder settings, and the
// track descriptions both container writers start with.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvelle_encode::types {

using Bytes = std::vector<std::uint8_t>;

// The bytes of one picture plane. A plane owns its memory, or it is lent:
// it reads memory that another owner keeps alive for as long as the plane
// holds its keeper (a decoder's frame, handed out by reference instead of
// copied). A lent plane is read-only in practice: whatever changes its size
// (resize, assign, I420::reshape) first gives it memory of its own, and a
// copy of a plane always owns its bytes. The interface is the part of a byte
// vector's that pictures need.
class Plane {
  public:
    using value_type = std::uint8_t;
    using iterator = std::uint8_t*;
    using const_iterator = const std::uint8_t*;

    Plane() noexcept = default;
    // `size` bytes of `value`.
    explicit Plane(std::size_t size, std::uint8_t value = 0);
    Plane(const Plane& other);
    Plane& operator=(const Plane& other);
    Plane(Plane&& other) noexcept;
    Plane& operator=(Plane&& other) noexcept;
    ~Plane();

    // A plane over `size` bytes at `data`, valid while `keeper` lives.
    static Plane lend(const std::uint8_t* data, std::size_t size,
                      std::shared_ptr<const void> keeper);
    bool lent() const noexcept { return keeper_ != nullptr; }

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    iterator begin() noexcept { return data_; }
    iterator end() noexcept { return data_ + size_; }
    const_iterator begin() const noexcept { return data_; }
    const_iterator end() const noexcept { return data_ + size_; }
    std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }

    // As a vector's: the first bytes kept, new ones zero.
    void resize(std::size_t size);
    // The size for a writer of every byte: kept memory is not cleared and
    // new memory not filled.
    void resize_for_overwrite(std::size_t size);
    void assign(std::size_t size, std::uint8_t value);

    // The same bytes.
    friend bool operator==(const Plane& a, const Plane& b) noexcept;
    friend bool operator==(const Plane& a, const Bytes& b) noexcept;

  private:
    // Own memory for at least `size` bytes, keeping the first `keep` bytes.
    void own(std::size_t size, std::size_t keep);
    void release() noexcept;

    std::uint8_t* owned_ = nullptr;  // memory of our own (64-byte aligned), or null
    std::size_t capacity_ = 0;       // bytes of owned_
    std::uint8_t* data_ = nullptr;   // owned_, or the lent bytes
    std::size_t size_ = 0;
    std::shared_ptr<const void> keeper_;  // keeps lent bytes alive
};

// One 8-bit 4:2:0 picture with separate, tightly packed planes: a plane's row
// stride is always its width (`width` for y, `width` / 2 for u and v). Every
// producer and consumer relies on the absence of row padding.
struct I420 {
    Plane y;                   // luma, width x height bytes
    Plane u;                   // Cb, (width x height) / 4 bytes
    Plane v;                   // Cr, same size as u
    std::uint32_t width = 0;   // pixels, even
    std::uint32_t height = 0;  // pixels, even

    // A black picture in limited range: every y byte 16, every u and v byte
    // 128. A zero-sized picture has three empty planes.
    static I420 new_(std::uint32_t width, std::uint32_t height);

    // Gives the picture the size `width` x `height` for a producer that
    // writes every byte: planes of their own that already have their size
    // keep their memory and bytes (a reused picture costs no allocation and
    // no fill); others get memory of that size, unfilled. Lent planes are
    // let go of. `width` and `height` are even.
    void reshape(std::uint32_t width, std::uint32_t height);
};

// A picture size in pixels.
struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend constexpr bool operator==(const PictureSize&, const PictureSize&) = default;
};

// How an odd picture size is made even, the one rule for every I420 picture:
// each side is rounded down to even, so an odd last column or row is left out
// (1281 x 721 gives 1280 x 720). Producers of pictures (the decoder, capture,
// export sizes) apply it; consumers that take only even sizes (the colour
// conversion, the encoder factory) refuse a size it would change.
constexpr PictureSize even_size(std::uint32_t width, std::uint32_t height) noexcept {
    return {width & ~1u, height & ~1u};
}

// True when `even_size` leaves the size as it is.
constexpr bool is_even_size(std::uint32_t width, std::uint32_t height) noexcept {
    return even_size(width, height) == PictureSize{width, height};
}

// Pictures travel between threads behind a shared reference count: one owner
// fills a picture while building it, afterwards it is read-only and shared
// (frame pacer, encoder queue, repeated grid frames).
using SharedI420 = std::shared_ptr<const I420>;

// One compressed access unit as an encoder returns it.
struct Packet {
    Bytes data;               // coded bytes in the codec's container form
    std::int64_t pts_us = 0;  // presentation time in microseconds
    bool keyframe = false;    // decodable without earlier units (a sync sample)
};

// One positioned write emitted by a container writer. Writes are applied in
// the order emitted; a later write may overwrite bytes of an earlier one
// (header fields patched at finish).
struct WriteAt {
    std::uint64_t offset = 0;  // byte position in the output file
    Bytes bytes;
};

enum class VideoCodec : std::uint8_t { H264 = 0, Av1 = 1, Vp9 = 2 };

// Video encoder settings. For `threads` and `keyframe_interval`, 0 means
// automatic; the resolved_* functions give the value an encoder uses.
struct VideoConfig {
    std::size_t threads = 0;              // encoder worker threads; 0 = automatic
    std::uint32_t width = 0;              // pixels
    std::uint32_t height = 0;             // pixels
    std::uint32_t fps_num = 0;            // frame rate numerator
    std::uint32_t fps_den = 0;            // frame rate denominator
    std::uint32_t kbps = 0;               // target bit rate, kilobits per second
    std::uint32_t keyframe_interval = 0;  // max frames between key frames; 0 = automatic
    VideoCodec codec = VideoCodec::H264;
    std::uint8_t effort = 0;    // 0 fastest; turned into speed settings by AV1 / VP9
    std::uint8_t hardware = 0;  // 2 = a hardware encoder is required
    // A recording: pictures are encoded as they are captured, with the
    // settings that give the most picture per processor time (H.264).
    bool live = false;

    // `threads`, or the number of processors the process may run on
    // (orvelle_support::usable_cpus: at most 8; 4 when the count is 0 or
    // cannot be read).
    std::size_t resolved_threads() const;
    // `keyframe_interval`, or 2 x round(fps_num / max(fps_den, 1)) (rounded
    // half away from zero), at least 1.
    std::uint32_t resolved_keyframe_interval() const;
};

// The automatic thread count for a processor count as the system reports it
// (negative when it cannot be read).
std::size_t threads_for_processors(long online) noexcept;

// Settings of one encoded audio track.
struct AudioConfig {
    std::uint32_t sample_rate = 48000;  // must be 48000
    std::uint32_t kbps = 0;             // Opus bit rate, kilobits per second
    std::uint8_t channels = 0;          // 1 or 2
};

// The video track as a container writer starts with it.
struct VideoTrackInfo {
    Bytes config;  // the encoder's codec configuration record (avcC, av1C, vpcC payload)
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps_num = 0;  // frames per fps_den seconds
    std::uint32_t fps_den = 0;
    VideoCodec codec = VideoCodec::H264;
};

// One Opus audio track as a container writer starts with it.
struct AudioTrackInfo {
    std::uint32_t sample_rate = 48000;
    std::uint16_t pre_skip = 0;  // the Opus encoder's pre-skip, in 48 kHz samples
    std::uint8_t channels = 0;   // 1 or 2
};

}  // namespace orvelle_encode::types
