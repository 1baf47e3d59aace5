#pragma once
// One program per display and user. The first start claims a local socket
// named after the user and the X display and serves it on the thread
// "orvelle-instance"; a later start on the same display hands its request
// (show the recorder bar, or open a project package) to it and ends, so two
// programs never fight over the hot key or write each other's settings.
//
//   auto claim = desktop::claim_instance(display, request);
//   if (claim.outcome == Claim::Outcome::HandedOver) return 0;
//   ... claim.instance->set_wake(wake);          // then, each frame:
//   for (auto& r : claim.instance->take()) ...
//
// The socket is in the abstract namespace (nothing on disk, gone with the
// process). Both ends check that the other runs as the same user; a request
// from anyone else is refused unread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvelle_desktop/desktop.hpp"

namespace orvelle::desktop {

struct InstanceRequest {
    enum class Kind : std::uint8_t { ShowBar, Open };
    Kind kind = Kind::ShowBar;
    std::filesystem::path folder;  // Open: an absolute path
    bool operator==(const InstanceRequest&) const = default;
};

// The request's bytes on the socket ("show", or "open", a NUL and the path)
// and back; none for bytes that are no request.
std::string encode(const InstanceRequest& request);
std::optional<InstanceRequest> decode(std::string_view bytes);

// The socket's name for a display ("host:N.S" names the same server as
// "host:N"; an empty host is the local one) and a user.
std::string instance_name(std::string_view display, unsigned uid);

// The first program's end: takes the requests of later starts.
class Instance {
  public:
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Called (from the serving thread) after each request arrives; requests
    // that came before it is set wait for `take`.
    void set_wake(Wake wake);
    // The requests handed over since the last call, oldest first.
    std::vector<InstanceRequest> take();

    struct State;
    explicit Instance(std::shared_ptr<State> state, std::thread thread);

  private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

struct Claim {
    enum class Outcome : std::uint8_t {
        First,       // this is the first program: `instance` serves the others
        HandedOver,  // the first program took the request
        Unanswered,  // a program of this user holds the display and does not answer
        Alone,       // no claim could be made: `problem` says why
    };
    Outcome outcome = Outcome::Alone;
    std::unique_ptr<Instance> instance;
    std::string problem;
};

// Claims `display` (DISPLAY's value) for this user, or hands `request` to the
// program that holds it.
Claim claim_instance(std::string_view display, const InstanceRequest& request);

}  // namespace orvelle::desktop
