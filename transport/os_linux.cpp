// The operating-system seam on Linux: BSD sockets, poll() with an eventfd as the waker,
// recvmmsg() to take queued datagrams in one call, and POSIX threads. The worker blocks in
// recvmmsg() itself; shutting the socket for reading ends that receive.
#include "transport/os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <ifaddrs.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

#include "transport/os_ipv4.h"

namespace nodra::os {
namespace {

// A time limit on the monotonic clock, so that a wait which a signal ends early goes on for what
// is left, not for the whole timeout.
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

private:
    bool m_unlimited;
    std::chrono::steady_clock::time_point m_at;
};

int fd_of(Socket socket) { return static_cast<int>(socket); }

void pause_after_error() {
    const timespec pause{0, 1000000L};  // 1 ms
    nanosleep(&pause, nullptr);
}

}  // namespace

bool start_sockets() { return true; }
void stop_sockets() {}

Socket open_udp_socket() {
    // Close-on-exec, so that a host which starts other programs does not hand them the socket.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    return fd < 0 ? kNoSocket : fd;
}

void configure_socket(Socket socket, int receive_buffer_bytes) {
    const int fd = fd_of(socket);
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const int enable = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &enable, sizeof enable);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
}

int bind_socket(Socket socket, std::uint32_t ip, std::uint16_t port) {
    return ipv4::bind(fd_of(socket), ip, port) ? 0 : errno;
}

std::uint16_t bound_port(Socket socket) { return ipv4::bound_port<socklen_t>(fd_of(socket)); }

std::int32_t send_datagram(Socket socket, std::uint32_t ip, std::uint16_t port,
                           const std::uint8_t* data, std::int32_t length, int* error) {
    const sockaddr_in address = ipv4::address(ip, port);
    ssize_t sent;
    do {
        // MSG_DONTWAIT: a worker's socket blocks, for its receive alone.
        sent = ::sendto(fd_of(socket), data, static_cast<std::size_t>(length), MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (sent < 0 && errno == EINTR);
    if (sent > 0) {
        return static_cast<std::int32_t>(sent);
    }
    if (error != nullptr) {
        *error = sent < 0 ? errno : EIO;
    }
    return 0;
}

namespace {

constexpr int kMaxBatch = 64;

// What one recvmmsg() takes besides the slots.
struct BatchHeaders {
    mmsghdr messages[kMaxBatch];
    iovec vectors[kMaxBatch];
    sockaddr_in sources[kMaxBatch];
};

// A receive woken by shutdown() comes back as an entry of length 0 with no source address; a
// datagram, even an empty one, always has a source.
bool is_datagram(const mmsghdr& message) { return message.msg_hdr.msg_namelen != 0; }

// One recvmmsg() of up to `count` datagrams into `slots` with `flags`, retried when a signal
// interrupted it before it took anything. Returns how many were taken, in arrival order, or -1
// with errno set.
int take_datagrams(int fd, BatchHeaders& headers, ReceiveSlot* slots, int count, int flags) {
    count = std::min(count, kMaxBatch);
    mmsghdr* const messages = headers.messages;
    std::memset(messages, 0, sizeof(mmsghdr) * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        headers.vectors[i].iov_base = slots[i].buffer;
        headers.vectors[i].iov_len = slots[i].capacity;
        messages[i].msg_hdr.msg_name = &headers.sources[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        messages[i].msg_hdr.msg_iov = &headers.vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int received;
    do {
        received = ::recvmmsg(fd, messages, static_cast<unsigned>(count), flags, nullptr);
    } while (received < 0 && errno == EINTR);
    int taken = 0;
    for (int i = 0; i < received; ++i) {
        if (!is_datagram(messages[i])) {
            continue;
        }
        // A datagram after the wake's entry moves up, with the buffer it was written to.
        if (taken != i) {
            std::swap(slots[taken], slots[i]);
        }
        const msghdr& header = messages[i].msg_hdr;
        ReceiveSlot& slot = slots[taken++];
        slot.length = static_cast<std::int32_t>(messages[i].msg_len);
        slot.truncated = (header.msg_flags & MSG_TRUNC) != 0;
        slot.source_ip = ipv4::source_of(headers.sources[i], header.msg_namelen);
        slot.source_port = ipv4::source_port_of(headers.sources[i], header.msg_namelen);
    }
    return received < 0 ? -1 : taken;
}

}  // namespace

int receive_datagrams(Socket socket, ReceiveSlot* slots, int count) {
    // Would-block and errors alike mean nothing to hand on now; a pending socket error is
    // consumed by this call, so the next wait does not report it again.
    BatchHeaders headers;
    return std::max(take_datagrams(fd_of(socket), headers, slots, count, MSG_DONTWAIT), 0);
}

std::uint64_t dropped_datagrams(Socket socket) {
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (::getsockopt(fd_of(socket), SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
        length <= static_cast<socklen_t>(SK_MEMINFO_DROPS * sizeof(std::uint32_t))) {
        return 0;
    }
    return memory[SK_MEMINFO_DROPS];
}

ErrorKind classify_error(int error) {
    switch (error) {
        case EADDRINUSE:
            return ErrorKind::kAddressInUse;
        case EADDRNOTAVAIL:
            return ErrorKind::kAddressNotAvailable;
        case EACCES:
        case EPERM:
            return ErrorKind::kAccessDenied;
        case ENOMEM:
            return ErrorKind::kNoMemory;
        default:
            return ErrorKind::kOther;
    }
}

void close_socket(Socket socket) {
    if (socket != kNoSocket) {
        ::close(fd_of(socket));
    }
}

struct Waker {
    int event_fd;
    int blocking_socket;  // shut for reading by wake(), to end a receive blocked in it; or -1
    // For the receive that blocks: off its stack, which would hold them for as long as it waits.
    // A host's garbage collector that scans a thread's stack for pointers of its own (Mono's)
    // would find stale ones in the parts the call leaves unwritten, and keep objects alive.
    BatchHeaders headers;
};

namespace {

// The worker's socket blocks, for its receive alone: everything else passes MSG_DONTWAIT.
bool make_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

int create_waker(Socket socket, Waiting waiting, Waker** waker) {
    const bool in_receive = waiting == Waiting::kInReceive;
    if (in_receive && !make_blocking(fd_of(socket))) {
        return errno;
    }
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    *waker = new (std::nothrow) Waker{fd, in_receive ? fd_of(socket) : -1, {}};
    if (*waker == nullptr) {
        ::close(fd);
        return ENOMEM;
    }
    return 0;
}

void destroy_waker(Waker* waker) {
    if (waker != nullptr) {
        ::close(waker->event_fd);
        delete waker;
    }
}

void wake(Waker& waker) {
    // The counter is never read back, so it stays readable and every later poll sees it too.
    const std::uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(waker.event_fd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    // Wakes a receive blocked in the socket, and makes every later one return at once. On a
    // socket that is not connected the call reports ENOTCONN, yet shuts it down all the same;
    // sends go on.
    if (waker.blocking_socket >= 0) {
        ::shutdown(waker.blocking_socket, SHUT_RD);
    }
}

// The socket itself: poll reports it readable for as long as a datagram is queued.
std::intptr_t wait_handle(Socket socket, const Waker& /*waker*/) { return socket; }

void settle_wait_handle(Socket /*socket*/, Waker& /*waker*/) {}

WaitResult wait_readable(Socket socket, Waker& waker, int timeout_ms) {
    pollfd watched[2] = {{fd_of(socket), POLLIN, 0}, {waker.event_fd, POLLIN, 0}};
    const Deadline deadline(timeout_ms);
    int ready;
    do {
        ready = ::poll(watched, 2, deadline.remaining_ms());
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        pause_after_error();
        return WaitResult::kTimedOut;
    }
    if (watched[1].revents != 0) {
        return WaitResult::kWoken;
    }
    // POLLERR counts as readable: the next receive consumes the pending error.
    return watched[0].revents != 0 ? WaitResult::kReadable : WaitResult::kTimedOut;
}

int receive_when_ready(Socket socket, Waker& waker, ReceiveSlot* slots, int count) {
    // Blocks for the first datagram only, then takes what is queued behind it.
    const int taken = take_datagrams(fd_of(socket), waker.headers, slots, count, MSG_WAITFORONE);
    if (taken < 0) {
        pause_after_error();
    }
    return std::max(taken, 0);
}

struct Thread {
    pthread_t id;
    void (*entry)(void*);
    void* argument;
};

namespace {

// The thread started here that runs on this thread, if any, or the mark of a callback scope.
thread_local const Thread* t_current = nullptr;
const Thread kInCallbackScope{pthread_t{}, nullptr, nullptr};

void* run_thread(void* raw) {
    const Thread* thread = static_cast<const Thread*>(raw);
    t_current = thread;
    thread->entry(thread->argument);
    t_current = nullptr;
    return nullptr;
}

}  // namespace

int start_thread(Thread** thread, void (*entry)(void*), void* argument, const char* name) {
    Thread* created = new (std::nothrow) Thread{pthread_t{}, entry, argument};
    if (created == nullptr) {
        return ENOMEM;
    }
    // Stored before the thread starts, so that the thread itself may read it.
    *thread = created;
    // The thread inherits its creator's signal mask, as every POSIX thread does: language runtimes
    // suspend their threads with signals and must reach this one while it is inside a callback.
    const int error = ::pthread_create(&created->id, nullptr, run_thread, created);
    if (error != 0) {
        *thread = nullptr;
        delete created;
        return error;
    }
    ::pthread_setname_np(created->id, name);  // at most 15 characters; a longer one is refused
    return 0;
}

void join_thread(Thread* thread) {
    ::pthread_join(thread->id, nullptr);
    delete thread;
}

bool on_callback_thread() { return t_current != nullptr; }

void mark_callback_thread(bool marked) { t_current = marked ? &kInCallbackScope : nullptr; }

// Asked of the system once per thread: every send reads it.
std::uint32_t current_thread_id() {
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(::gettid());
    return id;
}

void detach_thread(Thread* thread) {
    // Called on the thread itself, which may have started before pthread_create stored its id.
    ::pthread_detach(::pthread_self());
    delete thread;
}

// ---- Interfaces ------------------------------------------------------------------------------

bool is_interface_broadcast(std::uint32_t ip) {
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        return false;
    }
    bool found = false;
    for (const ifaddrs* i = interfaces; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr ||
            i->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        const auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        found = ipv4::is_broadcast_of(ip, address, mask);
    }
    ::freeifaddrs(interfaces);
    return found;
}

}  // namespace nodra::os
