#pragma once
// The export pipeline: raw pictures and raw audio in, one finished MP4 or
// WebM file out. Every file the program writes with video goes through it.
//
// `ThreadedExporter` is the caller's end. `spawn` builds an `Exporter` on the
// calling thread (so every settings and encoder-creation error comes back
// before any thread exists), then starts the thread "orvelle-encode", which
// owns the exporter, the encoders, the container writer and the sink, and
// takes `Msg` values over a bounded channel of 6. A producer that outruns the
// encoder blocks in `send`.
//
// The `Exporter` encodes video with one `VideoEncoder` and each audio track
// with its own Opus encoder in 20 ms frames, interleaves the packets by time
// and feeds them to the container writer, whose positioned writes the thread
// applies to the sink after each message. The container starts with the
// encoder's first packets, when its configuration record is known.
//
// Threads and locks: the exporter and everything it owns belong to the
// encoder thread alone; nothing is shared or locked. The caller's side talks
// to it only through the channel and joins it in `finish` or on destruction.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "orvelle_encode/codec.hpp"
#include "orvelle_encode/error.hpp"
#include "orvelle_encode/journal.hpp"
#include "orvelle_encode/muxer.hpp"
#include "orvelle_encode/opus.hpp"
#include "orvelle_encode/sink.hpp"
#include "orvelle_encode/types.hpp"
#include "orvelle_support/channel.hpp"

namespace orvelle_encode::pipeline {

// While an MP4 audio lane has nothing queued, the other queues hold at most
// `ExportConfig::starved_lane_hold_us` of media (by default this much)
// beyond the lane's next packet time; older packets are written without
// waiting for the lane (each MP4 track is in time order on its own, so a
// late lane still makes a valid file). WebM keeps strict interleaving: its
// output always carries a soundtrack that keeps up.
inline constexpr std::int64_t starved_lane_hold_us = 2'000'000;

// What a pipeline is built from.
struct ExportConfig {
    std::vector<types::AudioConfig> audio;  // one per audio track, in track order
    types::VideoConfig video;
    bool webm = false;  // true: WebM; false: MP4
    // MP4 only: told the track set-up and every sample once its bytes are
    // handed to the sink (a recording's file, so it survives its writer).
    std::shared_ptr<journal::Journal> journal;
    // MP4 only: the media held for an audio lane with nothing queued. A
    // recording keeps it short: what is held is not yet in the file that a
    // killed recording leaves.
    std::int64_t starved_lane_hold_us = pipeline::starved_lane_hold_us;
};

// One message to the encoder thread.
struct Msg {
    // A picture and its presentation time.
    struct Video {
        types::SharedI420 picture;
        std::int64_t pts_us = 0;
    };
    // Samples of one audio track (0-based), interleaved by channel, at
    // 48 kHz; any length, including none.
    struct Audio {
        std::size_t track = 0;
        std::vector<float> samples;
    };
    // The end of the stream.
    struct Finish {};

    Msg(Video m) : body(std::move(m)) {}
    Msg(Audio m) : body(std::move(m)) {}
    Msg(Finish m) : body(std::move(m)) {}

    std::variant<Video, Audio, Finish> body;
};

// What a finished file reports.
struct ExportSummary {
    std::string encoder_name;         // the video encoder's name
    std::uint64_t video_frames = 0;   // pictures encoded
    std::uint64_t audio_packets = 0;  // the most Opus packets of any one track (0 without audio)
    std::int64_t duration_us = 0;     // last picture's time plus one frame
    std::uint64_t bytes_written = 0;  // the size of the finished file
};

// Builds the video encoder for a configuration: `codec::create_video_encoder`,
// or a scripted encoder in tests.
using EncoderMaker =
    std::function<error::Result<std::unique_ptr<codec::VideoEncoder>>(const types::VideoConfig&)>;

// Opus packets last 20 ms: 960 samples per channel at 48 kHz.
inline constexpr std::size_t opus_frame_samples = 960;
inline constexpr std::int64_t opus_frame_us = 20'000;

// The encoding state owned by the encoder thread.
class Exporter {
  public:
    // Checks the settings and creates the encoders, in this order: WebM with
    // H.264; the video encoder; WebM with two or more audio tracks; one Opus
    // encoder per audio track.
    static error::Result<Exporter> new_(ExportConfig config);
    static error::Result<Exporter> new_(ExportConfig config, const EncoderMaker& make_encoder);

    // Encodes one picture and hands its packets on.
    error::Result<void> encode_video(const types::SharedI420& picture, std::int64_t pts_us);
    // Takes the packets of one encode or flush: starts the container with the
    // first packets, queues them and writes what the interleaving allows.
    error::Result<void> accept_video(std::vector<types::Packet> packets);
    // Encodes every full 20 ms frame of the track's samples.
    error::Result<void> push_audio(std::size_t track, std::span<const float> samples);
    // Writes queued packets in time order: while some queue is empty only
    // as far as the rule for starved lanes allows, or everything when
    // `drain_all`.
    error::Result<void> pump(bool drain_all);
    // Flushes the encoders, writes everything and finishes the container.
    error::Result<ExportSummary> finish();

    // The positioned writes queued since the last call, in order.
    std::vector<types::WriteAt> take_writes();
    // Applies the queued writes to `sink` in order and removes them; the
    // first failure is returned and the writes behind it are dropped. The
    // queue keeps its storage for the next writes. With a journal, the
    // samples whose bytes were applied are handed to it.
    error::Result<void> apply_writes(sink::Sink& sink);

    // Packets queued for the container (video and every lane).
    std::size_t held_packets() const;
    bool finished() const { return finished_; }
    const std::string& encoder_name() const { return encoder_name_; }

    // Keeps room on `sink` for the container's index ahead of every packet
    // (MP4, whose index is written at the end). When the room cannot be had
    // (a full disk), no further packet is taken: the container is finished
    // with what it holds, in room already kept, and the error is returned;
    // `kept` then describes the file, which is whole once the queued writes
    // are applied.
    void keep_room_in(sink::Sink& sink) { room_ = &sink; }
    const std::optional<ExportSummary>& kept() const { return kept_; }

  private:
    struct AudioLane {
        std::deque<types::Packet> packets;  // waiting to be written
        std::vector<float> pending;         // fewer samples than one frame between calls
        opus::OpusEncoder encoder;
        std::uint64_t packet_count = 0;  // also sets the next packet's time
        types::AudioConfig config;
    };
    Exporter(ExportConfig config, std::unique_ptr<codec::VideoEncoder> encoder,
             std::vector<AudioLane> lanes);

    error::Result<void> encode_lane_frame(AudioLane& lane, std::span<const float> frame);
    error::Result<void> start_mux();
    // Whether the pump may write `head_us` while some lane has nothing.
    bool may_pass_starved_lanes(std::int64_t head_us) const;
    error::Result<void> write_packet(std::size_t source, types::Packet&& packet);
    // Takes room for the container up to where it would end with `bytes`
    // more; on failure finishes it short (see `keep_room_in`).
    error::Result<void> take_room(std::uint64_t bytes);
    ExportSummary summary(std::int64_t end_us) const;
    // Takes the writes queued from index `first` on into the end offset.
    void note_writes(std::size_t first);

    ExportConfig config_;
    std::unique_ptr<codec::VideoEncoder> encoder_;
    std::string encoder_name_;
    std::vector<AudioLane> lanes_;
    std::unique_ptr<muxer::Muxer> mux_;  // absent until the encoder's first packets
    std::deque<types::Packet> video_queue_;
    std::vector<types::WriteAt> write_queue_;
    std::uint64_t frame_count_ = 0;
    std::int64_t last_video_us_ = 0;
    std::uint64_t end_offset_ = 0;  // highest end of any queued write
    bool finished_ = false;
    sink::Sink* room_ = nullptr;                        // where room is kept, when it is
    std::optional<ExportSummary> kept_;                 // set when finished short
    std::vector<journal::SampleRecord> journal_queue_;  // samples among the queued writes
};

// The capacity of the queue in front of the encoder thread, unless the
// caller asks for another.
inline constexpr std::size_t queue_capacity = 6;

// The caller's end of a pipeline. It belongs to one thread at a time: `send`
// and `finish` are meant for one producing thread.
class ThreadedExporter {
  public:
    // Builds the exporter here, then starts "orvelle-encode" with the sink.
    // On any error the sink is dropped and no thread exists. `queue` is the
    // room in front of the encoder thread, in messages (at least 1): a
    // recording, whose encoder keeps up or loses pictures anyway, keeps it
    // small to hold fewer pictures.
    static error::Result<ThreadedExporter> spawn(ExportConfig config,
                                                 std::unique_ptr<sink::Sink> sink);
    static error::Result<ThreadedExporter> spawn(ExportConfig config,
                                                 std::unique_ptr<sink::Sink> sink,
                                                 const EncoderMaker& make_encoder,
                                                 std::size_t queue = queue_capacity);

    ThreadedExporter(ThreadedExporter&& other) noexcept = default;
    ThreadedExporter& operator=(ThreadedExporter&& other) noexcept;
    ThreadedExporter(const ThreadedExporter&) = delete;
    ThreadedExporter& operator=(const ThreadedExporter&) = delete;
    // Without `finish`: closes the queue and waits for the thread, which
    // writes what was queued and ends with "export abandoned before finish";
    // the file stays incomplete.
    ~ThreadedExporter();

    // Queues one picture or block of audio, blocking while the queue is
    // full (6 messages unless spawned with another room). Fails after
    // finish and once the encoder thread has stopped on an error (the
    // message is dropped). The stream ends only through `finish`, which
    // also returns the result.
    error::Result<void> send(Msg::Video msg);
    error::Result<void> send(Msg::Audio msg);
    error::Result<void> send(Msg::Finish) = delete;

    // Sends the end of the stream, waits for the thread and returns its
    // result: the summary or the first error.
    error::Result<ExportSummary> finish() &&;

    // After `finish` returned an error: what the file holds when the
    // pipeline finished it short because its storage ran out of room (MP4,
    // readable to that point); absent otherwise.
    std::optional<ExportSummary> kept() const;

    // The video encoder's name, as the summary will give it.
    const std::string& encoder_name() const { return encoder_name_; }

  private:
    struct Outcome {
        std::optional<error::Result<ExportSummary>> result;
        std::optional<ExportSummary> kept;
    };

    ThreadedExporter() = default;
    // Closes the queue and joins the thread.
    void stop();
    error::Result<void> send_msg(Msg msg);

    orvelle_support::channel::Sender<Msg> sender_;  // empty once finished
    std::thread handle_;
    std::unique_ptr<Outcome> outcome_;  // written by the thread, read after join
    std::string encoder_name_;
};

}  // namespace orvelle_encode::pipeline
