// A plain bound UDP socket on the library's operating-system layer, for the tools that play a
// device: it sends any bytes and receives whole datagrams of any size, so the tools see what
// the library would drop.
#ifndef NODRA_TOOLS_ENDPOINT_H
#define NODRA_TOOLS_ENDPOINT_H

#include <cstdint>
#include <optional>
#include <string>

#include "input_text.h"
#include "transport/os.h"

namespace nodra::tools {

struct Received {
    Bytes bytes;
    std::uint32_t source_ip;
    std::uint16_t source_port;
};

class Endpoint {
public:
    Endpoint();
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Binds ip:port (port 0: a free one, which port() then gives). Empty, or one line saying
    // what went wrong. Without `waitable` it cannot wait in receive() and takes one file
    // descriptor less, for many endpoints that poll().
    std::string open(std::uint32_t ip, std::uint16_t port, bool waitable = true);

    std::uint32_t ip() const { return ip_; }
    // The socket, for a SocketSet that waits on it.
    nodra::os::Socket socket() const { return socket_; }
    std::uint16_t port() const { return port_; }

    // Sends the bytes as one datagram to ip on this endpoint's port number. Empty, or why the
    // system did not send them.
    std::string send(std::uint32_t ip, const Bytes& bytes) const;

    // The next datagram, or nothing after timeout_ms.
    std::optional<Received> receive(int timeout_ms);
    // The next datagram if one is waiting, at once.
    std::optional<Received> poll();

private:
    bool started_ = false;
    nodra::os::Socket socket_ = nodra::os::kNoSocket;
    nodra::os::Waker* waker_ = nullptr;
    std::uint32_t ip_ = 0;
    std::uint16_t port_ = 0;
};

}  // namespace nodra::tools

#endif
