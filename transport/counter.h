// A statistics counter that other threads may read at any time. Relaxed: a reader wants a recent
// count, not an order with other memory.
#ifndef NODRA_TRANSPORT_COUNTER_H
#define NODRA_TRANSPORT_COUNTER_H

#include <atomic>
#include <cstdint>

namespace nodra {

class Counter {
public:
    // For a counter only one thread writes (the receive worker's): a plain load and store, no
    // locked instruction on the receive path.
    void add_from_owner(std::uint64_t amount = 1) {
        value_.store(value_.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }
    // For a counter several threads write (the senders').
    void add_shared(std::uint64_t amount = 1) {
        value_.fetch_add(amount, std::memory_order_relaxed);
    }
    std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

}  // namespace nodra

#endif
