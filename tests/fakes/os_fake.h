// An in-memory operating system under the endpoint: linked instead of the platform file, it
// counts every resource taken and given back and fails calls on request, so tests reach paths
// that real sockets seldom take.
#ifndef NODRA_TESTS_OS_FAKE_H
#define NODRA_TESTS_OS_FAKE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nodra::fake {

struct Counts {
    int sockets_started = 0;  // start_sockets
    int sockets_stopped = 0;  // stop_sockets
    int sockets_opened = 0;
    int sockets_closed = 0;
    int wakers_created = 0;
    int wakers_destroyed = 0;
    int wakes = 0;
    int threads_started = 0;
    int threads_joined = 0;
    int threads_detached = 0;
    int waits = 0;          // wait_readable calls
    int receive_calls = 0;  // receive_datagrams calls
    int receives_failed = 0;  // receive calls failed on request
    int waits_failed = 0;     // waits ended at once on request
};

Counts counts();

// The worker's calls into the fake, in order: a wait, or a receive and what it took.
struct Call {
    enum Kind { kWait, kReceive } kind;
    int offered = 0;         // receive: the slots it offered
    int taken = 0;           // receive: the datagrams it took
    std::size_t queued = 0;  // datagrams left queued (for a wait: when it began)
};
std::vector<Call> calls();

// Every datagram sent, in order.
struct Sent {
    std::uint32_t ip;
    std::uint16_t port;
    std::vector<std::uint8_t> bytes;
};
std::vector<Sent> sent();

// Forgets all sockets, counts and planned failures.
void reset();

// Makes the next calls of a kind fail with `error` (0: succeed again).
void fail_socket_start(bool fail);
void fail_socket_open(bool fail);
void fail_bind(int error);
void fail_waker(int error);
void fail_thread_start(int error);
// Makes sends fail (true) or succeed again (false).
void fail_send(bool fail);
// Makes the next `count` receive calls report nothing, as on a receive error, while the
// datagrams stay queued.
void fail_receives(int count);
// Makes the next `count` waits end at once with nothing to read, as after a failed wait.
void fail_waits(int count);

struct Queued {
    std::vector<std::uint8_t> bytes;
    std::uint32_t source_ip = 0;
    bool truncated = false;  // arrives as a datagram too long for the receive buffer
    std::uint16_t source_port = 0;
};

// Queues datagrams for the socket bound to ip:port; a waiting worker takes them all in one
// receive call (up to its batch size).
void deliver(std::uint32_t ip, std::uint16_t port, const std::vector<Queued>& datagrams);

}  // namespace nodra::fake

#endif
