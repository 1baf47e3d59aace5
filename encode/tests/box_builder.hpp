#pragma once
// Builds MP4 boxes byte by byte, for tests and benchmarks that need files
// the writer would never make (malformed, fragmented, huge tables).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "orvelle_encode/types.hpp"

namespace orvelle_encode_test {

using orvelle_encode::types::Bytes;

// Appends `v` big-endian.
inline void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}
inline Bytes u32s(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (const auto v : values) {
        put32(out, v);
    }
    return out;
}
inline Bytes u32be(std::uint32_t v) {
    return u32s({v});
}
inline Bytes u64be(std::uint64_t v) {
    return u32s({static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v)});
}
inline Bytes zeros(std::size_t n) {
    return Bytes(n, 0);
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A plain box: 32-bit size, the four-character type, the payload.
inline Bytes box(const char (&type)[5], const Bytes& payload) {
    Bytes out(8 + payload.size());
    const auto size = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
        out[4 + i] = static_cast<std::uint8_t>(type[i]);
    }
    std::copy(payload.begin(), payload.end(), out.begin() + 8);
    return out;
}
// A full box: a plain box whose payload starts with version and 24-bit flags.
inline Bytes full(const char (&type)[5], std::uint8_t version, std::uint32_t flags,
                  const Bytes& payload) {
    return box(type, cat({u32be((std::uint32_t{version} << 24) | (flags & 0xFFFFFF)), payload}));
}

}  // namespace orvelle_encode_test
