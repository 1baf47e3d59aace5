/*
 * Drives an export: Exporter turns pictures and float audio into encoded packets, interleaves them
 * by time into a container writer, and queues the resulting file writes. ThreadedExporter runs one
 * Exporter on its own thread, fed through a bounded channel. Video packets and each audio lane's
 * Opus packets wait in per-source queues, and pump hands the earliest head to the writer, which
 * starts once the first video packets exist. Writes collect in write_queue_ with matching journal
 * records until apply_writes sends them to a sink. After finish, or after the room kept in the
 * sink runs out, the exporter refuses further input.
 */
#include "orvelle_encode/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "orvelle_support/log.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle_encode::pipeline {

namespace {

using error::Error;
using error::Result;
using types::Packet;
using types::WriteAt;

// The video queue is source 0 of the pump; audio lane i is source i + 1 (the
// MP4 writer's track numbering).
constexpr std::size_t video_source = 0;

std::string_view codec_name(types::VideoCodec codec) {
    switch (codec) {
        case types::VideoCodec::H264:
            return "H.264";
        case types::VideoCodec::Av1:
            return "AV1";
        case types::VideoCodec::Vp9:
            return "VP9";
    }
    return "?";
}

}  // namespace

// [SECTION] Exporter

Exporter::Exporter(ExportConfig config, std::unique_ptr<codec::VideoEncoder> encoder,
                   std::vector<AudioLane> lanes)
    : config_(std::move(config)),
      encoder_(std::move(encoder)),
      encoder_name_(encoder_->name()),
      lanes_(std::move(lanes)) {}

Result<Exporter> Exporter::new_(ExportConfig config) {
    return new_(std::move(config), codec::create_video_encoder);
}

// WebM with H.264 is refused before any encoder exists, but the audio track count is checked only
// after the encoder is made. Lanes get one Opus encoder each in config order, so lane i stays
// audio track i + 1.
Result<Exporter> Exporter::new_(ExportConfig config, const EncoderMaker& make_encoder) {
    if (config.webm && config.video.codec == types::VideoCodec::H264) {
        return std::unexpected(Error::invalid_settings(
            fmt::format("{} can't be stored in {}", codec_name(config.video.codec), "webm")));
    }
    auto encoder = make_encoder(config.video);
    if (!encoder)
        return std::unexpected(std::move(encoder.error()));
    if (config.webm && config.audio.size() >= 2) {
        return std::unexpected(Error::invalid_settings(
            "WebM export carries a single audio track; mix the tracks first"));
    }
    std::vector<AudioLane> lanes;
    lanes.reserve(config.audio.size());
    for (const auto& audio : config.audio) {
        auto opus = opus::OpusEncoder::new_(audio);
        if (!opus)
            return std::unexpected(std::move(opus.error()));
        lanes.push_back(AudioLane{{}, {}, std::move(*opus), 0, audio});
    }
    return Exporter(std::move(config), std::move(*encoder), std::move(lanes));
}

// frame_count_ and last_video_us_ advance even when the encoder returns no packets yet, so the
// frame count counts pictures sent, not packets written.
Result<void> Exporter::encode_video(const types::SharedI420& picture, std::int64_t pts_us) {
    if (finished_)
        return std::unexpected(Error::pipeline("export already finished"));
    auto packets = encoder_->encode(picture, pts_us);
    if (!packets)
        return std::unexpected(std::move(packets.error()));
    ++frame_count_;
    last_video_us_ = pts_us;
    return accept_video(std::move(*packets));
}

Result<void> Exporter::accept_video(std::vector<Packet> packets) {
    // The first non-empty packet batch starts the writer, so the track header reads the encoder's
    // extradata only once the encoder has produced output.
    if (!mux_ && !packets.empty()) {
        if (auto started = start_mux(); !started)
            return started;
    }
    for (auto& packet : packets)
        video_queue_.push_back(std::move(packet));
    return pump(false);
}

Result<void> Exporter::start_mux() {
    types::VideoTrackInfo video{.config = encoder_->extradata(),
                                .width = config_.video.width,
                                .height = config_.video.height,
                                .fps_num = config_.video.fps_num,
                                .fps_den = config_.video.fps_den,
                                .codec = config_.video.codec};
    std::vector<types::AudioTrackInfo> audio;
    audio.reserve(lanes_.size());
    for (const auto& lane : lanes_) {
        audio.push_back({lane.config.sample_rate, lane.encoder.pre_skip(), lane.config.channels});
    }
    // Only the writes added from here on are the header's, so note_writes scans just those for the
    // file end.
    const std::size_t first = write_queue_.size();
    if (config_.journal && !config_.webm)
        config_.journal->set_up(video, audio);
    auto started = muxer::start(config_.webm, std::move(video), std::move(audio), write_queue_);
    if (!started)
        return std::unexpected(std::move(started.error()));
    mux_ = std::move(*started);
    note_writes(first);
    // Checks that the header alone fits the room kept in the sink.
    return take_room(0);
}

// Returns success with no check when no room is kept or the writer gives no projected end.
// Otherwise it reserves up to where the file would end after bytes more. On refusal it finishes
// the file early, stores its summary in kept_ if that finish worked, marks the export finished and
// returns the reservation's error.
Result<void> Exporter::take_room(std::uint64_t bytes) {
    if (!room_)
        return {};
    const auto end = mux_->end_with(bytes);
    if (!end)
        return {};
    auto taken = room_->reserve(*end);
    if (taken)
        return {};
    // What is written so far, and its index, fit the room kept before: the
    // file ends here, whole.
    const std::size_t first = write_queue_.size();
    // The end is one frame past the last picture: at fps 30/1 with the last picture at 1,000,000
    // µs, it is 1,033,333.
    const std::int64_t end_us =
        last_video_us_ + static_cast<std::int64_t>(config_.video.fps_den) * 1'000'000 /
                             std::max<std::int64_t>(config_.video.fps_num, 1);
    if (mux_->finish(end_us, write_queue_)) {
        note_writes(first);
        kept_ = summary(end_us);
    }
    finished_ = true;
    return taken;
}

// Audio packets are reported as the largest count of any one lane, not the sum.
ExportSummary Exporter::summary(std::int64_t end_us) const {
    std::uint64_t audio_packets = 0;
    for (const auto& lane : lanes_)
        audio_packets = std::max(audio_packets, lane.packet_count);
    return ExportSummary{encoder_name_, frame_count_, audio_packets, end_us, end_offset_};
}

Result<void> Exporter::push_audio(std::size_t track, std::span<const float> samples) {
    if (finished_)
        return std::unexpected(Error::pipeline("export already finished"));
    if (track >= lanes_.size())
        return std::unexpected(Error::pipeline("no such audio track"));
    AudioLane& lane = lanes_[track];
    lane.pending.insert(lane.pending.end(), samples.begin(), samples.end());
    // frame is counted in interleaved floats, so stereo needs twice opus_frame_samples.
    const std::size_t frame = std::size_t{lane.config.channels} * opus_frame_samples;
    std::size_t used = 0;
    Result<void> encoded;
    // encoded starts as success, so with no whole frame available the loop is skipped and the call
    // goes on to pump.
    while (lane.pending.size() - used >= frame) {
        encoded = encode_lane_frame(lane, std::span(lane.pending).subspan(used, frame));
        if (!encoded)
            break;
        used += frame;
    }
    // Consumed frames are dropped even when a later one failed; the failed frame and anything
    // after it stay pending.
    lane.pending.erase(lane.pending.begin(),
                       lane.pending.begin() + static_cast<std::ptrdiff_t>(used));
    if (!encoded)
        return encoded;
    return pump(false);
}

Result<void> Exporter::encode_lane_frame(AudioLane& lane, std::span<const float> frame) {
    auto data = lane.encoder.encode(frame);
    if (!data)
        return std::unexpected(std::move(data.error()));
    // Times come from the packet count, not from when the samples arrived: packet n is at n ×
    // opus_frame_us.
    const auto pts_us = static_cast<std::int64_t>(lane.packet_count) * opus_frame_us;
    lane.packets.push_back(Packet{std::move(*data), pts_us, true});
    ++lane.packet_count;
    return {};
}

// Without drain_all the pump stops as soon as any source is empty, unless may_pass_starved_lanes
// allows it, because an empty queue could still receive an earlier packet. With drain_all it
// writes every packet left.
Result<void> Exporter::pump(bool drain_all) {
    if (!mux_)
        return {};
    for (;;) {
        // The earliest head; ties go to video, then to the lowest lane.
        std::optional<std::size_t> source;
        std::int64_t head_us = 0;
        bool some_empty = video_queue_.empty();
        if (!video_queue_.empty()) {
            source = video_source;
            head_us = video_queue_.front().pts_us;
        }
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            const auto& packets = lanes_[i].packets;
            if (packets.empty()) {
                some_empty = true;
            } else if (!source || packets.front().pts_us < head_us) {
                source = i + 1;
                head_us = packets.front().pts_us;
            }
        }
        if (!source)
            return {};
        if (some_empty && !drain_all && !may_pass_starved_lanes(head_us))
            return {};
        auto& queue = *source == video_source ? video_queue_ : lanes_[*source - 1].packets;
        Packet packet = std::move(queue.front());
        queue.pop_front();
        if (auto written = write_packet(*source, std::move(packet)); !written)
            return written;
    }
}

// Returns true when the queued media stretches further than starved_lane_hold_us past the point
// where the starved lanes would next fill. With the head at 900,000 µs, a starved lane due at
// 1,000,000 µs and the newest packet at 1,600,000 µs, 600,000 µs is held, which passes if the hold
// setting is below that.
bool Exporter::may_pass_starved_lanes(std::int64_t head_us) const {
    // Only MP4, and only for empty audio lanes: an empty video queue means
    // the encoder still holds pictures, which it hands out soon.
    if (config_.webm || video_queue_.empty())
        return false;
    std::int64_t newest_us = video_queue_.back().pts_us;
    std::int64_t starved_next_us = std::numeric_limits<std::int64_t>::min();
    for (const auto& lane : lanes_) {
        if (lane.packets.empty()) {
            starved_next_us = std::max(
                starved_next_us, static_cast<std::int64_t>(lane.packet_count) * opus_frame_us);
        } else {
            newest_us = std::max(newest_us, lane.packets.back().pts_us);
        }
    }
    // Media held beyond every starved lane: from the later of the head and
    // the lanes' next packet time up to the newest packet queued.
    const std::int64_t from_us = std::max(head_us, starved_next_us);
    std::int64_t held_us = 0;
    // If the difference overflows, the comparison alone decides, so a huge positive gap still
    // passes.
    if (__builtin_sub_overflow(newest_us, from_us, &held_us))
        return newest_us > from_us;
    return held_us > config_.starved_lane_hold_us;
}

// The room check runs before the packet is handed over, so a refused reservation finishes the file
// without this packet.
Result<void> Exporter::write_packet(std::size_t source, Packet&& packet) {
    if (auto room = take_room(packet.data.size()); !room)
        return room;
    // The pump's sources number the tracks as the writers do.
    const std::size_t first = write_queue_.size();
    std::optional<journal::SampleRecord> record;
    // The record is built before add moves the packet, while its bytes are still here for the CRC.
    if (config_.journal && !config_.webm)
        record = journal::SampleRecord{.track = static_cast<std::uint32_t>(source),
                                       .keyframe = packet.keyframe,
                                       .size = static_cast<std::uint32_t>(packet.data.size()),
                                       .time_us = packet.pts_us,
                                       .crc = journal::crc32_of(packet.data)};
    auto written = mux_->add(source, std::move(packet), write_queue_);
    note_writes(first);
    // An MP4 sample is one write of its bytes at its place.
    if (written && record && write_queue_.size() == first + 1) {
        record->offset = write_queue_[first].offset;
        journal_queue_.push_back(*record);
    }
    return written;
}

// Keeps end_offset_ at the furthest byte any write reaches: a write of 100 bytes at offset 4,000
// lifts it to at least 4,100.
void Exporter::note_writes(std::size_t first) {
    for (std::size_t i = first; i < write_queue_.size(); ++i) {
        const WriteAt& write = write_queue_[i];
        end_offset_ = std::max(end_offset_, write.offset + write.bytes.size());
    }
}

// The order matters: flushed video may start the writer, a partial audio frame is padded with
// silence to a whole one, and every queue is drained before the writer closes the file.
Result<ExportSummary> Exporter::finish() {
    if (finished_)
        return std::unexpected(Error::pipeline("export already finished"));
    auto flushed = encoder_->flush();
    if (!flushed)
        return std::unexpected(std::move(flushed.error()));
    if (auto accepted = accept_video(std::move(*flushed)); !accepted)
        return std::unexpected(std::move(accepted.error()));
    for (auto& lane : lanes_) {
        if (lane.pending.empty())
            continue;
        lane.pending.resize(std::size_t{lane.config.channels} * opus_frame_samples, 0.0f);
        auto encoded = encode_lane_frame(lane, lane.pending);
        if (!encoded)
            return std::unexpected(std::move(encoded.error()));
        lane.pending.clear();
    }
    // Audio alone never starts the writer, so an export whose encoder gave no video packets fails
    // here.
    if (!mux_)
        return std::unexpected(Error::pipeline("no video frames were exported"));
    if (auto drained = pump(true); !drained)
        return std::unexpected(std::move(drained.error()));

    const std::int64_t frame_us = static_cast<std::int64_t>(config_.video.fps_den) * 1'000'000 /
                                  std::max<std::int64_t>(config_.video.fps_num, 1);
    // A last picture time next to the largest value ends there rather than
    // wrapping around to a negative end.
    std::int64_t end_us = 0;
    if (__builtin_add_overflow(last_video_us_, frame_us, &end_us))
        end_us = std::numeric_limits<std::int64_t>::max();
    const std::size_t first = write_queue_.size();
    auto ended = mux_->finish(end_us, write_queue_);
    note_writes(first);
    if (!ended)
        return std::unexpected(std::move(ended.error()));
    finished_ = true;
    return summary(end_us);
}

// Journal records are dropped at the handover, so only apply_writes ever passes records to the
// journal.
std::vector<WriteAt> Exporter::take_writes() {
    journal_queue_.clear();  // whoever takes the writes applies them
    return std::exchange(write_queue_, {});
}

// Applies writes in order and stops at the first failure. The queue is emptied either way, and
// journal records are passed on only when every write succeeded, so the journal never lists a
// sample whose write failed.
Result<void> Exporter::apply_writes(sink::Sink& sink) {
    Result<void> applied;
    for (const auto& write : write_queue_) {
        applied = sink.apply(write);
        if (!applied)
            break;
    }
    write_queue_.clear();  // keeps its storage for the next message
    if (applied && config_.journal)
        for (const auto& record : journal_queue_)
            config_.journal->sample(record);
    journal_queue_.clear();
    return applied;
}

std::size_t Exporter::held_packets() const {
    std::size_t held = video_queue_.size();
    for (const auto& lane : lanes_)
        held += lane.packets.size();
    return held;
}

// [SECTION] Encoder thread

// Moving a message through the channel moves a std::variant; once that is
// inlined, g++ 12 takes the moves of the alternatives the message does not
// hold for reads of uninitialised memory.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// The thread's work: one iteration per message until Finish or an error.
Result<ExportSummary> run_encoder(Exporter& exporter,
                                  const orvelle_support::channel::Receiver<Msg>& receiver,
                                  sink::Sink& sink) {
    for (;;) {
        // An empty receive is treated as the sending side having gone before a Finish arrived.
        auto msg = receiver.recv();
        if (!msg)
            return std::unexpected(Error::pipeline("export abandoned before finish"));
        // Only a successful Finish sets summary, and that is what ends the loop normally.
        std::optional<ExportSummary> summary;
        Result<void> handled = std::visit(
            [&](auto& m) -> Result<void> {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, Msg::Video>) {
                    auto encoded = exporter.encode_video(m.picture, m.pts_us);
                    m.picture.reset();  // the producer may reuse or free it now
                    return encoded;
                } else if constexpr (std::is_same_v<M, Msg::Audio>) {
                    return exporter.push_audio(m.track, m.samples);
                } else {
                    auto finished = exporter.finish();
                    if (!finished)
                        return std::unexpected(std::move(finished.error()));
                    summary = std::move(*finished);
                    return {};
                }
            },
            msg->body);
        if (!handled) {
            // A container finished short still gets its last writes, so the
            // file on disk is whole up to where it ends.
            if (exporter.kept() && exporter.apply_writes(sink))
                (void)sink.finish();
            return std::unexpected(std::move(handled.error()));
        }
        // Each message's writes reach the sink before the next message is received.
        if (auto applied = exporter.apply_writes(sink); !applied)
            return std::unexpected(std::move(applied.error()));
        if (summary) {
            // The file is complete only once the sink has made it so.
            if (auto finished = sink.finish(); !finished)
                return std::unexpected(std::move(finished.error()));
            return std::move(*summary);
        }
    }
}

}  // namespace

// [SECTION] ThreadedExporter

Result<ThreadedExporter> ThreadedExporter::spawn(ExportConfig config,
                                                 std::unique_ptr<sink::Sink> sink) {
    return spawn(std::move(config), std::move(sink), codec::create_video_encoder);
}

// queue is the channel's capacity, raised to 1 when 0 is passed.
Result<ThreadedExporter> ThreadedExporter::spawn(ExportConfig config,
                                                 std::unique_ptr<sink::Sink> sink,
                                                 const EncoderMaker& make_encoder,
                                                 std::size_t queue) {
    auto exporter = Exporter::new_(std::move(config), make_encoder);
    if (!exporter)
        return std::unexpected(std::move(exporter.error()));
    auto [sender, receiver] =
        orvelle_support::channel::bounded<Msg>(std::max<std::size_t>(queue, 1));

    ThreadedExporter front;
    front.outcome_ = std::make_unique<Outcome>();
    front.encoder_name_ = exporter->encoder_name();
    // The thread owns the exporter, receiver and sink, and writes its result through a raw pointer
    // into the Outcome that front keeps. The destructor and move assignment both call stop first,
    // so the thread is joined before that Outcome can be released.
    auto work = [exporter = std::move(*exporter), receiver = std::move(receiver),
                 sink = std::move(sink), outcome = front.outcome_.get()]() mutable {
        // An exception leaves the outcome empty: finish reports the thread as
        // ended abnormally, and its text goes to the log here.
        exporter.keep_room_in(*sink);
        try {
            outcome->result = run_encoder(exporter, receiver, *sink);
            outcome->kept = exporter.kept();
        } catch (const std::exception& e) {
            orvelle_support::log("encoder thread stopped by an exception: {}", e.what());
        } catch (...) {
            orvelle_support::log("encoder thread stopped by an exception of unknown type");
        }
        // Later sends fail from here on.
        receiver.reset();
    };
    try {
        front.handle_ = orvelle_support::spawn_named("orvelle-encode", std::move(work));
    } catch (const std::system_error& e) {
        return std::unexpected(Error::io(e.code()));
    }
    front.sender_ = std::move(sender);
    return front;
}

// Any thread this object still runs is stopped and joined before the other's thread is taken over.
ThreadedExporter& ThreadedExporter::operator=(ThreadedExporter&& other) noexcept {
    if (this != &other) {
        stop();
        sender_ = std::move(other.sender_);
        handle_ = std::move(other.handle_);
        outcome_ = std::move(other.outcome_);
        encoder_name_ = std::move(other.encoder_name_);
    }
    return *this;
}

ThreadedExporter::~ThreadedExporter() {
    stop();
}

// Dropping the sender closes the channel from this side, and join then waits for the thread to
// end; after this, sends are refused as finished.
void ThreadedExporter::stop() {
    sender_.reset();
    if (handle_.joinable())
        handle_.join();
}

Result<void> ThreadedExporter::send(Msg::Video msg) {
    return send_msg(std::move(msg));
}

Result<void> ThreadedExporter::send(Msg::Audio msg) {
    return send_msg(std::move(msg));
}

Result<void> ThreadedExporter::send_msg(Msg msg) {
    if (!sender_)
        return std::unexpected(Error::pipeline("export already finished"));
    if (!sender_.send(std::move(msg))) {
        return std::unexpected(
            Error::pipeline("encoder thread stopped (see finish() for the error)"));
    }
    return {};
}

// A failed Finish send is ignored because the thread may already have stopped on an error. The
// outcome's result is empty only when the thread ended by an exception; otherwise it carries the
// thread's own error or summary.
Result<ExportSummary> ThreadedExporter::finish() && {
    if (!sender_ && !handle_.joinable())
        return std::unexpected(Error::pipeline("export already finished"));
    (void)sender_.send(Msg::Finish{});
    stop();
    if (!outcome_ || !outcome_->result)
        return std::unexpected(Error::pipeline("encoder thread panicked"));
    return std::move(*outcome_->result);
}

// A kept summary is read only after the thread has been joined, so the outcome is no longer being
// written.
std::optional<ExportSummary> ThreadedExporter::kept() const {
    if (!outcome_ || handle_.joinable())
        return std::nullopt;
    return outcome_->kept;
}

#pragma GCC diagnostic pop

}  // namespace orvelle_encode::pipeline
