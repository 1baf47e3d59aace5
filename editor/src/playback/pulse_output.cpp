// The PulseAudio output: one context and one float32 playback stream on a
// threaded main loop of their own.
//
// Locks: the main loop's lock guards the context and the stream; the loop
// thread holds it while it runs the callbacks below, and the GUI thread takes
// it around every call into libpulse. The pull (the sample queue's lock) is
// only ever taken inside it, never the other way round.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "orvelle_editor/playback.hpp"
#include "orvelle_support/log.hpp"

namespace orvelle_editor::playback {

namespace {

using namespace std::chrono_literals;

// How long opening may wait for the server, from connect to a ready stream.
constexpr auto kConnectTimeout = 2s;
// The stream's target buffer: small, so a stop or a restart is heard soon.
constexpr pa_usec_t kTargetLatencyUs = 50'000;

// Holds the main loop's lock while it lives.
auto locked(pa_threaded_mainloop* loop) {
    pa_threaded_mainloop_lock(loop);
    return std::unique_ptr<pa_threaded_mainloop, decltype(&pa_threaded_mainloop_unlock)>(
        loop, &pa_threaded_mainloop_unlock);
}

class PulseOutput final : public AudioOutput {
  public:
    PulseOutput() = default;
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    ~PulseOutput() override {
        if (!loop_)
            return;
        {
            const auto lock = locked(loop_);
            if (stream_) {
                pa_stream_set_write_callback(stream_, nullptr, nullptr);
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
            }
            if (context_) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
            }
        }
        if (started_)
            pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    // Connects, reads the default sink's format and connects a corked
    // stream to it; false when any step fails or the deadline passes.
    bool open() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_)
            return false;
        pa_threaded_mainloop_set_name(loop_, "orvelle-output");
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        context_ = pa_context_new(api, "Orvelle");
        if (!context_)
            return false;
        pa_context_set_state_callback(context_, &PulseOutput::on_context_state, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        const auto lock = locked(loop_);
        if (pa_threaded_mainloop_start(loop_) < 0)
            return false;
        started_ = true;
        // The deadline: a timer on the loop that wakes the waits below.
        pa_time_event* timer = pa_context_rttime_new(
            context_, pa_rtclock_now() + kConnectTimeout / 1us, &PulseOutput::on_deadline, this);
        const bool ok = connect_stream();
        if (timer)
            api->time_free(timer);
        ready_ = ok;
        return ok;
    }

    OutputFormat format() const override { return format_; }

    void set_pull(Pull pull) override {
        const auto lock = locked(loop_);
        pull_ = std::move(pull);
    }

    void flush() override {
        run([](pa_stream* s) { return pa_stream_flush(s, nullptr, nullptr); });
    }

    void cork(bool corked) override {
        run([corked](pa_stream* s) { return pa_stream_cork(s, corked ? 1 : 0, nullptr, nullptr); });
    }

    bool alive() const override { return alive_.load(); }

  private:
    // Sends a stream operation; nothing waits for its answer (the server
    // handles a stream's commands in order).
    template <typename Call>
    void run(Call&& call) {
        const auto lock = locked(loop_);
        if (stream_ && alive_.load()) {
            if (pa_operation* op = call(stream_))
                pa_operation_unref(op);
        }
    }

    bool connect_stream();

    static void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        auto* out = static_cast<PulseOutput*>(self);
        out->timed_out_ = true;
        pa_threaded_mainloop_signal(out->loop_, 0);
    }

    static void on_context_state(pa_context* context, void* self) {
        auto* out = static_cast<PulseOutput*>(self);
        const pa_context_state_t state = pa_context_get_state(context);
        if (out->ready_ && !PA_CONTEXT_IS_GOOD(state))
            out->fail(pa_strerror(pa_context_errno(context)));
        pa_threaded_mainloop_signal(out->loop_, 0);
    }

    static void on_stream_state(pa_stream* stream, void* self) {
        auto* out = static_cast<PulseOutput*>(self);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (out->ready_ && !PA_STREAM_IS_GOOD(state))
            out->fail(pa_strerror(pa_context_errno(out->context_)));
        pa_threaded_mainloop_signal(out->loop_, 0);
    }

    // The server asks for `bytes` more: what the pull gives, zeros included.
    static void on_write(pa_stream* stream, std::size_t bytes, void* self) {
        auto* out = static_cast<PulseOutput*>(self);
        const std::size_t frame = sizeof(float) * out->format_.channels;
        void* data = nullptr;
        std::size_t room = bytes;
        if (pa_stream_begin_write(stream, &data, &room) < 0 || !data)
            return;
        room -= room % frame;
        if (room == 0) {
            pa_stream_cancel_write(stream);
            return;
        }
        const std::size_t count = room / sizeof(float);
        // What was handed over before and is not heard yet: the latency now.
        pa_usec_t latency = 0;
        int negative = 0;
        std::uint64_t pending = 0;
        if (pa_stream_get_latency(stream, &latency, &negative) == 0 && !negative)
            pending = latency * out->format_.sample_rate / 1'000'000 * out->format_.channels;
        std::span<float> samples(static_cast<float*>(data), count);
        if (out->pull_)
            out->pull_(samples, pending + count);
        else
            std::memset(data, 0, room);
        pa_stream_write(stream, data, room, nullptr, 0, PA_SEEK_RELATIVE);
    }

    // The stream or the server failed while in use: one line, then silence.
    void fail(const char* what) {
        if (alive_.exchange(false))
            orvelle_support::log("audio output error: {}", what);
    }

    // Waits on the loop (lock held) until `done` or the deadline.
    template <typename Done>
    bool wait_for(Done&& done) {
        while (!done()) {
            if (timed_out_)
                return false;
            pa_threaded_mainloop_wait(loop_);
        }
        return true;
    }

    // Waits for the answer to `op` (lock held) until `done` or the deadline;
    // an unanswered query is cancelled, so its callback never runs.
    bool answer(pa_operation* op, const bool& done) {
        if (!op)
            return false;
        const bool answered = wait_for([&] { return done; });
        if (!answered)
            pa_operation_cancel(op);
        pa_operation_unref(op);
        return answered;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool started_ = false;
    bool ready_ = false;      // opened; failures from now on are reported
    bool timed_out_ = false;  // under the loop's lock
    OutputFormat format_;
    Pull pull_;  // under the loop's lock
    std::atomic<bool> alive_{true};
};

bool PulseOutput::connect_stream() {
    if (!wait_for([&] {
            const pa_context_state_t state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        }) ||
        pa_context_get_state(context_) != PA_CONTEXT_READY)
        return false;

    // The default sink's name, then its sample spec.
    struct Query {
        PulseOutput* out = nullptr;
        bool done = false;
        std::string sink;
        pa_sample_spec spec{};
        bool found = false;
    };
    Query query;
    query.out = this;
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* q) {
            auto* asked = static_cast<Query*>(q);
            if (info && info->default_sink_name)
                asked->sink = info->default_sink_name;
            asked->done = true;
            pa_threaded_mainloop_signal(asked->out->loop_, 0);
        },
        &query);
    if (!answer(op, query.done) || query.sink.empty())
        return false;
    query.done = false;
    op = pa_context_get_sink_info_by_name(
        context_, query.sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* q) {
            auto* asked = static_cast<Query*>(q);
            if (info) {
                asked->spec = info->sample_spec;
                asked->found = true;
            }
            if (eol != 0) {
                asked->done = true;
                pa_threaded_mainloop_signal(asked->out->loop_, 0);
            }
        },
        &query);
    if (!answer(op, query.done) || !query.found)
        return false;

    // Always float32: the server converts to the sink's own format.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, query.spec.rate, query.spec.channels};
    if (!pa_sample_spec_valid(&spec))
        return false;
    pa_channel_map map;
    if (!pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT))
        return false;
    format_ = {spec.rate, spec.channels};
    stream_ = pa_stream_new(context_, "Orvelle playback", &spec, &map);
    if (!stream_)
        return false;
    pa_stream_set_state_callback(stream_, &PulseOutput::on_stream_state, this);
    pa_stream_set_write_callback(stream_, &PulseOutput::on_write, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatencyUs, &spec));
    // No prebuffering: uncorked or flushed, the stream plays at once (the
    // pull gives silence until the feeder's first chunk) instead of waiting
    // for a fill.
    attr.prebuf = 0;
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_START_CORKED);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0)
        return false;
    return wait_for([&] {
               const pa_stream_state_t state = pa_stream_get_state(stream_);
               return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
           }) &&
           pa_stream_get_state(stream_) == PA_STREAM_READY;
}

}  // namespace

std::unique_ptr<AudioOutput> open_pulse_output() {
    auto output = std::make_unique<PulseOutput>();
    if (!output->open())
        return nullptr;
    return output;
}

OutputFactory pulse_output() {
    return [] { return open_pulse_output(); };
}

}  // namespace orvelle_editor::playback
