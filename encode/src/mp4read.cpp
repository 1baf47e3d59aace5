// The MP4 reader. Index:
// [SECTION] Sources        positioned reads over a file or memory
// [SECTION] Box helpers    boxes, find, Cur
// [SECTION] Arithmetic     saturating offsets and times
// [SECTION] SampleIndex    samples computed from chunks
// [SECTION] Tracks         one "trak" box, its sample tables and edit list
// [SECTION] Fragments      "moof" boxes after the movie box
// [SECTION] Mp4File        the top-level scan
//
// Every count read from the file is checked against the bytes that hold it
// before it drives a loop or an allocation; counts that create samples
// without bytes behind them (a fixed "stsz" size, "stsc" samples per chunk,
// "stts" and "trun" counts) are bounded by each track's sample budget, and a
// track of fixed-size, evenly spaced samples keeps no entry per sample.

#include "orvelle_encode/mp4read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "orvelle_support/log.hpp"

namespace orvelle_encode::mp4read {

namespace {

// 128-bit intermediates for time and offset arithmetic that must not overflow.
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t max_moof_size = std::uint64_t{1} << 26;  // 64 MiB

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
std::uint64_t be64(const std::uint8_t* p) {
    return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

class EofCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "orvelle_encode.eof"; }
    std::string message(int) const override { return "unexpected end of file"; }
};

const std::error_category& eof_category() {
    static const EofCategory* category = new EofCategory();  // never destroyed
    return *category;
}

Error container(const char* message) {
    return Error::container(message);
}

}  // namespace

// [SECTION] Sources

Error unexpected_eof() {
    return Error::io(std::error_code(1, eof_category()));
}

Result<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path) {
    // Non-blocking, so that a named pipe without a writer does not hold the
    // open forever (it then reads as empty); reads of a regular file are
    // unaffected.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(Error::io_errno(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int saved = errno;
        ::close(fd);
        return std::unexpected(Error::io_errno(saved));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(Error::io_errno(EISDIR));
    }
    const auto len = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return std::unique_ptr<FileSource>(new FileSource(fd, len));
}

FileSource::~FileSource() {
    ::close(fd_);
}

Result<void> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    constexpr auto max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    std::size_t done = 0;
    while (done < buffer.size()) {
        if (offset > max_offset - done) {
            return std::unexpected(unexpected_eof());
        }
        const ssize_t got = ::pread(fd_, buffer.data() + done, buffer.size() - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(Error::io_errno(errno));
        }
        if (got == 0) {
            return std::unexpected(unexpected_eof());
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

Result<void> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset) {
        return std::unexpected(unexpected_eof());
    }
    if (!buffer.empty()) {
        std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    }
    return {};
}

// [SECTION] Box helpers

std::string fourcc_text(std::uint32_t code) {
    return std::string{static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                       static_cast<char>(code >> 8), static_cast<char>(code)};
}

std::vector<Box> boxes(std::span<const std::uint8_t> bytes) {
    std::vector<Box> list;
    std::size_t pos = 0;
    while (bytes.size() - pos >= 8) {
        const std::uint8_t* p = bytes.data() + pos;
        const std::size_t left = bytes.size() - pos;
        std::uint64_t size = be32(p);
        const std::uint32_t type = be32(p + 4);
        std::uint64_t header = 8;
        if (size == 1 && left >= 16) {
            size = be64(p + 8);
            header = 16;
        }
        if (size == 0) {
            size = left;  // to the end (a 64-bit 0 too: a box never finished)
        }
        if (size < header || size > left) {
            break;
        }
        list.push_back(Box{type, bytes.subspan(pos + header, size - header)});
        pos += size;
    }
    return list;
}

std::optional<std::span<const std::uint8_t>> find(std::span<const std::uint8_t> bytes,
                                                  std::uint32_t type) {
    for (const Box& box : boxes(bytes)) {
        if (box.type == type) {
            return box.payload;
        }
    }
    return std::nullopt;
}

Error eof() {
    return container("truncated MP4 box");
}

Result<std::span<const std::uint8_t>> Cur::take(std::uint64_t count) {
    if (count > remaining()) {
        return std::unexpected(eof());
    }
    const auto n = static_cast<std::size_t>(count);
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
}

Result<void> Cur::skip(std::uint64_t count) {
    if (count > remaining()) {
        return std::unexpected(eof());
    }
    pos_ += static_cast<std::size_t>(count);
    return {};
}

// Reads `N` bytes as a big-endian number.
template <typename T, std::size_t N>
static Result<T> read_be(Cur& cur) {
    auto bytes = cur.take(N);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    std::uint64_t value = 0;
    for (const std::uint8_t b : *bytes) {
        value = (value << 8) | b;
    }
    return static_cast<T>(value);
}

Result<std::uint8_t> Cur::u8() {
    return read_be<std::uint8_t, 1>(*this);
}
Result<std::uint16_t> Cur::u16() {
    return read_be<std::uint16_t, 2>(*this);
}
Result<std::uint32_t> Cur::u32() {
    return read_be<std::uint32_t, 4>(*this);
}
Result<std::uint64_t> Cur::u64() {
    return read_be<std::uint64_t, 8>(*this);
}

// Propagates the error of a Result expression, or yields its value.
#define TRY(expr)                                        \
    __extension__({                                      \
        auto try_result_ = (expr);                       \
        if (!try_result_) {                              \
            return std::unexpected(try_result_.error()); \
        }                                                \
        *std::move(try_result_);                         \
    })
#define TRY_VOID(expr)                                   \
    do {                                                 \
        auto try_result_ = (expr);                       \
        if (!try_result_) {                              \
            return std::unexpected(try_result_.error()); \
        }                                                \
    } while (false)

namespace {

// [SECTION] Arithmetic

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// value x 1,000,000 / timescale, truncated, saturated to 64 bits. `value`
// spans unsigned 64-bit times plus a signed 32-bit composition offset, so the
// product needs 128 bits.
std::int64_t to_us(i128 value, std::uint32_t timescale) {
    constexpr std::int64_t fast = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    if (value >= -fast && value <= fast) {
        return static_cast<std::int64_t>(value) * 1'000'000 / timescale;
    }
    const i128 us = value * 1'000'000 / timescale;
    constexpr i128 lo = std::numeric_limits<std::int64_t>::min();
    constexpr i128 hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp(us, lo, hi));
}

// Logs, once per file, that a file lists more samples than it can hold.
class PartLog {
  public:
    void note() {
        if (!logged_) {
            logged_ = true;
            orvelle_support::log(
                "MP4 file indexed only in part: it lists more samples than it can hold");
        }
    }

  private:
    bool logged_ = false;
};

// How many more entries one track may add to the index: never more than
// `cap`, which is at most max_indexed_samples and the file's length.
class Budget {
  public:
    Budget(std::uint64_t cap, PartLog& log) : left_(cap), log_(&log) {}
    // Grants up to `wanted` entries; notes when the budget runs out.
    std::uint64_t take(std::uint64_t wanted) {
        const std::uint64_t granted = std::min(wanted, left_);
        left_ -= granted;
        if (granted < wanted) {
            log_->note();
        }
        return granted;
    }

  private:
    std::uint64_t left_;
    PartLog* log_;
};

std::uint64_t entry_cap(std::uint64_t file_len) {
    return std::min(file_len, max_indexed_samples);
}

// start + count x size, saturated to 64 bits.
std::uint64_t offset_after(std::uint64_t start, std::uint64_t count, std::uint64_t size) {
    const auto end = static_cast<u128>(start) + static_cast<u128>(count) * size;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return end > max ? max : static_cast<std::uint64_t>(end);
}

}  // namespace

// [SECTION] SampleIndex

SampleRef SampleIndex::at(std::size_t i) const {
    if (i >= size()) {
        throw std::out_of_range("SampleIndex::at");
    }
    return (*this)[i];
}

SampleRef SampleIndex::at_hint(std::size_t i, std::size_t& hint) const {
    if (!compact_) {
        return list_[i];
    }
    // chunks_ ends with the totals entry: chunk c holds the elements from
    // chunks_[c].first_unit up to chunks_[c + 1].first_unit.
    const auto holds = [&](std::size_t c) {
        return c + 1 < chunks_.size() && chunks_[c].first_unit <= i &&
               i < chunks_[c + 1].first_unit;
    };
    if (!holds(hint)) {
        if (holds(hint + 1)) {
            ++hint;
        } else {
            const auto after = std::upper_bound(
                chunks_.begin(), chunks_.end() - 1, std::uint64_t{i},
                [](std::uint64_t unit, const Chunk& chunk) { return unit < chunk.first_unit; });
            hint = static_cast<std::size_t>(after - chunks_.begin()) - 1;
        }
    }
    const Chunk& chunk = chunks_[hint];
    const std::uint64_t first = (i - chunk.first_unit) * run_;  // sample within the chunk
    const std::uint64_t count =
        std::min<std::uint64_t>(run_, chunks_[hint + 1].first_sample - chunk.first_sample - first);
    const i128 time = i128{chunk.first_sample + first} * delta_ + shift_;
    SampleRef sample;
    sample.offset = offset_after(chunk.offset, first, sample_size_);
    sample.size = static_cast<std::uint32_t>(count * sample_size_);
    sample.dts_us = to_us(time, timescale_);
    sample.pts_us = sample.dts_us;
    sample.key = true;
    return sample;
}

// What the indexing code builds a SampleIndex with.
struct detail::IndexAccess {
    static std::vector<SampleRef>& list(SampleIndex& index) { return index.list_; }
    static std::int64_t& shift(SampleIndex& index) { return index.shift_; }
    static void set_compact(SampleIndex& index, std::vector<SampleIndex::Chunk> chunks,
                            std::uint32_t sample_size, std::uint32_t delta, std::uint32_t run,
                            std::uint32_t timescale) {
        index.compact_ = true;
        index.units_ = static_cast<std::size_t>(chunks.back().first_unit);
        index.chunks_ = std::move(chunks);
        index.sample_size_ = sample_size;
        index.delta_ = delta;
        index.run_ = run;
        index.timescale_ = timescale;
    }
    // Turns a compact index into the per-sample form (fragments then add to
    // it), at most `cap` samples.
    static void expand(SampleIndex& index, std::uint64_t cap, PartLog& log) {
        if (!index.compact_) {
            return;
        }
        std::vector<SampleRef> list;
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(index.size(), cap));
        if (count < index.size()) {
            log.note();
        }
        list.reserve(count);
        for (auto it = index.begin(); list.size() < count; ++it) {
            list.push_back(*it);
        }
        const std::int64_t shift = index.shift_;
        index = SampleIndex{};
        index.list_ = std::move(list);
        index.shift_ = shift;
    }
    using Chunk = SampleIndex::Chunk;
};

namespace {

// [SECTION] Tracks

// A sample table: `count` entries of `entry_size` bytes, confirmed present.
struct Table {
    std::span<const std::uint8_t> bytes;
    std::uint32_t count = 0;
    std::size_t entry_size = 0;
    std::uint32_t at(std::uint32_t index, std::size_t field) const {
        return be32(bytes.data() + std::size_t{index} * entry_size + field * 4);
    }
    std::uint64_t at64(std::uint32_t index) const {
        return be64(bytes.data() + std::size_t{index} * entry_size);
    }
};

// Reads the entry count after `cur`'s position and the entries behind it.
Result<Table> read_table(Cur& cur, std::size_t entry_size) {
    Table table;
    table.count = TRY(cur.u32());
    table.entry_size = entry_size;
    table.bytes = TRY(cur.take(std::uint64_t{table.count} * entry_size));
    return table;
}

// An optional table in `stbl`: after `skip` bytes (version and flags), an
// entry count and the entries.
Result<Table> optional_table(std::span<const std::uint8_t> stbl, std::uint32_t type,
                             std::size_t entry_size) {
    const auto payload = find(stbl, type);
    if (!payload) {
        return Table{};
    }
    Cur cur(*payload);
    TRY_VOID(cur.skip(4));
    return read_table(cur, entry_size);
}

std::span<const std::uint8_t> tail(std::span<const std::uint8_t> bytes, std::size_t from) {
    return from <= bytes.size() ? bytes.subspan(from) : std::span<const std::uint8_t>{};
}

// The payload of the last child box of one of `types`, as bytes.
Bytes last_child(std::span<const std::uint8_t> children,
                 std::initializer_list<std::uint32_t> types) {
    std::optional<std::span<const std::uint8_t>> found;
    for (const Box& box : boxes(children)) {
        if (std::find(types.begin(), types.end(), box.type) != types.end()) {
            found = box.payload;
        }
    }
    return found ? Bytes(found->begin(), found->end()) : Bytes{};
}

Result<void> parse_sample_entry(Track& track, std::uint32_t handler,
                                std::span<const std::uint8_t> stbl) {
    const auto stsd = find(stbl, fourcc("stsd"));
    if (!stsd) {
        return std::unexpected(container("no stsd"));
    }
    Cur stsd_cur(*stsd);
    TRY_VOID(stsd_cur.skip(8));
    const auto entries = boxes(stsd_cur.rest());
    if (entries.empty()) {
        return std::unexpected(container("empty stsd"));
    }
    const Box& entry = entries.front();
    track.codec = fourcc_text(entry.type);
    Cur cur(entry.payload);
    if (handler == fourcc("soun")) {
        track.kind = TrackKind::Audio;
        TRY_VOID(cur.skip(8));
        const std::uint16_t version = TRY(cur.u16());
        TRY_VOID(cur.skip(6));
        track.channels = TRY(cur.u16());
        TRY_VOID(cur.skip(6));
        track.sample_rate = TRY(cur.u32()) >> 16;
        const std::size_t children = version == 1 ? 44 : version == 2 ? 64 : 28;
        track.config = last_child(tail(entry.payload, children), {fourcc("dOps"), fourcc("esds")});
    } else if (handler == fourcc("vide")) {
        track.kind = TrackKind::Video;
        TRY_VOID(cur.skip(24));
        track.width = TRY(cur.u16());
        track.height = TRY(cur.u16());
        track.config = last_child(tail(entry.payload, 78),
                                  {fourcc("avcC"), fourcc("av1C"), fourcc("hvcC"), fourcc("vpcC")});
    }
    return {};
}

// The "stsc" entries that decide some chunk's sample count: for chunk k the
// count is that of the last entry (in list order) whose first chunk is <= k.
// Keeping only entries whose first chunk is below every later entry's gives
// a list ascending by first chunk over which one pointer walks, for any
// order the file has.
struct ChunkRun {
    std::uint32_t first_chunk;
    std::uint32_t samples_per_chunk;
};
std::vector<ChunkRun> chunk_runs(const Table& stsc) {
    std::vector<ChunkRun> runs;
    std::uint64_t later_min = std::numeric_limits<std::uint64_t>::max();
    for (std::uint32_t i = stsc.count; i-- > 0;) {
        const std::uint32_t first = stsc.at(i, 0);
        if (first < later_min) {
            runs.push_back({first, stsc.at(i, 1)});
            later_min = first;
        }
    }
    std::reverse(runs.begin(), runs.end());
    return runs;
}

// Bisection in the ascending list of 1-based sync sample numbers.
bool is_sync(const Table& stss, std::uint32_t number) {
    std::uint32_t lo = 0;
    std::uint32_t hi = stss.count;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        const std::uint32_t value = stss.at(mid, 0);
        if (value == number) {
            return true;
        }
        if (value < number) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return false;
}

// Decode times from "stts" and composition offsets from "ctts" (0 where
// none), walked in step, one sample at a time.
class TimeWalk {
  public:
    TimeWalk(const Table& stts, const Table& ctts, bool ctts_signed)
        : stts_(stts), ctts_(ctts), ctts_signed_(ctts_signed) {}

    // The next sample's decode time and composition offset, in track units;
    // false once "stts" has no more samples.
    bool next(std::uint64_t& time, std::int64_t& composition) {
        while (stts_left_ == 0) {
            if (stts_entry_ >= stts_.count) {
                return false;
            }
            stts_left_ = stts_.at(stts_entry_, 0);
            delta_ = stts_.at(stts_entry_, 1);
            ++stts_entry_;
        }
        --stts_left_;
        while (ctts_left_ == 0 && ctts_entry_ < ctts_.count) {
            ctts_left_ = ctts_.at(ctts_entry_, 0);
            const std::uint32_t raw = ctts_.at(ctts_entry_, 1);
            composition_ =
                ctts_signed_ ? std::int64_t{static_cast<std::int32_t>(raw)} : std::int64_t{raw};
            ++ctts_entry_;
        }
        composition = 0;
        if (ctts_left_ > 0) {
            composition = composition_;
            --ctts_left_;
        }
        time = time_;
        time_ = add_sat(time_, delta_);
        return true;
    }

  private:
    const Table& stts_;
    const Table& ctts_;
    bool ctts_signed_;
    std::uint32_t stts_entry_ = 0;
    std::uint32_t stts_left_ = 0;
    std::uint32_t delta_ = 0;
    std::uint64_t time_ = 0;
    std::uint32_t ctts_entry_ = 0;
    std::uint32_t ctts_left_ = 0;
    std::int64_t composition_ = 0;
};

// A track's edit list in the forms that are applied: the length of the
// empty edits before the first media edit (movie units), and that edit's
// media time and length.
struct EditList {
    std::uint64_t empty = 0;
    std::optional<std::int64_t> media_time;  // none: no media edit
    std::uint64_t duration = 0;
};

Result<std::optional<EditList>> read_edit_list(std::span<const std::uint8_t> trak) {
    const auto edts = find(trak, fourcc("edts"));
    const auto elst = edts ? find(*edts, fourcc("elst")) : std::nullopt;
    if (!elst) {
        return std::optional<EditList>{};
    }
    Cur cur(*elst);
    const std::uint8_t version = TRY(cur.u8());
    TRY_VOID(cur.skip(3));
    const Table entries = TRY(read_table(cur, version == 1 ? 20 : 12));
    EditList edits;
    bool any = false;
    for (std::uint32_t i = 0; i < entries.count; ++i) {
        std::uint64_t duration = entries.at(i, 0);
        std::int64_t media_time = static_cast<std::int32_t>(entries.at(i, 1));
        if (version == 1) {
            duration = entries.at64(i);
            media_time = static_cast<std::int64_t>(be64(entries.bytes.data() + i * 20 + 8));
        }
        any = true;
        if (media_time == -1) {
            edits.empty = add_sat(edits.empty, duration);
            continue;
        }
        if (media_time >= 0) {
            edits.media_time = media_time;
            edits.duration = duration;
        }
        break;  // later edits are not applied
    }
    return any ? std::optional<EditList>{edits} : std::optional<EditList>{};
}

// value x to / from, rounded to the nearest, saturated to 63 bits.
std::int64_t rescale(std::uint64_t value, std::uint32_t to, std::uint32_t from) {
    const auto scaled = (static_cast<u128>(value) * to + from / 2) / from;
    constexpr auto max = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(scaled > max ? max : scaled);
}

// The track units that the edit list adds to every time: the empty edits'
// length, less the time that the media edit makes the start. That time is
// the edit's media time for sound; for video, the time of the first frame
// shown at or after it inside the edit (`first_shown` finds it), so that a
// picture is there at the start (the edit's media time when none is).
template <typename FirstShown>
std::int64_t edit_shift(const EditList& edits, const Track& track, std::uint32_t movie_timescale,
                        FirstShown first_shown) {
    const std::int64_t delay = rescale(edits.empty, track.timescale, movie_timescale);
    if (!edits.media_time) {
        return delay;
    }
    const std::int64_t start = *edits.media_time;
    std::int64_t shown = start;
    if (track.kind == TrackKind::Video) {
        const std::int64_t length = rescale(edits.duration, track.timescale, movie_timescale);
        constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
        const std::int64_t end = length > 0 && length <= max - start ? start + length : max;
        shown = first_shown(start, end).value_or(start);
    }
    const i128 shift = i128{delay} - shown;
    return static_cast<std::int64_t>(std::clamp<i128>(
        shift, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
}

// The number of samples of chunk `chunk` (0-based) by the "stsc" runs, with
// `run` the position of the walk in `runs`.
std::uint64_t chunk_samples(const std::vector<ChunkRun>& runs, std::size_t& run,
                            std::uint32_t chunk) {
    const std::uint64_t number = std::uint64_t{chunk} + 1;
    while (run + 1 < runs.size() && runs[run + 1].first_chunk <= number) {
        ++run;
    }
    return !runs.empty() && runs[run].first_chunk <= number ? runs[run].samples_per_chunk : 1;
}

// The sample tables of one "stbl".
struct SampleTables {
    Table stts;
    Table stss;
    bool has_stss = false;
    Table stsc;
    Table ctts;
    bool ctts_signed = false;
    std::uint32_t fixed_size = 0;
    std::uint64_t size_count = 0;
    Table sizes;
    Table chunks;
    bool wide_offsets = false;

    std::uint64_t chunk_offset(std::uint32_t chunk) const {
        return wide_offsets ? chunks.at64(chunk) : chunks.at(chunk, 0);
    }
};

Result<SampleTables> read_sample_tables(std::span<const std::uint8_t> stbl) {
    SampleTables t;
    t.stts = TRY(optional_table(stbl, fourcc("stts"), 8));
    t.stss = TRY(optional_table(stbl, fourcc("stss"), 4));
    t.has_stss = find(stbl, fourcc("stss")).has_value();
    t.stsc = TRY(optional_table(stbl, fourcc("stsc"), 12));
    if (const auto payload = find(stbl, fourcc("ctts"))) {
        Cur cur(*payload);
        t.ctts_signed = TRY(cur.u8()) != 0;
        TRY_VOID(cur.skip(3));
        t.ctts = TRY(read_table(cur, 8));
    }
    if (const auto payload = find(stbl, fourcc("stsz"))) {
        Cur cur(*payload);
        TRY_VOID(cur.skip(4));
        t.fixed_size = TRY(cur.u32());
        const std::uint32_t count = TRY(cur.u32());
        if (t.fixed_size == 0) {
            t.sizes.count = count;
            t.sizes.entry_size = 4;
            t.sizes.bytes = TRY(cur.take(std::uint64_t{count} * 4));
        }
        t.size_count = count;
    }
    if (find(stbl, fourcc("stco"))) {
        t.chunks = TRY(optional_table(stbl, fourcc("stco"), 4));
    } else if (find(stbl, fourcc("co64"))) {
        t.chunks = TRY(optional_table(stbl, fourcc("co64"), 8));
        t.wide_offsets = true;
    }
    return t;
}

// The one duration that every sample of `stts` has, if they share one.
std::optional<std::uint32_t> common_delta(const Table& stts) {
    std::optional<std::uint32_t> delta;
    for (std::uint32_t i = 0; i < stts.count; ++i) {
        if (stts.at(i, 0) == 0) {
            continue;
        }
        if (delta && *delta != stts.at(i, 1)) {
            return std::nullopt;
        }
        delta = stts.at(i, 1);
    }
    return delta;
}

// The compact form: samples of one size `t.fixed_size`, `delta` apart, all
// sync samples, at most `count` of them (and `cap` chunks).
void index_compact(Track& track, const SampleTables& t, std::uint32_t delta, std::uint64_t count,
                   std::uint64_t cap, PartLog& log, const std::optional<EditList>& edits,
                   std::uint32_t movie_timescale) {
    using Chunk = detail::IndexAccess::Chunk;
    // Uncompressed audio: runs of up to 1024 one-tick samples per element.
    constexpr std::uint32_t audio_run = 1024;
    const bool runs_of_audio =
        track.kind == TrackKind::Audio && delta == 1 &&
        t.fixed_size <= std::numeric_limits<std::uint32_t>::max() / audio_run;
    const std::uint32_t run = runs_of_audio ? audio_run : 1;

    std::vector<Chunk> chunks;
    // The chunk table's bytes are there: its count may set memory aside.
    chunks.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(t.chunks.count, cap)) + 1);
    const std::vector<ChunkRun> runs = chunk_runs(t.stsc);
    std::size_t stsc_run = 0;
    std::uint64_t sample = 0;
    std::uint64_t unit = 0;
    for (std::uint32_t chunk = 0; chunk < t.chunks.count && sample < count; ++chunk) {
        const std::uint64_t n = std::min(chunk_samples(runs, stsc_run, chunk), count - sample);
        if (n == 0) {
            continue;
        }
        if (chunks.size() >= cap) {
            log.note();
            break;
        }
        chunks.push_back(Chunk{t.chunk_offset(chunk), sample, unit});
        sample += n;
        unit += (n + run - 1) / run;
    }
    chunks.push_back(Chunk{0, sample, unit});
    SampleIndex& index = track.samples;
    detail::IndexAccess::set_compact(index, std::move(chunks), t.fixed_size, delta, run,
                                     track.timescale);
    if (edits) {
        const std::uint64_t samples = sample;
        // Sample k is shown at k x delta.
        detail::IndexAccess::shift(index) = edit_shift(
            *edits, track, movie_timescale,
            [&](std::int64_t start, std::int64_t end) -> std::optional<std::int64_t> {
                if (delta == 0) {
                    return start < end && samples > 0 && start <= 0 ? std::optional<std::int64_t>{0}
                                                                    : std::nullopt;
                }
                const std::uint64_t k = (static_cast<std::uint64_t>(start) + delta - 1) / delta;
                const i128 at = i128{k} * delta;
                if (k >= samples || at >= end) {
                    return std::nullopt;
                }
                return static_cast<std::int64_t>(at);
            });
    }
}

Result<void> index_samples(Track& track, std::span<const std::uint8_t> stbl, std::uint64_t file_len,
                           PartLog& log, const std::optional<EditList>& edits,
                           std::uint32_t movie_timescale) {
    const SampleTables t = TRY(read_sample_tables(stbl));

    // The number of decode times, counted only up to the number of sizes.
    std::uint64_t time_count = 0;
    for (std::uint32_t i = 0; i < t.stts.count && time_count < t.size_count; ++i) {
        time_count += t.stts.at(i, 0);
    }
    const std::uint64_t wanted = std::min(t.size_count, time_count);

    // Samples of one size and one duration, all sync samples, shown when
    // decoded: computed from the chunks.
    const std::optional<std::uint32_t> delta = common_delta(t.stts);
    if (t.fixed_size != 0 && delta && t.ctts.count == 0 && !t.has_stss) {
        const std::uint64_t count = std::min(wanted, file_len);
        if (count < wanted) {
            log.note();
        }
        index_compact(track, t, *delta, count, entry_cap(file_len), log, edits, movie_timescale);
        return {};
    }

    // Only a size table confirms the count; then memory can be set aside.
    Budget budget(entry_cap(file_len), log);
    const std::uint64_t limit = budget.take(wanted);
    std::vector<SampleRef>& samples = detail::IndexAccess::list(track.samples);
    if (t.fixed_size == 0) {
        samples.reserve(static_cast<std::size_t>(limit));
    }

    // Offsets and sizes: chunk by chunk, each chunk's samples back to back.
    const std::vector<ChunkRun> runs = chunk_runs(t.stsc);
    std::size_t run = 0;
    for (std::uint32_t chunk = 0; chunk < t.chunks.count && samples.size() < limit; ++chunk) {
        const std::uint64_t per_chunk = chunk_samples(runs, run, chunk);
        std::uint64_t offset = t.chunk_offset(chunk);
        for (std::uint64_t i = 0; i < per_chunk && samples.size() < limit; ++i) {
            const auto index = static_cast<std::uint32_t>(samples.size());
            SampleRef sample;
            sample.offset = offset;
            sample.size = t.fixed_size != 0 ? t.fixed_size : t.sizes.at(index, 0);
            offset = add_sat(offset, sample.size);
            samples.push_back(sample);
        }
    }

    // Times; `samples` is no longer than the decode times.
    std::int64_t shift = 0;
    if (edits) {
        shift = edit_shift(
            *edits, track, movie_timescale,
            [&](std::int64_t start, std::int64_t end) -> std::optional<std::int64_t> {
                TimeWalk walk(t.stts, t.ctts, t.ctts_signed);
                std::optional<i128> first;
                std::uint64_t time = 0;
                std::int64_t composition = 0;
                for (std::size_t i = 0; i < samples.size() && walk.next(time, composition); ++i) {
                    const i128 shown = i128{time} + composition;
                    if (shown >= start && shown < end && (!first || shown < *first)) {
                        first = shown;
                    }
                }
                return first ? std::optional<std::int64_t>{static_cast<std::int64_t>(*first)}
                             : std::nullopt;
            });
        detail::IndexAccess::shift(track.samples) = shift;
    }
    // Samples before the media edit's start that no decoder needs are cut
    // away: for sound, those before the one that starts at or before a
    // second ahead of it (a decoder's warm-up); for video, those before the
    // last sync sample decoded and shown at or before it (players cut the
    // same).
    std::optional<i128> keep_from;
    if (edits && edits->media_time && track.kind != TrackKind::Other) {
        keep_from = *edits->media_time;
        if (track.kind == TrackKind::Audio) {
            keep_from = std::max<i128>(*keep_from - track.timescale, 0);
        }
    }
    std::size_t first_kept = 0;
    TimeWalk walk(t.stts, t.ctts, t.ctts_signed);
    std::uint64_t time = 0;
    std::int64_t composition = 0;
    for (std::size_t i = 0; i < samples.size() && walk.next(time, composition); ++i) {
        SampleRef& sample = samples[i];
        sample.dts_us = to_us(i128{time} + shift, track.timescale);
        sample.pts_us = to_us(i128{time} + composition + shift, track.timescale);
        sample.key = !t.has_stss || is_sync(t.stss, static_cast<std::uint32_t>(i + 1));
        if (keep_from && sample.key && i128{time} <= *keep_from &&
            i128{time} + composition <= *keep_from) {
            first_kept = i;
        }
    }
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(first_kept));
    return {};
}

// One "trak", added to `tracks` unless it has no track header.
Result<void> parse_track(std::span<const std::uint8_t> trak, std::uint32_t movie_timescale,
                         std::uint64_t file_len, PartLog& log, std::vector<Track>& tracks) {
    const auto tkhd = find(trak, fourcc("tkhd"));
    if (!tkhd) {
        return {};
    }
    const auto mdia = find(trak, fourcc("mdia"));
    if (!mdia) {
        return std::unexpected(container("trak without mdia"));
    }
    const auto mdhd = find(*mdia, fourcc("mdhd"));
    if (!mdhd) {
        return std::unexpected(container("no mdhd"));
    }
    const auto hdlr = find(*mdia, fourcc("hdlr"));
    if (!hdlr) {
        return std::unexpected(container("no hdlr"));
    }
    const auto minf = find(*mdia, fourcc("minf"));
    const auto stbl = minf ? find(*minf, fourcc("stbl")) : std::nullopt;
    if (!stbl) {
        return std::unexpected(container("no stbl"));
    }

    Track track;
    if (tkhd->size() < 4) {
        return std::unexpected(eof());
    }
    Cur tk(*tkhd);
    const std::uint8_t tk_version = TRY(tk.u8());
    TRY_VOID(tk.skip(3 + (tk_version == 1 ? 16 : 8)));
    track.track_id = TRY(tk.u32());

    Cur md(*mdhd);
    const std::uint8_t md_version = TRY(md.u8());
    TRY_VOID(md.skip(3 + (md_version == 1 ? 16 : 8)));
    track.timescale = std::max<std::uint32_t>(TRY(md.u32()), 1);
    const std::uint64_t duration = md_version == 1 ? TRY(md.u64()) : TRY(md.u32());
    track.duration_us = to_us(duration, track.timescale);

    Cur hd(*hdlr);
    TRY_VOID(hd.skip(8));
    const std::uint32_t handler = TRY(hd.u32());

    TRY_VOID(parse_sample_entry(track, handler, *stbl));
    const std::optional<EditList> edits = TRY(read_edit_list(trak));
    TRY_VOID(index_samples(track, *stbl, file_len, log, edits, movie_timescale));
    tracks.push_back(std::move(track));
    return {};
}

Result<std::vector<Track>> parse_movie(std::span<const std::uint8_t> moov, std::uint64_t file_len,
                                       PartLog& log) {
    std::uint32_t movie_timescale = 1;  // of edit lengths
    if (const auto mvhd = find(moov, fourcc("mvhd"))) {
        Cur cur(*mvhd);
        const std::uint8_t version = TRY(cur.u8());
        TRY_VOID(cur.skip(3 + (version == 1 ? 16 : 8)));
        movie_timescale = std::max<std::uint32_t>(TRY(cur.u32()), 1);
    }
    std::vector<Track> tracks;
    for (const Box& box : boxes(moov)) {
        if (box.type != fourcc("trak")) {
            continue;
        }
        TRY_VOID(parse_track(box.payload, movie_timescale, file_len, log, tracks));
    }
    return tracks;
}

// [SECTION] Fragments

struct Defaults {
    std::uint32_t duration = 0;
    std::uint32_t size = 0;
    std::uint32_t flags = 0;
};

constexpr std::uint32_t non_sync_flag = 0x10000;

// The state that fragments carry from one "moof" to the next.
class FragmentIndexer {
  public:
    FragmentIndexer(std::vector<Track>& tracks, std::span<const std::uint8_t> moov,
                    std::uint64_t file_len, PartLog& log)
        : tracks_(tracks),
          log_(log),
          cap_(entry_cap(file_len)),
          budgets_(tracks.size()),
          decode_time_(tracks.size(), 0) {
        for (std::size_t i = tracks.size(); i-- > 0;) {
            by_id_[tracks[i].track_id] = i;  // the first track with an ID wins
        }
        if (const auto mvex = find(moov, fourcc("mvex"))) {
            for (const Box& box : boxes(*mvex)) {
                if (box.type != fourcc("trex") || box.payload.size() < 24) {
                    continue;
                }
                const std::uint8_t* p = box.payload.data();
                trex_[be32(p + 4)] = Defaults{be32(p + 12), be32(p + 16), be32(p + 20)};
            }
        }
    }

    // One "moof" whose first byte lies at `moof_offset`.
    Result<void> add(std::span<const std::uint8_t> moof, std::uint64_t moof_offset) {
        for (const Box& box : boxes(moof)) {
            if (box.type == fourcc("traf")) {
                TRY_VOID(add_traf(box.payload, moof_offset));
            }
        }
        return {};
    }

    // Tracks with fragment samples but no duration take it from the
    // fragments' running decode time.
    void finish() {
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            Track& track = tracks_[i];
            if (!track.samples.empty() && track.duration_us == 0) {
                track.duration_us = to_us(decode_time_[i], track.timescale);
            }
        }
    }

  private:
    Result<void> add_traf(std::span<const std::uint8_t> traf, std::uint64_t moof_offset) {
        const auto tfhd = find(traf, fourcc("tfhd"));
        if (!tfhd) {
            return {};
        }
        if (tfhd->size() < 8) {
            return std::unexpected(eof());
        }
        Cur th(*tfhd);
        const std::uint32_t tf_flags = TRY(th.u32()) & 0xFFFFFFu;
        const std::uint32_t track_id = TRY(th.u32());
        const auto found = by_id_.find(track_id);
        if (found == by_id_.end()) {
            return {};
        }
        const std::size_t t = found->second;
        Track& track = tracks_[t];
        if (!budgets_[t]) {
            // Fragments add entries: the movie box's samples get one each,
            // and the fragments the rest of the track's budget.
            detail::IndexAccess::expand(track.samples, cap_, log_);
            budgets_[t].emplace(cap_ - track.samples.size(), log_);
        }
        Defaults defaults;
        if (const auto trex = trex_.find(track_id); trex != trex_.end()) {
            defaults = trex->second;
        }
        std::uint64_t base = moof_offset;
        if (tf_flags & 0x01) {
            base = TRY(th.u64());
        }
        if (tf_flags & 0x02) {
            TRY_VOID(th.skip(4));
        }
        if (tf_flags & 0x08) {
            defaults.duration = TRY(th.u32());
        }
        if (tf_flags & 0x10) {
            defaults.size = TRY(th.u32());
        }
        if (tf_flags & 0x20) {
            defaults.flags = TRY(th.u32());
        }

        if (const auto tfdt = find(traf, fourcc("tfdt"))) {
            if (tfdt->size() < 4) {
                return std::unexpected(eof());
            }
            Cur cur(*tfdt);
            const std::uint8_t version = TRY(cur.u8());
            TRY_VOID(cur.skip(3));
            decode_time_[t] = version == 1 ? TRY(cur.u64()) : TRY(cur.u32());
        }

        // Where the next run without a data offset starts; empty once an
        // offset left the file's range (the rest of this "traf" is dropped).
        std::optional<std::uint64_t> next = base;
        for (const Box& box : boxes(traf)) {
            if (box.type != fourcc("trun")) {
                continue;
            }
            if (box.payload.size() < 4) {
                return std::unexpected(eof());
            }
            Cur cur(box.payload);
            const std::uint32_t head = TRY(cur.u32());
            const bool signed_offsets = (head >> 24) != 0;
            const std::uint32_t flags = head & 0xFFFFFFu;
            const std::uint32_t count = TRY(cur.u32());
            if (flags & 0x01) {
                const auto data_offset = static_cast<std::int32_t>(TRY(cur.u32()));
                const i128 start = i128{base} + data_offset;
                next.reset();
                if (start >= 0 && start <= std::numeric_limits<std::uint64_t>::max()) {
                    next = static_cast<std::uint64_t>(start);
                }
            }
            std::optional<std::uint32_t> first_flags;
            if (flags & 0x04) {
                first_flags = TRY(cur.u32());
            }
            std::uint64_t field_bytes = 0;
            for (const std::uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u}) {
                field_bytes += (flags & bit) ? 4 : 0;
            }
            // Per-sample fields must all be there before any sample is added.
            Cur fields(TRY(cur.take(std::uint64_t{count} * field_bytes)));
            if (!next) {
                continue;
            }
            const std::uint64_t granted = budgets_[t]->take(count);
            std::vector<SampleRef>& samples = detail::IndexAccess::list(track.samples);
            const std::int64_t shift = detail::IndexAccess::shift(track.samples);
            std::uint64_t offset = *next;
            for (std::uint64_t i = 0; i < granted; ++i) {
                const std::uint32_t duration =
                    (flags & 0x100) ? TRY(fields.u32()) : defaults.duration;
                const std::uint32_t size = (flags & 0x200) ? TRY(fields.u32()) : defaults.size;
                std::uint32_t sample_flags = defaults.flags;
                if (flags & 0x400) {
                    sample_flags = TRY(fields.u32());
                } else if (i == 0 && first_flags) {
                    sample_flags = *first_flags;
                }
                std::int64_t composition = 0;
                if (flags & 0x800) {
                    const std::uint32_t raw = TRY(fields.u32());
                    composition = signed_offsets ? std::int64_t{static_cast<std::int32_t>(raw)}
                                                 : std::int64_t{raw};
                }
                SampleRef sample;
                sample.offset = offset;
                sample.size = size;
                sample.dts_us = to_us(i128{decode_time_[t]} + shift, track.timescale);
                sample.pts_us = to_us(i128{decode_time_[t]} + composition + shift, track.timescale);
                sample.key = (sample_flags & non_sync_flag) == 0;
                samples.push_back(sample);
                decode_time_[t] = add_sat(decode_time_[t], duration);
                offset = add_sat(offset, size);
            }
            next = offset;
        }
        return {};
    }

    std::vector<Track>& tracks_;
    PartLog& log_;
    std::uint64_t cap_;
    std::vector<std::optional<Budget>> budgets_;  // per track, from its first fragment
    std::vector<std::uint64_t> decode_time_;      // running decode time per track, track units
    std::unordered_map<std::uint32_t, std::size_t> by_id_;
    std::unordered_map<std::uint32_t, Defaults> trex_;
};

// [SECTION] Mp4File

// Reads top-level box headers in order, through a window so that a file of
// many small boxes costs few reads.
class TopLevel {
  public:
    struct Header {
        std::uint32_t type = 0;
        std::uint64_t offset = 0;  // first byte of the box
        std::uint64_t header = 8;
        std::uint64_t size = 0;  // whole box; may run past the file's end
    };

    explicit TopLevel(const ReadAt& source) : source_(source), len_(source.len()) {}

    // The next header, none at the end, or an error ("bad box size", Io).
    Result<std::optional<Header>> next() {
        if (len_ < 8 || pos_ > len_ - 8) {
            return std::optional<Header>{};
        }
        const std::uint64_t want = std::min<std::uint64_t>(16, len_ - pos_);
        const std::uint8_t* p = TRY(window(pos_, want));
        Header h;
        h.offset = pos_;
        h.size = be32(p);
        h.type = be32(p + 4);
        if (h.size == 1 && want >= 16) {
            h.size = be64(p + 8);
            h.header = 16;
        }
        // Size 0 runs to the end of the file. So does a 64-bit size of 0:
        // that is a media data box whose writer never finished, and the
        // file is then reported as having no movie box.
        if (h.size == 0) {
            h.size = len_ - pos_;
        }
        if (h.size < h.header) {
            return std::unexpected(container("bad box size"));
        }
        return std::optional<Header>{h};
    }

    // Moves past `h`; false when the box runs past the file's end.
    bool advance(const Header& h) {
        if (h.size > len_ - pos_) {
            return false;
        }
        pos_ += h.size;
        return true;
    }

    bool fits(const Header& h) const { return h.size <= len_ - h.offset; }

  private:
    Result<const std::uint8_t*> window(std::uint64_t offset, std::uint64_t count) {
        if (offset < window_start_ || offset + count > window_start_ + window_.size()) {
            const std::uint64_t size = std::min<std::uint64_t>(64 * 1024, len_ - offset);
            window_.resize(static_cast<std::size_t>(size));
            TRY_VOID(source_.read_at(offset, window_));
            window_start_ = offset;
        }
        return window_.data() + (offset - window_start_);
    }

    const ReadAt& source_;
    std::uint64_t len_;
    std::uint64_t pos_ = 0;
    Bytes window_;
    std::uint64_t window_start_ = 0;
};

Result<Bytes> read_payload(const ReadAt& source, const TopLevel::Header& h) {
    Bytes payload(static_cast<std::size_t>(h.size - h.header));
    TRY_VOID(source.read_at(h.offset + h.header, payload));
    return payload;
}

}  // namespace

Mp4File::Mp4File(std::unique_ptr<ReadAt> source, std::vector<Track> tracks)
    : source_(std::move(source)), tracks_(std::move(tracks)) {
    for (const Track& track : tracks_) {
        duration_us_ = std::max(duration_us_, track.duration_us);
    }
}

Result<Mp4File> Mp4File::open(const std::filesystem::path& path) {
    auto source = TRY(FileSource::open(path));
    return from_source(std::move(source));
}

Result<Mp4File> Mp4File::from_source(std::unique_ptr<ReadAt> source) {
    const std::uint64_t len = source->len();
    if (len < 8) {
        return std::unexpected(container("no moov box (recording was not finished?)"));
    }
    // First pass: check every top-level box and find the last movie box.
    std::optional<TopLevel::Header> moov;
    bool has_fragments = false;
    {
        TopLevel scan(*source);
        while (auto h = TRY(scan.next())) {
            const bool moof = h->type == fourcc("moof") && h->size < max_moof_size;
            if ((h->type == fourcc("moov") || moof) && !scan.fits(*h)) {
                return std::unexpected(unexpected_eof());
            }
            if (h->type == fourcc("moov")) {
                moov = *h;
            }
            has_fragments = has_fragments || moof;
            if (!scan.advance(*h)) {
                break;
            }
        }
    }
    if (!moov) {
        return std::unexpected(container("no moov box (recording was not finished?)"));
    }
    const Bytes movie = TRY(read_payload(*source, *moov));
    PartLog log;
    std::vector<Track> tracks = TRY(parse_movie(movie, len, log));

    // Second pass: the fragments, one "moof" in memory at a time.
    if (has_fragments) {
        FragmentIndexer fragments(tracks, movie, len, log);
        TopLevel scan(*source);
        while (auto h = TRY(scan.next())) {
            if (h->type == fourcc("moof") && h->size < max_moof_size) {
                const Bytes moof = TRY(read_payload(*source, *h));
                TRY_VOID(fragments.add(moof, h->offset));
            }
            if (!scan.advance(*h)) {
                break;
            }
        }
        fragments.finish();
    }
    return Mp4File(std::move(source), std::move(tracks));
}

Result<Bytes> Mp4File::read_sample(const SampleRef& sample) const {
    const std::uint64_t len = source_->len();
    if (sample.offset > len || sample.size > len - sample.offset) {
        return std::unexpected(unexpected_eof());
    }
    Bytes bytes(sample.size);
    TRY_VOID(source_->read_at(sample.offset, bytes));
    return bytes;
}

}  // namespace orvelle_encode::mp4read
