// Holding the platform's mutex for a scope, and waiting on a condition.
#ifndef NODRA_TRANSPORT_LOCK_H
#define NODRA_TRANSPORT_LOCK_H

#include "transport/os.h"

namespace nodra {

class Lock {
public:
    explicit Lock(os::Mutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~Lock() { m_mutex.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // With the mutex held: waits until ready() holds.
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
