// One program per display and user: the request's bytes, the socket's name,
// and claims made in this process as two starts would make them.

#include "orvelle_desktop/instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "desktop_testing.hpp"

namespace {

namespace desktop = orvelle::desktop;
using desktop::Claim;
using desktop::InstanceRequest;
using namespace std::chrono_literals;
using orvelle_desktop_testing::eventually;

// A display name no other test run uses.
std::string private_display(const char* what) {
    return std::string(":test-") + what + "-" + std::to_string(::getpid());
}

TEST(InstanceRequest, BytesBothWays) {
    const InstanceRequest open{InstanceRequest::Kind::Open, "/home/ada/Videos/Rec 1.orvelle"};
    for (const InstanceRequest& r : {InstanceRequest{}, open})
        EXPECT_EQ(desktop::decode(desktop::encode(r)), r);
    using namespace std::string_literals;
    for (const std::string& bad :
         {""s, "shown"s, "open"s, "open\0"s, "open\0relative/path"s, "open\0/a\0b"s, "OPEN\0/a"s})
        EXPECT_FALSE(desktop::decode(bad)) << bad;
}

TEST(InstanceRequest, OneNamePerServerAndUser) {
    struct Case {
        const char* display;
        unsigned uid;
        const char* want;
    } cases[] = {
        {":1", 1000, "orvelle-1000-:1"},
        {":1.0", 1000, "orvelle-1000-:1"},  // a screen of the same server
        {"unix:1.1", 1000, "orvelle-1000-:1"},
        {":1", 0, "orvelle-0-:1"},
        {"box:12.0", 1000, "orvelle-1000-box:12"},
        {"", 1000, "orvelle-1000-:"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(desktop::instance_name(c.display, c.uid), c.want) << c.display;
}

// The first start serves; a second one hands its requests over and is told
// they arrived; once the first has gone, a start is the first again.
TEST(Instance, ALaterStartHandsItsRequestToTheFirst) {
    const std::string display = private_display("claim");
    Claim first = desktop::claim_instance(display, {});
    ASSERT_EQ(first.outcome, Claim::Outcome::First) << first.problem;
    auto wakes = std::make_shared<std::atomic<int>>(0);

    const InstanceRequest open{InstanceRequest::Kind::Open, "/tmp/Recording 1.orvelle"};
    EXPECT_EQ(desktop::claim_instance(display, open).outcome, Claim::Outcome::HandedOver);
    // The request waits for its wake; setting it wakes the program at once.
    first.instance->set_wake([wakes] { ++*wakes; });
    EXPECT_EQ(wakes->load(), 1);
    EXPECT_EQ(desktop::claim_instance(display, {}).outcome, Claim::Outcome::HandedOver);
    EXPECT_EQ(wakes->load(), 2);
    EXPECT_EQ(first.instance->take(), (std::vector<InstanceRequest>{open, InstanceRequest{}}));
    EXPECT_TRUE(first.instance->take().empty());

    // Another display is another program's.
    Claim other = desktop::claim_instance(display + "0", {});
    EXPECT_EQ(other.outcome, Claim::Outcome::First);

    first.instance.reset();
    Claim again = desktop::claim_instance(display, {});
    EXPECT_EQ(again.outcome, Claim::Outcome::First) << again.problem;
}

// A connection that says nothing, or says something that is no request,
// queues nothing and is not answered; the program goes on serving.
TEST(Instance, WhatIsNoRequestIsDropped) {
    const std::string display = private_display("junk");
    Claim first = desktop::claim_instance(display, {});
    ASSERT_EQ(first.outcome, Claim::Outcome::First) << first.problem;
    const std::string name = desktop::instance_name(display, ::getuid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), length), 0);
    ASSERT_EQ(::write(fd, "delete everything", 17), 17);
    ::shutdown(fd, SHUT_WR);
    char answer[8];
    EXPECT_EQ(::read(fd, answer, sizeof answer), 0);  // closed without "ok"
    ::close(fd);
    EXPECT_TRUE(first.instance->take().empty());
    EXPECT_EQ(desktop::claim_instance(display, {}).outcome, Claim::Outcome::HandedOver);
}

// A holder of the name that never answers: the start says so instead of
// running a second program beside it.
TEST(Instance, AHolderThatDoesNotAnswerIsReported) {
    const std::string display = private_display("mute");
    const std::string name = desktop::instance_name(display, ::getuid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int mute = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(mute, reinterpret_cast<const sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(mute, 4), 0);  // never accepts
    Claim claim = desktop::claim_instance(display, {});
    EXPECT_EQ(claim.outcome, Claim::Outcome::Unanswered);
    EXPECT_EQ(claim.problem, "another Orvelle runs on this display and does not answer");
    ::close(mute);
}

}  // namespace
