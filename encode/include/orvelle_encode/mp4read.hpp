#pragma once
// The MP4 reader: opens an ISO base media file (MP4 or QuickTime movie),
// plain or fragmented, and indexes its tracks and every sample (file offset,
// size, decode and presentation time in microseconds, key flag). Sample bytes
// stay in the file and are read on demand.
//
// A file is outside input. Every box size, count and offset is checked before
// it is used; no allocation follows a count that the bytes behind it have not
// confirmed; time and offset arithmetic saturates instead of overflowing. A
// malformed file gives a Container error, a failed read an Io error.
//
// [SECTION] Positioned readers  (ReadAt, FileSource, MemorySource)
// [SECTION] The index           (SampleRef, Track, Mp4File)
// [SECTION] Box helpers         (fourcc, Box, boxes, find, Cur, parse_avcc)

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvelle_encode/error.hpp"
#include "orvelle_encode/h264.hpp"
#include "orvelle_encode/types.hpp"

namespace orvelle_encode::mp4read {

using error::Error;
using error::Result;
using types::Bytes;

// [SECTION] Positioned readers

// A random-access byte source. Implementations are safe to call from several
// threads at once.
class ReadAt {
  public:
    virtual ~ReadAt() = default;
    // Total length in bytes.
    virtual std::uint64_t len() const = 0;
    // Fills the whole buffer from `offset`, or fails with an Io error; a
    // source that ends before the buffer is full is an error.
    virtual Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const = 0;
};

// ReadAt over an open file. Reads are positioned (pread), so one file serves
// several threads without a shared file position and without a lock. The
// length is taken when the file is opened.
class FileSource final : public ReadAt {
  public:
    static Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::uint64_t len() const override { return len_; }
    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

  private:
    FileSource(int fd, std::uint64_t len) : fd_(fd), len_(len) {}
    int fd_;
    std::uint64_t len_;
};

// ReadAt over bytes held in memory (tests, fuzzing, benchmarks).
class MemorySource final : public ReadAt {
  public:
    explicit MemorySource(Bytes bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t len() const override { return bytes_.size(); }
    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

  private:
    Bytes bytes_;
};

// The Io error for a source that ends before a read is complete.
Error unexpected_eof();

// [SECTION] The index

// One sample of a track.
struct SampleRef {
    std::uint64_t offset = 0;  // file offset of the sample's first byte
    std::int64_t dts_us = 0;   // decode time, microseconds
    std::int64_t pts_us = 0;   // presentation time (decode time + composition offset)
    std::uint32_t size = 0;    // bytes
    bool key = false;          // a sync sample

    friend bool operator==(const SampleRef&, const SampleRef&) = default;
};

enum class TrackKind : std::uint8_t {
    Video,  // handler "vide"
    Audio,  // handler "soun"
    Other,  // any other handler
};

struct Track {
    TrackKind kind = TrackKind::Other;
    std::string codec;            // type of the first sample description entry ("avc1", "Opus")
    Bytes config;                 // payload of its codec configuration box, empty when none
    std::uint32_t track_id = 0;   // from the track header
    std::uint32_t timescale = 1;  // units per second, from the media header (0 read as 1)
    std::int64_t duration_us = 0;
    std::uint32_t width = 0;         // video: from the visual sample entry; else 0
    std::uint32_t height = 0;        // video: from the visual sample entry; else 0
    std::uint32_t sample_rate = 0;   // audio: integer part of the entry's 16.16 rate; else 0
    std::uint16_t channels = 0;      // audio: the entry's channel count; else 0
    std::vector<SampleRef> samples;  // decode order
};

// An indexed file. Immutable after opening: share it (by reference count)
// between threads; read_sample may be called from any of them at once.
class Mp4File {
  public:
    // Opens the file at `path`; a file that cannot be opened or measured is
    // an Io error.
    static Result<Mp4File> open(const std::filesystem::path& path);
    // Indexes the file behind `source`.
    static Result<Mp4File> from_source(std::unique_ptr<ReadAt> source);

    // Tracks in the order of their track boxes (boxes without a track header
    // are left out).
    const std::vector<Track>& tracks() const { return tracks_; }
    // The largest duration of any track, 0 without tracks.
    std::int64_t duration_us() const { return duration_us_; }
    // The sample's bytes: exactly `size` bytes from `offset`, or an Io error.
    Result<Bytes> read_sample(const SampleRef& sample) const;
    const ReadAt& source() const { return *source_; }

  private:
    Mp4File(std::unique_ptr<ReadAt> source, std::vector<Track> tracks);
    std::unique_ptr<ReadAt> source_;
    std::vector<Track> tracks_;
    std::int64_t duration_us_ = 0;
};

// Upper bound on the samples indexed from one file (all tracks together); the
// bound is also never more than the file's length in bytes. Beyond it a
// damaged or hostile file is indexed only in part (and a line is logged).
inline constexpr std::uint64_t max_indexed_samples = std::uint64_t{1} << 25;

// [SECTION] Box helpers

// A four-character code as a big-endian 32-bit number.
constexpr std::uint32_t fourcc(const char (&code)[5]) {
    return (std::uint32_t{static_cast<unsigned char>(code[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(code[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(code[2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(code[3])};
}
std::string fourcc_text(std::uint32_t code);

struct Box {
    std::uint32_t type = 0;
    std::span<const std::uint8_t> payload;
};

// The boxes laid back to back in `bytes`. A box whose size is smaller than
// its header or runs past the end ends the list silently.
std::vector<Box> boxes(std::span<const std::uint8_t> bytes);
// The payload of the first box of `type` in `bytes`.
std::optional<std::span<const std::uint8_t>> find(std::span<const std::uint8_t> bytes,
                                                  std::uint32_t type);

// The error for a field read past the end of its box.
Error eof();

// A big-endian reader over one box payload; every read past its end fails
// with "truncated MP4 box".
class Cur {
  public:
    explicit Cur(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    Result<std::uint8_t> u8();
    Result<std::uint16_t> u16();
    Result<std::uint32_t> u32();
    Result<std::uint64_t> u64();
    Result<void> skip(std::uint64_t count);
    // Takes the next `count` bytes.
    Result<std::span<const std::uint8_t>> take(std::uint64_t count);
    std::uint64_t remaining() const { return bytes_.size() - pos_; }
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_); }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// The AVC decoder configuration record ("avcC" payload), split: the H.264
// module's parser, named here for the reader's users.
using h264::AvcConfig;
using h264::parse_avcc;

}  // namespace orvelle_encode::mp4read
