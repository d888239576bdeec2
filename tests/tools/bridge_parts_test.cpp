// The bridge's parts without a broker: its topics, and the bounded queue between the receive and
// the broker with its drop policies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_queue.h"
#include "topics.h"

namespace nodra::tools {
namespace {

TEST(BridgeTopics, FrameTopicsNameTheSenderAndFourHexDigits) {
    const Topics topics("plant/a");
    EXPECT_EQ(topics.frame(0x7F000002, 0x1234), "plant/a/frames/127.0.0.2/1234");
    EXPECT_EQ(topics.frame(0x0A000001, 0x00AB), "plant/a/frames/10.0.0.1/00ab");
    // In MQTT '#' matches all the levels below, so topics of the wrong shape reach the bridge too;
    // telling them apart is left to send_target().
    EXPECT_EQ(topics.send_filter(), "plant/a/send/#");
    EXPECT_EQ(topics.status(), "plant/a/status");
    EXPECT_EQ(topics.stats(), "plant/a/stats");
}

TEST(BridgeTopics, SendTopicsAreReadStrictly) {
    const Topics topics("nodra");
    struct Case {
        const char* topic;
        std::uint32_t device;  // 0: refused
        std::uint16_t command;
        const char* why;
    };
    // Only the DEVICE and CMD parts get a reason that quotes them. Hex digits are read in either
    // case (ABcd), but a fifth digit or an 0x prefix is refused rather than cut down to fit.
    const Case cases[] = {
        {"nodra/send/127.0.0.2/0101", 0x7F000002, 0x0101, ""},
        {"nodra/send/0.0.0.9/ABcd", 0x00000009, 0xABCD, ""},
        {"nodra/send/127.0.0.2", 0, 0, "the topic is not nodra/send/DEVICE/CMD"},
        {"nodra/send/127.0.0.2/0101/x", 0, 0, "the topic is not nodra/send/DEVICE/CMD"},
        {"nodra/sendx/127.0.0.2/0101", 0, 0, "the topic is not nodra/send/DEVICE/CMD"},
        {"other/send/127.0.0.2/0101", 0, 0, "the topic is not nodra/send/DEVICE/CMD"},
        {"nodra/send/256.0.0.2/0101", 0, 0, "'256.0.0.2' is not a device address (a.b.c.d)"},
        {"nodra/send//0101", 0, 0, "'' is not a device address (a.b.c.d)"},
        {"nodra/send/127.0.0.2/10101", 0, 0, "'10101' is not a command (four hex digits)"},
        {"nodra/send/127.0.0.2/0x01", 0, 0, "'0x01' is not a command (four hex digits)"},
        {"nodra/send/127.0.0.2/01g1", 0, 0, "'01g1' is not a command (four hex digits)"},
        {"nodra/send/127.0.0.2/", 0, 0, "'' is not a command (four hex digits)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        const auto target = topics.send_target(c.topic);
        if (c.device == 0) {
            ASSERT_TRUE(std::holds_alternative<std::string>(target));
            EXPECT_EQ(std::get<std::string>(target), c.why);
        } else {
            ASSERT_TRUE(std::holds_alternative<SendTarget>(target));
            EXPECT_EQ(std::get<SendTarget>(target).device, c.device);
            EXPECT_EQ(std::get<SendTarget>(target).command, c.command);
        }
    }
}

// The prefix is joined to the rest with a '/', so "a/" would lead to "a//frames/..." with an empty
// level. MQTT allows wildcards in filters but not in the topic of a published message.
TEST(BridgeTopics, PrefixesWithWildcardsOrATrailingSlashAreRefused) {
    EXPECT_EQ(topic_prefix_problem("nodra"), std::nullopt);
    EXPECT_EQ(topic_prefix_problem("/site/1/nodra"), std::nullopt);
    EXPECT_EQ(topic_prefix_problem(""), "the topic prefix is empty");
    EXPECT_EQ(topic_prefix_problem("a/+/b"), "the topic prefix has a wildcard (+ or #)");
    EXPECT_EQ(topic_prefix_problem("a/#"), "the topic prefix has a wildcard (+ or #)");
    EXPECT_EQ(topic_prefix_problem("a/"), "the topic prefix ends with '/'");
}

// Numbers the frames through their command, so a test can tell which ones survived and in what
// order: frames(4, 3) makes 4, 5 and 6.
std::vector<QueuedFrame> frames(std::uint16_t first, std::uint16_t count) {
    std::vector<QueuedFrame> made(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        made[i].command = static_cast<std::uint16_t>(first + i);
    }
    return made;
}

std::vector<std::uint16_t> commands(const std::vector<QueuedFrame>& taken) {
    std::vector<std::uint16_t> result;
    for (const QueuedFrame& frame : taken) {
        result.push_back(frame.command);
    }
    return result;
}

TEST(BridgeQueue, AFullQueueDropsAsItsPolicySaysAndCountsEveryFrame) {
    struct Case {
        DropPolicy policy;
        std::vector<std::uint16_t> kept;
    };
    // Both policies get the same six frames in a queue for four: 4 takes the last place, then 5
    // and 6 find it full. kOldest gives up 1 and 2 for them, kNewest turns 5 and 6 away.
    for (const Case& c : {Case{DropPolicy::kOldest, {3, 4, 5, 6}}, Case{DropPolicy::kNewest, {1, 2, 3, 4}}}) {
        SCOPED_TRACE(drop_policy_name(c.policy));
        FrameQueue queue(4, c.policy);
        auto first = frames(1, 3);
        const auto pushed = queue.push(first);
        // was_empty describes the queue before the push, so it holds although three frames wait
        // afterwards.
        EXPECT_TRUE(pushed.was_empty);
        EXPECT_FALSE(pushed.started_dropping);
        auto more = frames(4, 3);
        const auto overflowed = queue.push(more);
        EXPECT_FALSE(overflowed.was_empty);
        EXPECT_TRUE(overflowed.started_dropping);
        std::vector<QueuedFrame> taken;
        queue.take(taken, 10);
        EXPECT_EQ(commands(taken), c.kept);
        const QueueCounts counts = queue.counts();
        // This count includes the frames that were dropped: 6 = 4 handed out + 2 dropped.
        EXPECT_EQ(counts.taken, 6u);
        EXPECT_EQ(counts.dropped_full, 2u);
        EXPECT_EQ(counts.waiting, 0u);
        // Taking a frame only moves it from waiting to in flight; it stays on the books until
        // settle() or give_back().
        EXPECT_EQ(counts.in_flight, 4u);
    }
}

TEST(BridgeQueue, FramesInFlightCountAgainstTheCapacityAndComeBackToTheFrontInOrder) {
    FrameQueue queue(4, DropPolicy::kOldest);
    auto first = frames(1, 3);
    queue.push(first);
    std::vector<QueuedFrame> in_flight;
    queue.take(in_flight, 2);  // 1 and 2 go to the broker
    // 3 waits; 4 fits; 5 finds the queue full: 3, the oldest waiting, goes (in-flight frames are
    // the broker's already).
    auto more = frames(4, 2);
    queue.push(more);
    EXPECT_EQ(queue.counts().dropped_full, 1u);
    // Waiting and in flight together: 4 and 5 wait, 1 and 2 are with the broker.
    EXPECT_EQ(queue.counts().queued(), 4u);
    // The connection is lost: 1 and 2 wait again, before 4 and 5.
    queue.give_back(in_flight);
    std::vector<QueuedFrame> again;
    queue.take(again, 10);
    EXPECT_EQ(commands(again), (std::vector<std::uint16_t>{1, 2, 4, 5}));
    // settle() is told how many frames are done, not which: three of the four in flight become
    // published.
    queue.settle(3);
    EXPECT_EQ(queue.counts().published, 3u);
    EXPECT_EQ(queue.counts().in_flight, 1u);
    // At the stop the rest is dropped; taken = published + dropped.
    queue.drop_remaining();
    const QueueCounts counts = queue.counts();
    // Nothing waits by now, so the one dropped here is the frame still in flight.
    EXPECT_EQ(counts.dropped_at_stop, 1u);
    EXPECT_EQ(counts.queued(), 0u);
    // In numbers, 5 = 3 + 2, where dropped() adds the one lost to the full queue and the one lost
    // at the stop.
    EXPECT_EQ(counts.taken, counts.published + counts.dropped());
}

// started_dropping is reported once per episode, not once per push that drops. With four places,
// half is two, and the test looks on either side of it, at 3 and at 1.
TEST(BridgeQueue, ADropEpisodeEndsOnlyOnceTheQueueIsHalfEmpty) {
    FrameQueue queue(4, DropPolicy::kNewest);
    auto fill = frames(1, 5);
    EXPECT_TRUE(queue.push(fill).started_dropping);
    std::vector<QueuedFrame> taken;
    queue.take(taken, 1);
    queue.settle(1);  // 3 queued: still more than half
    auto one = frames(10, 2);
    // 10 takes the free place and 11 is dropped, but that still belongs to the first episode.
    EXPECT_FALSE(queue.push(one).started_dropping);
    queue.take(taken, 3);
    // Without this the three frames would still count against the capacity and the queue would
    // stay full.
    queue.settle(3);  // 1 queued
    auto again = frames(20, 4);
    // Three of the four fit beside the one left; the drop of 23 opens a new episode.
    EXPECT_TRUE(queue.push(again).started_dropping);
}

}  // namespace
}  // namespace nodra::tools
