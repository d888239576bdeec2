// The kernel's view of a UDP socket, for tests that pace a sender by the receiver's queue and
// account for every datagram. Linux only (/proc/net/udp).
#ifndef NODRA_TESTS_SOCKET_QUEUE_H
#define NODRA_TESTS_SOCKET_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <optional>

namespace nodra::test {

// The bytes waiting in the socket's receive queue, as the kernel charges them (overhead
// included), and the datagrams it dropped because that queue was full.
struct SocketQueue {
    std::size_t queued_bytes;
    std::uint64_t drops;
};

// The queue of the UDP socket bound to ip:port, or nothing when no such socket is listed.
std::optional<SocketQueue> socket_queue(std::uint32_t ip, std::uint16_t port);

}  // namespace nodra::test

#endif
