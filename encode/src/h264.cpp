#include "orvelle_encode/h264.hpp"

#include <cassert>

namespace orvelle_encode::h264 {

namespace {

void append_u16(types::Bytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

types::Bytes build_avcc(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
    assert(sps.size() >= 4);
    types::Bytes out;
    out.reserve(6 + 2 + sps.size() + 1 + 2 + pps.size());
    out.push_back(1);  // configurationVersion
    out.push_back(sps[1]);
    out.push_back(sps[2]);
    out.push_back(sps[3]);
    out.push_back(0xFF);  // reserved bits, lengthSizeMinusOne = 3
    out.push_back(0xE1);  // reserved bits, one SPS
    append_u16(out, sps.size());
    out.insert(out.end(), sps.begin(), sps.end());
    out.push_back(1);  // one PPS
    append_u16(out, pps.size());
    out.insert(out.end(), pps.begin(), pps.end());
    return out;
}

}  // namespace orvelle_encode::h264
