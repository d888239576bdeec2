#include "session/send_gate.h"

#include "transport/lock.h"

namespace nodra {

namespace {
constexpr std::uint32_t kSenders = ~(1u << 31 | 1u << 30);
}

void SendGate::Notify() {
    const Lock lock(m_mutex);
    m_changed.notify_all();
}

void SendGate::Enter() {
    // Both sides change the one word, so either the sender counted itself before the gate was
    // closed (and the closing thread waits for it) or it sees the gate closed.
    while ((m_state.fetch_add(1, std::memory_order_acquire) & kClosed) != 0) {
        Leave();
        Lock lock(m_mutex);
        m_state.fetch_or(kWaiting, std::memory_order_relaxed);
        lock.wait(m_changed, [&] { return (m_state.load(std::memory_order_acquire) & kClosed) == 0; });
    }
}

void SendGate::Leave() {
    const std::uint32_t before = m_state.fetch_sub(1, std::memory_order_release);
    // The last sender out of a closed gate lets the closing thread on.
    if ((before & kClosed) != 0 && (before & kSenders) == 1 && (before & kWaiting) != 0) {
        Notify();
    }
}

void SendGate::Close() {
    Lock lock(m_mutex);
    m_state.fetch_or(kClosed | kWaiting, std::memory_order_acquire);
    lock.wait(m_changed, [&] { return (m_state.load(std::memory_order_acquire) & kSenders) == 0; });
}

void SendGate::Reopen() {
    const std::uint32_t before =
        m_state.fetch_and(~(kClosed | kWaiting), std::memory_order_release);
    if ((before & kWaiting) != 0) {
        Notify();
    }
}

}  // namespace nodra
