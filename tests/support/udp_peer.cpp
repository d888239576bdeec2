/*
 * Plays a device for the tests and supplies the waiting helpers around it. A UdpPeer picks its
 * socket once, at construction, from a peer host or this process's own stack, and then forwards to
 * it. A peer whose bind failed stays usable: it sends nothing and receives nothing.
 */
#include "support/udp_peer.h"

#include <thread>

#include "support/peer_link.h"
#include "support/sockets.h"

namespace nodra::test {

UdpPeer::UdpPeer(std::uint32_t ip, std::uint16_t port)
    : socket_(peer::hosts(ip) ? peer::open_hosted_udp(ip, port) : net::open_local_udp(ip, port)),
      ip_(ip) {
    if (socket_) {
        port_ = socket_->port();
    }
}

UdpPeer::~UdpPeer() = default;

bool UdpPeer::send_to(std::uint32_t ip, std::uint16_t port, const Bytes& bytes) const {
    return socket_ && socket_->send_to(ip, port, bytes);
}

std::optional<Datagram> UdpPeer::receive(std::chrono::milliseconds timeout) const {
    if (!socket_) {
        return std::nullopt;
    }
    return socket_->receive(timeout);
}

std::vector<Datagram> UdpPeer::receive_until_quiet(std::chrono::milliseconds quiet) const {
    std::vector<Datagram> received;
    while (auto datagram = receive(quiet)) {
        received.push_back(std::move(*datagram));
    }
    return received;
}

std::unique_ptr<UdpPeer> device_with_host(std::uint32_t deviceIP,
                                          const std::function<bool(std::uint16_t)>& open) {
    // Each pass binds a new device, and one whose port the host side refused is destroyed, and its
    // port freed, before the next pass.
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto device = std::make_unique<UdpPeer>(deviceIP, 0);
        if (device->ok() && open(device->port())) {
            return device;
        }
    }
    return nullptr;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last look, since the condition may have come true after the check above.
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void pause_for(std::chrono::microseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    // The clock decides, not the sleep: a sleep that returns early is followed by another for the
    // time left.
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(deadline - now);
    }
}

}  // namespace nodra::test
