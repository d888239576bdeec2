// Devices played by a peer host: a native program that runs a test program and holds device
// sockets for it on the machine's own network stack, over one TCP connection on 127.0.0.1 per
// device. Windows test programs under Wine need it: there a UDP bind to a loopback address other
// than 127.0.0.1 becomes a bind to 0.0.0.0 on the host, so a device on 127.0.0.2 could not share
// the session's port, while the peer host binds exactly what it is asked to.
#ifndef NODRA_TESTS_PEER_LINK_H
#define NODRA_TESTS_PEER_LINK_H

#include <cstdint>
#include <memory>

#include "support/sockets.h"
#include "support/udp_peer.h"

namespace nodra::test::peer {

// Names, in the test program's environment, the port the peer host listens on.
inline constexpr const char* kPortVariable = "NODRA_PEER_HOST_PORT";

enum class Kind : std::uint8_t {
    kBind = 1,  // first on a connection; ip, port: answered kOk (port: the bound one) or kFailed
    kSend,      // ip, port, data: one datagram; answered kOk or kFailed
    kReceive,   // value: timeout in ms; answered kDatagram (ip, port: the sender) or kNothing
    kOk,
    kFailed,
    kDatagram,
    kNothing,
};

struct Message {
    Kind kind = Kind::kFailed;
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    std::uint32_t value = 0;
    Bytes data;
};

// A message is a header of kind (1 byte), ip (4), port (2), value (4) and data length (4), all
// big-endian, then the data. False when the connection failed or ended, or the header is garbage.
bool write_message(net::Handle connection, const Message& message);
bool read_message(net::Handle connection, Message& message);

// Whether a peer host runs this process and plays its devices on `ip`. It plays every address
// but 127.0.0.1, which binds correctly everywhere, so the process's own sockets are used too.
bool hosts(std::uint32_t ip);

// A device socket held by the peer host, or null when it could not be bound there.
std::unique_ptr<UdpPeer::Socket> open_hosted_udp(std::uint32_t ip, std::uint16_t port);

}  // namespace nodra::test::peer

#endif
