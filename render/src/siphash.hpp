/*
 * Absorbs a byte stream of any split into 64-bit little-endian words, holding up to seven leftover
 * bytes in a tail so the hash depends only on the joined bytes, not on how they were cut into
 * write calls. finish works on a copy, so writing may go on after it and finish may be called
 * again.
 */
#pragma once
// SipHash with C compression and D finalisation rounds over a stream of byte
// pieces (the 64-bit variant). SipHash-1-3 keys the picture caches.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvelle_render::detail {

template <int C, int D>
class SipHasher {
  public:
    SipHasher(std::uint64_t k0, std::uint64_t k1)
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    void write(const std::uint8_t* data, std::size_t size) {
        // Counts every byte written; finish keeps only its low 8 bits.
        length_ += size;
        // Complete a pending partial word first.
        while (tail_size_ != 0 && size != 0) {
            push_tail(*data++);
            --size;
        }
        for (; size >= 8; data += 8, size -= 8) {
            std::uint64_t m;
            std::memcpy(&m, data, 8);
            // Words are read little-endian on every host, so a given stream gives the same hash
            // everywhere.
            if constexpr (std::endian::native == std::endian::big)
                m = std::byteswap(m);
            compress(m);
        }
        while (size != 0) {
            push_tail(*data++);
            --size;
        }
    }
    void write(std::string_view bytes) {
        write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    void write_u8(std::uint8_t b) { write(&b, 1); }
    // Fixed byte order, so hashes do not depend on host endianness.
    void write_u64_le(std::uint64_t v) {
        std::uint8_t bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
        write(bytes, 8);
    }

    std::uint64_t finish() const {
        // Finalising a copy keeps the running state untouched.
        SipHasher s = *this;
        // Example: after the bytes 'a','b','c', tail_ is 0x636261 and b is 3 << 56 | 0x636261.
        const std::uint64_t b = (static_cast<std::uint64_t>(length_ & 0xFF) << 56) | s.tail_;
        s.v3_ ^= b;
        for (int i = 0; i < C; ++i)
            s.round();
        s.v0_ ^= b;
        s.v2_ ^= 0xFF;
        for (int i = 0; i < D; ++i)
            s.round();
        return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
    }

  private:
    void push_tail(std::uint8_t byte) {
        // Bytes fill the tail from the least significant end, the same order the bulk loop reads
        // them.
        tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_size_);
        if (++tail_size_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_size_ = 0;
        }
    }

    void compress(std::uint64_t m) {
        v3_ ^= m;
        for (int i = 0; i < C; ++i)
            round();
        v0_ ^= m;
    }

    void round() {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    int tail_size_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace orvelle_render::detail
