#pragma once
// The editor's sound: a feeder thread renders the project's soundtrack ahead
// into a sample queue, in 100 ms chunks resampled to the output's rate and
// laid out for its channels; the output takes samples from the queue and
// counts those heard, which is the clock the picture follows while sound
// plays.
//
//   auto audio = AudioPlayback::new_(pulse_output());  // null: no output
//   audio->play(std::move(soundtrack), 1500.0);        // from effective 1.5 s
//   ...                                                // audio->played() moves on
//   audio->stop();                                     // silent at once
//
// Threads: the GUI thread calls play, stop and played; one feeder thread
// ("orvelle-playback") per run, owned and joined by the AudioPlayback; the
// output's own thread takes samples. A run is named by a generation number,
// changed under the queue's lock by play and stop; a feeder appends only
// while holding that lock and seeing its own generation, so no sample of a
// superseded run ever enters the queue.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "orvelle_engine/audio_mix.hpp"

namespace orvelle_editor::playback {

// --- Output -------------------------------------------------------------------

struct OutputFormat {
    std::uint32_t sample_rate = 0;  // Hz
    std::uint16_t channels = 0;     // per frame
};

// Fills `out` with the next interleaved samples (zeros when there are none).
// `pending` counts the samples handed over before and not heard yet, so the
// taker can tell how far the listener is.
using Pull = std::function<void(std::span<float> out, std::uint64_t pending)>;

// A sound output that pulls float samples. Calls come from the GUI thread;
// the pull runs on the output's thread.
class AudioOutput {
  public:
    virtual ~AudioOutput() = default;  // no pull runs once it returns
    virtual OutputFormat format() const = 0;
    // Sets what the output pulls from; called once, before the first uncork.
    virtual void set_pull(Pull pull) = 0;
    // Drops what was handed over and is not heard yet.
    virtual void flush() = 0;
    // A corked output pulls nothing and plays nothing.
    virtual void cork(bool corked) = 0;
    // False once the stream failed (the server went away, ...).
    virtual bool alive() const = 0;
};

// Opens an output; null when there is none to be had.
using OutputFactory = std::function<std::unique_ptr<AudioOutput>()>;

// The default sink of the PulseAudio server of the environment (PULSE_SERVER
// or the default), float32 at the sink's rate and channel count, about 50 ms
// of buffer, corked until the first play. Null when the server cannot be
// reached within 2 s or has no usable sink.
std::unique_ptr<AudioOutput> open_pulse_output();
OutputFactory pulse_output();

// --- Sample shaping --------------------------------------------------------------

// Soundtrack frames per chunk the feeder renders (100 ms at 48 kHz).
inline constexpr std::size_t kChunkFrames = 4800;

// 48 kHz stereo to another rate by linear interpolation, chunk after chunk:
// the last frame of each chunk is carried into the next and the position
// continues, so chunks join without a gap or a repeated frame.
class Resampler {
  public:
    explicit Resampler(std::uint32_t output_rate) noexcept;
    // Appends the frames of one interleaved stereo chunk, laid out for
    // `channels`, to `out`.
    void run(std::span<const float> stereo, std::uint16_t channels, std::vector<float>& out);

  private:
    double step_;
    double pos_ = 0.0;
    float carry_[2] = {0.0f, 0.0f};  // silence before the first chunk
};

// One stereo frame in an output's layout: mono (left + right) / 2, stereo as
// it is, more channels left, right and silence.
void put_frame(float left, float right, std::uint16_t channels, std::vector<float>& out);

// The 48 kHz soundtrack frame of effective time `ms`: floor(ms x 48), from 0;
// a time that is not finite counts as 0.
std::uint64_t start_frame(double ms) noexcept;

// --- Playback ----------------------------------------------------------------------

// `frames` 48 kHz stereo frames of output from frame `start` (2 x frames values).
using Render = std::function<std::vector<float>(std::uint64_t start, std::size_t frames)>;

struct Shared;

class AudioPlayback {
  public:
    // Opens an output through `open`; null when it gives none.
    static std::unique_ptr<AudioPlayback> new_(const OutputFactory& open);
    AudioPlayback(const AudioPlayback&) = delete;
    AudioPlayback& operator=(const AudioPlayback&) = delete;
    ~AudioPlayback();  // stops and joins the feeder

    // Plays `soundtrack` from effective time `start_ms`. Ends the previous run
    // (its feeder is joined) and drops its sound, queued or in the output.
    void play(orvelle_engine::audio_mix::Soundtrack soundtrack, double start_ms);
    // The same for any source of frames.
    void play_render(Render render, double start_ms);
    // Silences the output at once and ends the feeder.
    void stop();

    // Samples (all channels) heard since the last play.
    std::uint64_t played() const noexcept;
    std::uint32_t sample_rate() const noexcept { return format_.sample_rate; }
    std::uint16_t channels() const noexcept { return format_.channels; }
    bool alive() const { return output_->alive(); }

    // Zero samples the output was given after the run's first samples.
    std::uint64_t underruns() const noexcept;
    // The samples waiting in the queue.
    std::vector<float> queued() const;
    // Feeder threads that have not ended.
    int running_feeders() const noexcept;
    // The number of the current run: every play and stop starts a new one.
    std::uint64_t generation() const noexcept;
    // Tests: runs on the feeder after each chunk is made, before it is
    // appended. Set before play; a run keeps the hook it started with.
    std::function<void()> before_append;

  private:
    AudioPlayback(std::unique_ptr<AudioOutput> output, std::shared_ptr<Shared> shared);
    // Ends the current run: a new generation, an empty queue, then the
    // feeder joined. `corked`: the output is also silenced.
    void end_run(bool corked);

    std::unique_ptr<AudioOutput> output_;
    std::shared_ptr<Shared> shared_;
    OutputFormat format_;
    std::thread feeder_;
};

}  // namespace orvelle_editor::playback
