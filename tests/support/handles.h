// Frames and open handles for tests of the whole library on loopback.
#ifndef NODRA_TESTS_HANDLES_H
#define NODRA_TESTS_HANDLES_H

#include <cstdint>
#include <memory>

#include "protocol/frame.h"
#include <nodra/nodra_interface.h>
#include "support/udp_peer.h"

namespace nodra::test {

inline constexpr std::uint8_t kHighByte = 0x7F;
// 127.0.0.2 once kHighByte is ORed in.
inline constexpr std::uint32_t kDeviceLowBits = 0x000002;

// The two messages to device 127.0.0.2 as they must look on the wire, written out rather than
// encoded by the library under test: the online check, and the registration acknowledgement of
// value 0x11223344 with code 0x01.
inline const Bytes kOnlineCheckTo127_0_0_2{0x11, 0x00, 0x02, 0x00, 0x04, 0x7F,
                                           0x00, 0x00, 0x02, 0xAB, 0x03};
inline const Bytes kRegAckTo127_0_0_2{0x11, 0x00, 0x80, 0x00, 0x09, 0x7F, 0x00, 0x00,
                                      0x02, 0x01, 0x11, 0x22, 0x33, 0x44, 0x7D, 0x03};

// The frame for `command` and `payload`, as the library encodes it.
inline Bytes frame_bytes(std::uint16_t command, const Bytes& payload = {}) {
    const auto encoded = encode_frame(command, payload.data(), payload.size());
    return Bytes(encoded.get(), encoded.get() + payload.size() + FRAME_OVERHEAD);
}

// `number` as a 4-byte payload, most significant byte first.
inline Bytes numbered_payload(std::uint32_t number) {
    return {static_cast<std::uint8_t>(number >> 24), static_cast<std::uint8_t>(number >> 16),
            static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
}

inline Bytes numbered_frame(std::uint16_t command, std::uint32_t number) {
    return frame_bytes(command, numbered_payload(number));
}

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
