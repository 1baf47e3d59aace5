/*
 * Puts the MP4 and WebM writers behind the one Muxer interface, so the pipeline adds packets and
 * finishes a file the same way for both. start picks the writer, appends the header writes it made
 * to the caller's vector, and returns the wrapper. add and finish then append each later write to
 * a vector the caller passes in. Track 0 is video and track 1 is the audio track, matching the
 * pump's source numbering.
 */
#include "orvelle_encode/muxer.hpp"

#include <utility>

#include "orvelle_encode/mp4.hpp"
#include "orvelle_encode/webm.hpp"

namespace orvelle_encode::muxer {

namespace {

using error::Error;
using error::Result;
using types::Packet;
using types::WriteAt;

// Moves each write over in order, which keeps file order; from is left holding moved-from writes.
void append(std::vector<WriteAt>& to, std::vector<WriteAt>&& from) {
    for (auto& write : from)
        to.push_back(std::move(write));
}

// Appends the writes a step of a writer made, or passes its error on.
Result<void> take(Result<std::vector<WriteAt>>&& made, std::vector<WriteAt>& to) {
    if (!made)
        return std::unexpected(std::move(made.error()));
    append(to, std::move(*made));
    return {};
}

class Mp4 final : public Muxer {
  public:
    explicit Mp4(mp4::Mp4Muxer mux) : mux_(std::move(mux)) {}

    Result<void> add(std::size_t track, Packet&& packet, std::vector<WriteAt>& writes) override {
        return mux_.write(track, std::move(packet), writes);
    }

    // The MP4 writer works out its own end, so the end time is ignored here.
    Result<void> finish(std::int64_t, std::vector<WriteAt>& writes) override {
        return take(mux_.finish(), writes);
    }
    std::optional<std::uint64_t> end_with(std::uint64_t bytes) const override {
        return mux_.end_with(bytes);
    }

  private:
    mp4::Mp4Muxer mux_;
};

class Webm final : public Muxer {
  public:
    Webm(webm::WebmMuxer mux, bool audio) : mux_(std::move(mux)), audio_(audio) {}

    Result<void> add(std::size_t track, Packet&& packet, std::vector<WriteAt>& writes) override {
        // Any track other than 0, or track 1 when the file has no audio, is refused with the same
        // error.
        if (track == 0)
            return take(mux_.block(webm::video_track, packet, true), writes);
        if (track == 1 && audio_)
            return take(mux_.block(webm::audio_track, packet, false), writes);
        return std::unexpected(Error::pipeline("no audio track"));
    }

    Result<void> finish(std::int64_t end_us, std::vector<WriteAt>& writes) override {
        return take(mux_.finish(end_us), writes);
    }

  private:
    webm::WebmMuxer mux_;
    bool audio_;
};

}  // namespace

Result<std::unique_ptr<Muxer>> start(bool webm, types::VideoTrackInfo video,
                                     std::vector<types::AudioTrackInfo> audio,
                                     std::vector<WriteAt>& writes) {
    if (webm) {
        auto started = webm::WebmMuxer::start(video, audio);
        if (!started)
            return std::unexpected(std::move(started.error()));
        append(writes, std::move(started->second));
        return std::make_unique<Webm>(std::move(started->first), !audio.empty());
    }
    // The MP4 writer's start cannot fail, so its pair is used directly.
    auto started = mp4::Mp4Muxer::start(std::move(video), std::move(audio));
    append(writes, std::move(started.second));
    return std::make_unique<Mp4>(std::move(started.first));
}

}  // namespace orvelle_encode::muxer
