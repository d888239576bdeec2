// The socket calls the test support makes on its own, over BSD sockets or Windows Sockets alike:
// local device sockets, and the stream connections between a test program and the peer host.
#ifndef NODRA_TESTS_SOCKETS_H
#define NODRA_TESTS_SOCKETS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/udp_peer.h"

namespace nodra::test::net {

#ifdef _WIN32
using Handle = std::uintptr_t;  // SOCKET
#else
using Handle = int;
#endif
extern const Handle kNoHandle;

// Holds the platform's socket service while it lives: Windows Sockets counts its users, so
// every holder of a socket holds one of these, and none is left once the sockets are gone.
class Service {
public:
    Service();
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

private:
    bool started_ = false;
};

// A UDP socket on this process's own network stack bound to ip:port (0: any free port), or
// null when the bind fails.
std::unique_ptr<UdpPeer::Socket> open_local_udp(std::uint32_t ip, std::uint16_t port);

// A TCP connection to 127.0.0.1:port, or kNoHandle.
Handle connect_loopback(std::uint16_t port);
// Sends every write at once: each message waits for its answer.
void set_no_delay(Handle handle);
void close(Handle handle);
// Writes all `length` bytes / reads exactly `length` bytes of a stream; false when the
// connection failed or ended first.
bool send_all(Handle handle, const std::uint8_t* data, std::size_t length);
bool receive_exact(Handle handle, std::uint8_t* data, std::size_t length);
// Whether something can be read (or the connection has ended) within `timeout`.
bool readable_within(Handle handle, std::chrono::milliseconds timeout);

}  // namespace nodra::test::net

#endif
