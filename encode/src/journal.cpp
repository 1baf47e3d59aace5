#include "orvelle_encode/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "orvelle_encode/mp4.hpp"
#include "orvelle_encode/opus.hpp"
#include "orvelle_support/fd.hpp"
#include "orvelle_support/log.hpp"

namespace orvelle_encode::journal {

namespace {

using error::Error;
using types::Bytes;

constexpr std::uint8_t kind_set_up = 1;
constexpr std::uint8_t kind_sample = 2;
constexpr std::uint8_t kind_note = 3;
constexpr std::uint32_t version = 1;
constexpr std::size_t head_size = 8;
// No record of ours comes near this; a length past it is damage.
constexpr std::uint32_t max_record = 1u << 24;

void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads little-endian numbers from a payload; `ok` turns false past its end.
struct In {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    bool ok = true;

    std::uint64_t n(int width) {
        if (bytes.size() - at < static_cast<std::size_t>(width) || at > bytes.size()) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i)
            v |= std::uint64_t{bytes[at + static_cast<std::size_t>(i)]} << (8 * i);
        at += static_cast<std::size_t>(width);
        return v;
    }
    std::span<const std::uint8_t> take(std::size_t count) {
        if (bytes.size() - at < count) {
            ok = false;
            return {};
        }
        auto out = bytes.subspan(at, count);
        at += count;
        return out;
    }
};

Bytes set_up_payload(const types::VideoTrackInfo& video,
                     std::span<const types::AudioTrackInfo> audio) {
    Bytes out;
    out.push_back(static_cast<std::uint8_t>(video.codec));
    put32(out, video.width);
    put32(out, video.height);
    put32(out, video.fps_num);
    put32(out, video.fps_den);
    put32(out, static_cast<std::uint32_t>(video.config.size()));
    out.insert(out.end(), video.config.begin(), video.config.end());
    put32(out, static_cast<std::uint32_t>(audio.size()));
    for (const auto& a : audio) {
        put32(out, a.sample_rate);
        put32(out, a.pre_skip);
        out.push_back(a.channels);
    }
    return out;
}

std::optional<SetUp> read_set_up(std::span<const std::uint8_t> payload) {
    In in{payload};
    SetUp s;
    const auto codec = in.n(1);
    if (codec > static_cast<std::uint64_t>(types::VideoCodec::Vp9))
        return std::nullopt;
    s.video.codec = static_cast<types::VideoCodec>(codec);
    s.video.width = static_cast<std::uint32_t>(in.n(4));
    s.video.height = static_cast<std::uint32_t>(in.n(4));
    s.video.fps_num = static_cast<std::uint32_t>(in.n(4));
    s.video.fps_den = static_cast<std::uint32_t>(in.n(4));
    const auto config = in.take(static_cast<std::size_t>(in.n(4)));
    s.video.config.assign(config.begin(), config.end());
    const auto tracks = in.n(4);
    for (std::uint64_t i = 0; in.ok && i < tracks && i < 64; ++i) {
        types::AudioTrackInfo a;
        a.sample_rate = static_cast<std::uint32_t>(in.n(4));
        a.pre_skip = static_cast<std::uint16_t>(in.n(4));
        a.channels = static_cast<std::uint8_t>(in.n(1));
        s.audio.push_back(a);
    }
    if (!in.ok || s.audio.size() != tracks || s.video.fps_num == 0 || s.video.fps_den == 0)
        return std::nullopt;
    return s;
}

Bytes sample_payload(const SampleRecord& r) {
    Bytes out;
    put32(out, r.track);
    out.push_back(r.keyframe ? 1 : 0);
    put32(out, r.size);
    put64(out, static_cast<std::uint64_t>(r.time_us));
    put64(out, r.offset);
    put32(out, r.crc);
    return out;
}

std::optional<SampleRecord> read_sample(std::span<const std::uint8_t> payload) {
    In in{payload};
    SampleRecord r;
    r.track = static_cast<std::uint32_t>(in.n(4));
    r.keyframe = in.n(1) != 0;
    r.size = static_cast<std::uint32_t>(in.n(4));
    r.time_us = static_cast<std::int64_t>(in.n(8));
    r.offset = in.n(8);
    r.crc = static_cast<std::uint32_t>(in.n(4));
    if (!in.ok || in.at != payload.size())
        return std::nullopt;
    return r;
}

int write_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t at) {
    return orvelle_support::pwrite_all(fd, std::as_bytes(bytes), at);
}

int read_all(int fd, std::span<std::uint8_t> out, std::uint64_t at) {
    return orvelle_support::pread_all(fd, std::as_writable_bytes(out), at);
}

int sync(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

Error io(int code) {
    return Error::io_errno(code);
}

}  // namespace

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes at most 4 GiB a call.
    while (!bytes.empty()) {
        const std::size_t part = std::min<std::size_t>(bytes.size(), 1u << 30);
        crc = ::crc32(crc, bytes.data(), static_cast<uInt>(part));
        bytes = bytes.subspan(part);
    }
    return static_cast<std::uint32_t>(crc);
}

std::filesystem::path journal_path(const std::filesystem::path& media) {
    std::filesystem::path p = media;
    p += ".journal";
    return p;
}

error::Result<std::shared_ptr<Journal>> Journal::create(const std::filesystem::path& media,
                                                        FlushPolicy policy) {
    const int media_fd = ::open(media.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (media_fd < 0)
        return std::unexpected(io(errno));
    auto j = create_alone(journal_path(media), std::move(policy));
    if (!j) {
        ::close(media_fd);
        return j;
    }
    (*j)->media_fd_ = media_fd;
    return j;
}

error::Result<std::shared_ptr<Journal>> Journal::create_alone(const std::filesystem::path& path,
                                                              FlushPolicy policy) {
    std::shared_ptr<Journal> j(new Journal());
    j->path_ = path;
    j->policy_ = std::move(policy);
    j->fd_ = ::open(j->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (j->fd_ < 0)
        return std::unexpected(io(errno));
    if (::flock(j->fd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::unlink(j->path_.c_str());
        return std::unexpected(io(err));
    }
    Bytes head{'O', 'R', 'V', 'J'};
    put32(head, version);
    if (const int err = write_all(j->fd_, head, 0)) {
        ::unlink(j->path_.c_str());
        return std::unexpected(io(err));
    }
    j->end_ = head.size();
    return j;
}

Journal::~Journal() {
    if (fd_ >= 0)
        ::close(fd_);
    if (media_fd_ >= 0)
        ::close(media_fd_);
}

std::chrono::steady_clock::time_point Journal::now() const {
    return policy_.clock ? policy_.clock() : std::chrono::steady_clock::now();
}

void Journal::queue(std::uint8_t kind, std::span<const std::uint8_t> payload,
                    std::uint64_t media_bytes) {
    Bytes record;
    record.reserve(payload.size() + 9);
    put32(record, static_cast<std::uint32_t>(payload.size() + 1));
    record.push_back(kind);
    record.insert(record.end(), payload.begin(), payload.end());
    const std::uint32_t crc =
        crc32_of(std::span<const std::uint8_t>(record).subspan(4, payload.size() + 1));
    put32(record, crc);
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (removed_)
            return;
        bool sooner = false;
        if (pending_.empty()) {
            since_ = now();
            sooner = true;
        }
        pending_.insert(pending_.end(), record.begin(), record.end());
        ++pending_records_;
        pending_media_bytes_ += media_bytes;
        const bool first_sample = kind == kind_sample && !sampled_;
        sampled_ = sampled_ || kind == kind_sample;
        if (!urgent_ && (first_sample || pending_media_bytes_ >= policy_.media_bytes)) {
            urgent_ = true;
            sooner = true;
        }
        if (sooner)
            wake = wake_;
    }
    // Outside the lock: the owner's wake may look at `due`.
    if (wake)
        wake();
}

void Journal::set_up(const types::VideoTrackInfo& video,
                     std::span<const types::AudioTrackInfo> audio) {
    queue(kind_set_up, set_up_payload(video, audio));
}

void Journal::sample(const SampleRecord& record) {
    queue(kind_sample, sample_payload(record), record.size);
}

void Journal::note(std::string_view text) {
    queue(kind_note, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::chrono::steady_clock::time_point> Journal::due() const {
    std::lock_guard lock(mutex_);
    if (removed_ || pending_.empty())
        return std::nullopt;
    return urgent_ ? since_ : since_ + policy_.interval;
}

void Journal::on_due(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

std::size_t Journal::queued() const {
    std::lock_guard lock(mutex_);
    return pending_records_;
}

error::Result<void> Journal::flush() {
    std::lock_guard flushing(flushing_);
    Bytes taken;
    {
        std::lock_guard lock(mutex_);
        if (removed_ || pending_.empty())
            return {};
        taken.swap(pending_);
        pending_records_ = 0;
        pending_media_bytes_ = 0;
        urgent_ = false;
    }
    // The samples first: a record on disk names only bytes that are there.
    int err = media_fd_ >= 0 ? sync(media_fd_) : 0;
    if (err == 0)
        err = write_all(fd_, taken, end_);
    if (err == 0)
        err = sync(fd_);
    if (err != 0) {
        // Kept for the next flush, ahead of what came meanwhile; a part
        // written is written again over itself.
        std::lock_guard lock(mutex_);
        taken.insert(taken.end(), pending_.begin(), pending_.end());
        pending_.swap(taken);
        // Tried again an interval later, not at once.
        since_ = now();
        urgent_ = false;
        if (!failure_logged_)
            orvelle_support::log("the journal of {} could not be written: {}",
                                 path_.filename().string(), io(err).to_string());
        failure_logged_ = true;
        return std::unexpected(io(err));
    }
    end_ += taken.size();
    return {};
}

void Journal::remove() {
    std::lock_guard flushing(flushing_);
    {
        std::lock_guard lock(mutex_);
        if (removed_)
            return;
        removed_ = true;
        pending_.clear();
        pending_records_ = 0;
    }
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

bool locked(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

error::Result<Replay> read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected(io(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(Error::container("the journal is not a regular file"));
    }
    Bytes bytes(static_cast<std::size_t>(st.st_size));
    const int err = read_all(fd, bytes, 0);
    ::close(fd);
    if (err != 0)
        return std::unexpected(io(err));
    Replay replay;
    // A journal is made empty and then given its head: a process killed in
    // between leaves a file cut within its head, which names nothing yet.
    constexpr std::string_view magic = "ORVJ";
    if (bytes.size() < head_size &&
        std::equal(bytes.begin(), bytes.begin() + std::min(bytes.size(), magic.size()),
                   magic.begin()))
        return replay;
    if (bytes.size() < head_size || std::memcmp(bytes.data(), "ORVJ", 4) != 0)
        return std::unexpected(Error::container("not a journal"));
    std::size_t at = head_size;
    while (bytes.size() - at >= 9) {
        In len{std::span(bytes).subspan(at, 4)};
        const auto length = static_cast<std::uint32_t>(len.n(4));
        if (length == 0 || length > max_record || bytes.size() - at - 4 < std::size_t{length} + 4)
            break;  // cut short
        const auto body = std::span<const std::uint8_t>(bytes).subspan(at + 4, length);
        In crc_in{std::span(bytes).subspan(at + 4 + length, 4)};
        if (crc32_of(body) != static_cast<std::uint32_t>(crc_in.n(4)))
            break;  // damaged: nothing after it is trusted
        const std::uint8_t kind = body[0];
        const auto payload = body.subspan(1);
        if (kind == kind_set_up) {
            if (replay.set_up)
                break;
            replay.set_up = read_set_up(payload);
            if (!replay.set_up)
                break;
        } else if (kind == kind_sample) {
            auto sample = read_sample(payload);
            if (!sample)
                break;
            replay.samples.push_back(*sample);
        } else if (kind == kind_note) {
            replay.notes.emplace_back(reinterpret_cast<const char*>(payload.data()),
                                      payload.size());
        } else {
            break;
        }
        at += 4 + length + 4;
    }
    return replay;
}

namespace {

// A sound packet lasts 20 ms, as the writer makes them.
constexpr std::int64_t packet_us = 20'000;
// No picture of ours comes near this; a size past it is damage.
constexpr std::uint32_t max_sample = 1u << 28;
// The longest a track goes without a sample in a real recording, with room
// for a machine that stalls: the recorder places a still picture again every
// second and sound comes every 20 ms.
constexpr std::int64_t max_gap_us = 60'000'000;

// What a journal's set-up must hold for its samples to be indexed: the frame
// rates and sound a recording writes (between 1 and 1000 pictures a second,
// Opus at 48 kHz in one or two channels). Anything else is damage, and the
// time of a frame taken from it could be anything.
std::optional<std::string> set_up_fault(const SetUp& setup) {
    const std::uint64_t num = setup.video.fps_num, den = setup.video.fps_den;
    if (num == 0 || den == 0 || num > den * 1000 || num < den)
        return fmt::format("the journal's frame rate {}/{} is not one a recording has", num, den);
    for (const auto& a : setup.audio)
        if (a.sample_rate != 48000 || a.channels < 1 || a.channels > 2)
            return "a sound track the journal describes is not 48 kHz Opus in one or two channels";
    return std::nullopt;
}

// The CRC-32 of `size` bytes of `fd` at `offset`, read a MiB at a time (the
// stop asked for between reads); none when they cannot be read or a stop
// was asked for.
std::optional<std::uint32_t> crc_at(int fd, std::uint64_t offset, std::uint32_t size, Bytes& buffer,
                                    const std::stop_token& stop) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    for (std::uint64_t done = 0; done < size;) {
        if (stop.stop_requested())
            return std::nullopt;
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, 1u << 20));
        buffer.resize(take);
        if (read_all(fd, buffer, offset + done) != 0)
            return std::nullopt;
        crc = ::crc32(crc, buffer.data(), static_cast<uInt>(take));
        done += take;
    }
    return static_cast<std::uint32_t>(crc);
}

// A silent 20 ms Opus packet in `channels` channels, as the encoder makes it
// once it has heard nothing but silence for a while.
error::Result<Bytes> silent_packet(std::uint8_t channels) {
    auto encoder = opus::OpusEncoder::new_({48000, 64, channels});
    if (!encoder)
        return std::unexpected(encoder.error());
    const std::vector<float> silence(std::size_t{960} * channels, 0.0f);
    Bytes packet;
    for (int i = 0; i < 4; ++i) {
        auto encoded = encoder->encode(silence);
        if (!encoded)
            return std::unexpected(encoded.error());
        packet = std::move(*encoded);
    }
    packet.shrink_to_fit();
    return packet;
}

}  // namespace

error::Result<Rebuilt> rebuild(const std::filesystem::path& media, const Replay& replay,
                               std::stop_token stop) {
    if (!replay.set_up)
        return std::unexpected(Error::container("the journal holds no track set-up"));
    const SetUp& setup = *replay.set_up;
    if (auto fault = set_up_fault(setup))
        return std::unexpected(Error::container(*fault));
    const int fd = ::open(media.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::unexpected(io(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(io(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(Error::container("the media file is not a regular file"));
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    // The whole samples from the start: each within the file and matching
    // its CRC, each where the one before it ended or later (the writer lays
    // them out one after the other), times from 0 on, never going back on a
    // track and never more than `max_gap_us` after the one before (the
    // recorder places a still picture again every second and sound comes
    // every 20 ms: a longer gap is damage), so a track's end is bounded by
    // its sample count.
    std::vector<SampleRecord> whole;
    Bytes buffer;
    std::uint64_t next = 48;
    std::vector<std::int64_t> last_time(setup.audio.size() + 1, 0);
    std::vector<bool> started(setup.audio.size() + 1, false);
    std::optional<std::string> stopped_by;
    for (const SampleRecord& s : replay.samples) {
        if (stop.stop_requested())
            return std::unexpected(Error::container("the rebuild was stopped"));
        if (s.track > setup.audio.size() || s.offset < next || s.size == 0 || s.size > max_sample ||
            s.offset > file_size || file_size - s.offset < s.size)
            break;
        if (s.time_us < last_time[s.track] || s.time_us - last_time[s.track] > max_gap_us) {
            stopped_by =
                fmt::format("a sample at {} µs after one at {} µs", s.time_us, last_time[s.track]);
            break;
        }
        // The video starts on a key frame, or nothing of it decodes.
        if (s.track == 0 && !started[0] && !s.keyframe)
            break;
        const auto crc = crc_at(fd, s.offset, s.size, buffer, stop);
        if (stop.stop_requested())
            return std::unexpected(Error::container("the rebuild was stopped"));
        if (crc != s.crc)
            break;
        whole.push_back(s);
        next = s.offset + s.size;
        last_time[s.track] = s.time_us;
        started[s.track] = true;
    }
    buffer = Bytes();
    if (stopped_by)
        orvelle_support::log("{}: the journal's samples end at {}, which no recording makes",
                             media.filename().string(), *stopped_by);
    Rebuilt rebuilt;
    rebuilt.samples_left_out = replay.samples.size() - whole.size();
    if (!started[0])
        return std::unexpected(Error::container("no whole video sample is in the file"));
    const std::int64_t frame_us =
        std::int64_t{setup.video.fps_den} * 1'000'000 / std::int64_t{setup.video.fps_num};
    const std::int64_t end_us = last_time[0] + frame_us;

    auto [mux, head] = mp4::Mp4Muxer::start(setup.video, setup.audio);
    rebuilt.audio_samples.assign(setup.audio.size(), 0);
    std::vector<std::int64_t> audio_end(setup.audio.size(), 0);
    std::uint64_t data_end = 48;
    for (const SampleRecord& s : whole) {
        if (s.track > 0 && s.time_us >= end_us) {
            ++rebuilt.samples_left_out;
            continue;
        }
        if (auto placed = mux.index_existing(s.track, s.time_us, s.size, s.keyframe, s.offset);
            !placed)
            return std::unexpected(placed.error());
        if (s.track == 0) {
            ++rebuilt.video_samples;
        } else {
            ++rebuilt.audio_samples[s.track - 1];
            audio_end[s.track - 1] = s.time_us + packet_us;
        }
        data_end = s.offset + s.size;
    }
    rebuilt.duration_us = end_us;

    // Silence up to the video's end, 20 ms packets as the writer makes them:
    // one packet made once and laid out as often as the gap needs, in one
    // write. The gap is bounded by the video's sample count (see above).
    std::vector<types::WriteAt> writes = std::move(head);
    for (std::size_t t = 0; t < setup.audio.size(); ++t) {
        if (audio_end[t] + packet_us > end_us)
            continue;
        auto packet = silent_packet(setup.audio[t].channels);
        if (!packet)
            return std::unexpected(packet.error());
        const auto size = static_cast<std::uint32_t>(packet->size());
        const auto count = static_cast<std::size_t>((end_us - audio_end[t]) / packet_us);
        Bytes run;
        run.reserve(count * size);
        for (std::size_t i = 0; i < count; ++i) {
            if (i % 4096 == 0 && stop.stop_requested())
                return std::unexpected(Error::container("the rebuild was stopped"));
            const std::int64_t at = audio_end[t] + static_cast<std::int64_t>(i) * packet_us;
            if (auto placed = mux.index_existing(t + 1, at, size, true, data_end + i * size);
                !placed)
                return std::unexpected(placed.error());
            run.insert(run.end(), packet->begin(), packet->end());
        }
        writes.push_back({data_end, std::move(run)});
        data_end += std::uint64_t{count} * size;
        rebuilt.audio_samples[t] += count;
    }
    auto tail = mux.finish();
    if (!tail)
        return std::unexpected(tail.error());
    std::uint64_t file_end = data_end;
    for (auto& w : *tail) {
        file_end = std::max<std::uint64_t>(file_end, w.offset + w.bytes.size());
        writes.push_back(std::move(w));
    }
    if (stop.stop_requested())
        return std::unexpected(Error::container("the rebuild was stopped"));
    for (const auto& w : writes)
        if (const int err = write_all(fd, w.bytes, w.offset))
            return std::unexpected(io(err));
    if (::ftruncate(fd, static_cast<off_t>(file_end)) != 0 || ::fsync(fd) != 0)
        return std::unexpected(io(errno));
    return rebuilt;
}

}  // namespace orvelle_encode::journal
