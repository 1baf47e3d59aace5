// One program per display and user, over an abstract local socket. See
// instance.hpp.
//
// Threads: "orvelle-instance" accepts the connections of later starts, one at
// a time, reads one request from each (at most 64 KiB, within 2 s), answers
// "ok" and queues the request under the state's mutex.

#include "orvelle_desktop/instance.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "orvelle_support/fd.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle::desktop {

namespace {

using orvelle_support::UniqueFd;

constexpr std::size_t max_request = 64 * 1024;
constexpr int read_limit_ms = 2000;    // a peer that sends nothing is dropped
constexpr int answer_limit_ms = 5000;  // the first program is busy for no longer

// The abstract address of `name` (a leading NUL, not written on disk).
std::pair<sockaddr_un, socklen_t> address_of(const std::string& name) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::size_t n = std::min(name.size(), sizeof a.sun_path - 1);
    std::memcpy(a.sun_path + 1, name.data(), n);
    return {a, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)};
}

// The user on the other end of a connected local socket.
std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::nullopt;
    return cred.uid;
}

// Reads until the peer's end of writing, `limit` bytes or `timeout_ms` since
// the start; none on a timeout or an error.
std::optional<std::string> read_all(int fd, std::size_t limit, int timeout_ms) {
    std::string out;
    std::array<char, 4096> buffer{};
    pollfd p{fd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return std::nullopt;
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return out;
        out.append(buffer.data(), static_cast<std::size_t>(n));
        if (out.size() > limit)
            return std::nullopt;
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

enum class Handing { Done, Nobody, NoAnswer, Stranger };

// Connects to the program holding `name` and hands it `request`.
Handing hand_over(const std::string& name, const InstanceRequest& request) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return Handing::Nobody;
    const auto [address, length] = address_of(name);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return Handing::Nobody;  // it ended between our bind and connect
    if (peer_uid(fd.get()) != ::getuid())
        return Handing::Stranger;
    if (!write_all(fd.get(), encode(request)) || ::shutdown(fd.get(), SHUT_WR) != 0)
        return Handing::NoAnswer;
    const auto answer = read_all(fd.get(), 16, answer_limit_ms);
    return answer == "ok" ? Handing::Done : Handing::NoAnswer;
}

}  // namespace

std::string encode(const InstanceRequest& request) {
    if (request.kind == InstanceRequest::Kind::ShowBar)
        return "show";
    std::string out = "open";
    out.push_back('\0');
    out += request.folder.native();
    return out;
}

std::optional<InstanceRequest> decode(std::string_view bytes) {
    if (bytes == "show")
        return InstanceRequest{};
    constexpr std::string_view open{"open\0", 5};
    if (!bytes.starts_with(open))
        return std::nullopt;
    const std::string_view path = bytes.substr(open.size());
    // An absolute path without NUL bytes, or nothing.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    return InstanceRequest{InstanceRequest::Kind::Open, std::filesystem::path(path)};
}

std::string instance_name(std::string_view display, unsigned uid) {
    // "[host]:number[.screen]": the screen does not make another server, and
    // "unix" is the local host spelled out.
    std::string_view host, number = display;
    if (const auto colon = display.rfind(':'); colon != std::string_view::npos) {
        host = display.substr(0, colon);
        number = display.substr(colon + 1);
        if (const auto dot = number.find('.'); dot != std::string_view::npos)
            number = number.substr(0, dot);
    }
    if (host == "unix")
        host = {};
    return fmt::format("orvelle-{}-{}:{}", uid, host, number);
}

struct Instance::State {
    std::mutex mutex;
    std::vector<InstanceRequest> requests;  // guarded by mutex
    Wake wake;                              // guarded by mutex
    UniqueFd listener;
    UniqueFd stop{::eventfd(0, EFD_CLOEXEC)};

    void serve() {
        std::array<pollfd, 2> fds{{{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}}};
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents & POLLIN)
                return;
            if (fds[0].revents & POLLIN)
                take_one();
        }
    }

    void take_one() {
        UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer || peer_uid(peer.get()) != ::getuid())
            return;
        const auto bytes = read_all(peer.get(), max_request, read_limit_ms);
        const auto request = bytes ? decode(*bytes) : std::nullopt;
        if (!request)
            return;  // the peer says so itself when no "ok" comes
        Wake to_call;
        {
            std::lock_guard lock(mutex);
            requests.push_back(*request);
            to_call = wake;
        }
        if (to_call)
            to_call();
        // Once the peer reads this, the request waits in the queue.
        (void)write_all(peer.get(), "ok");
    }
};

Instance::Instance(std::shared_ptr<State> state, std::thread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

Instance::~Instance() {
    const std::uint64_t one = 1;
    (void)!::write(state_->stop.get(), &one, sizeof one);
    if (thread_.joinable())
        thread_.join();
}

void Instance::set_wake(Wake wake) {
    bool waiting = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->wake = wake;
        waiting = !state_->requests.empty();
    }
    if (waiting && wake)
        wake();
}

std::vector<InstanceRequest> Instance::take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->requests, {});
}

Claim claim_instance(std::string_view display, const InstanceRequest& request) {
    const auto alone = [](std::string problem) {
        return Claim{Claim::Outcome::Alone, nullptr, std::move(problem)};
    };
    const std::string name = instance_name(display, ::getuid());
    const auto [address, length] = address_of(name);
    // The holder may end between our try to bind and our connect: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto state = std::make_shared<Instance::State>();
        state->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!state->listener || !state->stop)
            return alone(fmt::format("cannot make a socket: {}", std::strerror(errno)));
        if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&address), length) ==
            0) {
            if (::listen(state->listener.get(), 8) != 0)
                return alone(fmt::format("cannot listen on a socket: {}", std::strerror(errno)));
            std::thread thread =
                orvelle_support::spawn_named("orvelle-instance", [state] { state->serve(); });
            return {
                Claim::Outcome::First, std::make_unique<Instance>(state, std::move(thread)), {}};
        }
        if (errno != EADDRINUSE)
            return alone(fmt::format("cannot claim the display: {}", std::strerror(errno)));
        switch (hand_over(name, request)) {
            case Handing::Done:
                return {Claim::Outcome::HandedOver, nullptr, {}};
            case Handing::Nobody:
                continue;
            case Handing::NoAnswer:
                return {Claim::Outcome::Unanswered, nullptr,
                        "another Orvelle runs on this display and does not answer"};
            case Handing::Stranger:
                return alone("another user's program holds this display's name");
        }
    }
    return alone("another Orvelle keeps starting and ending on this display");
}

}  // namespace orvelle::desktop
