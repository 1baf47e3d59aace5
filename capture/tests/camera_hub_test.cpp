/*
 * Tests CameraHub, which fans each published picture out to bounded queues for its subscribers and
 * keeps the latest one, and publish_to, which builds a frame callback from a hub and a repaint
 * request. Pictures are told apart by their width alone.
 */
#include "orvelle_capture/camera_hub.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvelle_capture::camera;

// A picture told apart by its width.
CamFrame picture(uint32_t n) {
    // Picture n is n x 1 pixels of 3n zero bytes, with the remaining field value-initialised.
    return CamFrame{std::vector<uint8_t>(size_t{n} * 3), n, 1, {}};
}

TEST(CameraHub, SubscribersGetWhatFitsAfterTheySubscribedAndGoOnceTheirReceiverIsGone) {
    struct Case {
        std::string name;
        size_t capacity;
        uint32_t published_before;  // pictures 1..n, before subscribing
        uint32_t published_after;   // the following pictures
        bool receiver_dropped;      // before the pictures after
        std::vector<uint32_t> received;
        size_t subscribers_after;
    };
    // With a full queue, newer pictures are dropped and the oldest are kept: capacity 3 with 5
    // published keeps 1, 2 and 3.
    const Case cases[] = {
        {"a reader that never reads keeps the first 3", 3, 0, 5, false, {1, 2, 3}, 1},
        {"pictures before subscribing are not queued", 3, 2, 2, false, {3, 4}, 1},
        {"capacity 1", 1, 0, 3, false, {1}, 1},
        {"nothing published", 3, 4, 0, false, {}, 1},
        {"a dropped receiver goes at the next publish", 3, 0, 1, true, {}, 0},
        {"... and stays listed until then", 3, 0, 0, true, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraHub hub;
        uint32_t n = 0;
        for (uint32_t i = 0; i < c.published_before; ++i)
            hub.publish(picture(++n));
        auto rx = hub.subscribe(c.capacity);
        // The hub only notices the dropped receiver while publishing, so subscriber_count stays 1
        // until the next publish.
        if (c.receiver_dropped)
            rx.reset();
        for (uint32_t i = 0; i < c.published_after; ++i)
            hub.publish(picture(++n));
        EXPECT_EQ(hub.subscriber_count(), c.subscribers_after);
        std::vector<uint32_t> received;
        // A reset receiver tests false, so nothing is read from it.
        while (rx) {
            auto got = rx.try_recv();
            if (!got)
                break;
            received.push_back((*got)->width);
        }
        EXPECT_EQ(received, c.received);
        // latest follows every publish, whatever any queue kept.
        if (n > 0) {
            ASSERT_TRUE(hub.latest());
            EXPECT_EQ(hub.latest()->width, n);
        }
    }
}

TEST(CameraHub, LatestIsSharedWithSubscribersAndForgottenOnClear) {
    CameraHub hub;
    EXPECT_EQ(hub.latest(), nullptr);
    auto a = hub.subscribe(3);
    auto b = hub.subscribe(3);
    hub.publish(picture(7));
    const SharedCamFrame latest = hub.latest();
    ASSERT_TRUE(latest);
    // Comparing shared pointers compares identity, so both subscribers and latest hold the same
    // picture object.
    EXPECT_EQ(a.try_recv().value(), latest);  // one picture, shared, never copied
    EXPECT_EQ(b.try_recv().value(), latest);
    hub.clear();
    EXPECT_EQ(hub.latest(), nullptr);
    EXPECT_EQ(latest->width, 7u);  // holders keep theirs
}

TEST(CameraHub, ThePreviewCallbackPublishesThenAsksForARepaint) {
    auto hub = std::make_shared<CameraHub>();
    int repaints = 0;
    bool published_first = false;
    // The repaint callback checks latest at the moment it runs, proving the picture was published
    // before the repaint was requested.
    OnFrame on_frame = publish_to(hub, [&] {
        ++repaints;
        published_first = hub->latest() != nullptr;
    });
    on_frame(picture(2));
    EXPECT_EQ(repaints, 1);
    EXPECT_TRUE(published_first);
    EXPECT_EQ(hub->latest()->width, 2u);
}

}  // namespace
