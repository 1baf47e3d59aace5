/*
 * Tests channels: unbounded and bounded queues, try_send and send handing the value back on
 * failure, timed receives, and closing when the last sender or receiver goes. It also tests
 * blocking and waking across threads, and Select over several receivers. Threaded cases check
 * order, counts and totals after joining.
 */
#include "orvelle_support/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace ch = orvelle_support::channel;
using ch::RecvError;

TEST(Channel, UnboundedKeepsOrderAndNeverBlocks) {
    auto [tx, rx] = ch::unbounded<int>();
    // An unbounded send never blocks, so 1000 values queue up on one thread.
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(tx.send(i));
    EXPECT_EQ(rx.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(rx.try_recv().value(), i);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, TrySendTellsFullFromClosedAndGivesTheValueBack) {
    auto [tx, rx] = ch::bounded<std::unique_ptr<int>>(2);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)));
    // The third value exceeds capacity 2; the error carries Full and the value itself, since a
    // unique_ptr cannot be copied.
    auto full = tx.try_send(std::make_unique<int>(3));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, ch::TrySendError<std::unique_ptr<int>>::Kind::Full);
    EXPECT_EQ(*full.error().value, 3);

    EXPECT_EQ(*rx.recv().value(), 1);  // makes room for one
    // The value handed back is sent again and now fits.
    ASSERT_TRUE(tx.try_send(std::move(full.error().value)));

    // Dropping the only receiver closes the channel for senders: try_send reports Closed, and send
    // fails at once instead of blocking, both giving the value back.
    rx.reset();
    auto closed = tx.try_send(std::make_unique<int>(4));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, ch::TrySendError<std::unique_ptr<int>>::Kind::Closed);
    EXPECT_EQ(*closed.error().value, 4);
    auto sent = tx.send(std::make_unique<int>(5));
    ASSERT_FALSE(sent);
    EXPECT_EQ(*sent.error().value, 5);
}

TEST(Channel, RecvForTimesOutOrGetsALateValue) {
    auto [tx, rx] = ch::unbounded<int>();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_for(20ms).error(), RecvError::Timeout);
    // recv_for waits the whole timeout before it reports Timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    // The thread gets a copy of the sender, so the channel stays open after the thread ends.
    std::thread late([tx = tx] {
        std::this_thread::sleep_for(10ms);
        (void)tx.send(7);
    });
    EXPECT_EQ(rx.recv_for(10s).value(), 7);
    late.join();
}

// The channel closes for receivers only when the last of several senders is
// gone, and they still get what was queued first.
TEST(Channel, LastSenderGoneClosesAfterTheQueueDrains) {
    auto [tx, rx] = ch::unbounded<std::string>();
    ch::Sender<std::string> copy = tx;
    ASSERT_TRUE(tx.send("a"));
    tx.reset();
    ASSERT_TRUE(copy.send("b"));
    // A zero timeout still returns a value that is already queued.
    EXPECT_EQ(rx.recv_for(0ms).value(), "a");
    copy.reset();
    EXPECT_EQ(rx.recv().value(), "b");
    // Once the queue is empty and no sender is left, every form of receive reports Closed at once.
    EXPECT_EQ(rx.recv().error(), RecvError::Closed);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
    EXPECT_EQ(rx.recv_for(1s).error(), RecvError::Closed);
}

TEST(Channel, LastReceiverGoneDropsQueuedValues) {
    auto [tx, rx] = ch::bounded<std::shared_ptr<int>>(4);
    auto value = std::make_shared<int>(1);
    ASSERT_TRUE(tx.send(value));
    ch::Receiver<std::shared_ptr<int>> copy = rx;
    rx.reset();
    // Two owners: the local value and the queued copy.
    EXPECT_EQ(value.use_count(), 2);  // a receiver is left: still queued
    ASSERT_TRUE(tx.send(value));
    copy.reset();
    // When the last receiver went, both queued copies were destroyed, and the send after that
    // fails.
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_FALSE(tx.send(value));
}

TEST(ChannelThreaded, BlockedReceiverWakesWhenTheLastSenderGoes) {
    auto [tx, rx] = ch::bounded<int>(1);
    std::thread receiver(
        [rx = std::move(rx)]() mutable { EXPECT_EQ(rx.recv().error(), RecvError::Closed); });
    // The pause lets the receiver block first; the test passes either way.
    std::this_thread::sleep_for(10ms);
    tx.reset();
    receiver.join();
}

TEST(ChannelThreaded, BlockedSenderWakesWhenTheLastReceiverGoes) {
    auto [tx, rx] = ch::bounded<int>(1);
    ASSERT_TRUE(tx.send(1));
    std::thread sender([tx = std::move(tx)]() mutable {
        auto sent = tx.send(2);  // blocks: the queue is full
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().value, 2);
    });
    std::this_thread::sleep_for(10ms);
    // Dropping the only receiver must wake the blocked send with a failure that returns 2.
    rx.reset();
    sender.join();
}

// A bounded queue never holds more than its capacity: a fast producer is
// held back by a slow consumer, and nothing is lost or reordered.
TEST(ChannelThreaded, BoundedSendBlocksWhileFull) {
    constexpr int count = 200;
    auto [tx, rx] = ch::bounded<int>(3);
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(tx.send(i));
    });
    for (int i = 0; i < count; ++i) {
        EXPECT_LE(rx.size(), 3u);
        // A pause every 50 values lets the producer fill the queue, so it must block at capacity
        // 3.
        if (i % 50 == 0)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(rx.recv().value(), i);
    }
    // The producer's sender is destroyed when its thread function ends, so after the last value
    // recv reports Closed.
    EXPECT_EQ(rx.recv().error(), RecvError::Closed);
    producer.join();
}

// Many senders and many receivers: each value arrives exactly once.
TEST(ChannelThreaded, ManyToManyDeliversEachValueOnce) {
    constexpr int producers = 4, consumers = 3, per_producer = 2000;
    auto [tx, rx] = ch::bounded<int>(8);
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> got(consumers);
    for (int c = 0; c < consumers; ++c) {
        // Each consumer owns a copy of the receiver and its own vector, so no two threads write
        // the same vector.
        threads.emplace_back([rx = rx, &mine = got[static_cast<size_t>(c)]]() mutable {
            while (auto v = rx.recv())
                mine.push_back(*v);
        });
    }
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([tx = tx, p]() mutable {
            for (int i = 0; i < per_producer; ++i)
                ASSERT_TRUE(tx.send(p * per_producer + i));
        });
    }
    // Unless the main thread's sender is dropped, the channel never closes and the consumers'
    // loops never end.
    tx.reset();
    rx.reset();
    for (auto& t : threads)
        t.join();

    std::vector<int> all;
    for (auto& g : got)
        all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    // 4 producers times 2000 values: the sorted result must be exactly 0 to 7999.
    std::vector<int> expected(producers * per_producer);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
}

TEST(Select, RunsTheReadyArmAndReportsClosedAsNothing) {
    auto [tx_a, rx_a] = ch::unbounded<int>();
    auto [tx_b, rx_b] = ch::bounded<std::string>(1);
    std::vector<std::string> seen;
    ch::Select select;
    select
        .recv(rx_a,
              [&](std::optional<int> v) { seen.push_back(v ? std::to_string(*v) : "a closed"); })
        .recv(rx_b, [&](std::optional<std::string> v) { seen.push_back(v ? *v : "b closed"); });

    // Neither arm is ready: poll returns at once and wait_for returns after 5 ms, both with
    // nullopt.
    EXPECT_EQ(select.poll(), std::nullopt);
    EXPECT_EQ(select.wait_for(5ms), std::nullopt);

    ASSERT_TRUE(tx_b.send("x"));
    // wait returns the index of the arm it ran; arms are numbered in the order recv was called.
    EXPECT_EQ(select.wait(), 1u);
    tx_a.reset();
    // A closed channel counts as ready: arm 0 runs with nullopt.
    EXPECT_EQ(select.wait(), 0u);
    EXPECT_EQ(seen, (std::vector<std::string>{"x", "a closed"}));
}

// With both arms always ready, waits alternate between them. Each of the six
// tries is bounded in time, so a select that stops seeing ready arms fails
// the comparison (a missing turn shows as nullopt) instead of hanging.
TEST(Select, TakesTurnsBetweenBusyArms) {
    auto [tx_a, rx_a] = ch::unbounded<int>();
    auto [tx_b, rx_b] = ch::unbounded<int>();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(tx_a.send(i));
        ASSERT_TRUE(tx_b.send(i));
    }
    ch::Select select;
    select.recv(rx_a, [](std::optional<int>) {}).recv(rx_b, [](std::optional<int>) {});
    std::vector<std::optional<size_t>> order;
    for (int i = 0; i < 6; ++i)
        order.push_back(select.wait_for(5s));
    EXPECT_EQ(order, (std::vector<std::optional<size_t>>{0, 1, 0, 1, 0, 1}));
}

// A select sleeping on several channels wakes for a value from another
// thread on any of them, and for a closing.
TEST(SelectThreaded, WakesForValuesAndClosingFromOtherThreads) {
    auto [tx_a, rx_a] = ch::bounded<int>(2);
    auto [tx_b, rx_b] = ch::unbounded<int>();
    int sum = 0;
    bool a_closed = false, b_closed = false;
    // Makes an arm that adds values to sum, or sets its own flag when its channel closes.
    auto add_or_close = [&sum](bool& closed) {
        return [&sum, &closed](std::optional<int> v) {
            if (v) {
                sum += *v;
            } else {
                closed = true;
            }
        };
    };
    ch::Select select;
    select.recv(rx_a, add_or_close(a_closed)).recv(rx_b, add_or_close(b_closed));
    // With capacity 2, this sender blocks often while the select waits.
    std::thread a([tx = std::move(tx_a)]() mutable {
        for (int i = 1; i <= 100; ++i)
            ASSERT_TRUE(tx.send(i));
    });
    std::thread b([tx = std::move(tx_b)]() mutable {
        for (int i = 1; i <= 100; ++i)
            ASSERT_TRUE(tx.send(1000 * i));
    });
    // Each wait runs one arm; the bounded wait_for turns a missed wake-up into a failure instead
    // of a hang.
    while (!a_closed || !b_closed)
        ASSERT_TRUE(select.wait_for(10s));
    a.join();
    b.join();
    // 1 + 2 + ... + 100 = 5050 from a, and 1000 times that, 5050000, from b.
    EXPECT_EQ(sum, 5050 + 5050000);
}

}  // namespace
