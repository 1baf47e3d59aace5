#pragma once
// The MP4 reader: opens an ISO base media file (MP4 or QuickTime movie),
// plain or fragmented, and indexes its tracks and every sample (file offset,
// size, decode and presentation time in microseconds, key flag). Sample bytes
// stay in the file and are read on demand.
//
// Times are presentation times: a track's edit list, when it has one, moves
// them as players do (see Track). Files without an edit list, such as the
// program's own, keep the times of their sample tables.
//
// A file is outside input. Every box size, count and offset is checked before
// it is used; no allocation follows a count that the bytes behind it have not
// confirmed; time and offset arithmetic saturates instead of overflowing. A
// malformed file gives a Container error, a failed read an Io error.
//
// [SECTION] Positioned readers  (ReadAt, FileSource, MemorySource)
// [SECTION] The index           (SampleRef, SampleIndex, Track, Mp4File)
// [SECTION] Box helpers         (fourcc, Box, boxes, find, Cur, parse_avcc)

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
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

namespace detail {
struct IndexAccess;
}

// The samples of one track in decode order, in one of two forms behind one
// interface: a list with one entry per sample, or, for a track whose samples
// all share one size and one duration (uncompressed audio above all), only
// its chunks, each sample computed from its chunk's offset and its place in
// the chunk. Memory then follows the number of chunks, not of samples.
//
// An uncompressed audio track (samples of one tick each) is presented in
// runs of up to 1024 of its samples inside a chunk: each `SampleRef` is such
// a run, with the run's size, the unit a decoder takes.
//
// Elements are computed on access and returned by value; iterators and
// indexing are valid for the life of the track.
class SampleIndex {
  public:
    class Iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = SampleRef;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = SampleRef;

        Iterator() = default;
        SampleRef operator*() const { return index_->at_hint(pos_, hint_); }
        Iterator& operator++() {
            ++pos_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++pos_;
            return old;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.pos_ == b.pos_; }

      private:
        friend class SampleIndex;
        Iterator(const SampleIndex* index, std::size_t pos) : index_(index), pos_(pos) {}
        const SampleIndex* index_ = nullptr;
        std::size_t pos_ = 0;
        mutable std::size_t hint_ = 0;  // the chunk of the last sample read
    };

    std::size_t size() const { return compact_ ? units_ : list_.size(); }
    bool empty() const { return size() == 0; }
    // Sample `i` (below size()).
    SampleRef operator[](std::size_t i) const {
        std::size_t hint = 0;
        return at_hint(i, hint);
    }
    // Sample `i`; std::out_of_range past the end, as a vector's at.
    SampleRef at(std::size_t i) const;
    SampleRef front() const { return (*this)[0]; }
    SampleRef back() const { return (*this)[size() - 1]; }
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size()); }
    // Whether the samples are computed from chunks (no entry per sample).
    bool compact() const { return compact_; }

  private:
    friend struct detail::IndexAccess;

    // One chunk of the compact form; a last entry marks the end (its first
    // sample and unit are the totals).
    struct Chunk {
        std::uint64_t offset = 0;
        std::uint64_t first_sample = 0;
        std::uint64_t first_unit = 0;  // first element (run of samples) of the chunk
    };

    // Element `i`, starting the chunk search at `hint` and leaving the
    // chunk found there.
    SampleRef at_hint(std::size_t i, std::size_t& hint) const;

    bool compact_ = false;
    std::vector<SampleRef> list_;  // per-sample form
    // Compact form.
    std::vector<Chunk> chunks_;
    std::size_t units_ = 0;
    std::uint32_t sample_size_ = 0;
    std::uint32_t delta_ = 0;  // track units between samples
    std::uint32_t run_ = 1;    // samples per element
    std::uint32_t timescale_ = 1;
    std::int64_t shift_ = 0;  // track units added to every time (edit list)
};

enum class TrackKind : std::uint8_t {
    Video,  // handler "vide"
    Audio,  // handler "soun"
    Other,  // any other handler
};

// A track. Its sample times follow its edit list in the common forms: empty
// edits first (the track starts later by their length), then one edit from
// a media time, which becomes time 0 (what precedes it comes before 0:
// B-frame delay, encoder priming, the cut-away start of a stream copy). For
// video that time is the first frame shown at or after the edit's media
// time. Samples before the edit's media time stay in the index with their
// times (below 0) as far as a decoder needs them, as players keep them: for
// sound from the sample that starts at or before one second ahead of it
// (decoder warm-up), for video from the last sync sample at or before it;
// earlier ones (the cut-away start of a stream copy) are left out. Later
// edits, speed changes (rates other than 1) and the edit's end are not
// applied, nor is the cut to the compact form (one size and duration for
// every sample) or to fragments.
struct Track {
    TrackKind kind = TrackKind::Other;
    std::string codec;            // type of the first sample description entry ("avc1", "Opus")
    Bytes config;                 // payload of its codec configuration box, empty when none
    std::uint32_t track_id = 0;   // from the track header
    std::uint32_t timescale = 1;  // units per second, from the media header (0 read as 1)
    std::int64_t duration_us = 0;
    std::uint32_t width = 0;        // video: from the visual sample entry; else 0
    std::uint32_t height = 0;       // video: from the visual sample entry; else 0
    std::uint32_t sample_rate = 0;  // audio: integer part of the entry's 16.16 rate; else 0
    std::uint16_t channels = 0;     // audio: the entry's channel count; else 0
    SampleIndex samples;            // decode order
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

// Upper bound on the index entries of one track (samples of the per-sample
// form, chunks of the compact form); the samples of a track are also never
// more than the file's length in bytes. Beyond either a damaged or hostile
// file is indexed only in part (and a line is logged).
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
