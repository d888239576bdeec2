// Lets the sends use a handle's open session without taking its lock: any number of senders at a
// time, while the one thread that replaces the open session waits only for the sends already
// under way. A send is one system call that does not block, so the fast path is a count in one
// word (measured: a lock taken by every send cost 4 and 8 sending threads a third of their
// rate); the waits on either side are on the platform's condition variable.
#ifndef NODRA_SESSION_SEND_GATE_H
#define NODRA_SESSION_SEND_GATE_H

#include <atomic>
#include <cstdint>

#include "transport/os.h"

namespace nodra {

class SendGate {
public:
    // Senders: between Enter and Leave the open session stays as it was.
    void Enter();
    void Leave();
    // The replacing thread (one at a time): returns once no sender is inside, and none can
    // enter until Reopen.
    void Close();
    void Reopen();

private:
    static constexpr std::uint32_t kClosed = 1u << 31;
    static constexpr std::uint32_t kWaiting = 1u << 30;  // someone waits on `m_changed`

    void Notify();

    std::atomic<std::uint32_t> m_state{0};  // kClosed, kWaiting, and the senders inside
    os::Mutex m_mutex;
    os::Condition m_changed;
};

}  // namespace nodra

#endif
