// Waiting without the standard library's mutex, which the compiler's win32 thread model the DLL
// is also built with does not provide: a lock for the few places that take one, and the one way
// every wait of the library pauses between looks.
#ifndef NODRA_TRANSPORT_SPIN_LOCK_H
#define NODRA_TRANSPORT_SPIN_LOCK_H

#include <atomic>
#include <chrono>
#include <thread>

namespace nodra {

// What is waited for may take long: yield at first, then sleep in short steps, so that waiting
// costs the machine little either way.
inline void pause_while_waiting(int round) {
    if (round < 64) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(round < 1024 ? 50 : 1000));
    }
}

class SpinLock {
public:
    void lock() {
        for (int round = 0; m_locked.exchange(true, std::memory_order_acquire); ++round) {
            pause_while_waiting(round);
        }
    }
    void unlock() { m_locked.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_locked{false};
};

class SpinLockGuard {
public:
    explicit SpinLockGuard(SpinLock& lock) : m_lock(lock) { m_lock.lock(); }
    ~SpinLockGuard() { m_lock.unlock(); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    SpinLock& m_lock;
};

}  // namespace nodra

#endif
