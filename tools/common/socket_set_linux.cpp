/*
 * Waits on many sockets through one epoll instance, which also watches an eventfd that wake()
 * writes to. open() must succeed before the other calls, since they use the descriptors it makes.
 * Each watched descriptor carries a 64-bit tag, which wait() hands back for a socket and drops for
 * the eventfd.
 */
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "socket_set.h"

namespace nodra::tools {
namespace {

// The most reports one wait() takes: with 300 sockets ready, the other 44 are left for later
// calls.
constexpr int kEventsAWait = 256;
// The tag of the wake-up counter; no socket has it.
constexpr std::uint64_t kWakeTag = std::numeric_limits<std::uint64_t>::max();

// Reads errno, so it must come straight after the call that failed.
std::string failure(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

struct SocketSet::State {
    int epoll_fd = -1;
    int wake_fd = -1;
};

SocketSet::~SocketSet() {
    if (state_ != nullptr) {
        ::close(state_->epoll_fd);
        ::close(state_->wake_fd);
        delete state_;
    }
}

std::string SocketSet::open() {
    state_ = new State;
    state_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (state_->epoll_fd < 0) {
        return failure("cannot wait for many sockets");
    }
    state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wake_fd < 0) {
        return failure("cannot make a wake-up counter");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeTag;
    if (::epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, state_->wake_fd, &event) != 0) {
        return failure("cannot wait for a wake-up");
    }
    return {};
}

std::string SocketSet::add(nodra::os::Socket socket, std::size_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;  // level-triggered: a socket not drained is reported again
    event.data.u64 = tag;
    if (::epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, static_cast<int>(socket), &event) != 0) {
        return failure("cannot wait for a socket");
    }
    return {};
}

void SocketSet::wait(int timeout_ms, std::vector<std::size_t>& ready) {
    epoll_event events[kEventsAWait];
    const int count = ::epoll_wait(state_->epoll_fd, events, kEventsAWait, timeout_ms);
    // A timeout gives 0 and an error or a signal -1, so the loop is skipped. Tags are appended;
    // what `ready` held before stays.
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 != kWakeTag) {
            ready.push_back(static_cast<std::size_t>(events[i].data.u64));
        }
    }
}

void SocketSet::wake() {
    // Never read back, so the counter stays readable and every later wait ends at once.
    const std::uint64_t one = 1;
    ssize_t written;
    // A write interrupted by a signal added nothing, so it is repeated or the wake-up would be
    // lost.
    do {
        written = ::write(state_->wake_fd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

}  // namespace nodra::tools
