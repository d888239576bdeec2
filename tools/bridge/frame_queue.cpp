#include "frame_queue.h"

#include <algorithm>

namespace nodra::tools {

const char* drop_policy_name(DropPolicy policy) {
    return policy == DropPolicy::kOldest ? "oldest" : "newest";
}

FrameQueue::FrameQueue(std::size_t capacity, DropPolicy policy)
    : capacity_(std::max<std::size_t>(capacity, 1)), policy_(policy) {}

FrameQueue::PushResult FrameQueue::push(std::vector<QueuedFrame>& frames) {
    const std::lock_guard<std::mutex> lock(mutex_);
    PushResult result{waiting_.empty(), false};
    for (QueuedFrame& frame : frames) {
        ++counts_.taken;
        if (counts_.queued() >= capacity_) {
            result.started_dropping = result.started_dropping || !dropping_;
            dropping_ = true;
            ++counts_.dropped_full;
            // In-flight frames are the broker's already; with none waiting, the newest goes.
            if (policy_ == DropPolicy::kNewest || waiting_.empty()) {
                continue;
            }
            waiting_.pop_front();
            --counts_.waiting;
        }
        waiting_.push_back(std::move(frame));
        ++counts_.waiting;
    }
    return result;
}

void FrameQueue::take(std::vector<QueuedFrame>& out, std::size_t most) {
    out.clear();
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t count = std::min(most, waiting_.size());
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    counts_.waiting -= count;
    counts_.in_flight += count;
}

void FrameQueue::settle(std::size_t count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    count = std::min(count, counts_.in_flight);
    counts_.in_flight -= count;
    counts_.published += count;
    note_drain_locked();
}

void FrameQueue::give_back(std::vector<QueuedFrame>& frames) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t count = std::min(frames.size(), counts_.in_flight);
    waiting_.insert(waiting_.begin(), std::make_move_iterator(frames.begin()),
                    std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(count)));
    counts_.in_flight -= count;
    counts_.waiting += count;
    frames.clear();
}

void FrameQueue::drop_remaining() {
    const std::lock_guard<std::mutex> lock(mutex_);
    counts_.dropped_at_stop += counts_.queued();
    waiting_.clear();
    counts_.waiting = 0;
    counts_.in_flight = 0;
    note_drain_locked();
}

QueueCounts FrameQueue::counts() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

// A drop episode ends once the queue is at most half full again, so that a queue hovering at
// its limit does not start a new one with every frame.
void FrameQueue::note_drain_locked() {
    if (dropping_ && counts_.queued() <= capacity_ / 2) {
        dropping_ = false;
    }
}

}  // namespace nodra::tools
