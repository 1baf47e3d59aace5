/*
 * Parses a buffer of EBML elements into a tree of Node values and renders that tree as indented
 * text. parse hands the whole buffer to parse_range, which reads each element's ID and size as
 * variable-length integers and recurses into IDs listed by is_master. It records a test failure
 * and stops at the first unreadable header or overrunning element. uint, float64, text and hex
 * decode a leaf's payload straight from the buffer, and layout picks one of them per ID through
 * render.
 */
#pragma once
// A small EBML reader for tests: parses what the WebM writer produced into a
// tree, checking that every element's size matches its children exactly, and
// renders it as one line per element for layout tables.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvelle_encode/types.hpp"
#include "orvelle_encode/webm.hpp"

namespace orvelle_encode_test {

// One parsed element; offsets are absolute positions in the buffer, and children is filled only
// for master IDs.
struct Node {
    std::uint32_t id = 0;
    std::uint64_t offset = 0;       // of the element's first byte
    std::uint64_t data_offset = 0;  // of its payload
    std::uint64_t size = 0;         // payload bytes
    // Set when every value bit of the size field is one; size then runs to the end of the
    // enclosing range.
    bool unknown_size = false;
    std::vector<Node> children;
};

// Holds only a reference to the buffer, so the buffer must outlive the reader and every accessor
// call on its Nodes.
class EbmlReader {
  public:
    explicit EbmlReader(const orvelle_encode::types::Bytes& file) : file_(file) {}

    // The top-level elements; a malformed file adds a test failure and
    // stops early.
    std::vector<Node> parse() {
        std::vector<Node> out;
        parse_range(0, file_.size(), out);
        return out;
    }

    // Reads the payload as a big-endian unsigned integer: payload 01 02 gives 258, and an empty
    // payload gives 0.
    std::uint64_t uint(const Node& n) const {
        std::uint64_t v = 0;
        for (std::uint64_t i = 0; i < n.size; ++i)
            v = (v << 8) | file_[n.data_offset + i];
        return v;
    }
    // Reinterprets the big-endian bits that uint returns as an IEEE double.
    double float64(const Node& n) const { return std::bit_cast<double>(uint(n)); }
    std::string text(const Node& n) const {
        return std::string(file_.begin() + static_cast<std::ptrdiff_t>(n.data_offset),
                           file_.begin() + static_cast<std::ptrdiff_t>(n.data_offset + n.size));
    }
    std::string hex(const Node& n) const {
        std::string s;
        for (std::uint64_t i = 0; i < n.size; ++i)
            s += fmt::format("{:02x}", file_[n.data_offset + i]);
        return s;
    }

    // One line per element, indented by depth: "Name value".
    std::vector<std::string> layout(const std::vector<Node>& nodes) const {
        std::vector<std::string> lines;
        for (const Node& n : nodes)
            render(n, 0, lines);
        return lines;
    }

  private:
    static bool is_master(std::uint32_t id) {
        namespace i = orvelle_encode::webm::id;
        static const std::set<std::uint32_t> masters{i::ebml,        i::segment,
                                                     i::seek_head,   i::seek,
                                                     i::info,        i::tracks,
                                                     i::track_entry, i::video,
                                                     i::colour,      i::audio,
                                                     i::cluster,     i::cues,
                                                     i::cue_point,   i::cue_track_positions};
        return masters.contains(id);
    }

    // Reads one EBML variable-length integer at pos and advances pos past it. The length is the
    // first byte's leading zeros plus one, so 0x81 is one byte and 0x40 0x02 is two. A zero first
    // byte gives length 9 and is rejected, as is a field that runs past the buffer. IDs keep the
    // marker bit; sizes drop it.
    std::optional<std::uint64_t> read_vint(std::uint64_t& pos, bool keep_marker, bool& all_ones) {
        if (pos >= file_.size())
            return std::nullopt;
        const std::uint8_t first = file_[pos];
        const int length = std::countl_zero(first) + 1;
        if (length > 8 || pos + static_cast<std::uint64_t>(length) > file_.size())
            return std::nullopt;
        // The mask clears the marker and the bits before it: length 2 gives 0x3F.
        std::uint64_t value = keep_marker ? first : (first & (0xFFu >> length));
        for (int k = 1; k < length; ++k)
            value = (value << 8) | file_[pos + static_cast<std::uint64_t>(k)];
        // A length-n field has 7n value bits, so all ones for n = 1 is 0x7F, the unknown-size
        // code.
        const std::uint64_t ones = (std::uint64_t{1} << (7 * length)) - 1;
        all_ones = !keep_marker && value == ones;
        pos += static_cast<std::uint64_t>(length);
        return value;
    }

    // Parses sibling elements in [pos, end) into out, recursing into masters so children sit
    // inside their parent's range.
    void parse_range(std::uint64_t pos, std::uint64_t end, std::vector<Node>& out) {
        while (pos < end) {
            Node n;
            n.offset = pos;
            bool ones = false;
            // The ID read leaves ones false because keep_marker is set, so only the size read
            // below decides it.
            auto id = read_vint(pos, true, ones);
            auto size = read_vint(pos, false, ones);
            if (!id || !size) {
                ADD_FAILURE() << "bad element header at " << n.offset;
                return;
            }
            n.id = static_cast<std::uint32_t>(*id);
            n.data_offset = pos;
            n.unknown_size = ones;
            // An unknown size claims the rest of the parent, so such an element is always the last
            // one in its range.
            n.size = ones ? end - pos : *size;
            // Catches a declared size larger than what the parent has left, before any recursion
            // or advance uses it.
            if (n.data_offset + n.size > end) {
                ADD_FAILURE() << fmt::format("element {:X} at {} overruns its parent", n.id,
                                             n.offset);
                return;
            }
            // Only master payloads are parsed as children; all other payloads stay raw bytes for
            // render to decode.
            if (is_master(n.id))
                parse_range(n.data_offset, n.data_offset + n.size, n.children);
            // Advancing by the declared size lets the next sibling start right after this one,
            // whatever its children hold.
            pos = n.data_offset + n.size;
            out.push_back(std::move(n));
        }
    }

    void render(const Node& n, int depth, std::vector<std::string>& lines) const {
        namespace i = orvelle_encode::webm::id;
        static const std::map<std::uint32_t, std::string> names{
            {i::ebml, "EBML"},
            {i::ebml_version, "EBMLVersion"},
            {i::ebml_read_version, "EBMLReadVersion"},
            {i::ebml_max_id_length, "EBMLMaxIDLength"},
            {i::ebml_max_size_length, "EBMLMaxSizeLength"},
            {i::doc_type, "DocType"},
            {i::doc_type_version, "DocTypeVersion"},
            {i::doc_type_read_version, "DocTypeReadVersion"},
            {i::segment, "Segment"},
            {i::seek_head, "SeekHead"},
            {i::seek, "Seek"},
            {i::seek_id, "SeekID"},
            {i::seek_position, "SeekPosition"},
            {i::void_, "Void"},
            {i::info, "Info"},
            {i::timecode_scale, "TimecodeScale"},
            {i::muxing_app, "MuxingApp"},
            {i::writing_app, "WritingApp"},
            {i::duration, "Duration"},
            {i::tracks, "Tracks"},
            {i::track_entry, "TrackEntry"},
            {i::track_number, "TrackNumber"},
            {i::track_uid, "TrackUID"},
            {i::track_type, "TrackType"},
            {i::flag_lacing, "FlagLacing"},
            {i::codec_id, "CodecID"},
            {i::codec_private, "CodecPrivate"},
            {i::codec_delay, "CodecDelay"},
            {i::seek_pre_roll, "SeekPreRoll"},
            {i::video, "Video"},
            {i::pixel_width, "PixelWidth"},
            {i::pixel_height, "PixelHeight"},
            {i::colour, "Colour"},
            {i::matrix_coefficients, "MatrixCoefficients"},
            {i::range, "Range"},
            {i::transfer_characteristics, "TransferCharacteristics"},
            {i::primaries, "Primaries"},
            {i::audio, "Audio"},
            {i::sampling_frequency, "SamplingFrequency"},
            {i::channels, "Channels"},
            {i::cluster, "Cluster"},
            {i::timecode, "Timecode"},
            {i::simple_block, "SimpleBlock"},
            {i::cues, "Cues"},
            {i::cue_point, "CuePoint"},
            {i::cue_time, "CueTime"},
            {i::cue_track_positions, "CueTrackPositions"},
            {i::cue_track, "CueTrack"},
            {i::cue_cluster_position, "CueClusterPosition"},
        };
        static const std::set<std::uint32_t> texts{i::doc_type, i::muxing_app, i::writing_app,
                                                   i::codec_id};
        static const std::set<std::uint32_t> floats{i::duration, i::sampling_frequency};
        static const std::set<std::uint32_t> binaries{i::seek_id, i::codec_private};

        auto found = names.find(n.id);
        // Two spaces per level of depth.
        std::string line(static_cast<std::size_t>(depth) * 2, ' ');
        // IDs missing from the table print as uppercase hex.
        line += found != names.end() ? found->second : fmt::format("{:X}", n.id);
        if (is_master(n.id)) {
            if (n.unknown_size)
                line += " (unknown size)";
        } else if (n.id == i::void_) {
            line += fmt::format(" {} bytes", n.size);
        } else if (n.id == i::simple_block) {
            // track number (one byte here), signed 16-bit time, flags, data
            const std::uint64_t d = n.data_offset;
            // Bytes 81 00 21 80 give track=1 t=33 flags=80. The time sits after the one-byte track
            // number and is read as signed, so 0xFFFF gives -1.
            const auto time = static_cast<std::int16_t>((file_[d + 1] << 8) | file_[d + 2]);
            line += fmt::format(" track={} t={} flags={:02x} bytes={}", file_[d] & 0x7F, time,
                                file_[d + 3], n.size - 4);
        } else if (texts.contains(n.id)) {
            line += " " + text(n);
        } else if (floats.contains(n.id)) {
            line += fmt::format(" {} ({} bytes)", float64(n), n.size);
        } else if (binaries.contains(n.id)) {
            line += " " + hex(n);
        } else {
            // Any remaining ID is shown as an unsigned integer with its payload length.
            line += fmt::format(" {} ({} bytes)", uint(n), n.size);
        }
        lines.push_back(std::move(line));
        for (const Node& c : n.children)
            render(c, depth + 1, lines);
    }

    const orvelle_encode::types::Bytes& file_;
};

}  // namespace orvelle_encode_test
