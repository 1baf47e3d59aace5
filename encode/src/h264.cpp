/*
 * Builds an AVC decoder configuration record from H.264 sequence and picture parameter sets, and
 * parses one back. Both build_avcc overloads share lay_out: the single-pair form relies on an
 * assertion and fixes the NAL length size at 4, while the list form checks counts, sizes and types
 * and reports failures as strings. parse_avcc reads the length size and every set in order, and
 * returns a container error when the record ends early.
 */
#include "orvelle_encode/h264.hpp"

#include <cassert>

namespace orvelle_encode::h264 {

namespace {

using types::Bytes;

constexpr int nal_sps = 7;
constexpr int nal_pps = 8;

// Each set gets a big-endian 16-bit length, so sizes above 0xFFFF would lose their high bits.
void append_set(Bytes& out, std::span<const std::uint8_t> nal) {
    out.push_back(static_cast<std::uint8_t>(nal.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(nal.size()));
    out.insert(out.end(), nal.begin(), nal.end());
}

// The record's layout; the counts and sizes have been checked.
template <typename Sets>
Bytes lay_out(const Sets& sps, const Sets& pps, std::uint8_t nal_length_size) {
    // There are 7 fixed bytes plus 2 length bytes for each set: one 10-byte SPS and one 4-byte PPS
    // give 7 + 12 + 6 = 25.
    std::size_t size = 7;
    for (const auto& set : sps)
        size += 2 + set.size();
    for (const auto& set : pps)
        size += 2 + set.size();
    const auto& first = sps.front();
    Bytes out;
    out.reserve(size);
    out.push_back(1);  // configurationVersion
    // Profile, compatibility and level come from bytes 1 to 3 of the first SPS, which is why it
    // must be at least 4 bytes long.
    out.push_back(first[1]);
    out.push_back(first[2]);
    out.push_back(first[3]);
    // The low two bits hold the size minus one, so 4 gives 0xFF.
    out.push_back(static_cast<std::uint8_t>(0xFC | (nal_length_size - 1)));  // reserved bits
    // The count fills the low five bits, which caps it at 31.
    out.push_back(static_cast<std::uint8_t>(0xE0 | sps.size()));             // reserved bits
    for (const auto& set : sps)
        append_set(out, set);
    out.push_back(static_cast<std::uint8_t>(pps.size()));
    for (const auto& set : pps)
        append_set(out, set);
    return out;
}

// A record that ends early.
error::Error truncated() {
    return error::Error::container("truncated MP4 box");
}

}  // namespace

Bytes build_avcc(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
    assert(sps.size() >= 4);
    // One-element arrays let a single pair reuse the range-based layout.
    const std::span<const std::uint8_t> one_sps[] = {sps};
    const std::span<const std::uint8_t> one_pps[] = {pps};
    return lay_out(std::span(one_sps), std::span(one_pps), 4);
}

std::expected<Bytes, std::string> build_avcc(std::span<const Bytes> parameter_sets,
                                             std::uint8_t nal_length_size) {
    std::vector<std::span<const std::uint8_t>> sps;
    std::vector<std::span<const std::uint8_t>> pps;
    for (const Bytes& set : parameter_sets) {
        if (set.size() > 0xFFFF)
            return std::unexpected("parameter set too large");
        // The NAL type is the low five bits of the header byte. An empty set gets -1 and is
        // rejected.
        const int type = set.empty() ? -1 : set[0] & 0x1F;
        if (type == nal_sps)
            sps.emplace_back(set);
        else if (type == nal_pps)
            pps.emplace_back(set);
        else
            return std::unexpected("not a sequence or picture parameter set");
    }
    if (sps.empty() || pps.empty())
        return std::unexpected("no sequence or no picture parameter set");
    if (sps.size() > 31 || pps.size() > 255)
        return std::unexpected("too many parameter sets");
    if (sps.front().size() < 4)
        return std::unexpected("sequence parameter set too short");
    if (nal_length_size < 1 || nal_length_size > 4)
        return std::unexpected("NAL length size out of range");
    return lay_out(sps, pps, nal_length_size);
}

error::Result<AvcConfig> parse_avcc(std::span<const std::uint8_t> record) {
    if (record.size() < 6)
        return std::unexpected(truncated());
    AvcConfig out;
    // This is the inverse of the minus-one encoding in lay_out.
    out.nal_length_size = static_cast<std::uint8_t>((record[4] & 3) + 1);
    std::size_t at = 5;
    // Reads `count` sets, each a 16-bit length and its bytes.
    const auto read_sets = [&](unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            // `at` never passes record.size(), so this subtraction cannot wrap.
            if (record.size() - at < 2)
                return false;
            const std::size_t length = std::size_t{record[at]} << 8 | record[at + 1];
            at += 2;
            if (record.size() - at < length)
                return false;
            out.parameter_sets.emplace_back(
                record.begin() + static_cast<std::ptrdiff_t>(at),
                record.begin() + static_cast<std::ptrdiff_t>(at + length));
            at += length;
        }
        return true;
    };
    const unsigned sps_count = record[at++] & 0x1Fu;
    // After the sequence sets, a byte must remain for the picture-set count.
    if (!read_sets(sps_count) || at >= record.size())
        return std::unexpected(truncated());
    const unsigned pps_count = record[at++];
    if (!read_sets(pps_count))
        return std::unexpected(truncated());
    return out;
}

}  // namespace orvelle_encode::h264
