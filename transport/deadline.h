// A time limit as a point on the monotonic clock, so that a wait which wakes early (a signal, a
// spurious wake of a condition variable) goes on for what is left, not for the whole timeout.
#ifndef NODRA_TRANSPORT_DEADLINE_H
#define NODRA_TRANSPORT_DEADLINE_H

#include <chrono>
#include <climits>

namespace nodra {

class Deadline {
public:
    // timeout_ms < 0: no limit.
    explicit Deadline(int timeout_ms)
        : m_unlimited(timeout_ms < 0),
          m_at(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)) {}

    // Milliseconds left, rounded up so that a wait never ends before the deadline; -1 without
    // a limit, 0 once it has passed.
    int remaining_ms() const {
        if (m_unlimited) {
            return -1;
        }
        const auto left = m_at - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return 0;
        }
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    bool passed() const { return remaining_ms() == 0; }

private:
    bool m_unlimited;
    std::chrono::steady_clock::time_point m_at;
};

}  // namespace nodra

#endif
