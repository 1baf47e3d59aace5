#pragma once
// Channels: the queues between threads. Any number of senders and receivers
// share one queue, which is bounded (send blocks while it is full) or
// unbounded. A `Select` waits on several receivers at once.
//
//   auto [tx, rx] = channel::bounded<Msg>(6);
//   tx.send(msg);                     // blocks while 6 messages wait
//   auto m = rx.recv_for(100ms);      // a value, Timeout or Closed
//
// Closing: a channel closes when its last sender or its last receiver is
// destroyed. Without senders, receivers still get every value already queued
// and then `Closed`. Without receivers, every send fails with `Closed` and the
// queued values are destroyed at once. `Sender` and `Receiver` are copyable;
// each copy counts as one more sender or receiver. A default-constructed,
// moved-from or reset handle holds no channel: it may only be assigned,
// tested with `operator bool` or destroyed.
//
// Locks: each channel has one mutex (in `detail::ChannelBase`) that guards its
// queue, its sender and receiver counts and its list of select waiters. A
// select waiter has its own mutex for its wake flag. The only nesting is
// channel mutex -> waiter mutex (a channel wakes its waiters while holding its
// own mutex); a select never holds its waiter's mutex while taking a channel's.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orvelle_support::channel {

// Why a receive gave no value.
enum class RecvError {
    Empty,    // try_recv: nothing queued right now
    Timeout,  // recv_for: nothing arrived in time
    Closed,   // nothing queued and every sender is gone
};

// A send failed because every receiver is gone; the value comes back.
template <typename T>
struct SendError {
    T value;
};

// A try_send failed; the value comes back with the reason.
template <typename T>
struct TrySendError {
    enum class Kind { Full, Closed } kind;
    T value;
};

namespace detail {

// The wake flag of one waiting select. Channels set it when they gain a value
// or close.
class Waiter {
  public:
    void wake();
    // Waits until woken or until `deadline` (none: no limit); clears the flag.
    void wait(std::optional<std::chrono::steady_clock::time_point> deadline);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;  // guarded by mutex_
};

// Everything about a channel that does not depend on the value type.
class ChannelBase {
  public:
    explicit ChannelBase(size_t capacity) : capacity_(capacity) {}
    ChannelBase(const ChannelBase&) = delete;
    ChannelBase& operator=(const ChannelBase&) = delete;

    void add_waiter(Waiter* waiter);
    void remove_waiter(Waiter* waiter);

  protected:
    ~ChannelBase() = default;
    // Called with mutex_ held: wakes every select waiting on this channel.
    void wake_waiters_locked();

    const size_t capacity_;  // 0 = unbounded
    std::mutex mutex_;
    std::condition_variable not_empty_;  // receivers wait here for a value or closing
    std::condition_variable not_full_;   // senders wait here for room or closing
    // guarded by mutex_:
    size_t senders_ = 1;
    size_t receivers_ = 1;
    std::vector<Waiter*> waiters_;
};

template <typename T>
class Channel final : public ChannelBase {
  public:
    using ChannelBase::ChannelBase;

    std::expected<void, SendError<T>> send(T value) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return receivers_ == 0 || !full_locked(); });
        if (receivers_ == 0)
            return std::unexpected(SendError<T>{std::move(value)});
        push_locked(std::move(value));
        return {};
    }

    std::expected<void, TrySendError<T>> try_send(T value) {
        std::lock_guard lock(mutex_);
        using Kind = typename TrySendError<T>::Kind;
        if (receivers_ == 0)
            return std::unexpected(TrySendError<T>{Kind::Closed, std::move(value)});
        if (full_locked())
            return std::unexpected(TrySendError<T>{Kind::Full, std::move(value)});
        push_locked(std::move(value));
        return {};
    }

    std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(mutex_);
        return pop_locked();
    }

    std::expected<T, RecvError> recv_until(
        std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return !items_.empty() || senders_ == 0; };
        if (!deadline) {
            not_empty_.wait(lock, ready);
        } else if (!not_empty_.wait_until(lock, *deadline, ready)) {
            return std::unexpected(RecvError::Timeout);
        }
        return pop_locked();
    }

    size_t size() {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void add_receiver() {
        std::lock_guard lock(mutex_);
        ++receivers_;
    }
    void drop_sender() {
        std::lock_guard lock(mutex_);
        if (--senders_ > 0)
            return;
        not_empty_.notify_all();
        wake_waiters_locked();
    }
    void drop_receiver() {
        std::deque<T> dropped;  // destroyed after the lock is released
        std::lock_guard lock(mutex_);
        if (--receivers_ > 0)
            return;
        dropped.swap(items_);
        not_full_.notify_all();
    }

  private:
    bool full_locked() const { return capacity_ != 0 && items_.size() >= capacity_; }

    void push_locked(T value) {
        items_.push_back(std::move(value));
        not_empty_.notify_one();
        wake_waiters_locked();
    }

    std::expected<T, RecvError> pop_locked() {
        if (items_.empty()) {
            return std::unexpected(senders_ == 0 ? RecvError::Closed : RecvError::Empty);
        }
        T value = std::move(items_.front());
        items_.pop_front();
        if (capacity_ != 0)
            not_full_.notify_one();
        return value;
    }

    std::deque<T> items_;  // guarded by mutex_
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity);
}  // namespace detail

// The sending end. Copies share the channel; the channel loses its senders
// when the last copy is destroyed.
template <typename T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : channel_(other.channel_) {
        if (channel_)
            channel_->add_sender();
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(channel_, other.channel_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues `value`, blocking while a bounded channel is full. Fails when
    // every receiver is gone (also while blocked).
    std::expected<void, SendError<T>> send(T value) const {
        return channel_->send(std::move(value));
    }

    // Queues `value` without blocking; fails with Full or Closed.
    std::expected<void, TrySendError<T>> try_send(T value) const {
        return channel_->try_send(std::move(value));
    }

    // Number of values queued right now (a producer may send less while its
    // consumer is behind).
    size_t size() const { return channel_->size(); }

    // Gives up this sender now (as destroying it would).
    void reset() {
        if (channel_)
            channel_->drop_sender();
        channel_.reset();
    }

    explicit operator bool() const { return channel_ != nullptr; }

  private:
    friend std::pair<Sender<T>, Receiver<T>> detail::make_channel<T>(size_t capacity);
    explicit Sender(std::shared_ptr<detail::Channel<T>> channel) : channel_(std::move(channel)) {}

    std::shared_ptr<detail::Channel<T>> channel_;
};

// The receiving end. Copies share the channel; each value goes to exactly one
// receiver.
template <typename T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(const Receiver& other) : channel_(other.channel_) {
        if (channel_)
            channel_->add_receiver();
    }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(channel_, other.channel_);
        return *this;
    }
    ~Receiver() { reset(); }

    // Waits for a value; Closed once the channel is empty and has no senders.
    std::expected<T, RecvError> recv() const { return channel_->recv_until(std::nullopt); }

    // Waits at most `timeout`; Timeout when nothing arrived, Closed as recv.
    template <typename Rep, typename Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) const {
        return channel_->recv_until(std::chrono::steady_clock::now() + timeout);
    }

    // Takes a value only when one is queued; Empty or Closed otherwise.
    std::expected<T, RecvError> try_recv() const { return channel_->try_recv(); }

    // Number of values queued right now.
    size_t size() const { return channel_->size(); }

    // Gives up this receiver now (as destroying it would).
    void reset() {
        if (channel_)
            channel_->drop_receiver();
        channel_.reset();
    }

    explicit operator bool() const { return channel_ != nullptr; }

  private:
    friend std::pair<Sender<T>, Receiver<T>> detail::make_channel<T>(size_t capacity);
    friend class Select;
    explicit Receiver(std::shared_ptr<detail::Channel<T>> channel) : channel_(std::move(channel)) {}

    std::shared_ptr<detail::Channel<T>> channel_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> detail::make_channel(size_t capacity) {
    auto channel = std::make_shared<Channel<T>>(capacity);
    return {Sender<T>(channel), Receiver<T>(channel)};
}

// A channel that holds at most `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
    return detail::make_channel<T>(capacity == 0 ? 1 : capacity);
}

// A channel without a limit: send never blocks.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    return detail::make_channel<T>(0);
}

// Waits on several receivers at once and hands the first value to its arm's
// handler. Build it once with `recv` arms, then call `wait` as often as
// needed; the receivers and handlers must outlive it.
//
//   Select select;
//   select.recv(events, [&](std::optional<Event> e) { ... })   // nullopt: closed
//         .recv(control, [&](std::optional<Ctl> c) { ... });
//   while (running) select.wait();
//
// A closed channel stays ready: its handler gets nullopt on every wait that
// picks it. Arms are tried starting one past the last one that fired, so a
// busy channel does not starve the others.
class Select {
  public:
    Select() = default;
    Select(const Select&) = delete;
    Select& operator=(const Select&) = delete;

    template <typename T, typename Handler>
    Select& recv(Receiver<T>& receiver, Handler handler) {
        arms_.push_back(std::make_unique<Arm<T, Handler>>(receiver, std::move(handler)));
        return *this;
    }

    // Waits until one arm has a value or is closed, runs its handler and
    // returns the arm's index (in the order added). Without arms it returns
    // 0 at once.
    size_t wait() { return wait_until(std::nullopt).value_or(0); }

    // As wait, giving up after `timeout`: nullopt when nothing was ready.
    template <typename Rep, typename Period>
    std::optional<size_t> wait_for(std::chrono::duration<Rep, Period> timeout) {
        return wait_until(std::chrono::steady_clock::now() + timeout);
    }

    // Runs the handler of one ready arm without waiting; nullopt when none is.
    std::optional<size_t> poll();

  private:
    struct ArmBase {
        virtual ~ArmBase() = default;
        // Takes a value (or sees the channel closed) and runs the handler;
        // false when the channel is open and empty.
        virtual bool fire() = 0;
        virtual detail::ChannelBase& channel() = 0;
    };

    template <typename T, typename Handler>
    struct Arm final : ArmBase {
        Arm(Receiver<T>& r, Handler h) : receiver(r), handler(std::move(h)) {}
        bool fire() override {
            auto got = receiver.channel_->try_recv();
            if (got) {
                handler(std::optional<T>(std::move(*got)));
                return true;
            }
            if (got.error() == RecvError::Closed) {
                handler(std::optional<T>());
                return true;
            }
            return false;
        }
        detail::ChannelBase& channel() override { return *receiver.channel_; }

        Receiver<T>& receiver;
        Handler handler;
    };

    std::optional<size_t> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);

    std::vector<std::unique_ptr<ArmBase>> arms_;
    size_t next_ = 0;  // the arm tried first
};

}  // namespace orvelle_support::channel
