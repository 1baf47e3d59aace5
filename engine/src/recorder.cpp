#include "orvelle_engine/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "orvelle_audio/align.hpp"
#include "orvelle_capture/cfr.hpp"
#include "orvelle_capture/pixels.hpp"
#include "orvelle_encode/color.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/saturate.hpp"
#include "orvelle_support/thread.hpp"
#include "picture_pool.hpp"

namespace orvelle_engine {

std::size_t detail::conversion_threads() noexcept {
    return orvelle_encode::types::threads_for_processors(
        static_cast<long>(orvelle_support::usable_cpus()));
}

namespace recorder {

namespace {

using orvelle_audio::align::StreamAligner;
using orvelle_audio::capture::AudioBlock;
using orvelle_audio::capture::Source;
using orvelle_capture::Event;
using orvelle_encode::pipeline::Msg;
using orvelle_encode::types::SharedI420;

constexpr std::uint64_t ns_per_s = 1'000'000'000;

// Track lengths in 48 kHz frames are computed from nanoseconds without overflow.
__extension__ typedef __int128 Int128;

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The largest absolute sample value; NaN samples are ignored.
float block_peak(std::span<const float> samples) {
    float peak = 0.0f;
    for (const float s : samples) {
        const float a = std::fabs(s);
        if (a > peak)
            peak = a;
    }
    return peak;
}

// The time just past the last sample of a block.
std::uint64_t block_end_ns(const AudioBlock& block) {
    const std::uint64_t frames = block.samples.size() / std::max<std::uint16_t>(block.channels, 1);
    return block.time_ns + frames * ns_per_s / std::max<std::uint32_t>(block.sample_rate, 1);
}

class Worker {
  public:
    explicit Worker(WorkerInputs& in)
        : in_(in),
          fps_(std::max<std::uint32_t>(in.fps, 1)),
          interval_(static_cast<double>(ns_per_s) / static_cast<double>(fps_)),
          cfr_(interval_),
          threads_(detail::conversion_threads()) {
        if (!in_.stats)
            in_.stats = std::make_shared<LiveStats>();
    }

    Result<WorkerResult> run() {
        auto on_event = [this](std::optional<Event> event) {
            if (!event) {
                leave_ = true;
                return;
            }
            std::visit(Overloaded{
                           [this](Event::Video& video) { handle_picture(video); },
                           [this](Event::Audio& block) { take_audio(std::move(block)); },
                           [this](Event::End&) { leave_ = true; },
                       },
                       event->value);
            flush_pending();
        };
        auto on_audio = [this](std::optional<AudioBlock> block) {
            if (!block) {
                audio_open_ = false;
                return;
            }
            take_audio(std::move(*block));
            // Blocks come several times as often as pictures: take every
            // block queued now, so sound never falls behind the pictures.
            while (!error_) {
                auto more = in_.audio.try_recv();
                if (!more)
                    break;
                take_audio(std::move(*more));
            }
            flush_pending();
        };
        auto on_control = [this](std::optional<Ctl> ctl) {
            if (ctl)
                stop_ns_ = ctl->stop_ns;
            leave_ = true;
        };
        // A closed channel stays ready on every wait, and the audio queue is
        // closed from the start when no audio capture runs: once it closes,
        // the worker waits on the other two alone.
        orvelle_support::channel::Select with_audio;
        with_audio.recv(in_.events, on_event)
            .recv(in_.audio, on_audio)
            .recv(in_.control, on_control);
        orvelle_support::channel::Select without_audio;
        without_audio.recv(in_.events, on_event).recv(in_.control, on_control);

        const auto tick = std::min(in_.stalls.picture, in_.stalls.audio) / 4;
        while (!leave_ && !error_) {
            (audio_open_ ? with_audio : without_audio).wait_for(tick);
            if (!leave_ && !error_)
                check_stalls();
        }
        if (error_)
            return failed();
        return finish();
    }

  private:
    // The result after an error: the file as it was finished short when the
    // pipeline could keep it (its disk filled up), else the error.
    Result<WorkerResult> failed() {
        if (!kept_ || !first_)
            return std::unexpected(std::move(*error_));
        const double duration_ms = static_cast<double>(kept_->duration_us) / 1000.0;
        return WorkerResult{kept_->video_frames, duration_ms, *first_, std::move(*error_)};
    }

    struct SourceTrack {
        Source source;
        StreamAligner aligner;
        std::uint64_t last_end_ns = 0;   // just past the source's latest block
        bool silent = false;             // reported as silent, and not resumed since
        std::uint64_t silent_at_ns = 0;  // the present when the silence was reported
    };

    Result<WorkerResult> finish() {
        // A stop sent just before the source's end (the recording stops the
        // capture after sending its stop time) still sets where the video
        // ends, whichever of the two the wait saw first.
        if (!stop_ns_)
            if (auto ctl = in_.control.try_recv())
                stop_ns_ = ctl->stop_ns;
        while (!error_) {
            auto event = in_.events.try_recv();
            if (!event)
                break;
            if (auto* video = std::get_if<Event::Video>(&event->value))
                handle_picture(*video);
            else if (auto* block = std::get_if<Event::Audio>(&event->value); block && first_)
                handle_audio(*block);
            flush_pending();
        }
        while (!error_) {
            auto block = in_.audio.try_recv();
            if (!block)
                break;
            if (first_)
                handle_audio(*block);
        }
        if (error_)
            return failed();
        if (!first_)
            return std::unexpected(Failure(Failure::Kind::SourceLost, "no frames were captured"));

        const std::uint64_t end = stop_ns_ ? *stop_ns_ : *first_ + sent_ * ns_per_s / fps_;
        // Every slot that starts before the end is filled, so the video
        // covers all the sound recorded until then and each track is padded
        // to the video's end rather than running past it.
        const auto half_slot = static_cast<std::uint64_t>(cfr_.interval / 2);
        for (auto& [index, picture] : cfr_.finish(end + half_slot - 1)) {
            if (!send_video(index, std::move(picture)))
                return failed();
        }

        const std::uint64_t video_end = video_end_ns();
        for (auto& track : tracks_) {
            StreamAligner& a = track.aligner;
            // Sound held back up to the video's end; what a source rendered
            // ahead past it is dropped, so no track runs past the video.
            if (auto rest = a.release(video_end); !rest.empty()) {
                if (auto sent =
                        in_.exporter.send(Msg::Audio{route(track.source).track, std::move(rest)});
                    !sent) {
                    error_ = refusal(sent.error());
                    return failed();
                }
            }
            const Int128 span = static_cast<Int128>(video_end) - a.origin_ns;
            const auto target =
                static_cast<std::int64_t>(std::max<Int128>(span * 48000 / ns_per_s, 0));
            if (target <= a.given_frames)
                continue;
            const std::int64_t pad = target - a.given_frames;
            a.out_frames = target;
            a.given_frames = target;
            a.frames_out = target;
            a.silence_frames += pad;
            // In pieces of at most a second: a microphone that died early
            // in a long recording would otherwise need its whole silence
            // in memory at once.
            for (std::int64_t left = pad; left > 0;) {
                const std::int64_t piece = std::min<std::int64_t>(left, 48000);
                left -= piece;
                auto sent = in_.exporter.send(
                    Msg::Audio{route(track.source).track,
                               std::vector<float>(static_cast<std::size_t>(piece) * 2, 0.0f)});
                if (!sent) {
                    error_ = refusal(sent.error());
                    return failed();
                }
            }
        }
        for (const Source source : {Source::System, Source::Microphone}) {
            if (route(source).has_track && !find_track(source)) {
                orvelle_support::log("{} delivered no audio; its track is empty",
                                     orvelle_audio::capture::to_string(source));
            }
        }

        auto summary = std::move(in_.exporter).finish();
        if (!summary) {
            error_ = failure_of(summary.error());
            return failed();
        }
        return WorkerResult{sent_, static_cast<double>(cfr_.next) * 1000.0 / fps_, *first_,
                            std::nullopt};
    }

    const AudioRoute& route(Source source) const {
        return source == Source::System ? in_.system : in_.microphone;
    }
    std::atomic<float>& level(Source source) {
        return source == Source::System ? in_.stats->system_level : in_.stats->mic_level;
    }
    SourceTrack* find_track(Source source) {
        for (auto& t : tracks_)
            if (t.source == source)
                return &t;
        return nullptr;
    }

    // Converts the picture and gives its bytes back to the capture.
    void handle_picture(Event::Video& video) {
        const std::uint64_t bytes = std::uint64_t{video.width} * video.height * 4;
        std::span<const std::uint8_t> source = video.pixels();
        if (video.width == 0 || video.height == 0 || source.size() < bytes) {
            orvelle_support::log("screen picture of {} x {} with {} bytes skipped", video.width,
                                 video.height, source.size());
            return;
        }
        std::vector<std::uint8_t> scaled;
        if (video.width != in_.width || video.height != in_.height) {
            scaled = orvelle_capture::pixels::crop_scale(source, std::size_t{video.width} * 4,
                                                         {0, 0, video.width, video.height},
                                                         in_.width, in_.height);
            source = scaled;
        }
        auto picture = pool_.take();
        orvelle_encode::color::to_i420(source, in_.width, in_.height, std::size_t{in_.width} * 4,
                                       false, threads_, *picture);
        video.give_back();
        if (!first_) {
            first_ = video.time_ns;
            if (in_.first_frame)
                in_.first_frame->set(video.time_ns);
        }
        latest_ns_ = std::max(latest_ns_, video.time_ns);
        place_picture(video.time_ns, pool_.share(std::move(picture)));
    }

    void place_picture(std::uint64_t time_ns, SharedI420 picture) {
        last_picture_ns_ = time_ns;
        for (auto& [index, slot] : cfr_.push(time_ns, std::move(picture))) {
            if (!send_video(index, std::move(slot)))
                return;
        }
        in_.stats->frames.store(sent_, std::memory_order_relaxed);
    }

    bool send_video(std::uint64_t index, SharedI420 picture) {
        const void* const sent_picture = picture.get();
        const auto pts = orvelle_support::saturate_round<std::int64_t>(
            interval_ * static_cast<double>(index) / 1000.0);
        auto sent = in_.exporter.send(Msg::Video{std::move(picture), pts});
        if (!sent) {
            error_ = refusal(sent.error());
            return false;
        }
        ++sent_;
        // The pacer repeats a picture by handing out the same one again.
        if (last_sent_ == sent_picture) {
            in_.stats->repeated.store(++repeated_, std::memory_order_relaxed);
        }
        last_sent_ = sent_picture;
        return true;
    }

    void take_audio(AudioBlock block) {
        if (first_)
            handle_audio(block);
        else
            pending_.push_back(std::move(block));
    }

    void flush_pending() {
        if (!first_ || pending_.empty())
            return;
        auto pending = std::move(pending_);
        pending_.clear();
        for (const auto& block : pending) {
            if (error_)
                return;
            handle_audio(block);
        }
    }

    void handle_audio(const AudioBlock& block) {
        const AudioRoute& r = route(block.source);
        if (!r.has_track)
            return;
        const float peak = block_peak(block.samples);
        auto& meter = level(block.source);
        const float old = meter.load(std::memory_order_relaxed);
        meter.store(peak > old ? peak : 0.08f * peak + 0.92f * old, std::memory_order_relaxed);

        SourceTrack* track = find_track(block.source);
        if (!track) {
            tracks_.push_back(
                {block.source, StreamAligner(*first_, std::max<std::uint32_t>(block.sample_rate, 1),
                                             std::max<std::uint16_t>(block.channels, 1))});
            track = &tracks_.back();
        }
        const std::uint64_t end_ns = block_end_ns(block);
        track->last_end_ns = std::max(track->last_end_ns, end_ns);
        // Only sound from after the silence was declared ends it: blocks
        // that were merely late (queued behind pictures, or handed over in
        // a burst) do not make a silence end and begin again.
        if (track->silent && end_ns > track->silent_at_ns) {
            track->silent = false;
            orvelle_support::log(
                "{} audio resumed at {:.2f} s into the recording",
                orvelle_audio::capture::to_string(block.source),
                static_cast<double>(block.time_ns - std::min(block.time_ns, *first_)) / 1e9);
        }
        latest_ns_ = std::max(latest_ns_, block.time_ns);
        auto placed = track->aligner.push(block.time_ns, block.samples, video_end_ns());
        if (placed.empty())
            return;
        auto sent = in_.exporter.send(Msg::Audio{r.track, std::move(placed)});
        if (!sent)
            error_ = refusal(sent.error());
    }

    // Where the video written so far ends on the start clock: sound a
    // source delivers ahead of it (a synthetic source renders seconds ahead)
    // waits in its aligner, so no track gets ahead of the video, and none
    // runs past it once the recording stops.
    std::uint64_t video_end_ns() const {
        return first_ ? cfr_.next * ns_per_s / fps_ + *first_ : 0;
    }

    // The failure of a refused message: the encoder thread's own error (a
    // full disk, an encoder failure), which only its finish reports. The
    // pipeline is finished with it and not used again.
    Failure refusal(const orvelle_encode::error::Error& error) {
        auto finished = std::move(in_.exporter).finish();
        return finished ? Failure::of(error) : failure_of(finished.error());
    }

    // The pipeline's failure; a full disk is shown at once.
    Failure failure_of(const orvelle_encode::error::Error& cause) {
        kept_ = in_.exporter.kept();
        if (cause.kind() == orvelle_encode::error::Error::Kind::Io &&
            cause.io_code() == std::errc::no_space_on_device)
            in_.stats->disk_full.store(true, std::memory_order_relaxed);
        return Failure::of(cause);
    }

    // Keeps the file growing while an input is silent: the held picture is
    // placed again while no picture comes, and a source without blocks has
    // its meter dropped and is reported once.
    void check_stalls() {
        if (!first_)
            return;
        const std::uint64_t clock_now = in_.clock ? in_.clock->elapsed_ns() : 0;
        const auto picture_stall = static_cast<std::uint64_t>(in_.stalls.picture.count());
        // Only while the capture queue is empty: pictures waiting there are
        // late, not missing, and must keep their slots.
        if (cfr_.held && clock_now > last_picture_ns_ + picture_stall && in_.events.size() == 0) {
            place_picture(clock_now - picture_stall, *cfr_.held);
            if (error_)
                return;
        }
        // Scripted sources may run ahead of the clock: the latest capture
        // time seen counts as the present as well.
        const std::uint64_t now = std::max(clock_now, latest_ns_);
        // Blocks waiting in the queue are late, not missing.
        if (in_.audio.size() != 0)
            return;
        const auto audio_stall = static_cast<std::uint64_t>(in_.stalls.audio.count());
        for (auto& track : tracks_) {
            if (track.silent || now <= track.last_end_ns + audio_stall)
                continue;
            track.silent = true;
            track.silent_at_ns = now;
            level(track.source).store(0.0f, std::memory_order_relaxed);
            const double at_s =
                static_cast<double>(track.last_end_ns - std::min(track.last_end_ns, *first_)) / 1e9;
            orvelle_support::log("{} audio stopped at {:.2f} s into the recording",
                                 orvelle_audio::capture::to_string(track.source), at_s);
        }
    }

    WorkerInputs& in_;
    const std::uint32_t fps_;
    const double interval_;
    orvelle_capture::cfr::Cfr<SharedI420> cfr_;
    const std::size_t threads_;
    detail::PicturePool pool_{8};
    std::optional<std::uint64_t> first_;
    std::uint64_t sent_ = 0;
    std::uint64_t repeated_ = 0;         // slots that repeated the picture before
    const void* last_sent_ = nullptr;    // the picture of the latest slot (still held then)
    std::uint64_t last_picture_ns_ = 0;  // capture time of the latest picture placed
    std::uint64_t latest_ns_ = 0;        // latest capture time of any input
    std::vector<AudioBlock> pending_;    // audio that came before the first picture
    std::vector<SourceTrack> tracks_;    // in the order the sources first delivered
    std::optional<std::uint64_t> stop_ns_;
    std::optional<Failure> error_;
    std::optional<orvelle_encode::pipeline::ExportSummary> kept_;  // the file finished short
    bool leave_ = false;
    bool audio_open_ = true;
};

}  // namespace

void FirstFrameSlot::set(std::uint64_t time_ns) {
    {
        std::lock_guard lock(mutex_);
        time_ns_ = time_ns;
    }
    set_.notify_all();
}

std::optional<std::uint64_t> FirstFrameSlot::get() const {
    std::lock_guard lock(mutex_);
    return time_ns_;
}

std::optional<std::uint64_t> FirstFrameSlot::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    set_.wait_for(lock, timeout, [&] { return time_ns_.has_value(); });
    return time_ns_;
}

Result<WorkerResult> worker_loop(WorkerInputs inputs) {
    return Worker(inputs).run();
}

}  // namespace recorder
}  // namespace orvelle_engine
