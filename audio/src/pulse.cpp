// The PulseAudio device layer: one context on a threaded main loop (thread
// "orvelle-pulse"), record streams on the sources it lists.
//
// Locks: the main loop's own lock guards the context, every stream and the
// fields marked below; the loop thread holds it while it runs callbacks, and
// the caller's thread takes it (`Locked`) around every call into libpulse.
// Blocking calls wait on the loop's condition, which the callbacks signal.

#include <pulse/pulseaudio.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvelle_audio/device_layer.hpp"

namespace orvelle_audio::device_layer {

namespace {

// Every device id carries this prefix; source_name strips it, and an id without it is refused.
constexpr std::string_view kIdPrefix = "pulse:";

// Holds the main loop's lock for one scope, so each call into libpulse from the caller's thread
// cannot overlap a callback on the loop thread.
class Locked {
  public:
    explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

// Both byte orders map to one format because streams are later opened in native order; packed
// 24-bit and 24-in-32 both become I24. Any other format gives nullopt, which default_config
// reports as StreamTypeNotSupported.
std::optional<SampleFormat> format_of(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_U8:
            return SampleFormat::U8;
        case PA_SAMPLE_ALAW:
            return SampleFormat::Alaw;
        case PA_SAMPLE_ULAW:
            return SampleFormat::Ulaw;
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
            return SampleFormat::I16;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
            return SampleFormat::F32;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
            return SampleFormat::I32;
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
            return SampleFormat::I24;
        default:
            return std::nullopt;
    }
}

// The native-order PulseAudio format for an accepted format (the server
// converts byte order when the source's differs).
std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
    // Only three formats can be recorded, so a config that default_config reports as I24 or U8 is
    // refused by build_stream as ConfigNotSupported.
    switch (f) {
        case SampleFormat::F32:
            return PA_SAMPLE_FLOAT32NE;
        case SampleFormat::I32:
            return PA_SAMPLE_S32NE;
        case SampleFormat::I16:
            return PA_SAMPLE_S16NE;
        default:
            return std::nullopt;  // PulseAudio has no unsigned 16-bit samples
    }
}

// The library's message is always kept; only four codes get a narrower kind, and the rest stay
// Backend.
DeviceError error_of(int code) {
    DeviceError e{DeviceError::Kind::Backend, pa_strerror(code)};
    switch (code) {
        case PA_ERR_NOENTITY:
        case PA_ERR_KILLED:
            e.kind = DeviceError::Kind::DeviceNotAvailable;
            break;
        case PA_ERR_NOTSUPPORTED:
            e.kind = DeviceError::Kind::ConfigNotSupported;
            break;
        case PA_ERR_INVALID:
            e.kind = DeviceError::Kind::InvalidArgument;
            break;
        default:
            break;
    }
    return e;
}

// One connection to a server. Shared by the layer and its streams, so it
// outlives every stream made on it.
class Connection {
  public:
    // Each failed step records error_ and returns with ready_ still false; the destructor undoes
    // exactly the steps whose handles were set.
    explicit Connection(const std::string& server) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) {
            error_ = "cannot create the PulseAudio main loop";
            return;
        }
        pa_threaded_mainloop_set_name(loop_, "orvelle-pulse");
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Orvelle");
        if (!context_) {
            error_ = "cannot create a PulseAudio context";
            return;
        }
        pa_context_set_state_callback(context_, &Connection::on_state, this);
        // Never start a server of our own: capture uses the one that runs.
        if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            error_ = pa_strerror(pa_context_errno(context_));
            return;
        }
        if (pa_threaded_mainloop_start(loop_) < 0) {
            error_ = "cannot start the PulseAudio main loop";
            return;
        }
        // Set before the wait, so a context that fails after the thread starts still gets its loop
        // stopped in the destructor.
        started_ = true;
        Locked lock(loop_);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY)
                break;
            // FAILED or TERMINATED ends the wait, for example when no server runs, since autospawn
            // is off.
            if (!PA_CONTEXT_IS_GOOD(state)) {
                error_ = pa_strerror(pa_context_errno(context_));
                return;
            }
            // Waiting releases the lock while asleep, letting the loop thread run on_state, which
            // signals back here.
            pa_threaded_mainloop_wait(loop_);
        }
        ready_ = true;
    }

    // The state callback is cleared before disconnecting so no signal reaches a dying object;
    // before the thread starts, nothing runs concurrently, so no lock is taken.
    ~Connection() {
        if (context_) {
            if (started_) {
                Locked lock(loop_);
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
            } else {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
            }
        }
        // The lock taken above is released by now; stopping joins the loop thread, and only then
        // are the context and loop freed.
        if (started_)
            pa_threaded_mainloop_stop(loop_);
        if (context_)
            pa_context_unref(context_);
        if (loop_)
            pa_threaded_mainloop_free(loop_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // With the lock held: waits until `op` is done or the connection fails.
    // True when it completed.
    bool wait(pa_operation* op) {
        // A null operation means the request could not be issued; it counts as not completed.
        if (!op)
            return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            // On a failed context no reply will come, so the operation is cancelled rather than
            // waited on forever; its state is then not DONE and false is returned.
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
                pa_operation_cancel(op);
                break;
            }
            pa_threaded_mainloop_wait(loop_);
        }
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }

    // Wakes every thread blocked in pa_threaded_mainloop_wait; each waiting loop re-reads its own
    // condition.
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  private:
    // Only wakes waiters; the constructor's loop and the operation waits read the state
    // themselves.
    static void on_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    // True once the loop thread runs.
    bool started_ = false;
    // Fixed after construction: true only when the context reached READY.
    bool ready_ = false;
    // Text of the first failure; empty when ready.
    std::string error_;
};

// A record stream in three stages: the constructor stores the callbacks, connect creates a corked
// stream and waits for READY, and play uncorks it. stream_ stays null if connect never created
// one.
class PulseStream final : public InputStream {
  public:
    PulseStream(std::shared_ptr<Connection> connection, DataCallback on_data,
                ErrorCallback on_error)
        : connection_(std::move(connection)),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}

    // Under the lock, every callback is cleared before disconnecting, so the loop thread cannot
    // call into this object once it is gone.
    ~PulseStream() override {
        if (!stream_)
            return;
        Locked lock(connection_->loop());
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        // Only CREATING or READY streams are disconnected; an unconnected or failed one is just
        // released.
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
            pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    // Connects a corked record stream to `source` and waits until it is ready.
    std::expected<void, DeviceError> connect(const std::string& source, const StreamConfig& config,
                                             pa_sample_format_t format) {
        pa_sample_spec stream_format{format, config.sample_rate,
                                     static_cast<std::uint8_t>(config.channels)};
        // Checked before the lock is taken; a zero rate or channel count fails here.
        if (!pa_sample_spec_valid(&stream_format))
            return std::unexpected(DeviceError{DeviceError::Kind::ConfigNotSupported, {}});
        Locked lock(connection_->loop());
        // From here on, stream_ is kept even when a later step fails, and the destructor releases
        // it.
        stream_ = pa_stream_new(connection_->context(), "Orvelle capture", &stream_format, nullptr);
        if (!stream_)
            return std::unexpected(error_of(pa_context_errno(connection_->context())));
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        pa_stream_set_overflow_callback(stream_, &PulseStream::on_break, this);
        pa_stream_set_moved_callback(stream_, &PulseStream::on_break, this);
        pa_stream_set_suspended_callback(stream_, &PulseStream::on_break, this);
        // Buffers of the asked length (a recording's: 10 ms, as an audio
        // device would deliver them).
        pa_buffer_attr attr{};
        // -1 leaves each value to the server.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        // fragsize is the size of each read: 10000 µs at 48 kHz stereo f32 is 480 frames × 8 bytes
        // = 3840 bytes.
        attr.fragsize =
            static_cast<std::uint32_t>(pa_usec_to_bytes(config.block_us, &stream_format));
        // Corked: no data flows until play. ADJUST_LATENCY has the server fit the source's latency
        // to the fragment size.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
            return std::unexpected(error_of(pa_context_errno(connection_->context())));
        // Same wait as the connection's: on_state signals each change, and this loop re-reads the
        // state.
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(state))
                return std::unexpected(error_of(pa_context_errno(connection_->context())));
            pa_threaded_mainloop_wait(connection_->loop());
        }
        // From here on, on_state reports a failure through on_error_ instead of leaving it to this
        // function.
        built_ = true;
        return {};
    }

    // Needs a successful connect. success_ is reset so that a result left from an earlier call is
    // not taken for this one.
    std::expected<void, DeviceError> play() override {
        Locked lock(connection_->loop());
        success_ = 0;
        const bool done =
            connection_->wait(pa_stream_cork(stream_, 0, &PulseStream::on_success, this));
        // The state is checked first, so a stream that died while uncorking reads as
        // DeviceNotAvailable rather than as the context's last error.
        if (pa_stream_get_state(stream_) != PA_STREAM_READY)
            return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, {}});
        if (!done || !success_)
            return std::unexpected(error_of(pa_context_errno(connection_->context())));
        return {};
    }

  private:
    // Runs on the loop thread with the lock held.
    static void on_state(pa_stream* s, void* self_) {
        auto* self = static_cast<PulseStream*>(self_);
        // A failure after the stream was built is the stream's error (the
        // server died, the source went away); before that, `connect` reports it.
        if (self->built_ && pa_stream_get_state(s) == PA_STREAM_FAILED)
            self->on_error_(pa_strerror(pa_context_errno(self->connection_->context())));
        // Signals on every change so connect's loop can re-read the state.
        self->connection_->signal();
    }

    // Everything readable now is one buffer, up to a hole.
    static void on_read(pa_stream* s, std::size_t, void* self_) {
        auto* self = static_cast<PulseStream*>(self_);
        std::vector<std::byte>& buffer = self->buffer_;
        // buffer_ is reused across calls to keep its capacity; it is emptied at the start of each
        // read.
        buffer.clear();
        auto deliver = [&] {
            if (buffer.empty())
                return;
            // Passes the flag and clears it, so only the first buffer after a break is marked.
            self->on_data_(buffer, std::exchange(self->discontinuity_, false));
            buffer.clear();
        };
        // Each successful peek is matched by a drop. A failed peek, or an empty queue (size 0),
        // stops reading; what was gathered is still delivered below.
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t size = 0;
            if (pa_stream_peek(s, &data, &size) < 0 || size == 0)
                break;
            // Null data with a nonzero size is a hole, which is dropped like any fragment.
            if (data) {
                const auto* bytes = static_cast<const std::byte*>(data);
                buffer.insert(buffer.end(), bytes, bytes + size);
            } else {
                // A hole: samples are missing here, so what follows does
                // not continue what came before.
                deliver();
                self->discontinuity_ = true;
            }
            pa_stream_drop(s);
        }
        deliver();
    }

    // Samples were lost (overrun) or the stream starts over elsewhere (a
    // move to another device, a suspension): the next buffer starts a new run.
    static void on_break(pa_stream*, void* self_) {
        // The flag stays set until the next buffer is delivered.
        static_cast<PulseStream*>(self_)->discontinuity_ = true;
    }

    static void on_success(pa_stream*, int success, void* self_) {
        auto* self = static_cast<PulseStream*>(self_);
        // Nonzero when the server applied the cork change.
        self->success_ = success;
        self->connection_->signal();
    }

    // Shared, so the loop and context outlive the layer for as long as this stream exists.
    std::shared_ptr<Connection> connection_;
    DataCallback on_data_;    // called on the loop thread
    ErrorCallback on_error_;  // called on the loop thread
    pa_stream* stream_ = nullptr;
    std::vector<std::byte> buffer_;  // the loop thread's gathering buffer
    bool discontinuity_ = false;     // guarded by the loop lock
    bool built_ = false;             // guarded by the loop lock
    int success_ = 0;                // guarded by the loop lock
};

// "pulse:alsa_input.x" gives "alsa_input.x"; an id without the prefix, or the bare prefix, gives
// "", which callers refuse as DeviceNotAvailable.
std::string source_name(const std::string& id) {
    return id.starts_with(kIdPrefix) ? id.substr(kIdPrefix.size()) : std::string{};
}

// Each query takes the loop lock, sends one request and blocks in Connection::wait while a
// captureless callback fills a Ctx on the stack and signals.
class PulseLayer final : public DeviceLayer {
  public:
    explicit PulseLayer(std::string server) : server_(std::move(server)) {}

    std::vector<Device> input_devices() override {
        std::vector<Device> out;
        Connection* c = connection();
        if (!c)
            return out;
        // The lambdas capture nothing, so they convert to C callbacks, and this struct carries the
        // connection and the output.
        struct Ctx {
            Connection* c;
            std::vector<Device>* out;
        } ctx{c, &out};
        Locked lock(c->loop());
        c->wait(pa_context_get_source_info_list(
            c->context(),
            [](pa_context*, const pa_source_info* info, int eol, void* u) {
                auto* x = static_cast<Ctx*>(u);
                // The callback runs once per source and once more with eol set; only that last
                // call signals.
                if (eol) {
                    x->c->signal();
                    return;
                }
                // Sources lacking a name or description are skipped.
                if (info && info->name && info->description)
                    x->out->push_back({std::string(kIdPrefix) + info->name, info->description});
            },
            &ctx));
        // If the request failed, whatever arrived is returned, possibly nothing.
        return out;
    }

    std::optional<std::string> default_input() override {
        auto names = server_defaults();
        // An empty name means the server reports no default source.
        if (!names || names->first.empty())
            return std::nullopt;
        return std::string(kIdPrefix) + names->first;
    }

    // Two requests: the server's default sink name, then that sink's monitor source, returned as
    // an id.
    std::optional<std::string> default_output_monitor() override {
        auto names = server_defaults();
        if (!names || names->second.empty())
            return std::nullopt;
        // Not null, since server_defaults just succeeded on the same connection, and readiness
        // never changes after construction.
        Connection* c = connection();
        struct Ctx {
            Connection* c;
            std::string monitor;
        } ctx{c, {}};
        Locked lock(c->loop());
        c->wait(pa_context_get_sink_info_by_name(
            c->context(), names->second.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* u) {
                auto* x = static_cast<Ctx*>(u);
                // The eol call also signals; the monitor comes only from a real entry.
                if (!eol && info && info->monitor_source_name)
                    x->monitor = info->monitor_source_name;
                x->c->signal();
            },
            &ctx));
        if (ctx.monitor.empty())
            return std::nullopt;
        return std::string(kIdPrefix) + ctx.monitor;
    }

    // The first call may block while the connection is made.
    bool reachable() override { return connection() != nullptr; }

    std::expected<StreamConfig, DeviceError> default_config(const std::string& id) override {
        Connection* c = connection();
        if (!c)
            return std::unexpected(DeviceError{DeviceError::Kind::Backend, error_text()});
        const std::string name = source_name(id);
        if (name.empty())
            return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, {}});
        struct Ctx {
            Connection* c;
            std::optional<pa_sample_spec> stream_format;
        } ctx{c, {}};
        Locked lock(c->loop());
        c->wait(pa_context_get_source_info_by_name(
            c->context(), name.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* u) {
                auto* x = static_cast<Ctx*>(u);
                if (!eol && info)
                    x->stream_format = info->sample_spec;
                x->c->signal();
            },
            &ctx));
        if (!ctx.stream_format)
            return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, {}});
        const auto format = format_of(ctx.stream_format->format);
        if (!format)
            return std::unexpected(DeviceError{DeviceError::Kind::StreamTypeNotSupported, {}});
        // The source's own spec, e.g. s16le at 44100 Hz with 2 channels gives {44100, 2, I16}.
        return StreamConfig{ctx.stream_format->rate, ctx.stream_format->channels, *format};
    }

    // The checks run in order: connection, format, then id. The stream is returned corked, and
    // play must be called before data arrives.
    std::expected<std::unique_ptr<InputStream>, DeviceError> build_stream(
        const std::string& id, const StreamConfig& config, DataCallback on_data,
        ErrorCallback on_error) override {
        if (!connection())
            return std::unexpected(DeviceError{DeviceError::Kind::Backend, error_text()});
        const auto format = pulse_format(config.format);
        if (!format)
            return std::unexpected(DeviceError{DeviceError::Kind::ConfigNotSupported, {}});
        const std::string name = source_name(id);
        if (name.empty())
            return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, {}});
        auto stream =
            std::make_unique<PulseStream>(connection_, std::move(on_data), std::move(on_error));
        // On failure the unique_ptr destroys the partly built stream, which releases any stream_
        // it made.
        if (auto ok = stream->connect(name, config, *format); !ok)
            return std::unexpected(ok.error());
        return stream;
    }

  private:
    // The connection, made on first use; null when the server is unreachable.
    Connection* connection() {
        // Made once and kept even when it failed: later calls do not retry and keep returning null
        // with the same error text.
        if (!connection_)
            connection_ = std::make_shared<Connection>(server_);
        return connection_->ready() ? connection_.get() : nullptr;
    }

    // Empty before the first connection attempt.
    std::string error_text() const { return connection_ ? connection_->error() : std::string{}; }

    // The default source and sink names.
    std::optional<std::pair<std::string, std::string>> server_defaults() {
        Connection* c = connection();
        if (!c)
            return std::nullopt;
        struct Ctx {
            Connection* c;
            std::optional<std::pair<std::string, std::string>> names;
        } ctx{c, {}};
        Locked lock(c->loop());
        // This callback runs once, with no eol call.
        c->wait(pa_context_get_server_info(
            c->context(),
            [](pa_context*, const pa_server_info* info, void* u) {
                auto* x = static_cast<Ctx*>(u);
                // A missing name becomes an empty string, which the callers treat as "no default".
                if (info)
                    x->names.emplace(info->default_source_name ? info->default_source_name : "",
                                     info->default_sink_name ? info->default_sink_name : "");
                x->c->signal();
            },
            &ctx));
        return ctx.names;
    }

    std::string server_;
    std::shared_ptr<Connection> connection_;  // used from the caller's thread only
};

}  // namespace

std::shared_ptr<DeviceLayer> pulse_layer(std::string server) {
    // Each call makes a separate layer with its own lazy connection; an empty server string
    // connects to libpulse's default server.
    return std::make_shared<PulseLayer>(std::move(server));
}

}  // namespace orvelle_audio::device_layer
