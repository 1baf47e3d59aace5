// The sample queue between the feeder and the output, the feeder thread and
// the resampler.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "orvelle_editor/playback.hpp"
#include "orvelle_support/saturate.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle_editor::playback {

// What the GUI thread, the feeder and the output share.
struct Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;  // a new generation
    // Guarded by `mutex`.
    std::deque<float> queue;
    bool running = false;     // from a play to the next stop or play
    std::uint64_t taken = 0;  // samples taken by the output since the last play
    // Changed only under `mutex`; read anywhere.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint64_t> played{0};
    std::atomic<std::uint64_t> underruns{0};
    std::atomic<int> feeders{0};

    // The output's pull: front samples of the queue, zeros when it runs dry.
    void take(std::span<float> out, std::uint64_t pending) {
        std::lock_guard lock(mutex);
        if (!running) {
            // Between runs: silence, and the clock stands.
            std::fill(out.begin(), out.end(), 0.0f);
            return;
        }
        const std::size_t n = std::min(out.size(), queue.size());
        std::copy_n(queue.begin(), n, out.begin());
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0f);
        if (taken > 0)
            underruns.fetch_add(out.size() - n, std::memory_order_relaxed);
        taken += n;
        // `pending` includes what this call hands over.
        played.store(taken > pending ? taken - pending : 0, std::memory_order_relaxed);
    }

    // Starts a new generation and empties the queue; returns the generation.
    std::uint64_t next_run() {
        std::uint64_t g;
        {
            std::lock_guard lock(mutex);
            g = generation.fetch_add(1) + 1;
            queue.clear();
            running = false;
        }
        changed.notify_all();
        return g;
    }
};

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSoundtrackRate = 48000;

void feed(Shared& shared, Render render, std::uint64_t g, OutputFormat format, double start_ms,
          std::function<void()> before_append) {
    auto current = [&] { return shared.generation.load() == g; };
    std::uint64_t position = start_frame(start_ms);
    Resampler resampler(format.sample_rate);
    // Keep 0.6 s of output queued.
    const std::size_t enough = std::size_t{format.sample_rate} * format.channels * 6 / 10;
    std::vector<float> samples;
    while (current()) {
        {
            std::unique_lock lock(shared.mutex);
            while (shared.queue.size() >= enough) {
                // Woken early by the next play or stop.
                shared.changed.wait_for(lock, 15ms);
                if (!current())
                    return;
            }
        }
        const std::vector<float> chunk = render(position, kChunkFrames);
        samples.clear();
        resampler.run(chunk, format.channels, samples);
        if (before_append)
            before_append();
        {
            std::lock_guard lock(shared.mutex);
            if (!current())
                return;
            shared.queue.insert(shared.queue.end(), samples.begin(), samples.end());
        }
        position += kChunkFrames;
    }
}

}  // namespace

// --- Sample shaping --------------------------------------------------------------

Resampler::Resampler(std::uint32_t output_rate) noexcept
    : step_(double{kSoundtrackRate} / std::max<std::uint32_t>(output_rate, 1)) {}

void Resampler::run(std::span<const float> stereo, std::uint16_t channels,
                    std::vector<float>& out) {
    const auto n = static_cast<std::ptrdiff_t>(stereo.size() / 2);
    if (n == 0)
        return;
    const auto last = static_cast<double>(n - 1);
    out.reserve(out.size() + (static_cast<std::size_t>((last - pos_) / step_) + 1) *
                                 std::max<std::size_t>(channels, 2));
    // pos >= -1, and below n - 1 inside the loop: frame i is the carried
    // frame or one of the chunk's, frame i + 1 always one of the chunk's.
    while (pos_ < last) {
        const auto i = static_cast<std::ptrdiff_t>(pos_ + 1.0) - 1;  // floor
        const auto t = static_cast<float>(pos_ - static_cast<double>(i));
        const float* a = i < 0 ? carry_ : &stereo[static_cast<std::size_t>(2 * i)];
        const float* b = &stereo[static_cast<std::size_t>(2 * (i + 1))];
        put_frame((1.0f - t) * a[0] + t * b[0], (1.0f - t) * a[1] + t * b[1], channels, out);
        pos_ += step_;
    }
    pos_ -= static_cast<double>(n);
    carry_[0] = stereo[static_cast<std::size_t>(2 * (n - 1))];
    carry_[1] = stereo[static_cast<std::size_t>(2 * (n - 1) + 1)];
}

void put_frame(float left, float right, std::uint16_t channels, std::vector<float>& out) {
    if (channels == 1) {
        out.push_back((left + right) * 0.5f);
        return;
    }
    out.push_back(left);
    out.push_back(right);
    for (std::uint16_t c = 2; c < channels; ++c)
        out.push_back(0.0f);
}

std::uint64_t start_frame(double ms) noexcept {
    if (!std::isfinite(ms))
        return 0;
    return orvelle_support::saturate_cast<std::uint64_t>(std::floor(std::max(ms * 48.0, 0.0)));
}

// --- Playback ----------------------------------------------------------------------

std::unique_ptr<AudioPlayback> AudioPlayback::new_(const OutputFactory& open) {
    auto output = open ? open() : nullptr;
    if (!output)
        return nullptr;
    const OutputFormat format = output->format();
    if (format.sample_rate == 0 || format.channels == 0)
        return nullptr;
    auto shared = std::make_shared<Shared>();
    output->set_pull(
        [shared](std::span<float> out, std::uint64_t pending) { shared->take(out, pending); });
    return std::unique_ptr<AudioPlayback>(new AudioPlayback(std::move(output), std::move(shared)));
}

AudioPlayback::AudioPlayback(std::unique_ptr<AudioOutput> output, std::shared_ptr<Shared> shared)
    : output_(std::move(output)), shared_(std::move(shared)), format_(output_->format()) {}

AudioPlayback::~AudioPlayback() {
    end_run(true);
    output_.reset();  // no pull runs after this
}

void AudioPlayback::end_run(bool corked) {
    shared_->next_run();
    if (corked) {
        output_->cork(true);
        output_->flush();
    }
    // The superseded feeder ends at its next look at the generation: within
    // one chunk's render.
    if (feeder_.joinable())
        feeder_.join();
}

void AudioPlayback::play(orvelle_engine::audio_mix::Soundtrack soundtrack, double start_ms) {
    auto owned = std::make_shared<orvelle_engine::audio_mix::Soundtrack>(std::move(soundtrack));
    play_render(
        [owned](std::uint64_t start, std::size_t frames) { return owned->render(start, frames); },
        start_ms);
}

void AudioPlayback::play_render(Render render, double start_ms) {
    end_run(false);
    // Sound of the run before is dropped in the output too; until the new
    // feeder's first chunk the output gets silence.
    output_->flush();
    const std::uint64_t g = shared_->generation.load();
    {
        std::lock_guard lock(shared_->mutex);
        shared_->running = true;
        shared_->taken = 0;
        shared_->played.store(0, std::memory_order_relaxed);
    }
    shared_->feeders.fetch_add(1);
    try {
        feeder_ = orvelle_support::spawn_named(
            "orvelle-playback",
            [shared = shared_, g, format = format_, start_ms](Render r,
                                                              std::function<void()> hook) {
                feed(*shared, std::move(r), g, format, start_ms, std::move(hook));
                shared->feeders.fetch_sub(1);
            },
            std::move(render), before_append);
    } catch (const std::system_error&) {
        // No thread: nothing plays, and nothing is reported.
        shared_->feeders.fetch_sub(1);
        return;
    }
    output_->cork(false);
}

void AudioPlayback::stop() {
    end_run(true);
}

std::uint64_t AudioPlayback::played() const noexcept {
    return shared_->played.load(std::memory_order_relaxed);
}

std::uint64_t AudioPlayback::underruns() const noexcept {
    return shared_->underruns.load(std::memory_order_relaxed);
}

std::vector<float> AudioPlayback::queued() const {
    std::lock_guard lock(shared_->mutex);
    return {shared_->queue.begin(), shared_->queue.end()};
}

int AudioPlayback::running_feeders() const noexcept {
    return shared_->feeders.load();
}

std::uint64_t AudioPlayback::generation() const noexcept {
    return shared_->generation.load();
}

}  // namespace orvelle_editor::playback
