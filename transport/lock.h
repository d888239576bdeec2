// Holding the platform's mutex for a scope, and waiting on a condition to a deadline.
#ifndef NODRA_TRANSPORT_LOCK_H
#define NODRA_TRANSPORT_LOCK_H

#include "transport/deadline.h"
#include "transport/os.h"

namespace nodra {

class Lock {
public:
    explicit Lock(os::Mutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~Lock() { m_mutex.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // With the mutex held: waits until ready() holds, or the deadline passes (then false).
    template <typename Ready>
    bool wait(os::Condition& condition, const Deadline& deadline, Ready ready) {
        while (!ready()) {
            const int left = deadline.remaining_ms();
            if (left == 0) {
                return false;
            }
            condition.wait(m_mutex, left);
        }
        return true;
    }
    // Without a limit.
    template <typename Ready>
    void wait(os::Condition& condition, Ready ready) {
        while (!ready()) {
            condition.wait(m_mutex);
        }
    }

private:
    os::Mutex& m_mutex;
};

}  // namespace nodra

#endif
