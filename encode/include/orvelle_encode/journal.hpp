#pragma once
// The journal of an MP4 file being written: what its index will say, kept on
// disk beside it while its samples are written, so that a file whose writer
// died before the index was written (a killed process, a power cut) can be
// given one. The file itself keeps the layout every reader knows: its index
// is written at the end, by the writer or from the journal.
//
// The journal ("{file}.journal") is a head ("ORVJ", version 1 as a 32-bit
// number) and records, each a 32-bit length, a kind byte, the payload and a
// CRC-32 of kind and payload (all little-endian): the track set-up as the
// writer starts (kind 1), each sample as its bytes are written (kind 2:
// track, key frame, size, time, offset and the CRC-32 of its bytes) and notes
// of the journal's owner (kind 3, text). A record cut short or damaged ends
// the journal there.
//
// Writing: the encoder thread hands records over (`set_up` before the first
// sample, `sample` as each one's bytes are written), any thread notes;
// `flush`, called by the owner's thread when `due` says so (see
// `FlushPolicy`), flushes the media file to storage first (so every sample a
// record names is there), then appends the records taken since the last
// flush and flushes the journal. A journal open for writing holds an exclusive lock on its
// file, which ends with the process however it ends: `locked` tells a reader
// that a writer is still at work.
//
// Reading: `read` takes a journal as far as it is whole; `rebuild` indexes
// the media file from it (see there).
//
// Threads: a `Journal` may be used from any thread (one mutex guards the
// records not yet flushed and the flags; a second one serialises flushes).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_encode/error.hpp"
#include "orvelle_encode/types.hpp"

namespace orvelle_encode::journal {

// One sample as the index will hold it.
struct SampleRecord {
    std::uint32_t track = 0;  // 0 video, i + 1 audio track i
    bool keyframe = false;
    std::uint32_t size = 0;
    std::int64_t time_us = 0;
    std::uint64_t offset = 0;  // where its bytes are in the file
    std::uint32_t crc = 0;     // CRC-32 of its bytes
    friend bool operator==(const SampleRecord&, const SampleRecord&) = default;
};

struct SetUp {
    types::VideoTrackInfo video;
    std::vector<types::AudioTrackInfo> audio;
};

// When the records queued must reach the disk: at once for the first sample
// (with the set-up queued before it, a file is recoverable from its first
// picture on) and once the samples queued name `media_bytes`, else
// `interval` after the first record queued since the last flush. A flush
// that fails is tried again `interval` later.
struct FlushPolicy {
    std::chrono::milliseconds interval{250};
    std::uint64_t media_bytes = std::uint64_t{1} << 20;
    // The clock `interval` is counted on; steady_clock::now when empty.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// The CRC-32 (zlib's) of `bytes`.
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);

// "{media}.journal".
std::filesystem::path journal_path(const std::filesystem::path& media);

class Journal {
  public:
    // Creates the journal of the MP4 file `media` (which must exist) beside
    // it (exclusive, no links followed, 0600), locks it and writes its head.
    static error::Result<std::shared_ptr<Journal>> create(const std::filesystem::path& media,
                                                          FlushPolicy policy = {});
    // A journal of notes alone at `path` (no media file to flush first).
    static error::Result<std::shared_ptr<Journal>> create_alone(const std::filesystem::path& path,
                                                                FlushPolicy policy = {});
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    void set_up(const types::VideoTrackInfo& video, std::span<const types::AudioTrackInfo> audio);
    void sample(const SampleRecord& record);
    void note(std::string_view text);

    // When the records queued are due to be flushed (on the policy's
    // clock); none while nothing is queued.
    std::optional<std::chrono::steady_clock::time_point> due() const;
    // `wake` is called, on the thread that queued, whenever a record makes
    // the journal due sooner than it was (the first record since a flush,
    // the first sample, the byte threshold), so the owner can flush in time.
    void on_due(std::function<void()> wake);

    // Media file to storage, then the records taken since the last flush
    // appended and the journal to storage. The first failure is returned
    // (and logged once); records then stay queued for the next flush.
    error::Result<void> flush();

    // The media file is complete with its own index: the journal is removed
    // (and its lock released). Records still queued are dropped.
    void remove();

    const std::filesystem::path& path() const { return path_; }
    // Records queued and not yet flushed (for tests).
    std::size_t queued() const;

  private:
    Journal() = default;
    void queue(std::uint8_t kind, std::span<const std::uint8_t> payload,
               std::uint64_t media_bytes = 0);
    std::chrono::steady_clock::time_point now() const;

    std::filesystem::path path_;
    int fd_ = -1;        // the journal, locked
    int media_fd_ = -1;  // the media file, for its flushes
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> pending_;              // guarded by mutex_
    std::size_t pending_records_ = 0;                // guarded by mutex_
    FlushPolicy policy_;                             // set at creation
    std::chrono::steady_clock::time_point since_{};  // first record queued; guarded by mutex_
    std::uint64_t pending_media_bytes_ = 0;          // named by queued samples; guarded by mutex_
    bool urgent_ = false;                            // due at once; guarded by mutex_
    bool sampled_ = false;                           // a sample was queued; guarded by mutex_
    std::function<void()> wake_;                     // guarded by mutex_
    bool removed_ = false;                           // guarded by mutex_
    std::mutex flushing_;                            // held for the length of a flush
    std::uint64_t end_ = 0;                          // the journal's length; under flushing_
    bool failure_logged_ = false;                    // under flushing_
};

// Whether a writer still holds the journal at `path` (of this or another
// process). False when it cannot be opened.
bool locked(const std::filesystem::path& path);

// What a journal holds, as far as it is whole.
struct Replay {
    std::optional<SetUp> set_up;
    std::vector<SampleRecord> samples;  // in the order they were written
    std::vector<std::string> notes;
};
error::Result<Replay> read(const std::filesystem::path& path);

// What a rebuilt file holds.
struct Rebuilt {
    std::uint64_t video_samples = 0;
    std::int64_t duration_us = 0;              // the video's end: last time plus one frame
    std::vector<std::uint64_t> audio_samples;  // per audio track, padding included
    std::uint64_t samples_left_out = 0;        // named by the journal but not whole
};

// Gives the MP4 file at `media` the index its journal describes: from the
// start, every sample whose bytes are in the file and match their CRC, up to
// the first that does not (a sample cut short or never written ends the
// run); times start at 0, never go back on a track and never jump by more
// than a minute (a jump ends the run, logged), so the video's end is bounded
// by its sample count; audio samples that begin after the video's end are
// left out and each audio track is padded with silence to the video's end
// (one silent packet laid out again and again), so every track ends within
// one video frame of the others. The index is written after the last
// sample, the file cut there and flushed. An error (the file is then left as
// it was) when the journal has no set-up, one no recording writes (a frame
// rate outside 1 to 1000 a second, sound other than 48 kHz Opus in one or
// two channels), not one whole video sample, or when `stop` was asked for
// (checked between samples and every MiB read).
error::Result<Rebuilt> rebuild(const std::filesystem::path& media, const Replay& replay,
                               std::stop_token stop = {});

}  // namespace orvelle_encode::journal
