#include "stop.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

namespace nodra::tools {
namespace {

// The signal may be handled on any thread, a session's worker among them, so the flag is an
// atomic: a volatile sig_atomic_t is safe only within the thread that the signal interrupts.
std::atomic<int> g_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "a signal handler may touch only a lock-free atomic");

extern "C" void on_interrupt(int) { g_interrupted.store(1, std::memory_order_relaxed); }

constexpr auto kLongestNap = std::chrono::milliseconds(20);

}  // namespace

void catch_interrupts() {
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
}

bool interrupted() { return g_interrupted.load(std::memory_order_relaxed) != 0; }

RunTime::RunTime(std::optional<std::chrono::milliseconds> limit) : start_(Clock::now()) {
    if (limit) {
        end_ = start_ + *limit;
    }
}

bool RunTime::over() const { return interrupted() || (end_ && Clock::now() >= *end_); }

void RunTime::nap(Clock::time_point until) const {
    until = std::min(until, Clock::now() + kLongestNap);
    // With 5 ms of the run left, a longer nap lasts 5 ms.
    if (end_) {
        until = std::min(until, *end_);
    }
    std::this_thread::sleep_until(until);
}

std::chrono::milliseconds RunTime::elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
}

}  // namespace nodra::tools
