// Open handles for tests of the whole library on loopback, and the frames they exchange.
#ifndef NODRA_TESTS_HANDLES_H
#define NODRA_TESTS_HANDLES_H

#include <cstdint>
#include <memory>

#include <nodra/nodra_interface.h>
#include "support/frames.h"
#include "support/udp_peer.h"

namespace nodra::test {

inline constexpr std::uint8_t kHighByte = 0x7F;
// 127.0.0.2 once kHighByte is ORed in.
inline constexpr std::uint32_t kDeviceLowBits = 0x000002;

// Opens `handle` on 127.0.0.1 at the port of a new device on `deviceIP`; null if no port could
// be had.
inline std::unique_ptr<UdpPeer> open_with_device(CNodraInterface& handle,
                                                 std::uint32_t deviceIP = kDeviceIP) {
    return device_with_host(deviceIP, [&](std::uint16_t port) {
        return handle.OpenSocket(kHostIP, port, kHighByte) == 1;
    });
}

// A C session destroyed with its owner.
struct SessionDeleter {
    void operator()(nodra_session* session) const { nodra_destroy(session); }
};
using Session = std::unique_ptr<nodra_session, SessionDeleter>;

inline Session create_session() { return Session(nodra_create()); }

// Opens `session` on 127.0.0.1 at the port of a new device on `deviceIP`; null if no port could
// be had.
inline std::unique_ptr<UdpPeer> open_with_device(nodra_session* session,
                                                 std::uint32_t deviceIP = kDeviceIP,
                                                 std::uint8_t addrHigh = kHighByte) {
    return device_with_host(deviceIP, [&](std::uint16_t port) {
        return nodra_open(session, kHostIP, port, addrHigh) == 0;
    });
}

}  // namespace nodra::test

#endif
