#pragma once
// A small reader of the box tree of an MP4 file we wrote, for tests: finds
// boxes by path and reads their big-endian fields.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_encode/types.hpp"

namespace orvelle_encode_test {

struct Box {
    std::string type;
    std::size_t offset = 0;  // of the box header
    std::size_t size = 0;    // whole box
    std::size_t header = 8;  // 16 for a 64-bit size
    std::size_t payload() const { return offset + header; }
    std::size_t end() const { return offset + size; }
};

inline std::uint64_t be(const orvelle_encode::types::Bytes& f, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i)
        v = (v << 8) | f.at(at + static_cast<std::size_t>(i));
    return v;
}

inline std::vector<Box> boxes_in(const orvelle_encode::types::Bytes& f, std::size_t begin,
                                 std::size_t end) {
    std::vector<Box> out;
    while (begin + 8 <= end) {
        Box b;
        b.offset = begin;
        b.size = be(f, begin, 4);
        b.type.assign(f.begin() + static_cast<std::ptrdiff_t>(begin + 4),
                      f.begin() + static_cast<std::ptrdiff_t>(begin + 8));
        if (b.size == 1) {
            b.size = be(f, begin + 8, 8);
            b.header = 16;
        }
        if (b.size < b.header || b.offset + b.size > end)
            break;
        out.push_back(b);
        begin += b.size;
    }
    return out;
}

// Bytes before the child boxes of a box that holds boxes after fields.
inline std::size_t child_skip(std::string_view type) {
    if (type == "stsd" || type == "dref")
        return 8;
    if (type == "avc1" || type == "av01" || type == "vp09")
        return 78;
    if (type == "Opus")
        return 28;
    return 0;
}

inline std::vector<Box> children(const orvelle_encode::types::Bytes& f, const Box& b) {
    return boxes_in(f, b.payload() + child_skip(b.type), b.end());
}

// Every box at `path` ("moov/trak/mdia/mdhd"), in file order.
inline std::vector<Box> find_all(const orvelle_encode::types::Bytes& f, std::string_view path) {
    std::vector<Box> level = boxes_in(f, 0, f.size());
    std::vector<Box> found;
    while (true) {
        const auto slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        found.clear();
        for (const auto& b : level) {
            if (b.type == name)
                found.push_back(b);
        }
        if (slash == std::string_view::npos)
            return found;
        path.remove_prefix(slash + 1);
        level.clear();
        for (const auto& b : found) {
            for (const auto& c : children(f, b))
                level.push_back(c);
        }
    }
}

inline std::string types_of(const std::vector<Box>& boxes) {
    std::string out;
    for (const auto& b : boxes)
        out += (out.empty() ? "" : " ") + b.type;
    return out;
}

// The 32-bit numbers of a full box's payload after its version and flags.
inline std::vector<std::uint32_t> full_u32s(const orvelle_encode::types::Bytes& f, const Box& b) {
    std::vector<std::uint32_t> out;
    for (std::size_t at = b.payload() + 4; at + 4 <= b.end(); at += 4) {
        out.push_back(static_cast<std::uint32_t>(be(f, at, 4)));
    }
    return out;
}

}  // namespace orvelle_encode_test
