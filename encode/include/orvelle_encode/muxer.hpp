#pragma once
// The one interface through which the export pipeline drives a container
// writer, MP4 or WebM. Packets are handed over with their bytes (the MP4
// writer passes them on without a copy) and the writes each step makes are
// appended to a caller-owned list, so a caller can reuse its storage.
//
// Threads: a writer belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orvelle_encode/error.hpp"
#include "orvelle_encode/types.hpp"

namespace orvelle_encode::muxer {

class Muxer {
  public:
    virtual ~Muxer() = default;
    Muxer(const Muxer&) = delete;
    Muxer& operator=(const Muxer&) = delete;

    // Adds one packet of `track` (0 the video track, i + 1 audio track i),
    // taking its bytes, and appends the writes this makes. Packets of one
    // track come in time order.
    virtual error::Result<void> add(std::size_t track, types::Packet&& packet,
                                    std::vector<types::WriteAt>& writes) = 0;

    // Ends the file, whose video ends at `end_us`, and appends the last
    // writes. After it every add and finish fails.
    virtual error::Result<void> finish(std::int64_t end_us,
                                       std::vector<types::WriteAt>& writes) = 0;

    // Where the file would end, index included, once a packet of `bytes` is
    // added, for a writer whose index waits for the end (MP4); absent for a
    // writer that needs no room kept for it.
    virtual std::optional<std::uint64_t> end_with(std::uint64_t) const { return std::nullopt; }

  protected:
    Muxer() = default;
};

// Starts the writer of a container, WebM when `webm`, MP4 otherwise, and
// appends the writes of its header. A WebM start refuses H.264 and more than
// one audio track (InvalidSettings).
error::Result<std::unique_ptr<Muxer>> start(bool webm, types::VideoTrackInfo video,
                                            std::vector<types::AudioTrackInfo> audio,
                                            std::vector<types::WriteAt>& writes);

}  // namespace orvelle_encode::muxer
