// Ctrl-C (and, where there is one, SIGTERM) as a flag that the tools' loops poll, so that they
// end the way they end when their time is up: sessions closed, a summary printed, exit 0.
#ifndef NODRA_TOOLS_STOP_H
#define NODRA_TOOLS_STOP_H

#include <chrono>
#include <optional>

namespace nodra::tools {

// Catches Ctrl-C from now on.
void catch_interrupts();
bool interrupted();

// The end of a run: Ctrl-C, or `limit` after construction when one is given.
class RunTime {
public:
    using Clock = std::chrono::steady_clock;
    explicit RunTime(std::optional<std::chrono::milliseconds> limit);
    bool over() const;
    // Sleeps until `until`, the end of the run or a short while, whichever comes first; the
    // loops around it see Ctrl-C within that while.
    void nap(Clock::time_point until) const;
    std::chrono::milliseconds elapsed() const;

private:
    Clock::time_point start_;
    std::optional<Clock::time_point> end_;
};

}  // namespace nodra::tools

#endif
