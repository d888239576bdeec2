// The bridge's frames on their way to the broker: a bounded queue between the session's
// receive, which must never wait for the broker, and the one thread that publishes. A frame is
// waiting until that thread takes it, then in flight until the broker has it (or it comes back
// to the front when the connection is lost). Waiting and in-flight frames together never exceed
// the capacity: a frame that finds the queue full drops the oldest waiting one or itself, as
// the policy says, and is counted.
#ifndef NODRA_TOOLS_BRIDGE_FRAME_QUEUE_H
#define NODRA_TOOLS_BRIDGE_FRAME_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "output.h"

namespace nodra::tools {

struct QueuedFrame {
    WallClock::time_point time;  // when the session delivered it
    std::uint16_t command = 0;
    std::uint32_t local_ip = 0;
    std::uint32_t source_ip = 0;
    std::uint16_t source_port = 0;
    std::vector<std::uint8_t> payload;
};

enum class DropPolicy { kOldest, kNewest };

// "oldest" or "newest".
const char* drop_policy_name(DropPolicy policy);

struct QueueCounts {
    std::uint64_t taken = 0;            // every frame pushed
    std::uint64_t published = 0;        // settled: the broker has them
    std::uint64_t dropped_full = 0;     // dropped by the policy when the queue was full
    std::uint64_t dropped_at_stop = 0;  // still queued when the bridge gave up at its stop
    std::size_t waiting = 0;
    std::size_t in_flight = 0;
    std::uint64_t dropped() const { return dropped_full + dropped_at_stop; }
    std::size_t queued() const { return waiting + in_flight; }
};

class FrameQueue {
public:
    FrameQueue(std::size_t capacity, DropPolicy policy);

    std::size_t capacity() const { return capacity_; }
    DropPolicy policy() const { return policy_; }

    struct PushResult {
        bool was_empty;      // nothing was waiting before: the publisher may be asleep
        bool started_dropping;  // the first drop since the queue was last at most half full
    };
    // From the receive: frames in arrival order, moved in.
    PushResult push(std::vector<QueuedFrame>& frames);

    // Moves up to `most` waiting frames, oldest first, into `out` (cleared first); they are in
    // flight from now on.
    void take(std::vector<QueuedFrame>& out, std::size_t most);
    // `count` frames in flight have reached the broker.
    void settle(std::size_t count);
    // Frames in flight that did not reach the broker go back to the front, in their order.
    void give_back(std::vector<QueuedFrame>& frames);
    // At the stop: counts whatever is still waiting or in flight as dropped and empties the
    // queue.
    void drop_remaining();

    QueueCounts counts() const;

private:
    void note_drain_locked();

    const std::size_t capacity_;
    const DropPolicy policy_;
    mutable std::mutex mutex_;
    std::deque<QueuedFrame> waiting_;
    QueueCounts counts_;
    bool dropping_ = false;
};

}  // namespace nodra::tools

#endif
